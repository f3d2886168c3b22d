// Lookups through the module to ospd over HTTP, against the raw rate of the same server.
//
// ospd runs as its own process on the loopback address. The module, loaded by the host in this
// process, runs osplookup on C threads at once over a profile of C persistent connections; then
// wrk sends the very request body the module sends (captured from its first lookup) to the same
// server over C connections. Each side runs for the same time, alternating, a few rounds; the
// medians are compared. The goal: the module's rate at least 0.8 of wrk's; its p99 latency is
// reported beside wrk's.
//
//   bench_http [--connections C] [--seconds S] [--rounds R]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "channel.h"
#include "lab_ospd.h"
#include "loader.h"
#include "log.h"
#include "parse_int.h"
#include "platform/osptk.h"
#include "xml_config.h"

namespace {

namespace fs = std::filesystem;
using lab::Capture;
using lab::conf;
using lab::kRoutes;
using lab::Ospd;
using Clock = std::chrono::steady_clock;

constexpr double kGoal = 0.8;
// The module against a bare libcurl client of the same requests: its rate, and its p99 latency.
constexpr double kCurlRateGoal = 0.9;
constexpr double kCurlP99Goal = 1.2;

struct Options {
    unsigned connections = 16;
    double seconds = 5;
    unsigned rounds = 3;
};

// One osplookup on a fresh inbound leg; its latency in microseconds, or -1 when it failed. The
// transaction is deleted afterwards, outside the time taken.
long lookup(const char *profile) {
    qorix_core_session_t *session = qorix_core_session_create(QORIX_CALL_DIRECTION_INBOUND, "in");
    qorix_channel_t *channel = qorix_core_session_get_channel(session);
    qorix_caller_profile_t *caller = qorix_caller_profile_new(
        session, "10.0.0.7:5060", "mod_lirrel", "4045551000", "4045552000");
    qorix_channel_set_caller_profile(channel, caller);
    qorix_channel_set_variable_var_check(channel, "sip_user_agent", "QorixBench/1.0", QORIX_FALSE);
    const auto started = Clock::now();
    qorix_application_execute(session, "osplookup", profile);
    const auto took = Clock::now() - started;
    const char *status = qorix_channel_get_variable(channel, "osp_lookup_status");
    const char *handle = qorix_channel_get_variable(channel, "osp_transaction_handle");
    bool ok = status != nullptr && strcmp(status, "0") == 0;
    if (int h = 0; handle != nullptr && zelkor::parse_int(handle, &h)) {
        OSPPTransactionDelete(h);
    }
    qorix_core_session_destroy(session);
    return ok ? std::chrono::duration_cast<std::chrono::microseconds>(took).count() : -1;
}

struct Run {
    double cpu_us = 0;        // this process's CPU time per lookup, microseconds
    double sys_us = 0;        // of which in the kernel
    double faults = 0;        // page faults (minor) per lookup
    double vcsw = 0;          // voluntary context switches (a thread going to sleep) per lookup
    double server_us = 0;     // ospd's CPU time per lookup
    double server_sys_us = 0; // of which in the kernel
    double rate = 0;          // lookups or requests per second
    double p99_ms = 0;        // latency
    double p50_ms = 0;
    uint64_t failed = 0; // lookups that failed
};

// This process's use of the machine so far, and ospd's.
struct Usage {
    double user = 0; // seconds
    double sys = 0;
    long faults = 0;
    long vcsw = 0;
    double server_user = 0;
    double server_sys = 0;
};

pid_t g_ospd_pid = -1;

// ospd's user and kernel CPU seconds, from /proc.
void server_usage(Usage *u) {
    std::ifstream in("/proc/" + std::to_string(g_ospd_pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks[2] = {0, 0};
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks[i - 14] = atof(field.c_str());
        }
    }
    const auto hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    u->server_user = ticks[0] / hz;
    u->server_sys = ticks[1] / hz;
}

Usage usage_now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    Usage now;
    now.user =
        static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
    now.sys =
        static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6;
    now.faults = u.ru_minflt + u.ru_majflt;
    now.vcsw = u.ru_nvcsw;
    server_usage(&now);
    return now;
}

// The figures of a run from each thread's latencies in microseconds.
Run summary(const std::vector<std::vector<long>> &latencies, uint64_t failed,
            Clock::time_point started, const Usage &before) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<long> all;
    for (const auto &l : latencies) {
        all.insert(all.end(), l.begin(), l.end());
    }
    std::sort(all.begin(), all.end());
    Run r;
    r.failed = failed;
    r.rate = static_cast<double>(all.size()) / elapsed;
    if (!all.empty()) {
        const Usage after = usage_now();
        const auto n = static_cast<double>(all.size());
        r.cpu_us = (after.user + after.sys - before.user - before.sys) * 1e6 / n;
        r.sys_us = (after.sys - before.sys) * 1e6 / n;
        r.faults = static_cast<double>(after.faults - before.faults) / n;
        r.vcsw = static_cast<double>(after.vcsw - before.vcsw) / n;
        r.server_us =
            (after.server_user + after.server_sys - before.server_user - before.server_sys) * 1e6 /
            n;
        r.server_sys_us = (after.server_sys - before.server_sys) * 1e6 / n;
        r.p99_ms = static_cast<double>(all[all.size() * 99 / 100]) / 1000.0;
        r.p50_ms = static_cast<double>(all[all.size() / 2]) / 1000.0;
    }
    return r;
}

Run module_run(unsigned connections, double seconds) {
    std::vector<std::vector<long>> latencies(connections);
    std::atomic<uint64_t> failed{0};
    const auto deadline =
        Clock::now() + std::chrono::microseconds(static_cast<long>(seconds * 1e6));
    const auto started = Clock::now();
    const Usage before = usage_now();
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < connections; ++k) {
        threads.emplace_back([&, k] {
            latencies[k].reserve(200000);
            while (Clock::now() < deadline) {
                long us = lookup("default");
                if (us < 0) {
                    ++failed;
                } else {
                    latencies[k].push_back(us);
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    return summary(latencies, failed.load(), started, before);
}

// The floor of a libcurl client: the same body POSTed by C threads, one easy handle each, kept
// connected, the answers read and dropped; no toolkit, no module.
size_t drop(char *, size_t, size_t n, void *) {
    return n;
}

// A diagnostic's number from the environment: 0 when it is not set, or not a whole number from
// 0 to 1000000 (and then said).
long diagnostic_number(const char *name) {
    const char *text = getenv(name);
    long n = 0;
    if (text != nullptr && (!zelkor::parse_int(text, &n) || n < 0 || n > 1000000)) {
        fprintf(stderr, "bench_http: %s '%s' is not a number from 0 to 1000000: none\n", name,
                text);
        n = 0;
    }
    return n;
}

Run curl_run(const std::string &url, const std::string &body, unsigned connections,
             double seconds) {
    std::vector<std::vector<long>> latencies(connections);
    const auto deadline =
        Clock::now() + std::chrono::microseconds(static_cast<long>(seconds * 1e6));
    const auto started = Clock::now();
    const Usage before = usage_now();
    std::atomic<uint64_t> failed{0};
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < connections; ++k) {
        threads.emplace_back([&, k] {
            CURL *e = curl_easy_init();
            curl_slist *headers =
                curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
            headers = curl_slist_append(headers, "Expect:");
            curl_easy_setopt(e, CURLOPT_URL, url.c_str());
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, drop);
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            latencies[k].reserve(200000);
            // A diagnostic: work of the client's own before each request, for that many
            // microseconds, writing over that many KB of memory as it goes (none: a loop on the
            // clock alone), as the module's own work does.
            static const long work_us = diagnostic_number("BENCH_HTTP_CURL_WORK_US");
            static const long touch_kb = diagnostic_number("BENCH_HTTP_CURL_WORK_KB");
            std::vector<char> memory(static_cast<size_t>(touch_kb) * 1024);
            unsigned char fill = 0;
            while (Clock::now() < deadline) {
                if (work_us > 0) {
                    const auto until = Clock::now() + std::chrono::microseconds(work_us);
                    while (Clock::now() < until) {
                        if (!memory.empty()) {
                            memset(memory.data(), ++fill, memory.size());
                        }
                    }
                }
                const auto t0 = Clock::now();
                if (curl_easy_perform(e) != CURLE_OK) {
                    ++failed;
                    continue;
                }
                latencies[k].push_back(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0)
                        .count());
            }
            curl_easy_cleanup(e);
            curl_slist_free_all(headers);
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    return summary(latencies, failed.load(), started, before);
}

// A command's standard output. Its process gets none of this one's descriptors: wrk sizes its
// event loops for the connections it opens, and descriptors it inherited would push its own
// past that size.
std::string output_of(const std::string &command) {
    int out[2];
    if (pipe(out) != 0) {
        return "";
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close_range(3, ~0U, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

// wrk's figure of a latency line such as "     99%    1.23ms", in milliseconds.
double wrk_ms(const std::string &text, const std::string &label) {
    size_t at = text.find("\n" + label);
    if (at == std::string::npos) {
        return 0;
    }
    std::istringstream in(text.substr(at + label.size() + 1));
    double value = 0;
    std::string unit;
    in >> value >> unit;
    if (unit.rfind("us", 0) == 0) {
        return value / 1000.0;
    }
    if (unit.rfind("ms", 0) == 0) {
        return value;
    }
    return unit.rfind("s", 0) == 0 ? value * 1000.0 : value;
}

Run wrk_run(const std::string &url, const fs::path &script, unsigned connections, double seconds) {
    // One thread per connection, as the module's side has: wrk's best rate here.
    const unsigned threads = connections;
    const std::string command = std::string("wrk --latency -t ") + std::to_string(threads) +
                                " -c " + std::to_string(connections) + " -d " +
                                std::to_string(static_cast<int>(seconds)) + "s -s '" +
                                script.string() + "' '" + url + "'";
    const std::string out = output_of(command);
    Run r;
    if (getenv("BENCH_HTTP_DEBUG") != nullptr) {
        fprintf(stderr, "%s\n%s\n", command.c_str(), out.c_str());
    }
    if (size_t at = out.find("Requests/sec:"); at != std::string::npos) {
        r.rate = atof(out.c_str() + at + strlen("Requests/sec:"));
    } else {
        fprintf(stderr, "bench_http: wrk said:\n%s\n", out.c_str());
    }
    r.p99_ms = wrk_ms(out, "     99%");
    r.p50_ms = wrk_ms(out, "     50%");
    if (size_t at = out.find("Non-2xx or 3xx responses:"); at != std::string::npos) {
        // "Non-2xx or 3xx responses: N" and its line's end.
        std::string_view n = std::string_view(out).substr(at + strlen("Non-2xx or 3xx responses:"));
        n = n.substr(0, n.find('\n'));
        if (!zelkor::parse_int(n, &r.failed, {.blanks = true})) {
            fprintf(stderr, "bench_http: wrk's count of failures is no number: '%s'\n",
                    std::string(n).c_str());
            r.failed = 1;
        }
    }
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Each figure's median over the rounds.
Run medians(const std::vector<Run> &runs) {
    auto of = [&](double Run::*field) {
        std::vector<double> v;
        for (const Run &r : runs) {
            v.push_back(r.*field);
        }
        return median(v);
    };
    Run r;
    r.rate = of(&Run::rate);
    r.p50_ms = of(&Run::p50_ms);
    r.p99_ms = of(&Run::p99_ms);
    r.cpu_us = of(&Run::cpu_us);
    r.sys_us = of(&Run::sys_us);
    r.faults = of(&Run::faults);
    r.vcsw = of(&Run::vcsw);
    r.server_us = of(&Run::server_us);
    r.server_sys_us = of(&Run::server_sys_us);
    return r;
}

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--connections" || arg == "--rounds") {
            if (!zelkor::parse_int(argv[i + 1], arg == "--rounds" ? &o->rounds : &o->connections)) {
                fprintf(stderr, "bench_http: bad number '%s' for %s\n", argv[i + 1], arg.c_str());
                return false;
            }
        } else if (arg == "--seconds") {
            o->seconds = atof(argv[i + 1]);
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && o->connections >= 1 && o->connections <= 1000 && o->seconds >= 1 &&
           o->seconds <= 120 && o->rounds >= 1 && o->rounds <= 10;
}

} // namespace

// The rounds and the figures; 0 when the goal is met, 3 when not, 1 when the runs failed.
int measure(const Options &o, const std::string &url, Capture &capture, const fs::path &dir) {
    // The request body of a lookup, as the module sends it, for wrk and libcurl alone.
    if (lookup("capture") < 0 || capture.body().empty()) {
        fprintf(stderr, "bench_http: the module's lookup through the capture failed\n");
        return 1;
    }
    const std::string body = capture.body();
    std::ofstream(dir / "body.xml") << body;
    std::ofstream(dir / "post.lua") << "local f = io.open('" << (dir / "body.xml").string()
                                    << "', 'rb')\nwrk.method = 'POST'\nwrk.body = f:read('*a')\n"
                                    << "f:close()\n"
                                    << "wrk.headers['Content-Type'] = 'text/xml; charset=utf-8'\n";
    // For profiling one side alone.
    const bool module_only = getenv("BENCH_HTTP_MODULE_ONLY") != nullptr;
    const bool curl_only = getenv("BENCH_HTTP_CURL_ONLY") != nullptr;
    std::vector<Run> module;
    std::vector<Run> curl;
    std::vector<Run> wrk;
    uint64_t failed = 0;
    // Warm-up of each side, then alternating rounds.
    if (!curl_only) {
        module_run(o.connections, 1);
    }
    if (!module_only) {
        curl_run(url, body, o.connections, 1);
    }
    if (!module_only && !curl_only) {
        wrk_run(url, dir / "post.lua", o.connections, 1);
    }
    for (unsigned round = 0; round < o.rounds; ++round) {
        Run m = curl_only ? Run{} : module_run(o.connections, o.seconds);
        Run c = module_only ? Run{} : curl_run(url, body, o.connections, o.seconds);
        Run w = module_only || curl_only ? Run{}
                                         : wrk_run(url, dir / "post.lua", o.connections, o.seconds);
        printf(
            "round %u: module %.0f lookups/s (p50 %.3f ms, p99 %.3f ms, %.0f us CPU each, "
            "%.0f us of it in the kernel, %.2f page faults, %.2f sleeps; ospd %.0f us, %.0f in the "
            "kernel); libcurl alone %.0f/s (p50 %.3f ms, p99 %.3f ms, %.0f us CPU each, %.0f us "
            "in the kernel, %.2f page faults, %.2f sleeps; ospd %.0f us, %.0f in the kernel); "
            "wrk %.0f/s (p50 %.3f ms, p99 %.3f ms); failures %llu\n",
            round + 1, m.rate, m.p50_ms, m.p99_ms, m.cpu_us, m.sys_us, m.faults, m.vcsw,
            m.server_us, m.server_sys_us, c.rate, c.p50_ms, c.p99_ms, c.cpu_us, c.sys_us, c.faults,
            c.vcsw, c.server_us, c.server_sys_us, w.rate, w.p50_ms, w.p99_ms,
            static_cast<unsigned long long>(m.failed + c.failed + w.failed));
        fflush(stdout);
        module.push_back(m);
        curl.push_back(c);
        wrk.push_back(w);
        failed += m.failed + c.failed + w.failed;
    }
    const Run m = medians(module);
    const Run c = medians(curl);
    const Run w = medians(wrk);
    const double ratio = w.rate > 0 ? m.rate / w.rate : 0;
    printf("\n| connections | module lookups/s | libcurl alone /s | wrk requests/s | module / wrk "
           "| module / libcurl | libcurl / wrk | module p50 | module p99 | wrk p99 | module CPU "
           "per lookup |\n|---|---|---|---|---|---|---|---|---|---|---|\n"
           "| %u | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f | %.3f ms | %.3f ms | %.3f ms | %.0f us "
           "|\n\n",
           o.connections, m.rate, c.rate, w.rate, ratio, c.rate > 0 ? m.rate / c.rate : 0,
           w.rate > 0 ? c.rate / w.rate : 0, m.p50_ms, m.p99_ms, w.p99_ms, m.cpu_us);
    printf("module against libcurl alone, %u connections: %.0f / %.0f lookups/s = %.2f (goal >= "
           "%.1f: %s); p99 %.3f / %.3f ms = %.2f (goal <= %.1f: %s); CPU %.0f / %.0f us a lookup, "
           "in the kernel %.0f / %.0f us; page faults %.2f / %.2f; sleeps %.2f / %.2f; ospd's CPU "
           "%.0f / %.0f us a lookup, in the kernel %.0f / %.0f us\n",
           o.connections, m.rate, c.rate, c.rate > 0 ? m.rate / c.rate : 0, kCurlRateGoal,
           c.rate > 0 && m.rate / c.rate >= kCurlRateGoal ? "met" : "NOT MET", m.p99_ms, c.p99_ms,
           c.p99_ms > 0 ? m.p99_ms / c.p99_ms : 0, kCurlP99Goal,
           c.p99_ms > 0 && m.p99_ms / c.p99_ms <= kCurlP99Goal ? "met" : "NOT MET", m.cpu_us,
           c.cpu_us, m.sys_us, c.sys_us, m.faults, c.faults, m.vcsw, c.vcsw, m.server_us,
           c.server_us, m.server_sys_us, c.server_sys_us);
    printf("medians of %u rounds of %.0f s; %u cores; failures %llu\n", o.rounds, o.seconds,
           std::thread::hardware_concurrency(), static_cast<unsigned long long>(failed));
    const bool met = ratio >= kGoal && failed == 0;
    printf("goal: module rate >= %.1f x wrk's: %s\n", kGoal, met ? "met" : "NOT MET");
    return met ? 0 : 3;
}

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: bench_http [--connections 1-1000] [--seconds 1-120] "
                        "[--rounds 1-10]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/zelkor-bench-http-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    std::ofstream(dir / "routes.xml") << kRoutes;
    Ospd ospd;
    if (!ospd.start(dir, "512")) {
        fprintf(stderr, "bench_http: ospd did not start\n");
        return 1;
    }
    g_ospd_pid = ospd.pid;
    int code = 0;
    {
        Capture capture(ospd.url);
        std::ofstream(dir / "osp.conf") << conf(ospd.url, capture.url(), o.connections);
        qorix_log_set_level(QORIX_LOG_CONSOLE); // the module's lines filtered out by the host
        qorix_xml_set_conf_dir(dir.c_str());
        std::string error;
        if (qorix_module_load(ZELKOR_BUILD_DIR "/mod", "mod_zelkor", &error) !=
            QORIX_STATUS_SUCCESS) {
            fprintf(stderr, "bench_http: %s\n", error.c_str());
            code = 1;
        } else {
            code = measure(o, ospd.url, capture, dir);
            qorix_module_unload("mod_zelkor", &error);
        }
    }
    ospd.stop();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return code;
}
