// A host sharing its usage spool with others: makes a provider on the one OSP server it is
// given, looks up COUNT calls, says "looked up", waits for a line on standard input, reports
// them (the test has the server refuse them by then, so they go to the spool), prints their
// transaction ids and "reported", then waits until nothing of its server's waits in the spool
// (at most a minute) and prints "delivered N", N being the deliveries this process made. A line
// of the toolkit's saying an outcome found its record taken by another holder is printed too.
// Usage: spool_host URL COUNT
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "host_calls.h"
#include "osptk_extensions.h"
#include "parse_int.h"
#include "platform/osptk.h"
#include "spool_lines.h"

namespace {

std::atomic<long> g_delivered{0};

// Errors go to standard error, which the test shows.
void on_line(void *, int level, const char *line, size_t length) {
    if (level <= OSPTK_LOG_ERROR) {
        fprintf(stderr, "spool_host %d: %.*s\n", static_cast<int>(getpid()),
                static_cast<int>(length), line);
    }
    const std::string_view text(line, length);
    g_delivered.fetch_add(
        spool_outcomes(text, ": usage delivered from the spool to ", kSpoolDelivered));
    // An outcome settled after another holder took the record: the test waits for it.
    if (text.find("went to another holder") != std::string_view::npos) {
        printf("%.*s\n", static_cast<int>(length), line);
        fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 || OSPPInit(0) != 0) {
        return 2;
    }
    int count = 0;
    if (!zelkor::parse_int(argv[2], &count) || count < 0) {
        fprintf(stderr, "spool_host: bad number '%s' for COUNT\n", argv[2]);
        return 2;
    }
    osptk_set_log_sink(on_line, nullptr);
    const char *urls[] = {argv[1]};
    OSPTPROVHANDLE p = OSPC_INVALID_HANDLE;
    if (OSPPProviderNew(1, urls, nullptr, "", nullptr, nullptr, 0, nullptr, 0, 300, 4, 60, 0, 0,
                        2000, "", "", &p) != 0) {
        return 3;
    }
    if (int code = look_up_then_report(p, count)) {
        return code;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (osptk_spool_waiting() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const long left = osptk_spool_waiting();
    // The provider goes first: the spool sums up there what its lines held back.
    OSPPProviderDelete(p, 0);
    printf("delivered %ld\n", g_delivered.load());
    fflush(stdout);
    OSPPCleanup();
    return left == 0 ? 0 : 7;
}
