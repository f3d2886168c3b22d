// ospd-testpki: makes throw-away key material for the demo, labs and TLS tests in a folder given:
// a CA, a certificate for ospd, a client certificate for the module, and the certificates a TLS
// client must refuse.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "log_escape.h"
#include "parse_int.h"
#include "test_pki.h"
#include "version.h"

namespace {

// What a lab makes without --days passes `osp check`, which warns of a certificate with fewer
// than 30 days left.
constexpr int kDefaultDays = 365;

const char kSynopsis[] = "usage: ospd-testpki [--host NAME]... [--days N] DIR\n"
                         "       ospd-testpki --help | --version\n";
// print_usage puts the kit's file list right after this text, so the heading for it has to stay
// the last line. The 1 to 3650 quoted here is the range main checks.
const char kUsage[] =
    "Makes throw-away key material (EC P-256) in DIR, which is created when missing.\n"
    "  --host NAME  a host name or IP address the server certificates are for, as a DNS or an\n"
    "               IP subject alternative name; may be given several times (default:\n"
    "               127.0.0.1, ::1 and localhost)\n"
    "  --days N     lifetime of the server and client certificates, 1 to 3650 days (default:\n"
    "               365, long past the 30 days before their end that osp check warns in)\n"
    "  --help       this text\n"
    "  --version    the program's version\n"
    "Files (keys readable by their owner only):\n";

void say(const std::string &text) {
    // The text may quote an argument as it was typed, so it is escaped before it is printed.
    fprintf(stderr, "ospd-testpki: %s\n", zelkor::escape(text).c_str());
}

// Status 2 marks a wrong command line, apart from the 1 that main returns when the kit cannot be
// made or written.
int usage_error(const std::string &text) {
    say(text);
    fputs(kSynopsis, stderr);
    return 2;
}

void print_usage() {
    fputs(kSynopsis, stdout);
    fputs(kUsage, stdout);
    for (const auto &[name, what] : ospd::pki::Kit::files()) {
        printf("  %-20s %s\n", name.c_str(), what.c_str());
    }
}

} // namespace

int main(int argc, char **argv) {
    ospd::pki::KitOptions options;
    options.days = kDefaultDays;
    std::vector<std::string> hosts;
    std::string dir;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // Arguments act in the order given: --help before a bad option ends with status 0, after
        // one it is never reached.
        if (arg == "--help" || arg == "-h") {
            print_usage();
            return 0;
        }
        if (arg == "--version") {
            puts("ospd-testpki " ZELKOR_VERSION);
            return 0;
        }
        if (arg == "--host" || arg == "--days") {
            if (i + 1 >= argc) {
                return usage_error(arg + " needs a value");
            }
            // The next argument is the value whatever it looks like: "--host --days" hands
            // "--days" to host_problem as a name.
            const std::string value = argv[++i];
            if (arg == "--host") {
                std::string problem = ospd::pki::host_problem(value);
                if (!problem.empty()) {
                    return usage_error(problem);
                }
                hosts.push_back(value);
                continue;
            }
            int days = 0;
            if (!zelkor::parse_int(value, &days) || days < 1 || days > 3650) {
                return usage_error("bad number '" + value + "' for --days (1 to 3650)");
            }
            options.days = days;
        } else if (!arg.empty() && arg[0] == '-') {
            // A folder whose name starts with '-' has to be given as "./-name".
            return usage_error("unknown option '" + arg + "'");
        } else if (!dir.empty()) {
            return usage_error("one folder only: '" + dir + "' and '" + arg + "'");
        } else {
            // An empty argument comes here too and leaves dir empty, so on its own it ends in "no
            // folder given".
            dir = arg;
        }
    }
    if (dir.empty()) {
        return usage_error("no folder given");
    }
    // Hosts given replace the default three, they do not add to them.
    if (!hosts.empty()) {
        options.hosts = hosts;
    }
    try {
        // Both the constructor and write throw, so one catch covers making the keys and writing
        // them.
        ospd::pki::Kit(options).write(dir);
    } catch (const std::exception &e) {
        say(e.what());
        return 1;
    }
    return 0;
}
