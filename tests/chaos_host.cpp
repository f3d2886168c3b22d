// A host for the fault-injection test to kill and stop: one provider on the servers it is given,
// in that order, and calls looked up and reported one after the other. Each outcome is one line
// appended to OUT with one write, so that whatever was written survives a SIGKILL:
//   ok TXID KIND       the report returned success (KIND: billed, refused-route, oversized)
//   failed TXID KIND RC
//   nolookup RC
//   done
// each followed by " @MS", the milliseconds since the host started.
// Calls to 200 are refused by their issuer; with --oversized the first call carries a codec
// of 400,000 bytes, under the toolkit's limit and over the servers'; with --medium every third
// call (KIND medium) carries one of 200,000 bytes, which some servers take and others do not.
// Usage: chaos_host OUT CALLS [--oversized] [--medium] [--fork] [--drain SECONDS] URL...
// With --drain it makes no call: it waits (at most SECONDS) until its spool holds nothing for
// these servers, and writes "drained N" with what still waits.
// With --fork it makes and reports one call, ends the toolkit, and forks, as a host that forks
// its workers after its start: parent and child then make the calls, the child's outcomes in
// OUT with "-child" before its extension; the parent waits for the child before "done".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host_calls.h"
#include "osptk_extensions.h"
#include "parse_int.h"
#include "platform/osptk.h"

namespace {

int g_out = -1;

const auto g_start = std::chrono::steady_clock::now();

// Each line ends with the milliseconds since the start, for reading a run afterwards.
void say(const std::string &line) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - g_start)
                        .count();
    const std::string text = line + " @" + std::to_string(ms) + "\n";
    (void)!write(g_out, text.data(), text.size());
}

// The toolkit's lines go to standard error, the host's log, which the test counts.
void to_stderr(void *, int, const char *line, size_t length) {
    std::string text(line, length);
    text += '\n';
    (void)!write(STDERR_FILENO, text.data(), text.size());
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        return 2;
    }
    g_out = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int calls = 0;
    if (!zelkor::parse_int(argv[2], &calls) || calls < 0) {
        fprintf(stderr, "chaos_host: bad number '%s' for CALLS\n", argv[2]);
        return 2;
    }
    bool oversized = false;
    bool forks = false;
    bool medium = false;
    int drain = -1;
    int first_url = 3;
    for (; first_url < argc && argv[first_url][0] == '-'; ++first_url) {
        if (std::strcmp(argv[first_url], "--oversized") == 0) {
            oversized = true;
        } else if (std::strcmp(argv[first_url], "--fork") == 0) {
            forks = true;
        } else if (std::strcmp(argv[first_url], "--medium") == 0) {
            medium = true;
        } else if (std::strcmp(argv[first_url], "--drain") == 0 && first_url + 1 < argc) {
            const char *seconds = argv[++first_url];
            if (!zelkor::parse_int(seconds, &drain) || drain < 0) {
                fprintf(stderr, "chaos_host: bad number '%s' for --drain\n", seconds);
                return 2;
            }
        }
    }
    std::vector<const char *> urls(argv + first_url, argv + argc);
    osptk_set_log_sink(to_stderr, nullptr);
    if (g_out < 0 || urls.empty() || OSPPInit(0) != 0) {
        return 2;
    }
    // Time-outs short enough that a stopped server costs little; no second round.
    OSPTPROVHANDLE p = OSPC_INVALID_HANDLE;
    if (OSPPProviderNew(static_cast<unsigned>(urls.size()), urls.data(), nullptr, "", nullptr,
                        nullptr, 0, nullptr, 0, 300, 8, 60, 0, 0, 1000, "", "", &p) != 0) {
        return 3;
    }
    if (drain >= 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(drain);
        while (osptk_spool_waiting() > 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        say("drained " + std::to_string(osptk_spool_waiting()));
        OSPPProviderDelete(p, 0);
        return 0;
    }
    pid_t child = -1;
    if (forks) {
        // The first call's report draws this thread's first message ids before the fork.
        OSPTTRANHANDLE t = OSPC_INVALID_HANDLE;
        if (look_up(p, "100", &t) == 0) {
            int error = 0;
            const OSPTTRANS *context = OSPPTransactionGetContext(t, &error);
            const std::string tx =
                std::to_string(context != nullptr ? context->TransactionID : 0ull);
            say((report_call(t) == 0 ? "ok " + tx : "failed " + tx) + " billed");
        }
        OSPPTransactionDelete(t);
        OSPPProviderDelete(p, 0);
        OSPPCleanup();
        child = fork();
        if (child == 0) {
            std::string out = argv[1];
            const size_t dot = out.rfind('.');
            out.insert(dot == std::string::npos ? out.size() : dot, "-child");
            ::close(g_out);
            g_out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        }
        if (g_out < 0 || child < 0 || OSPPInit(0) != 0 ||
            OSPPProviderNew(static_cast<unsigned>(urls.size()), urls.data(), nullptr, "", nullptr,
                            nullptr, 0, nullptr, 0, 300, 8, 60, 0, 0, 1000, "", "", &p) != 0) {
            return 3;
        }
    }
    // A call is reported a few calls after its lookup, as calls last a while: a server that
    // issued it may have died meanwhile.
    struct Call {
        OSPTTRANHANDLE t;
        std::string tx;
    };
    std::deque<Call> up;
    auto report = [&] {
        Call c = up.front();
        up.pop_front();
        const int rc = report_call(c.t);
        say(rc == 0 ? "ok " + c.tx : "failed " + c.tx + " " + std::to_string(rc));
        OSPPTransactionDelete(c.t);
    };
    for (int i = 0; i < calls; ++i) {
        const bool refusing = i % 7 == 3;
        const bool big = oversized && i == 0;
        const bool middling = medium && i % 3 == 1;
        OSPTTRANHANDLE t = OSPC_INVALID_HANDLE;
        int rc = look_up(p, refusing ? "200" : "100", &t);
        if (rc != 0) {
            say("nolookup " + std::to_string(rc));
            OSPPTransactionDelete(t);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (big || middling) {
            const std::string codec(big ? 400000 : 200000, 'G');
            OSPPTransactionSetCodec(t, OSPC_CODEC_SOURCE, codec.c_str());
        }
        int error = 0;
        const OSPTTRANS *context = OSPPTransactionGetContext(t, &error);
        up.push_back({t, std::to_string(context != nullptr ? context->TransactionID : 0ull) + " " +
                             (big        ? "oversized"
                              : refusing ? "refused-route"
                              : middling ? "medium"
                                         : "billed")});
        if (up.size() > 8) {
            report();
        }
        // Paced, so that the faults meet calls at every step.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    while (!up.empty()) {
        report();
    }
    if (child > 0) {
        waitpid(child, nullptr, 0);
    }
    say("done");
    OSPPProviderDelete(p, 0);
    OSPPCleanup();
    return 0;
}
