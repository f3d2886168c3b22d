// ospd: a small OSP server for tests, labs and the demo. Answers authorisation requests from a
// route table and keeps usage indications in its store, over HTTP or HTTPS.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>
#include <thread>
#include <unistd.h>

#include "log_line.h"
#include "ospd_server.h"
#include "parse_int.h"

namespace {

// How long the messages being answered have to finish once a stop is asked for.
constexpr int kStopGraceSeconds = 5;

const char kUsage[] =
    "usage: ospd --routes FILE [--listen ADDR] [--port N] [--cert PEM --key PEM [--client-ca "
    "PEM]]\n"
    "            [--store PATH] [--keep-ids-days N] [--keep-ids N] [--store-sync full|off]\n"
    "            [--delay MS] [--fail-status CODE] [--fault KIND] [--keep-alive S]\n"
    "            [--header-timeout S] [--body-timeout S] [--max-body BYTES] [--connections N]\n"
    "            [--threads N] [--quiet] [--new-store]\n"
    "       ospd --export-usage PATH\n"
    "       ospd --store PATH --remove-exported-through ID\n"
    "       ospd --help | --version\n"
    "  --routes FILE       the route table\n"
    "  --store PATH        the usage store, made when there is none (default: beside the route\n"
    "                      table, its extension replaced by .usage.db); servers on one machine\n"
    "                      may share one\n"
    "  --keep-ids-days N   days a stored indication's message ids are known (default 30)\n"
    "  --keep-ids N        message ids known at most (default 1000000)\n"
    "  --store-sync WORD   full (the default), or off only to measure: commits are not synced\n"
    "  --new-store         make a new store even where one set aside as damaged\n"
    "                      (PATH.damaged-*) lies beside it; without it ospd exits 1 there\n"
    "  --export-usage PATH write every record of the store PATH, oldest first, as JSON lines to\n"
    "                      standard output, and exit\n"
    "  --remove-exported-through ID\n"
    "                      delete the records of the store --store PATH up to record id ID (the\n"
    "                      exported ones) and exit; a transaction and role once stored is never\n"
    "                      stored again\n"
    "  --listen ADDR       address to listen on (default 127.0.0.1)\n"
    "  --port N            port to listen on (default 0: one the system picks)\n"
    "  --cert PEM          serve HTTPS with this certificate (chain) ...\n"
    "  --key PEM           ... and its private key\n"
    "  --client-ca PEM     HTTPS: every client must present a certificate that chains to this CA\n"
    "  --delay MS          wait this long before every answer\n"
    "  --fail-status CODE  answer every message with this HTTP status instead\n"
    "  --fault KIND        empty, truncated, wrong-kind or huge: send a broken answer;\n"
    "                      store-error: answer every usage indication as a storage failure\n"
    "  --keep-alive S      seconds an idle connection stays open (default 5)\n"
    "  --header-timeout S  seconds for a request's headers to arrive, from the connection's\n"
    "                      start or its first byte after an idle time (default 10)\n"
    "  --body-timeout S    seconds for a request's body to arrive after its headers (default 30)\n"
    "  --max-body BYTES    a request body past this is refused with 413 (1024 to 1048576,\n"
    "                      the default)\n"
    "  --connections N     connections open at once (default 1024)\n"
    "  --threads N         usage indications (and with --delay, every message) answered at\n"
    "                      once (default 256)\n"
    "  --quiet             no log line per message (refused requests, dropped connections and\n"
    "                      refused TLS handshakes are still logged)\n"
    "  --help              this text\n"
    "  --version           ospd's version\n"
    "A body is at most 1 MiB, or --max-body (413 past it). Prints \"ospd: listening on URL\" when "
    "ready; logs on\n"
    "standard error, one line each, with its time (UTC), a line that repeats once and then once\n"
    "every 10 s with the count of the others; tells systemd when ready (NOTIFY_SOCKET); reads\n"
    "the route table, and with HTTPS the certificate, key and client CA, again on SIGHUP (an\n"
    "error keeps the old ones). Serves\n"
    "its counts at GET /metrics (Prometheus's text format). On SIGINT or SIGTERM it stops\n"
    "listening, finishes the messages being answered (5 s at most) and exits 0.\n";

// What systemd's Type=notify waits for: nothing is sent when NOTIFY_SOCKET is not set (ospd not
// run by systemd), and a failure to send costs the server nothing.
void notify(const char *state) {
    sd_notify(0, state);
}

// Before a reload: systemd 253 and later want the time the reload started with it.
void notify_reloading() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long long usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                                    static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
    sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu", usec);
}

// For main's own messages once the command line is accepted, and for a failed export. It adds the
// time and escapes the text, so callers pass plain text without a newline; a line that already
// went through log_line would get a second time.
void say(const std::string &text) {
    fprintf(stderr, "%s\n", ospd::log_line(text).c_str());
    fflush(stderr);
}

// Both ends of the range are allowed, and *out is left alone on failure. The range has to fit in
// an int, as all those passed here do, or the cast below would change the value.
bool read_int(const char *text, long min, long max, int *out) {
    long value = 0;
    if (!zelkor::parse_int(text, &value) || value < min || value > max) {
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// What a value option does with its value: false when the value is no good.
using Setter = bool (*)(const char *value, ospd::Options *o);

// The setter is a plain function pointer, so a lambda in the table can't capture anything; it
// reaches the options only through its second argument.
struct ValueOption {
    const char *name;
    Setter set;
};

// Takes 1 to 3600 whole seconds and stores milliseconds: 30 becomes 30000, and the largest,
// 3600000, still fits in an int.
bool seconds_ms(const char *value, int *ms) {
    int seconds = 0;
    if (!read_int(value, 1, 3600, &seconds)) {
        return false;
    }
    *ms = seconds * 1000;
    return true;
}

// The lower bound of 1 refuses zero and also keeps a negative number from turning into a huge
// unsigned one.
bool count(const char *value, long max, unsigned *out) {
    int number = 0;
    if (!read_int(value, 1, max, &number)) {
        return false;
    }
    *out = static_cast<unsigned>(number);
    return true;
}

// Only the two exact words are taken: "full" stores true and "off" stores false. Anything else
// leaves *sync as it was.
bool store_sync(const char *value, bool *sync) {
    const std::string word = value;
    if (word != "full" && word != "off") {
        return false;
    }
    *sync = word == "full";
    return true;
}

// parse() looks an argument up here by its exact name and hands the next one to the setter. The
// text options assign first and then test for empty, so an empty value is refused after it has
// already been stored; that does no harm, because parse() gives up on the first false.
const ValueOption kValueOptions[] = {
    {"--routes", [](const char *v, ospd::Options *o) { return !(o->routes = v).empty(); }},
    {"--store", [](const char *v, ospd::Options *o) { return !(o->store = v).empty(); }},
    {"--keep-ids-days",
     [](const char *v, ospd::Options *o) { return read_int(v, 1, 36500, &o->keep_ids_days); }},
    {"--keep-ids",
     [](const char *v, ospd::Options *o) {
         // read_int writes only to an int, so the number passes through n. On failure n is still 0
         // and gets stored, but the false returned ends the program before the options are used.
         int n = 0;
         const bool ok = read_int(v, 1, 1000000000, &n);
         o->keep_ids = n;
         return ok;
     }},
    {"--store-sync", [](const char *v, ospd::Options *o) { return store_sync(v, &o->store_sync); }},
    {"--listen", [](const char *v, ospd::Options *o) { return !(o->listen = v).empty(); }},
    {"--port", [](const char *v, ospd::Options *o) { return read_int(v, 0, 65535, &o->port); }},
    {"--cert", [](const char *v, ospd::Options *o) { return !(o->cert_file = v).empty(); }},
    {"--key", [](const char *v, ospd::Options *o) { return !(o->key_file = v).empty(); }},
    {"--client-ca",
     [](const char *v, ospd::Options *o) { return !(o->client_ca_file = v).empty(); }},
    {"--delay",
     [](const char *v, ospd::Options *o) { return read_int(v, 0, 600000, &o->delay_ms); }},
    {"--fail-status",
     [](const char *v, ospd::Options *o) { return read_int(v, 100, 599, &o->fail_status); }},
    {"--fault", [](const char *v, ospd::Options *o) { return ospd::parse_fault(v, &o->fault); }},
    {"--keep-alive",
     [](const char *v, ospd::Options *o) { return read_int(v, 1, 3600, &o->keep_alive_seconds); }},
    {"--header-timeout",
     [](const char *v, ospd::Options *o) { return seconds_ms(v, &o->header_timeout_ms); }},
    {"--body-timeout",
     [](const char *v, ospd::Options *o) { return seconds_ms(v, &o->body_timeout_ms); }},
    {"--max-body",
     [](const char *v, ospd::Options *o) {
         // The top of the range, 1 << 20, is 1048576 bytes, the same as the HTTP server's default
         // body limit: the option can lower that limit but not raise it.
         int bytes = 0;
         const bool ok = read_int(v, 1024, 1 << 20, &bytes);
         o->max_body_bytes = static_cast<size_t>(bytes);
         return ok;
     }},
    {"--connections",
     [](const char *v, ospd::Options *o) { return count(v, 1000000, &o->max_connections); }},
    {"--threads", [](const char *v, ospd::Options *o) { return count(v, 4096, &o->max_threads); }},
};

// --export-usage PATH: the records to standard output; 0, or 1 with the reason.
int export_usage(const char *path) {
    std::string why;
    // Kept apart from the result of the export, so that a failure of standard output can be told
    // from a failure to read the store.
    bool written = true;
    const bool read = ospd::export_usage(
        path,
        [&](std::string_view line) {
            // A string_view need not end in a null byte, so the record is written by its length,
            // and the newline is added separately.
            written = fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                      fputc('\n', stdout) != EOF;
            return written;
        },
        &why);
    // Standard output is buffered, so a full disk may show only at this flush. It is skipped when
    // a write has already failed.
    written = written && fflush(stdout) == 0;
    if (!written) {
        // A failed write replaces whatever reason the export left in why.
        why = std::string("standard output: cannot write: ") + strerror(errno);
    }
    if (!read || !written) {
        say("ospd: cannot export the usage store: " + why);
        return 1;
    }
    return 0;
}

// --store PATH --remove-exported-through ID: 0 with a line of the count, or 1 with the reason.
int remove_exported(const std::string &path, const char *through) {
    long id = 0;
    if (!zelkor::parse_int(through, &id) || id < 0) {
        fprintf(stderr, "ospd: bad value '%s' for --remove-exported-through\n",
                ospd::escape_for_log(through).c_str());
        return 2;
    }
    std::string why;
    int64_t removed = 0;
    if (!ospd::remove_exported(path, id, &removed, &why)) {
        say("ospd: cannot remove the exported usage records: " + why);
        return 1;
    }
    printf("ospd: removed %lld records through id %ld from %s\n", static_cast<long long>(removed),
           id, path.c_str());
    return fflush(stdout) == 0 ? 0 : 1;
}

// Returns -1 to go on, or the exit code. What the command line says is quoted escaped, so
// that the message stays one line.
int parse(int argc, char **argv, ospd::Options *o) {
    bool quiet = false;
    const char *remove_through = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::string quoted = ospd::escape_for_log(arg);
        if (arg == "--export-usage") {
            if (i + 1 >= argc) {
                fprintf(stderr, "ospd: %s needs a value\n%s", quoted.c_str(), kUsage);
                return 2;
            }
            return export_usage(argv[i + 1]);
        }
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            printf("ospd %s\n", OSPD_VERSION);
            return 0;
        }
        if (arg == "--quiet") {
            quiet = true;
            continue;
        }
        if (arg == "--new-store") {
            o->new_store = true;
            continue;
        }
        if (arg == "--remove-exported-through") {
            if (i + 1 >= argc) {
                fprintf(stderr, "ospd: %s needs a value\n%s", quoted.c_str(), kUsage);
                return 2;
            }
            remove_through = argv[++i];
            continue;
        }
        const ValueOption *option = nullptr;
        for (const ValueOption &v : kValueOptions) {
            if (arg == v.name) {
                option = &v;
            }
        }
        if (option == nullptr) {
            if (arg.rfind("-", 0) == 0) {
                fprintf(stderr, "ospd: unknown option %s\n%s", quoted.c_str(), kUsage);
            } else {
                fprintf(stderr, "ospd: unexpected argument '%s'\n%s", quoted.c_str(), kUsage);
            }
            return 2;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "ospd: %s needs a value\n%s", quoted.c_str(), kUsage);
            return 2;
        }
        const char *value = argv[++i];
        if (!option->set(value, o)) {
            fprintf(stderr, "ospd: bad value '%s' for %s\n", ospd::escape_for_log(value).c_str(),
                    quoted.c_str());
            return 2;
        }
    }
    if (remove_through != nullptr) {
        if (o->store.empty()) {
            fprintf(stderr, "ospd: --remove-exported-through needs --store PATH\n%s", kUsage);
            return 2;
        }
        return remove_exported(o->store, remove_through);
    }
    if (o->routes.empty()) {
        fprintf(stderr, "ospd: --routes is required\n%s", kUsage);
        return 2;
    }
    // The server's lines come with their time and escaped.
    o->log = [](const std::string &line) {
        fprintf(stderr, "%s\n", line.c_str());
        fflush(stderr);
    };
    o->log_messages = !quiet;
    return -1;
}

} // namespace

int main(int argc, char **argv) {
    ospd::Options options;
    if (int code = parse(argc, argv, &options); code >= 0) {
        return code;
    }
    // A peer that goes away mid-answer must not end the server.
    signal(SIGPIPE, SIG_IGN);
    // Every thread the server starts inherits this mask; only sigwait below takes the signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Each connection is a descriptor: as many as the system lets this process have.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    std::string why;
    std::unique_ptr<ospd::Server> server = ospd::Server::start(options, &why);
    if (!server) {
        say("ospd: " + why);
        return 1;
    }
    printf("ospd: listening on %s\n", server->url().c_str());
    printf("ospd: usage store %s\n", server->store_path().c_str());
    fflush(stdout);
    notify("READY=1");

    for (;;) {
        int signal_number = 0;
        sigwait(&signals, &signal_number);
        if (signal_number == SIGHUP) {
            // Each logs what it did, and keeps what it had when the new does not load.
            notify_reloading();
            server->reload();
            server->reload_tls();
            notify("READY=1");
            continue;
        }
        notify("STOPPING=1");
        say(std::string("ospd: stopping on ") + strsignal(signal_number));
        break;
    }
    // No new connection, idle ones closed, and the messages being answered finish and go out;
    // past the grace time (or on a second signal) the process ends regardless. Every usage
    // record is stored in an SQL transaction, whole or not at all, and answered only once
    // committed, so nothing is left half done either way.
    std::thread([&server] {
        server->stop();
        // Closing the store merges its WAL into the file, so the file alone is whole.
        server.reset();
        _exit(0);
    }).detach();
    timespec grace{kStopGraceSeconds, 0};
    sigdelset(&signals, SIGHUP);
    int again = -1;
    while ((again = sigtimedwait(&signals, nullptr, &grace)) < 0 && errno == EINTR) {
    }
    if (again < 0) {
        say("ospd: messages still being answered after " + std::to_string(kStopGraceSeconds) +
            " s; exiting without them");
    } else {
        say(std::string("ospd: stopping at once on ") + strsignal(again));
    }
    _exit(0);
}
