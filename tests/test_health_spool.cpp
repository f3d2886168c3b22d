// Service-point health and the usage spool, against ospd servers in this process: a server that
// hangs costs one http-timeout per cool-down rather than one per call and is used again once it
// answers; reports no server takes wait on disk and reach the server exactly once, across a
// provider made again (as a host started again makes it); the spool's bound and its failed
// writes fail the report as documented and lose nothing already accepted.
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "http_fixture.h"

namespace {

using namespace zelkor_http;
using Clock = std::chrono::steady_clock;

class Health : public HttpTest {
  protected:
    // Transaction ids in a server's store, with how often each is there.
    static std::map<std::string, int> recorded(const ospd::Server &s) {
        const std::string head = "{\"transaction_id\":";
        std::map<std::string, int> out;
        for (const std::string &line : records_of(s)) {
            if (line.starts_with(head)) {
                ++out[line.substr(head.size(), line.find(',') - head.size())];
            }
        }
        return out;
    }

    static bool drained(std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto deadline = Clock::now() + limit;
        while (osptk_spool_waiting() != 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return osptk_spool_waiting() == 0;
    }

    static std::string transaction_id_of(OSPTTRANHANDLE t) {
        osptk_test_transaction info{};
        EXPECT_TRUE(osptk_test_transaction_info(t, &info));
        return std::to_string(info.transaction_id);
    }

    static long count_lines(const std::string &part) {
        long n = 0;
        for (const auto &l : ToolkitLog::get().lines()) {
            n += l.text.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
};

TEST_F(Health, AHungServerCostsOneTimeoutPerCoolDown) {
    ospd::Server &hung = serve("usage.xml", [](ospd::Options &o) { o.delay_ms = 1000; });
    ospd::Server &good = serve("usage.xml");
    Settings s;
    s.timeout = 200;
    const OSPTPROVHANDLE p = provider({hung.url(), good.url()}, s);
    std::vector<double> ms;
    const auto started = Clock::now();
    while (Clock::now() - started < std::chrono::seconds(5) && ms.size() < 20000) {
        const auto t0 = Clock::now();
        Lookup l = lookup(p, Call{"100"});
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ASSERT_EQ(l.rc, 0);
        OSPPTransactionDelete(l.transaction);
    }
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    const auto slow = std::count_if(ms.begin(), ms.end(), [](double v) { return v >= 150; });
    // The first call, then one probe per cool-down (2 s, then 4 s, ...): never one per call.
    EXPECT_GE(slow, 1);
    EXPECT_LE(slow, 1 + static_cast<long>(took / 2.0) + 1) << ms.size() << " lookups";
    EXPECT_GT(ms.size(), 50u);
    std::sort(ms.begin(), ms.end());
    std::cout << "lookups " << ms.size() << ", p50 " << ms[ms.size() / 2] << " ms, p99 "
              << ms[ms.size() * 99 / 100] << " ms, slow " << slow << "\n";
    EXPECT_EQ(count_lines("service point " + hung.url() + " is down: timed out after 200 ms"), 1);
    // It answers again: a probe finds it, it is up, and lookups go to it first once more.
    hung.set_delay_ms(0);
    const uint64_t before = hung.stats().messages;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (count_lines("service point " + hung.url() + " is up again after ") == 0 &&
           Clock::now() < deadline) {
        Lookup l = lookup(p, Call{"100"});
        ASSERT_EQ(l.rc, 0);
        OSPPTransactionDelete(l.transaction);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(count_lines("service point " + hung.url() + " is up again after "), 1);
    const uint64_t good_before = good.stats().messages;
    for (int i = 0; i < 5; ++i) {
        Lookup l = lookup(p, Call{"100"});
        ASSERT_EQ(l.rc, 0);
        OSPPTransactionDelete(l.transaction);
    }
    EXPECT_GE(hung.stats().messages, before + 5);
    EXPECT_EQ(good.stats().messages, good_before);
}

TEST_F(Health, ReportsOfAnOutageReachTheServerOnceAcrossARestart) {
    ospd::Server &server = serve("usage.xml");
    Settings s;
    s.timeout = 300;
    for (bool restart : {false, true}) {
        OSPTPROVHANDLE p = provider({server.url()}, s);
        std::vector<std::string> ids;
        std::vector<OSPTTRANHANDLE> calls;
        for (int i = 0; i < 20; ++i) {
            Lookup l = lookup(p, Call{"100"});
            ASSERT_EQ(l.rc, 0);
            ids.push_back(transaction_id_of(l.transaction));
            calls.push_back(l.transaction);
        }
        // Half reported while it answers, half while it does not: those wait in the spool.
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(report(calls[i]), 0);
        }
        server.set_fail_status(503);
        for (int i = 10; i < 20; ++i) {
            EXPECT_EQ(report(calls[i]), 0) << "spooled, so accepted";
        }
        EXPECT_EQ(osptk_spool_waiting(), 10);
        EXPECT_EQ(count_lines("usage spooled to "), restart ? 20 : 10);
        if (restart) {
            // The host goes and comes back: what waits stays on disk, and the provider made again
            // reads it there and delivers it.
            EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
            EXPECT_EQ(osptk_spool_waiting(), 0);
            EXPECT_EQ(count_lines("10 usage indications waiting for a server"), 1);
            server.set_fail_status(0);
            p = provider({server.url()}, s);
            EXPECT_EQ(count_lines("10 usage indications waiting from before"), 1);
        } else {
            server.set_fail_status(0);
        }
        EXPECT_TRUE(drained());
        const std::map<std::string, int> kept = recorded(server);
        for (const std::string &id : ids) {
            EXPECT_EQ(kept.count(id) ? kept.at(id) : 0, 1) << id;
        }
        EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
    }
    EXPECT_EQ(count_lines("usage delivered from the spool to " + server.url()), 20);
}

// The host process killed (SIGKILL) after its reports went to the spool while its only server
// refused them: the next process to make the provider delivers every one of them, each once.
TEST_F(Health, ReportsSpooledByAKilledHostReachTheServerOnce) {
    ospd::Server &server = serve("usage.xml");
    int to_host[2];
    int from_host[2];
    ASSERT_EQ(pipe2(to_host, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_host, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_host[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_host[1], STDOUT_FILENO);
    const std::string program = std::string(ZELKOR_BUILD_DIR) + "/tests/killed_host";
    const std::string url = server.url();
    char *const argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(url.c_str()),
                          nullptr};
    pid_t host = -1;
    // Its spools go where this program's do (OSPTK_SPOOL_DIR, inherited).
    ASSERT_EQ(posix_spawn(&host, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(to_host[0]);
    close(from_host[1]);
    // What the host says, up to a line, within a bound: "" when it ended or went quiet.
    std::string heard;
    auto hear = [&](const std::string &line) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (heard.find(line + "\n") == std::string::npos && Clock::now() < deadline) {
            pollfd in{from_host[0], POLLIN, 0};
            if (poll(&in, 1, 100) == 1) {
                char buffer[512];
                const ssize_t n = read(from_host[0], buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                heard.append(buffer, static_cast<size_t>(n));
            }
        }
        return heard.find(line + "\n") != std::string::npos;
    };
    const bool looked_up = hear("looked up");
    server.set_fail_status(503);
    const bool reported = looked_up && write(to_host[1], "go\n", 3) == 3 && hear("reported");
    kill(host, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(host, &status, 0), host);
    close(to_host[1]);
    close(from_host[0]);
    ASSERT_TRUE(reported) << "the host said: " << heard << " (status " << status << ")";
    std::vector<std::string> ids;
    for (size_t at = heard.find("looked up\n") + 10, nl;
         (nl = heard.find('\n', at)) != std::string::npos; at = nl + 1) {
        if (heard.compare(at, nl - at, "reported") != 0) {
            ids.push_back(heard.substr(at, nl - at));
        }
    }
    ASSERT_EQ(ids.size(), 10u) << heard;
    EXPECT_TRUE(recorded(server).empty());

    // The host started again, its server answering.
    server.set_fail_status(0);
    Settings s;
    s.timeout = 300;
    const OSPTPROVHANDLE p = provider({server.url()}, s);
    EXPECT_TRUE(drained());
    const std::map<std::string, int> kept = recorded(server);
    for (const std::string &id : ids) {
        EXPECT_EQ(kept.count(id) ? kept.at(id) : 0, 1) << id;
    }
    EXPECT_EQ(kept.size(), ids.size());
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
}

TEST_F(Health, ASpoolAtItsBoundOrFailingToWriteFailsTheReport) {
    ospd::Server &server = serve("usage.xml");
    Settings s;
    s.timeout = 300;
    struct Case {
        const char *name;
        const char *limit; // OSPTK_SPOOL_LIMIT
        int fail_nth;      // the spool I/O that fails with ENOSPC; 0: none
    };
    // A record is about 2 KB: a limit of 5000 takes two.
    const Case cases[] = {{"at its bound", "5000", 0},
                          {"the first write fails", nullptr, 1},
                          {"the sync fails", nullptr, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.limit != nullptr) {
            setenv("OSPTK_SPOOL_LIMIT", c.limit, 1);
        }
        const OSPTPROVHANDLE p = provider({server.url()}, s);
        unsetenv("OSPTK_SPOOL_LIMIT");
        std::vector<OSPTTRANHANDLE> calls;
        for (int i = 0; i < 4; ++i) {
            Lookup l = lookup(p, Call{"100"});
            ASSERT_EQ(l.rc, 0);
            calls.push_back(l.transaction);
        }
        server.set_fail_status(503);
        if (c.fail_nth > 0) {
            osptk_test_fail_spool(c.fail_nth, ENOSPC);
        }
        std::vector<std::string> accepted;
        int refused = 0;
        for (OSPTTRANHANDLE t : calls) {
            const int rc = report(t);
            if (rc == 0) {
                accepted.push_back(transaction_id_of(t));
            } else {
                EXPECT_EQ(rc, OSPC_ERR_COMM_HTTP_STATUS) << "the error of the last attempt";
                ++refused;
            }
        }
        osptk_test_fail_spool(0, 0);
        EXPECT_EQ(refused, c.limit != nullptr ? 2 : 1);
        EXPECT_EQ(count_lines(c.limit != nullptr ? "is at its limit of 5000 bytes"
                                                 : "usage not spooled: "),
                  refused);
        server.set_fail_status(0);
        EXPECT_TRUE(drained());
        const std::map<std::string, int> kept = recorded(server);
        for (const std::string &id : accepted) {
            EXPECT_EQ(kept.count(id) ? kept.at(id) : 0, 1) << id;
        }
        EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
        ToolkitLog::get().forget();
    }
}

// Every read and write of the spool in turn fails, over a run that spools, restarts and
// delivers: no crash, and every report accepted reaches the server exactly once in the end.
TEST_F(Health, EveryReadAndWriteOfTheSpoolFailsInTurn) {
    ospd::Server &server = serve("usage.xml");
    Settings s;
    s.timeout = 300;
    long calls_per_run = 0;
    for (long nth = 1; nth <= 40; ++nth) {
        SCOPED_TRACE("spool call " + std::to_string(nth));
        const long first = osptk_test_spool_calls();
        osptk_test_fail_spool(nth, EIO);
        OSPTPROVHANDLE p = provider({server.url()}, s);
        std::vector<OSPTTRANHANDLE> calls;
        for (int i = 0; i < 3; ++i) {
            Lookup l = lookup(p, Call{"100"});
            ASSERT_EQ(l.rc, 0);
            calls.push_back(l.transaction);
        }
        server.set_fail_status(503);
        std::vector<std::string> accepted;
        for (OSPTTRANHANDLE t : calls) {
            if (report(t) == 0) {
                accepted.push_back(transaction_id_of(t));
            }
        }
        OSPPProviderDelete(p, 0);
        server.set_fail_status(0);
        p = provider({server.url()}, s);
        // A delivery's failed read is tried again; a spool whose file could not be read when it
        // was opened is read by the next provider (as by the next start of a host).
        EXPECT_TRUE(drained(std::chrono::seconds(30)));
        OSPPProviderDelete(p, 0);
        osptk_test_fail_spool(0, 0);
        p = provider({server.url()}, s);
        EXPECT_TRUE(drained(std::chrono::seconds(30)));
        const std::map<std::string, int> kept = recorded(server);
        for (const std::string &id : accepted) {
            EXPECT_EQ(kept.count(id) ? kept.at(id) : 0, 1) << id;
        }
        OSPPProviderDelete(p, 0);
        const long made = osptk_test_spool_calls() - first;
        if (nth > made) {
            calls_per_run = made;
            break;
        }
    }
    EXPECT_GT(calls_per_run, 5);
    std::cout << "spool reads and writes per run: " << calls_per_run << "\n";
}

} // namespace
