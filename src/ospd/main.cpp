// ospd: a small OSP server for tests, labs and the demo. Answers authorisation requests from a
// route table and appends usage indications to the table's usage file, over HTTP or HTTPS.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "ospd_server.h"

namespace {

const char kUsage[] =
    "usage: ospd --routes FILE [--listen ADDR] [--port N] [--cert PEM --key PEM [--client-ca "
    "PEM]]\n"
    "            [--delay MS] [--fail-status CODE] [--fault KIND] [--keep-alive S]\n"
    "            [--threads N] [--quiet]\n"
    "  --routes FILE       the route table; usage indications go to its usage file beside it\n"
    "  --listen ADDR       address to listen on (default 127.0.0.1)\n"
    "  --port N            port to listen on (default 0: one the system picks)\n"
    "  --cert PEM          serve HTTPS with this certificate (chain) ...\n"
    "  --key PEM           ... and its private key\n"
    "  --client-ca PEM     HTTPS: every client must present a certificate that chains to this CA\n"
    "  --delay MS          wait this long before every answer\n"
    "  --fail-status CODE  answer every message with this HTTP status instead\n"
    "  --fault KIND        empty, truncated, wrong-kind or huge: send a broken answer\n"
    "  --keep-alive S      seconds an idle connection stays open (default 5)\n"
    "  --threads N         connections served at once (default 256)\n"
    "  --quiet             no log line per message (refused TLS handshakes are still logged)\n"
    "Prints \"ospd: listening on URL\" when ready; logs one line per message on standard error;\n"
    "stops on SIGINT or SIGTERM.\n";

bool read_int(const char *text, long min, long max, int *out) {
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < min || value > max) {
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// Returns -1 to go on, or the exit code.
int parse(int argc, char **argv, ospd::Options *o) {
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--quiet") {
            quiet = true;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "ospd: %s needs a value\n%s", arg.c_str(), kUsage);
            return 2;
        }
        const char *value = argv[++i];
        int number = 0;
        bool ok = true;
        if (arg == "--routes") {
            o->routes = value;
        } else if (arg == "--listen") {
            o->listen = value;
        } else if (arg == "--port") {
            ok = read_int(value, 0, 65535, &o->port);
        } else if (arg == "--cert") {
            o->cert_file = value;
        } else if (arg == "--key") {
            o->key_file = value;
        } else if (arg == "--client-ca") {
            o->client_ca_file = value;
        } else if (arg == "--delay") {
            ok = read_int(value, 0, 600000, &o->delay_ms);
        } else if (arg == "--fail-status") {
            ok = read_int(value, 100, 599, &o->fail_status);
        } else if (arg == "--fault") {
            ok = ospd::parse_fault(value, &o->fault);
        } else if (arg == "--keep-alive") {
            ok = read_int(value, 1, 3600, &o->keep_alive_seconds);
        } else if (arg == "--threads") {
            ok = read_int(value, 1, 4096, &number);
            o->max_threads = static_cast<unsigned>(number);
        } else {
            fprintf(stderr, "ospd: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
        if (!ok) {
            fprintf(stderr, "ospd: bad value '%s' for %s\n", value, arg.c_str());
            return 2;
        }
    }
    if (o->routes.empty()) {
        fprintf(stderr, "ospd: --routes is required\n%s", kUsage);
        return 2;
    }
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
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::string why;
    std::unique_ptr<ospd::Server> server = ospd::Server::start(options, &why);
    if (!server) {
        fprintf(stderr, "ospd: %s\n", why.c_str());
        return 1;
    }
    printf("ospd: listening on %s\n", server->url().c_str());
    printf("ospd: usage file %s\n", server->usage_path().c_str());
    fflush(stdout);

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    fprintf(stderr, "ospd: stopping on %s\n", strsignal(signal_number));
    fflush(stderr);
    // Every usage record went out in one write, so nothing is left half done: no need to wait
    // for idle connections to time out.
    _exit(0);
}
