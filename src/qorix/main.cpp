// qorix: loads a module into the host, runs console commands and scenario calls through it, and
// unloads it.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "callrun.h"
#include "channel.h"
#include "console.h"
#include "loader.h"
#include "loadrun.h"
#include "log.h"
#include "log_escape.h"
#include "parse_int.h"
#include "scenario.h"
#include "transcript.h"
#include "version.h"
#include "xml_config.h"

// The installed module folder from the program's folder, set by the build (GNUInstallDirs).
#ifndef QORIX_INSTALLED_MODULES
#define QORIX_INSTALLED_MODULES "../lib/qorix/mod"
#endif

namespace {

const char kUsage[] =
    "usage: qorix [--conf DIR] [--modules DIR] [--load NAME] [--log-level LEVEL]\n"
    "             [-x COMMAND]... [--quiet] [--repeat N] [--threads T] [SCENARIO.xml]...\n"
    "             [--after COMMAND]...\n"
    "       qorix --check-config [--probe] [--conf DIR] [--modules DIR] [--load NAME]\n"
    "             [--log-level LEVEL] [--after COMMAND]...\n"
    "       qorix --help | --version\n"
    "  --check-config     load the module with the configuration folder, check it (\"osp "
    "check\"),\n"
    "                     show every warning and error and \"osp status\", unload; exit 0 only\n"
    "                     when nothing was warned\n"
    "  --probe            with --check-config: also send every OSP server a lookup (\"osp\n"
    "                     check probe\") and say what answered it\n"
    "  --conf DIR         configuration folder (default: conf)\n"
    "  --modules DIR      module folder (default: the mod folder beside this program's, else\n"
    "                     the installed one, " QORIX_INSTALLED_MODULES " from this program's)\n"
    "  --load NAME        module to load from the module folder (default: mod_zelkor)\n"
    "  --log-level LEVEL  console ... debug: lines above it are not shown (default: debug;\n"
    "                     error in a load run)\n"
    "  -x COMMAND         run a console command after loading; may be given several times\n"
    "  --after COMMAND    run a console command after the calls, before unloading; may be\n"
    "                     given several times\n"
    "  SCENARIO.xml       run every call of the scenario file and print its transcript\n"
    "  --quiet            print one summary line per call instead of the transcript\n"
    "  --repeat N         load run: every call N times, no transcript, a summary at the end\n"
    "  --threads T        load run: over T worker threads at once (default: 1)\n"
    "  --help             this text\n"
    "  --version          the program's version\n";

// A message of the program on standard error, as one line whatever the input in it holds.
void say(const std::string &text) {
    // The line end is added after the escaping, which would otherwise escape it as well.
    std::string line = "qorix: " + zelkor::escape(text) + "\n";
    fputs(line.c_str(), stderr);
}

// A command's reply is the module's text, line by line as it wrote it; within a line, control
// characters from the configuration it shows are escaped like everything else printed.
void print_reply(const std::string &reply) {
    std::string out;
    for (size_t at = 0; at < reply.size();) {
        size_t end = reply.find('\n', at);
        bool last = end == std::string::npos;
        // On the last piece end is npos, which makes substr take all that is left. "a\nb" is
        // handled as "a", a line end, then "b"; a reply that ends in a line end leaves the loop by
        // its condition instead.
        zelkor::escape_append(&out, std::string_view(reply).substr(at, last ? end : end - at));
        if (last) {
            break;
        }
        out += '\n';
        at = end + 1;
    }
    fputs(out.c_str(), stdout);
    // Flushed at once so that the reply keeps its place before later messages on standard error
    // when both streams go to the same terminal or file.
    fflush(stdout);
}

// Runs a console command given with -x or --after and prints its reply; false when no loaded
// module has it, which is said on standard error.
bool run_command(const char *option, const std::string &command) {
    std::string reply;
    // Only NOTIMPL counts as a failure here. A command that exists but returns another status is
    // still taken as run, and its reply tells the user how it went.
    bool unknown = qorix_console_execute(command.c_str(), nullptr, &reply) == QORIX_STATUS_NOTIMPL;
    print_reply(reply);
    if (unknown) {
        say(std::string(option) + " '" + command + "': no loaded module has this command");
    }
    return !unknown;
}

// The same, with the usage after it.
int usage_error(const std::string &text) {
    say(text);
    fputs(kUsage, stderr);
    // The exit code for a command line that cannot be used, returned so that parse can pass it
    // straight on.
    return 2;
}

// What the command line asked for; the initial values are the defaults. An empty modules means
// that parse works the folder out itself. level_given tells an explicit "debug" from the default
// one, which matters because a load run and --check-config choose another level when none was
// named.
struct Options {
    std::string conf = "conf";
    std::string modules;
    std::string load = "mod_zelkor";
    qorix_log_level_t level = QORIX_LOG_DEBUG;
    bool level_given = false;
    std::vector<std::string> commands;
    std::vector<std::string> after; // --after: run once the calls are done
    std::vector<std::string> scenarios;
    bool quiet = false;
    // Set by --repeat or --threads whatever number follows, so "--repeat 1" is a load run too,
    // with a summary and no transcript.
    bool load_run = false;
    bool check_config = false;
    bool probe = false;
    unsigned repeat = 1;
    unsigned threads = 1;
};

// A whole number from min to max, or false.
bool read_count(const char *text, unsigned min, unsigned max, unsigned *out) {
    // Read into the wider type and compared there, so a number too big for unsigned is refused
    // before the cast could cut it down. *out is left alone on failure.
    unsigned long value = 0;
    if (!zelkor::parse_int(text, &value) || value < min || value > max) {
        return false;
    }
    *out = static_cast<unsigned>(value);
    return true;
}

// The module folder that belongs to this program: build/bin/qorix -> build/mod; installed,
// PREFIX/bin/qorix -> PREFIX/lib/qorix/mod when there is no mod folder beside bin.
std::string default_modules_dir() {
    char self[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the one written below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        // Without the link the folder is taken relative to the working directory.
        return "mod";
    }
    self[n] = '\0';
    std::string path(self);
    size_t slash = path.rfind('/');
    std::string bin = slash == std::string::npos ? "." : path.substr(0, slash);
    struct stat st;
    // The installed folder is chosen only when nothing exists at ../mod and the installed path is
    // a directory. With the default setting, a program in /usr/bin looks at /usr/bin/../mod and
    // then at /usr/bin/../lib/qorix/mod. When neither is there the first path is returned, and
    // loading the module reports the failure.
    if (stat((bin + "/../mod").c_str(), &st) != 0 &&
        stat((bin + "/" QORIX_INSTALLED_MODULES).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return bin + "/" QORIX_INSTALLED_MODULES;
    }
    return bin + "/../mod";
}

// Returns 0 to go on, or the exit code.
int parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Takes the next argument whatever it looks like, so "--conf --quiet" names a folder
        // called "--quiet", and moves i past it. On nullptr the error and the usage are already
        // printed, so the caller just returns 2.
        auto value = [&](const char *what) -> const char * {
            if (i + 1 >= argc) {
                usage_error(arg + " needs " + what);
                return nullptr;
            }
            return argv[++i];
        };
        const char *v = nullptr;
        if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            // Negative means the request is finished: main turns it into exit code 0, since 0 from
            // here would mean to go on.
            return -1;
        } else if (arg == "--version") {
            fputs("qorix " ZELKOR_VERSION "\n", stdout);
            return -1;
        } else if (arg == "--check-config") {
            o->check_config = true;
        } else if (arg == "--probe") {
            o->probe = true;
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
                say("unknown log level '" + std::string(v) +
                    "' (console, alert, crit, error, warning, notice, info, debug)");
                return 2;
            }
            o->level_given = true;
        } else if (arg == "-x") {
            if ((v = value("a command")) == nullptr) {
                return 2;
            }
            o->commands.push_back(v);
        } else if (arg == "--after") {
            if ((v = value("a command")) == nullptr) {
                return 2;
            }
            o->after.push_back(v);
        } else if (arg == "--quiet") {
            o->quiet = true;
        } else if (arg == "--repeat" || arg == "--threads") {
            if ((v = value("a number")) == nullptr) {
                return 2;
            }
            bool repeat = arg == "--repeat";
            // The same option code serves both counts; only the upper limit and the field differ,
            // 1000000 for --repeat and 256 for --threads.
            if (!read_count(v, 1, repeat ? 1000000 : 256, repeat ? &o->repeat : &o->threads)) {
                say("bad number '" + std::string(v) + "' for " + arg + " (1 to " +
                    (repeat ? "1000000" : "256") + ")");
                return 2;
            }
            o->load_run = true;
        } else if (!arg.empty() && arg[0] == '-') {
            // A lone "-" ends up here as well, while an empty argument is taken for a scenario
            // path.
            return usage_error("unknown option '" + arg + "'");
        } else {
            o->scenarios.push_back(arg);
        }
    }
    // The combinations are checked after the loop, so the order of the options on the command line
    // does not matter. --after is not refused here because check_config runs those commands
    // itself.
    if (o->check_config &&
        (!o->scenarios.empty() || !o->commands.empty() || o->load_run || o->quiet)) {
        return usage_error("--check-config takes no scenario files, -x, --quiet, --repeat or "
                           "--threads");
    }
    if (o->probe && !o->check_config) {
        return usage_error("--probe goes with --check-config");
    }
    if (o->load_run && o->scenarios.empty()) {
        return usage_error("a load run needs scenario files");
    }
    // Comes last, so the file system is looked at only for a command line that is otherwise
    // accepted.
    if (o->modules.empty()) {
        o->modules = default_modules_dir();
    }
    return 0;
}

// Every call, with a transcript or one line each; false when a call hit a host error.
bool run_scenarios(const std::vector<qorix_scenario::Scenario> &scenarios, bool quiet) {
    // Needed in a quiet run too: run_call then gets no transcript, but the summary lines are still
    // written through this one.
    qorix_scenario::Transcript transcript(stdout);
    size_t calls = 0, answered = 0, reports = 0;
    bool ok = true;
    for (const auto &scenario : scenarios) {
        for (const auto &call : scenario.calls) {
            qorix_scenario::CallStats stats =
                qorix_scenario::run_call(call, quiet ? nullptr : &transcript);
            if (quiet) {
                transcript.line(stats.summary);
            }
            calls++;
            answered += stats.answered ? 1 : 0;
            reports += stats.usage_reports;
            // A host error is remembered but does not stop the loop, so the remaining calls still
            // run and are counted.
            ok = ok && stats.ran;
        }
    }
    // Three calls of which two were answered begin this line with "=== 3 calls: 2 answered, 1 not
    // answered". The sessions and transactions are read after the last call, so they are what
    // remains once all have run.
    if (!quiet) {
        transcript.line(
            "=== " + std::to_string(calls) + (calls == 1 ? " call: " : " calls: ") +
            std::to_string(answered) + " answered, " + std::to_string(calls - answered) +
            " not answered, usage reports: " + std::to_string(reports) +
            "; sessions left: " + std::to_string(qorix_core_session_count()) +
            ", transactions left: " + std::to_string(qorix_scenario::live_transactions()));
    }
    return ok;
}

bool run_load(const std::vector<qorix_scenario::Scenario> &scenarios, const Options &o) {
    // Holds pointers into the scenarios, which must stay alive and unchanged until load_run has
    // returned.
    std::vector<const qorix_scenario::Call *> calls;
    for (const auto &scenario : scenarios) {
        for (const auto &call : scenario.calls) {
            calls.push_back(&call);
        }
    }
    // These counters are not reset here, and commands given with -x have run before this point.
    // Taking the values now and subtracting them below leaves only what was added since.
    long seen_before = qorix_scenario::usage_reports_seen();
    long unclaimed_before = qorix_scenario::usage_reports_unclaimed();
    qorix_scenario::LoadTotals totals;
    std::string error;
    if (!qorix_scenario::load_run(calls, o.repeat, o.threads, &totals, &error)) {
        say(error);
        return false;
    }
    std::string summary = qorix_scenario::load_summary(
        totals, o.threads, qorix_scenario::usage_reports_seen() - seen_before,
        qorix_scenario::usage_reports_unclaimed() - unclaimed_before, qorix_core_session_count(),
        qorix_scenario::live_transactions(), qorix_scenario::spool_waiting());
    fputs(summary.c_str(), stdout);
    fflush(stdout);
    // Unanswered calls do not make a load run fail; host errors do.
    return totals.host_errors == 0;
}

// Returns the alerts, critical messages and errors together and gives the warnings through the
// pointer. The counts leave out lines dropped by the level filter, so they are complete only while
// the level is WARNING or higher in value.
unsigned long problems_logged(unsigned long *warnings) {
    *warnings = qorix_log_count(QORIX_LOG_WARNING);
    return qorix_log_count(QORIX_LOG_ALERT) + qorix_log_count(QORIX_LOG_CRIT) +
           qorix_log_count(QORIX_LOG_ERROR);
}

// Gives "no errors" for 0, "1 error" for 1 and "3 errors" for 3.
std::string count_of(unsigned long n, const char *one, const char *many) {
    return (n == 0 ? std::string("no") : std::to_string(n)) + " " + (n == 1 ? one : many);
}

// --check-config: what the module says of the configuration while it loads, what its check
// finds (a line for each problem), its status, and whatever its unloading says. Exit 0 only when
// nothing was warned.
int check_config(const Options &o) {
    // Every warning and error is shown, whatever level was asked for; a probe also names each
    // server that answered, in an info line.
    const qorix_log_level_t least = o.probe ? QORIX_LOG_INFO : QORIX_LOG_WARNING;
    qorix_log_set_level(std::max(o.level_given ? o.level : least, least));
    qorix_xml_set_conf_dir(o.conf.c_str());
    std::string error, trouble;
    bool checked = false;
    unsigned long after_check = 0;
    if (qorix_module_load(o.modules.c_str(), o.load.c_str(), &error) != QORIX_STATUS_SUCCESS) {
        say(error);
        trouble = "; the module did not load";
    } else {
        std::string reply;
        qorix_status_t status =
            qorix_console_execute(o.probe ? "osp check probe" : "osp check", nullptr, &reply);
        print_reply(reply);
        unsigned long warned = 0;
        after_check = problems_logged(&warned) + warned;
        checked = true;
        reply.clear();
        status = qorix_console_execute("osp status", nullptr, &reply);
        print_reply(reply);
        if (status == QORIX_STATUS_NOTIMPL) {
            trouble = "; the module has no command 'osp status'";
        }
        for (const auto &command : o.after) {
            if (!run_command("--after", command)) {
                trouble += "; no loaded module has the command '" + command + "'";
            }
        }
        if (qorix_module_unload(o.load.c_str(), &error) != QORIX_STATUS_SUCCESS) {
            say(error);
            trouble += "; the module did not unload";
        }
    }
    unsigned long warnings = 0;
    unsigned long errors = problems_logged(&warnings);
    // The check's reply counted what came until it; a line logged later (by the status, the
    // commands after it or the unloading) is said apart, so that the reply is not taken for the
    // whole story.
    if (checked && warnings + errors > after_check) {
        trouble +=
            "; " + std::to_string(warnings + errors - after_check) + " of them after the check";
    }
    say("configuration " + o.conf + ": " + count_of(warnings, "warning", "warnings") + ", " +
        count_of(errors, "error", "errors") + trouble);
    return trouble.empty() && warnings == 0 && errors == 0 ? 0 : 1;
}

} // namespace

// Exit codes: 0 when all went well, 1 when loading, a command, a call or the unloading failed or
// the configuration check found something, 2 when the command line or a scenario file cannot be
// used.
int main(int argc, char **argv) {
    Options options;
    int rc = parse(argc, argv, &options);
    if (rc != 0) {
        return rc < 0 ? 0 : rc;
    }
    if (options.check_config) {
        return check_config(options);
    }
    // A malformed scenario stops the program before anything is loaded.
    std::vector<qorix_scenario::Scenario> scenarios(options.scenarios.size());
    // Each file is read into its own place in the vector, and the first bad one ends the program,
    // so no call runs from a set that is only partly readable.
    for (size_t i = 0; i < options.scenarios.size(); i++) {
        std::string error;
        if (!qorix_scenario::load(options.scenarios[i], &scenarios[i], &error)) {
            say(error);
            return 2;
        }
    }
    // Thousands of calls would bury the progress under their log lines.
    if (options.load_run && !options.level_given) {
        options.level = QORIX_LOG_ERROR;
    }
    // The level and the configuration folder are set before the load, so that they already hold
    // for what the module does while loading.
    qorix_log_set_level(options.level);
    qorix_xml_set_conf_dir(options.conf.c_str());
    qorix_scenario::watch_toolkit();

    std::string error;
    if (qorix_module_load(options.modules.c_str(), options.load.c_str(), &error) !=
        QORIX_STATUS_SUCCESS) {
        say(error);
        return 1;
    }
    int exit_code = 0;
    // An unknown command only changes the exit code: the calls, the --after commands and the
    // unloading still follow.
    for (const auto &command : options.commands) {
        if (!run_command("-x", command)) {
            exit_code = 1;
        }
    }
    if (!scenarios.empty()) {
        bool ok = options.load_run ? run_load(scenarios, options)
                                   : run_scenarios(scenarios, options.quiet);
        if (!ok) {
            exit_code = 1;
        }
    }
    // Run even when a call failed, so a closing status command can show the state that the failure
    // left behind.
    for (const auto &command : options.after) {
        if (!run_command("--after", command)) {
            exit_code = 1;
        }
    }
    if (qorix_module_unload(options.load.c_str(), &error) != QORIX_STATUS_SUCCESS) {
        say(error);
        exit_code = 1;
    }
    return exit_code;
}
