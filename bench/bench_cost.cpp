// User-space instructions of one osplookup over HTTP, against a bare libcurl client POSTing the
// same message: both counted by callgrind, which machine load does not move.
//
// One ospd runs on the loopback address as a child process. The program runs itself under
// `valgrind --tool=callgrind --collect-atstart=no` twice: once making lookups through the module
// (the host in this process, one persistent connection), once POSTing the request body the
// module sends (captured from its first lookup) with one libcurl easy handle. Each run warms up
// first, then counts exactly its measured loop (collection toggled around it) and the heap
// allocations made in it on this thread.
//
//   bench_cost [--lookups N] [--out DIR]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include "channel.h"
#include "lab_ospd.h"
#include "loader.h"
#include "log.h"
#include "parse_int.h"
#include "platform/osptk.h"
#include "xml_config.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
}

namespace {

// Heap allocations of the calling thread while counting is on (malloc replaced in this program,
// so that the libraries' count too).
thread_local unsigned long t_allocations = 0;
thread_local bool t_counting = false;

} // namespace

extern "C" {
void *malloc(size_t size) {
    t_allocations += t_counting ? 1 : 0;
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
    t_allocations += t_counting ? 1 : 0;
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size) {
    t_allocations += t_counting ? 1 : 0;
    return __libc_realloc(p, size);
}
}

namespace {

namespace fs = std::filesystem;
using lab::Capture;
using lab::conf;
using lab::kRoutes;
using lab::Ospd;

constexpr unsigned kWarmUp = 20;

// One osplookup on a fresh inbound leg, its transaction deleted after: what a call's lookup
// costs the host and the module. False when it failed.
bool lookup(const char *profile) {
    qorix_core_session_t *session = qorix_core_session_create(QORIX_CALL_DIRECTION_INBOUND, "in");
    qorix_channel_t *channel = qorix_core_session_get_channel(session);
    qorix_caller_profile_t *caller = qorix_caller_profile_new(
        session, "10.0.0.7:5060", "mod_lirrel", "4045551000", "4045552000");
    qorix_channel_set_caller_profile(channel, caller);
    qorix_channel_set_variable_var_check(channel, "sip_user_agent", "QorixBench/1.0", QORIX_FALSE);
    qorix_application_execute(session, "osplookup", profile);
    const char *status = qorix_channel_get_variable(channel, "osp_lookup_status");
    const char *handle = qorix_channel_get_variable(channel, "osp_transaction_handle");
    const bool ok = status != nullptr && strcmp(status, "0") == 0;
    if (int h = 0; handle != nullptr && zelkor::parse_int(handle, &h)) {
        OSPPTransactionDelete(h);
    }
    qorix_core_session_destroy(session);
    return ok;
}

size_t drop(char *, size_t, size_t n, void *) {
    return n;
}

// The measured loop of one side: collection on around it only. Its allocations per round trip.
template <class Each> bool counted(unsigned count, Each &&each, unsigned long *allocations) {
    for (unsigned i = 0; i < kWarmUp; ++i) {
        if (!each()) {
            return false;
        }
    }
    bool ok = true;
    const unsigned long before = t_allocations;
    t_counting = true;
    CALLGRIND_TOGGLE_COLLECT;
    for (unsigned i = 0; i < count && ok; ++i) {
        ok = each();
    }
    CALLGRIND_TOGGLE_COLLECT;
    t_counting = false;
    *allocations = t_allocations - before;
    return ok;
}

// One side, run under callgrind: "module" or "curl". Prints "allocations N" for the loop.
int run_side(const std::string &side, unsigned count) {
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/zelkor-bench-cost-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    std::ofstream(dir / "routes.xml") << kRoutes;
    Ospd ospd;
    if (!ospd.start(dir)) {
        fprintf(stderr, "bench_cost: ospd did not start\n");
        return 1;
    }
    int code = 1;
    unsigned long allocations = 0;
    {
        Capture capture(ospd.url);
        std::ofstream(dir / "osp.conf") << conf(ospd.url, capture.url(), 1);
        qorix_log_set_level(QORIX_LOG_CONSOLE);
        qorix_xml_set_conf_dir(dir.c_str());
        std::string error;
        if (qorix_module_load(ZELKOR_BUILD_DIR "/mod", "mod_zelkor", &error) !=
            QORIX_STATUS_SUCCESS) {
            fprintf(stderr, "bench_cost: %s\n", error.c_str());
        } else if (!lookup("capture") || capture.body().empty()) {
            fprintf(stderr, "bench_cost: the module's lookup through the capture failed\n");
        } else if (side == "module") {
            code = counted(
                       count, [] { return lookup("default"); }, &allocations)
                       ? 0
                       : 1;
        } else {
            const std::string body = capture.body();
            CURL *e = curl_easy_init();
            curl_slist *headers =
                curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
            headers = curl_slist_append(headers, "Expect:");
            curl_easy_setopt(e, CURLOPT_URL, ospd.url.c_str());
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, drop);
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            code = counted(
                       count, [e] { return curl_easy_perform(e) == CURLE_OK; }, &allocations)
                       ? 0
                       : 1;
            curl_easy_cleanup(e);
            curl_slist_free_all(headers);
        }
        if (code != 0) {
            fprintf(stderr, "bench_cost: a %s round trip failed\n", side.c_str());
        }
        qorix_module_unload("mod_zelkor", &error);
    }
    ospd.stop();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    printf("allocations %lu\n", allocations);
    return code;
}

// The instructions callgrind counted, from the "summary:" (or "totals:") line of its output: the
// line's first count, the one event collected; 0 when there is none.
unsigned long long counted_instructions(const fs::path &file) {
    std::ifstream in(file);
    unsigned long long total = 0;
    for (std::string line; std::getline(in, line);) {
        for (const char *key : {"summary: ", "totals: "}) {
            if (line.rfind(key, 0) == 0) {
                const std::string_view counts = std::string_view(line).substr(strlen(key));
                total = zelkor::parse_int<unsigned long long>(counts.substr(0, counts.find(' ')))
                            .value_or(0);
            }
        }
    }
    return total;
}

// One side under callgrind; its instructions and allocations per round trip, false on failure.
bool measure(const char *self, const std::string &side, unsigned count, const fs::path &out,
             double *instructions, double *allocations) {
    const fs::path file = out / ("callgrind." + side + ".out");
    const std::string command =
        "valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file='" + file.string() +
        "' '" + self + "' --side " + side + " --lookups " + std::to_string(count) + " 2>'" +
        (out / (side + ".valgrind.log")).string() + "'";
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return false;
    }
    unsigned long allocs = 0;
    bool have = false;
    char line[256];
    while (fgets(line, sizeof line, p) != nullptr) {
        // "allocations N\n", as run_side prints it.
        const std::string_view text = line;
        have = have ||
               (text.starts_with("allocations ") &&
                zelkor::parse_int(text.substr(strlen("allocations ")), &allocs, {.blanks = true}));
    }
    const int status = pclose(p);
    if (status != 0 || !have) {
        fprintf(stderr, "bench_cost: the %s run failed (see %s)\n", side.c_str(),
                (out / (side + ".valgrind.log")).c_str());
        return false;
    }
    *instructions = static_cast<double>(counted_instructions(file)) / count;
    *allocations = static_cast<double>(allocs) / count;
    return *instructions > 0;
}

} // namespace

int main(int argc, char **argv) {
    unsigned count = 200;
    std::string side;
    fs::path out = ZELKOR_BUILD_DIR "/bench-cost";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--lookups") {
            if (!zelkor::parse_int(argv[i + 1], &count)) {
                fprintf(stderr, "bench_cost: bad number '%s' for --lookups\n", argv[i + 1]);
                count = 0;
            }
        } else if (arg == "--side") {
            side = argv[i + 1];
        } else if (arg == "--out") {
            out = argv[i + 1];
        } else {
            count = 0;
        }
    }
    if (argc % 2 != 1 || count < 1 || count > 100000 ||
        (!side.empty() && side != "module" && side != "curl")) {
        fprintf(stderr, "usage: bench_cost [--lookups 1-100000] [--out DIR]\n");
        return 2;
    }
    if (!side.empty()) {
        return run_side(side, count);
    }
    std::error_code ec;
    fs::create_directories(out, ec);
    double module = 0, curl = 0, module_allocs = 0, curl_allocs = 0;
    if (!measure(argv[0], "module", count, out, &module, &module_allocs) ||
        !measure(argv[0], "curl", count, out, &curl, &curl_allocs)) {
        return 1;
    }
    printf("%u round trips each, callgrind outputs in %s\n", count, out.c_str());
    printf("heap allocations per HTTP lookup: module %.1f, bare libcurl %.1f\n", module_allocs,
           curl_allocs);
    printf("instructions per HTTP lookup: module %.0f, bare libcurl %.0f, ratio %.2f\n", module,
           curl, module / curl);
    return 0;
}
