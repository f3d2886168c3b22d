// qorix: loads a module into the host, runs console commands through it, and unloads it.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "console.h"
#include "loader.h"
#include "log.h"
#include "xml_config.h"

namespace {

const char kUsage[] =
    "usage: qorix [--conf DIR] [--modules DIR] [--load NAME] [--log-level LEVEL]\n"
    "             [-x COMMAND]...\n"
    "  --conf DIR         configuration folder (default: conf)\n"
    "  --modules DIR      module folder (default: the mod folder beside this program's)\n"
    "  --load NAME        module to load from the module folder (default: mod_zelkor)\n"
    "  --log-level LEVEL  console ... debug: lines above it are not shown (default: debug)\n"
    "  -x COMMAND         run a console command after loading; may be given several times\n";

struct Options {
    std::string conf = "conf";
    std::string modules;
    std::string load = "mod_zelkor";
    qorix_log_level_t level = QORIX_LOG_DEBUG;
    std::vector<std::string> commands;
};

// The module folder that belongs to this program: build/bin/qorix -> build/mod.
std::string default_modules_dir() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return "mod";
    }
    self[n] = '\0';
    std::string path(self);
    size_t slash = path.rfind('/');
    std::string bin = slash == std::string::npos ? "." : path.substr(0, slash);
    return bin + "/../mod";
}

// Returns 0 to go on, or the exit code.
int parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&](const char *what) -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "qorix: %s needs %s\n%s", arg.c_str(), what, kUsage);
                return nullptr;
            }
            return argv[++i];
        };
        const char *v = nullptr;
        if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            return -1;
        } else if (arg == "--conf") {
            if ((v = value("a folder")) == nullptr) {
                return 2;
            }
            o->conf = v;
        } else if (arg == "--modules") {
            if ((v = value("a folder")) == nullptr) {
                return 2;
            }
            o->modules = v;
        } else if (arg == "--load") {
            if ((v = value("a module name")) == nullptr) {
                return 2;
            }
            o->load = v;
        } else if (arg == "--log-level") {
            if ((v = value("a level")) == nullptr) {
                return 2;
            }
            if (!qorix_log_level_from_word(v, &o->level)) {
                fprintf(stderr,
                        "qorix: unknown log level '%s' (console, alert, crit, error, "
                        "warning, notice, info, debug)\n",
                        v);
                return 2;
            }
        } else if (arg == "-x") {
            if ((v = value("a command")) == nullptr) {
                return 2;
            }
            o->commands.push_back(v);
        } else {
            fprintf(stderr, "qorix: unknown option '%s'\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }
    if (o->modules.empty()) {
        o->modules = default_modules_dir();
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    int rc = parse(argc, argv, &options);
    if (rc != 0) {
        return rc < 0 ? 0 : rc;
    }
    qorix_log_set_level(options.level);
    qorix_xml_set_conf_dir(options.conf.c_str());

    std::string error;
    if (qorix_module_load(options.modules.c_str(), options.load.c_str(), &error) !=
        QORIX_STATUS_SUCCESS) {
        fprintf(stderr, "qorix: %s\n", error.c_str());
        return 1;
    }
    int exit_code = 0;
    for (const auto &command : options.commands) {
        std::string reply;
        if (qorix_console_execute(command.c_str(), nullptr, &reply) == QORIX_STATUS_NOTIMPL) {
            exit_code = 1;
        }
        fputs(reply.c_str(), stdout);
        fflush(stdout);
    }
    if (qorix_module_unload(options.load.c_str(), &error) != QORIX_STATUS_SUCCESS) {
        fprintf(stderr, "qorix: %s\n", error.c_str());
        exit_code = 1;
    }
    return exit_code;
}
