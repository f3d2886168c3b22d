// Service-point health and the usage spool, against ospd servers in this process: a server that
// hangs costs one http-timeout per cool-down rather than one per call and is used again once it
// answers; reports no server takes wait in the spool's database and reach the server exactly
// once, across a provider made again (as a host started again makes it), a killed host and two
// hosts sharing the spool; each goes to the server that issued its transaction first, whatever
// the order of the URLs; a message a server refuses as such, or a spooled one refused finally,
// becomes a dead letter; claims lapse when their holder is gone (its lock free) or stands still
// for a lease, and an outcome settled late changes nothing; the spool's bound, its folder's
// checks, a damaged database, its upgrade and its failing storage behave as documented.
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <httplib.h>
#include <map>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fnv.h"
#include "http_fixture.h"
#include "spool_lines.h"
#include "whole_number.h"
#include "wire/wire.h"

namespace {

using namespace zelkor_http;
using Clock = std::chrono::steady_clock;

// A host program the test starts (posix_spawn: this process has threads), talking over pipes.
class HostProcess {
  public:
    HostProcess(const std::string &program, const std::vector<std::string> &args) {
        int to_host[2];
        int from_host[2];
        if (pipe2(to_host, O_CLOEXEC) != 0 || pipe2(from_host, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_host[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_host[1], STDOUT_FILENO);
        // A program named by its path runs as it is (unshare); the rest are this build's hosts.
        const std::string path = program.starts_with("/")
                                     ? program
                                     : std::string(ZELKOR_BUILD_DIR) + "/tests/" + program;
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        // A process group of its own: a host the test stops must not make the group it would
        // share with the test runner's other processes one that the kernel hangs up on.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        // Its spools go where this program's do (OSPTK_SPOOL_DIR, inherited).
        if (posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(to_host[0]);
        close(from_host[1]);
        in_ = to_host[1];
        out_ = from_host[0];
    }
    ~HostProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        close(in_);
        close(out_);
    }
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;

    // What the host says, up to a line that starts with lead, within a bound: false when it
    // ended or went quiet.
    bool hear(const std::string &lead, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = Clock::now() + limit;
        while (!said(lead) && Clock::now() < deadline) {
            pollfd in{out_, POLLIN, 0};
            if (poll(&in, 1, 100) == 1) {
                char buffer[4096];
                const ssize_t n = read(out_, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                heard_.append(buffer, static_cast<size_t>(n));
            }
        }
        return said(lead);
    }
    bool say(const std::string &line) {
        const std::string text = line + "\n";
        return write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void kill_now() { kill(pid_, SIGKILL); }
    void signal(int sig) { kill(pid_, sig); }
    int wait() {
        int status = -1;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
            pid_ = -1;
        }
        return status;
    }
    const std::string &heard() const { return heard_; }
    // The lines between two that it said.
    std::vector<std::string> between(const std::string &from, const std::string &to) const {
        std::vector<std::string> out;
        size_t at = heard_.find(from + "\n");
        if (at == std::string::npos) {
            return out;
        }
        at += from.size() + 1;
        for (size_t nl; (nl = heard_.find('\n', at)) != std::string::npos; at = nl + 1) {
            const std::string line = heard_.substr(at, nl - at);
            if (line == to) {
                break;
            }
            out.push_back(line);
        }
        return out;
    }

  private:
    bool said(const std::string &lead) const {
        return heard_.starts_with(lead) || heard_.find("\n" + lead) != std::string::npos;
    }
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string heard_;
};

class Health : public HttpTest {
  protected:
    // Each test keeps its spool in a folder of its own, which the spool makes when it first
    // keeps a record.
    void SetUp() override {
        HttpTest::SetUp();
        const char *before = std::getenv("OSPTK_SPOOL_DIR");
        saved_spool_dir_ = before != nullptr ? before : "";
        spool_dir_ = dir_ / "spool";
        setenv("OSPTK_SPOOL_DIR", spool_dir_.c_str(), 1);
    }
    void TearDown() override {
        osptk_test_set_spool_lease(0);
        HttpTest::TearDown();
        setenv("OSPTK_SPOOL_DIR", saved_spool_dir_.c_str(), 1);
    }

    fs::path spool_db() const { return spool_dir_ / "usage-spool.db"; }

    // Rows of a query on the spool's database, each row's columns joined by '|'.
    std::vector<std::string> query(const std::string &sql) const {
        std::vector<std::string> rows;
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(spool_db().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 10000);
            sqlite3_stmt *st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
                while (sqlite3_step(st) == SQLITE_ROW) {
                    std::string row;
                    for (int c = 0; c < sqlite3_column_count(st); ++c) {
                        const unsigned char *text = sqlite3_column_text(st, c);
                        row += (c > 0 ? "|" : "") +
                               std::string(text != nullptr ? reinterpret_cast<const char *>(text)
                                                           : "");
                    }
                    rows.push_back(row);
                }
            } else {
                ADD_FAILURE() << sqlite3_errmsg(db);
            }
            sqlite3_finalize(st);
        } else {
            ADD_FAILURE() << "cannot open " << spool_db();
        }
        sqlite3_close(db);
        return rows;
    }

    // Lookups on p, each left for a report.
    static std::vector<OSPTTRANHANDLE> looked_up(OSPTPROVHANDLE p, int n) {
        std::vector<OSPTTRANHANDLE> calls;
        for (int i = 0; i < n; ++i) {
            Lookup l = lookup(p, Call{"100"});
            EXPECT_EQ(l.rc, 0);
            calls.push_back(l.transaction);
        }
        return calls;
    }

    fs::path spool_dir_;
    std::string saved_spool_dir_;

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
    // The spool's outcomes of a kind its lines told of, whole (holding whole) or summed up.
    static long outcomes(const std::string &whole, std::string_view kind) {
        long n = 0;
        for (const auto &l : ToolkitLog::get().lines()) {
            n += spool_outcomes(l.text, whole, kind);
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
    s.timeout = 2000;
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
        // Said whole or summed up, the last of them as the provider went.
        EXPECT_EQ(outcomes("usage spooled to ", kSpoolKept), restart ? 20 : 10);
    }
    EXPECT_EQ(outcomes("usage delivered from the spool to " + server.url(), kSpoolDelivered), 20);
}

// The host process killed (SIGKILL) after its reports went to the spool while its only server
// refused them: the next process to make the provider delivers every one of them, each once.
TEST_F(Health, ReportsSpooledByAKilledHostReachTheServerOnce) {
    ospd::Server &server = serve("usage.xml");
    HostProcess host("killed_host", {server.url()});
    const bool looked_up = host.hear("looked up");
    server.set_fail_status(503);
    const bool reported = looked_up && host.say("go") && host.hear("reported");
    host.kill_now();
    const int status = host.wait();
    ASSERT_TRUE(reported) << "the host said: " << host.heard() << " (status " << status << ")";
    const std::vector<std::string> ids = host.between("looked up", "reported");
    ASSERT_EQ(ids.size(), 10u) << host.heard();
    EXPECT_TRUE(recorded(server).empty());

    // The host started again, its server answering.
    server.set_fail_status(0);
    Settings s;
    s.timeout = 2000;
    const OSPTPROVHANDLE p = provider({server.url()}, s);
    EXPECT_TRUE(drained());
    const std::map<std::string, int> kept = recorded(server);
    for (const std::string &id : ids) {
        EXPECT_EQ(kept.count(id) ? kept.at(id) : 0, 1) << id;
    }
    EXPECT_EQ(kept.size(), ids.size());
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
}

// Two hosts on one spool folder report at once while their server refuses, then both deliver
// what waits as it answers again: every record reaches it once, and no record is sent by both.
TEST_F(Health, TwoHostsSharingASpoolLoseNothingAndSendNothingTwice) {
    ospd::Server &server = serve("usage.xml");
    constexpr int kCalls = 150;
    HostProcess one("spool_host", {server.url(), std::to_string(kCalls)});
    HostProcess two("spool_host", {server.url(), std::to_string(kCalls)});
    ASSERT_TRUE(one.hear("looked up") && two.hear("looked up")) << one.heard() << two.heard();
    server.set_fail_status(503);
    ASSERT_TRUE(one.say("go") && two.say("go"));
    ASSERT_TRUE(one.hear("reported") && two.hear("reported")) << one.heard() << two.heard();
    server.set_fail_status(0);
    ASSERT_TRUE(one.hear("delivered ", std::chrono::seconds(70)) &&
                two.hear("delivered ", std::chrono::seconds(70)))
        << one.heard() << two.heard();
    EXPECT_EQ(one.wait(), 0);
    EXPECT_EQ(two.wait(), 0);
    std::vector<std::string> ids = one.between("looked up", "reported");
    const std::vector<std::string> more = two.between("looked up", "reported");
    ids.insert(ids.end(), more.begin(), more.end());
    ASSERT_EQ(ids.size(), 2u * kCalls);
    const std::map<std::string, int> kept = recorded(server);
    for (const std::string &id : ids) {
        EXPECT_EQ(kept.count(id) ? kept.at(id) : 0, 1) << id;
    }
    auto delivered = [](const HostProcess &h) {
        const size_t at = h.heard().find("delivered ");
        return at == std::string::npos
                   ? -1L
                   : whole_number<long>(first_field(std::string_view(h.heard()).substr(at + 10)));
    };
    std::cout << "deliveries: " << delivered(one) << " + " << delivered(two) << "\n";
    EXPECT_EQ(delivered(one) + delivered(two), 2L * kCalls) << "a record sent twice";
    EXPECT_TRUE(query("SELECT id FROM waiting").empty());
}

TEST_F(Health, ASpoolAtItsBoundOrFailingToWriteFailsTheReport) {
    ospd::Server &server = serve("usage.xml");
    Settings s;
    s.timeout = 2000;
    struct Case {
        const char *name;
        const char *limit; // OSPTK_SPOOL_LIMIT
        int fail_nth;      // the spool I/O that fails with ENOSPC; 0: none
    };
    // A record is about 2 KB: a limit of 5000 takes two. The spool's database is made by the
    // first record kept (operation 1), which is then written (operation 2).
    const Case cases[] = {{"at its bound", "5000", 0},
                          {"the database cannot be made", nullptr, 1},
                          {"the first record cannot be written", nullptr, 2}};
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
                EXPECT_EQ(rc, OSPTK_ERR_SPOOL_NOT_KEPT) << "neither taken by a server nor kept";
                ++refused;
            }
        }
        osptk_test_fail_spool(0, 0);
        EXPECT_EQ(refused, c.limit != nullptr ? 2 : 1);
        server.set_fail_status(0);
        EXPECT_TRUE(drained());
        const std::map<std::string, int> kept = recorded(server);
        for (const std::string &id : accepted) {
            EXPECT_EQ(kept.count(id) ? kept.at(id) : 0, 1) << id;
        }
        EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
        EXPECT_EQ(count_lines(c.limit != nullptr ? "is at its limit of 5000 bytes"
                                                 : "usage not spooled: "),
                  1);
        EXPECT_EQ(
            outcomes(c.limit != nullptr ? "is at its limit of 5000 bytes" : "usage not spooled: ",
                     kSpoolNotKept),
            refused);
        ToolkitLog::get().forget();
        fs::remove_all(spool_dir_);
    }
}

// OSPTK_SPOOL_LIMIT is a number of bytes, its digits alone: anything else keeps the default
// limit, and says so.
TEST_F(Health, ASpoolLimitThatIsNoNumberKeepsTheDefault) {
    ospd::Server &server = serve("usage.xml");
    const struct {
        const char *limit;
        bool taken;
    } cases[] = {
        {"5000", true},   {"0", false},          {"-1", false},     {"+5000", false},
        {" 5000", false}, {"5000 bytes", false}, {"0x1000", false}, {"99999999999999999999", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        setenv("OSPTK_SPOOL_LIMIT", c.limit, 1);
        const OSPTPROVHANDLE p = provider({server.url()});
        unsetenv("OSPTK_SPOOL_LIMIT");
        EXPECT_EQ(count_lines("OSPTK_SPOOL_LIMIT '" + std::string(c.limit) +
                              "' is not a number of bytes: the limit stays 67108864"),
                  c.taken ? 0 : 1);
        EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
        ToolkitLog::get().forget();
    }
}

// Every operation on the spool's storage in turn fails (opening its database, each piece of work
// in a transaction), over a run that spools, restarts and delivers: no crash, and every report
// accepted reaches the server exactly once in the end.
TEST_F(Health, EveryReadAndWriteOfTheSpoolFailsInTurn) {
    ospd::Server &server = serve("usage.xml");
    Settings s;
    s.timeout = 2000;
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

// A provider that never spools leaves nothing in the folder; the database is made by the first
// record kept, and what waits there is named after the folder, not after any list of URLs.
TEST_F(Health, TheSpoolIsMadeByItsFirstRecordOnly) {
    ospd::Server &server = serve("usage.xml");
    Settings s;
    s.timeout = 2000;
    OSPTPROVHANDLE p = provider({server.url()}, s);
    std::vector<OSPTTRANHANDLE> calls = looked_up(p, 2);
    EXPECT_EQ(report(calls[0]), 0);
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
    EXPECT_FALSE(fs::exists(spool_dir_)) << "nothing spooled, nothing made";

    p = provider({server.url()}, s);
    calls = looked_up(p, 1);
    server.set_fail_status(503);
    EXPECT_EQ(report(calls[0]), 0);
    EXPECT_EQ(query("SELECT issuer FROM waiting"), std::vector<std::string>{server.url()});
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(spool_dir_)) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_TRUE(std::all_of(names.begin(), names.end(), [](const std::string &n) {
        return n.starts_with("usage-spool.db");
    })) << names.size();
    EXPECT_EQ(fs::status(spool_dir_).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(spool_db()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    server.set_fail_status(0);
    EXPECT_TRUE(drained());
    EXPECT_EQ(recorded(server).size(), 2u);
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
}

// A record goes to the service point that issued its transaction first. B issued it while A was
// down: A, back, would answer 13100 (not a transaction of its), yet B takes it; and a report
// that meets A's 13100 while B is down waits in the spool for B, A not put down for it.
TEST_F(Health, UsageGoesToTheIssuerFirstAndAnotherServers13100SendsItOn) {
    ospd::Server &a = serve("usage.xml");
    ospd::Server &b = serve("usage.xml");
    Settings s;
    s.timeout = 2000;
    struct Case {
        const char *name;
        int a_at_lookup; // A's HTTP status while the call is looked up: 503 puts it down,
                         // 400 refuses the message alone
    };
    const Case cases[] = {{"A was down at the lookup, both answer at the report", 503},
                          {"A answered 13100 at the report while B was down", 400}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const OSPTPROVHANDLE p = provider({a.url(), b.url()}, s);
        a.set_fail_status(c.a_at_lookup);
        std::vector<OSPTTRANHANDLE> calls = looked_up(p, 1);
        const std::string id = transaction_id_of(calls[0]);
        a.set_fail_status(0);
        const bool a_down = c.a_at_lookup == 503;
        EXPECT_EQ(count_lines("service point " + a.url() + " is down"), a_down ? 1 : 0);
        const uint64_t a_before = a.stats().messages;
        if (a_down) {
            b.set_fail_status(503);
            EXPECT_EQ(report(calls[0]), 0) << "spooled";
            EXPECT_EQ(a.stats().messages, a_before) << "A, down, was not tried";
            b.set_fail_status(0);
        } else {
            b.set_fail_status(503);
            EXPECT_EQ(report(calls[0]), 0) << "spooled, not refused";
            // A's answer wakes the spool's delivery, which may already have tried B and A again
            // with the record the report has just kept.
            EXPECT_GE(a.stats().messages, a_before + 1);
            EXPECT_EQ(count_lines(a.url() + ": not a transaction of this server (error 13100 (the "
                                            "server does not know the transaction))"),
                      1);
            EXPECT_EQ(count_lines("service point " + a.url() + " is down"), 0);
            b.set_fail_status(0);
        }
        EXPECT_TRUE(drained());
        EXPECT_EQ(recorded(b).count(id), 1u);
        EXPECT_TRUE(recorded(a).empty());
        EXPECT_EQ(count_lines("usage dropped from the spool"), 0);
        EXPECT_EQ(
            count_lines("transaction " + id + ": usage delivered from the spool to " + b.url()), 1);
        EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
        ToolkitLog::get().forget();
    }
}

// A refusal is the issuer's only when a server of the issuing store makes it: the issuer's URL
// answered by another store (a store made again, another host's server behind the same URL), or
// a server of another store refusing with 13100, HTTP 400 or 413 (a smaller --max-body), sends
// the report on to the next server, or keeps it in the spool until the issuer takes it; never a
// drop or a dead letter. A refusal by the issuing store, at any of its servers, stays final.
TEST_F(Health, ARefusalIsTheIssuersOnlyFromItsOwnStore) {
    enum class Then {
        IssuerUrlRemade, // A's URL answered by a new server with a store of its own: 13100
        Other400,        // A down; B answers HTTP 400
        Other413,        // A down; B, with a smaller --max-body, answers 413
        Other413CDown,   // the same, C down too: the report waits in the spool for A
        Issuer413,       // A itself answers 413: its own refusal, a dead letter
        SameStoreRefuses // A down; C, of A's store, refuses with the route's report-error
    };
    struct Case {
        const char *name;
        Then then;
        const char *called;
        int result;         // of the report
        bool stored_by_c;   // C (A's store) took it at once
        bool spooled;       // it waits in the spool, then reaches A's store
        const char *b_line; // the line said of B's or the new A's answer, after its URL
    };
    const Case cases[] = {
        {"the issuer's URL answered by another store", Then::IssuerUrlRemade, "100", 0, true, false,
         "not a transaction of this server (error 13100 (the server does not know the "
         "transaction)) by store "},
        {"another store's HTTP 400", Then::Other400, "100", 0, true, false,
         "refused with HTTP status 400 by store "},
        {"another store's HTTP 413", Then::Other413, "100", 0, true, false,
         "refused with HTTP status 413 by store "},
        {"another store's HTTP 413, the issuer's other server down", Then::Other413CDown, "100", 0,
         false, true, "refused with HTTP status 413 by store "},
        {"the issuer's own 413", Then::Issuer413, "100", OSPC_ERR_COMM_HTTP_STATUS, false, false,
         nullptr},
        {"the issuing store's refusal at another of its servers", Then::SameStoreRefuses, "200", 55,
         false, false,
         "not a transaction of this server (error 13100 (the server does not know the "
         "transaction)) by store "},
    };
    Settings s;
    s.timeout = 2000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ToolkitLog::get().forget();
        ospd::Server &a = serve("usage.xml");
        const std::string a_store = a.store_identity();
        const int a_port = a.port();
        ospd::Server &b = serve("usage.xml", [&](ospd::Options &o) {
            o.max_body_bytes =
                c.then == Then::Other413 || c.then == Then::Other413CDown ? 1024 : o.max_body_bytes;
        });
        const std::string a_store_path = a.store_path();
        ospd::Server &cs = serve("usage.xml", [&](ospd::Options &o) { o.store = a_store_path; });
        ASSERT_EQ(cs.store_identity(), a_store);
        ASSERT_NE(b.store_identity(), a_store);
        const std::string a_url = a.url();
        const OSPTPROVHANDLE p = provider({a_url, b.url(), cs.url()}, s);
        Lookup l = lookup(p, Call{c.called});
        ASSERT_EQ(l.rc, 0);
        const std::string id = transaction_id_of(l.transaction);
        osptk_test_transaction info{};
        ASSERT_TRUE(osptk_test_transaction_info(l.transaction, &info));
        EXPECT_EQ(info.issuer_store, a_store);
        std::string refusing_store = b.store_identity();
        switch (c.then) {
        case Then::IssuerUrlRemade: {
            a.stop();
            ospd::Server &again = serve("usage.xml", [&](ospd::Options &o) { o.port = a_port; });
            ASSERT_EQ(again.url(), a_url);
            refusing_store = again.store_identity();
            break;
        }
        case Then::Other400:
            a.set_fail_status(503);
            b.set_fail_status(400);
            break;
        case Then::Other413:
        case Then::SameStoreRefuses:
            a.set_fail_status(503);
            break;
        case Then::Other413CDown:
            a.set_fail_status(503);
            cs.set_fail_status(503);
            break;
        case Then::Issuer413:
            a.set_fail_status(413);
            break;
        }
        EXPECT_EQ(report(l.transaction), c.result);
        if (c.b_line != nullptr) {
            const std::string url = c.then == Then::IssuerUrlRemade ? a_url : b.url();
            EXPECT_EQ(count_lines(url + ": " + c.b_line + refusing_store +
                                  ", not the issuer's store " + a_store),
                      1);
        }
        EXPECT_EQ(recorded(cs).count(id), c.stored_by_c ? 1u : 0u);
        EXPECT_EQ(count_lines("usage dropped from the spool"), 0);
        EXPECT_EQ(count_lines("usage kept as a dead letter"), c.then == Then::Issuer413 ? 1 : 0);
        if (c.spooled) {
            EXPECT_EQ(count_lines("transaction " + id + ": usage spooled to "), 1);
            a.set_fail_status(0);
            EXPECT_TRUE(drained());
            EXPECT_EQ(recorded(a).count(id), 1u);
            EXPECT_EQ(osptk_test_dead_letters(), 0);
        }
        EXPECT_TRUE(recorded(b).empty());
        OSPPTransactionDelete(l.transaction);
        EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
        servers_.clear();
    }
}

// What waits is delivered by any provider that lists its issuer, whatever the order of the URLs;
// what no provider lists is kept and named, and delivered once one does.
TEST_F(Health, ReorderedOrMissingServicePointsLoseNothing) {
    ospd::Server &a = serve("usage.xml");
    ospd::Server &b = serve("usage.xml");
    Settings s;
    s.timeout = 2000;
    OSPTPROVHANDLE p = provider({a.url(), b.url()}, s);
    std::vector<OSPTTRANHANDLE> calls = looked_up(p, 3);
    std::vector<std::string> ids;
    for (OSPTTRANHANDLE t : calls) {
        ids.push_back(transaction_id_of(t));
    }
    a.set_fail_status(503);
    b.set_fail_status(503);
    for (OSPTTRANHANDLE t : calls) {
        EXPECT_EQ(report(t), 0);
    }
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
    a.set_fail_status(0);
    b.set_fail_status(0);

    // Another profile's servers only: A's records wait, named once.
    p = provider({b.url()}, s);
    EXPECT_TRUE(eventually([&] {
        return count_lines("usage-spool.db: 3 usage indications waiting for " + a.url() +
                           ", which no provider lists") == 1;
    }));
    EXPECT_EQ(osptk_spool_waiting(), 0);
    EXPECT_EQ(query("SELECT count(*) FROM waiting"), std::vector<std::string>{"3"});

    // The profile again, its URLs in the other order.
    const OSPTPROVHANDLE q = provider({b.url(), a.url()}, s);
    EXPECT_TRUE(drained());
    const std::map<std::string, int> kept = recorded(a);
    for (const std::string &id : ids) {
        EXPECT_EQ(kept.count(id) ? kept.at(id) : 0, 1) << id;
    }
    EXPECT_TRUE(recorded(b).empty());
    EXPECT_EQ(OSPPProviderDelete(q, 0), 0);
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
}

// A message a server refuses as such (HTTP 400, 413) is kept as a dead letter, never sent again;
// the server is not put down, and what waits behind it is delivered.
TEST_F(Health, AMessageRefusedAsSuchBecomesADeadLetter) {
    ospd::Server &server = serve("usage.xml");
    Settings s;
    s.timeout = 2000;
    const OSPTPROVHANDLE p = provider({server.url()}, s);
    std::vector<OSPTTRANHANDLE> calls = looked_up(p, 4);
    osptk_test_advance_clock(0); // the spool's lines collapse by the test's clock
    // A fresh report the server refuses with 413: it fails, and is kept apart.
    server.set_fail_status(413);
    const std::string refused = transaction_id_of(calls[0]);
    EXPECT_EQ(report(calls[0]), OSPC_ERR_COMM_HTTP_STATUS);
    EXPECT_EQ(count_lines("transaction " + refused + ": usage kept as a dead letter in " +
                          spool_db().string() + ", never sent again: " + server.url() +
                          ": HTTP status 413 (1 dead letters)"),
              1);
    EXPECT_EQ(count_lines("is down"), 0);
    // Three more wait while the server fails, and a message it cannot read is planted before
    // them: delivery buries that one (HTTP 400) and goes on.
    server.set_fail_status(503);
    std::vector<std::string> ids;
    for (size_t i = 1; i < calls.size(); ++i) {
        ids.push_back(transaction_id_of(calls[i]));
        EXPECT_EQ(report(calls[i]), 0);
    }
    query("INSERT INTO waiting (id, issuer, transaction_id, message_id, component_id, body, "
          "spooled_at) VALUES (-1, '" +
          server.url() + "', 7, 'planted', 'planted', CAST('<Message' AS BLOB), 0)");
    ToolkitLog::get().forget();
    osptk_test_advance_clock(10000); // a quiet window: the next dead letter is said whole
    server.set_fail_status(0);
    EXPECT_TRUE(drained());
    EXPECT_EQ(count_lines("transaction 7: usage kept as a dead letter in "), 1);
    EXPECT_EQ(count_lines("is down"), 0);
    const std::map<std::string, int> kept = recorded(server);
    for (const std::string &id : ids) {
        EXPECT_EQ(kept.count(id) ? kept.at(id) : 0, 1) << id;
    }
    EXPECT_EQ(kept.count(refused), 0u);
    EXPECT_EQ(osptk_test_dead_letters(), 2);
    const std::vector<std::string> dead =
        query("SELECT transaction_id, reason FROM dead_letters ORDER BY id");
    ASSERT_EQ(dead.size(), 2u);
    // Transaction ids are kept as SQLite's signed integers.
    EXPECT_EQ(dead[0], std::to_string(static_cast<int64_t>(whole_number<uint64_t>(refused))) + "|" +
                           server.url() + ": HTTP status 413");
    EXPECT_EQ(dead[1], "7|" + server.url() + ": HTTP status 400");
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
}

// A message over the wire's limit is refused before it is sent or kept, lookups and reports
// alike.
TEST_F(Health, AMessageOverTheLimitIsNeitherSentNorSpooled) {
    ospd::Server &server = serve("usage.xml");
    const OSPTPROVHANDLE p = provider({server.url()});
    const std::string huge(1100000, 'x');
    std::vector<OSPTTRANHANDLE> calls = looked_up(p, 1);
    const uint64_t before = server.stats().messages;
    const int rc = OSPPTransactionReportUsage(calls[0], 60, 1700000000, 1700000065, 1700000003,
                                              1700000005, 1, 3000, OSPC_RELEASE_SOURCE,
                                              huge.c_str(), -1, -1, -1, -1, nullptr, nullptr);
    EXPECT_EQ(rc, OSPC_ERR_COMM_TOO_LARGE);
    const std::string id = transaction_id_of(calls[0]);
    EXPECT_EQ(count_lines("transaction " + id + ": usage indication not sent: "), 1);
    EXPECT_EQ(count_lines(" bytes, over the 1048576 bytes a message may have"), 1);

    OSPTTRANHANDLE t = OSPC_INVALID_HANDLE;
    ASSERT_EQ(OSPPTransactionNew(p, &t), 0);
    ASSERT_EQ(OSPPTransactionSetCustomInfo(t, 0, huge.c_str()), 0);
    unsigned numdest = 1;
    const char *preferred[] = {nullptr};
    EXPECT_EQ(OSPPTransactionRequestAuthorisation(
                  t, "[10.0.0.1]", "[10.0.0.7]:5060", "4045551000", OSPC_NFORMAT_E164, "100",
                  OSPC_NFORMAT_E164, nullptr, 0, nullptr, preferred, &numdest, nullptr, nullptr),
              OSPC_ERR_COMM_TOO_LARGE);
    EXPECT_EQ(count_lines("authorisation request not sent: "), 1);
    EXPECT_EQ(server.stats().messages, before) << "nothing sent";
    EXPECT_FALSE(fs::exists(spool_db())) << "nothing kept";
    EXPECT_EQ(count_lines("is down"), 0);
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
}

// The spool refuses a folder others may write, a folder or database that is a symbolic link, a
// database others may read: one line says why, and reports no server takes fail.
TEST_F(Health, AnUnsafeSpoolIsRefused) {
    ospd::Server &server = serve("usage.xml");
    Settings s;
    s.timeout = 2000;
    const fs::path elsewhere = dir_ / "elsewhere";
    struct Case {
        const char *name;
        std::function<void()> arrange;
        std::string why; // in the line
    };
    const Case cases[] = {
        {"a folder others may write",
         [&] {
             fs::create_directories(spool_dir_);
             chmod(spool_dir_.c_str(), 0777);
         },
         spool_dir_.string() + ": the folder's mode 0777 lets others write in it"},
        {"a folder that is a symbolic link",
         [&] {
             fs::create_directories(elsewhere);
             fs::create_directory_symlink(elsewhere, spool_dir_);
         },
         spool_dir_.string() + ": the folder is a symbolic link, which is not followed"},
        {"a database that is a symbolic link",
         [&] {
             fs::create_directories(spool_dir_);
             chmod(spool_dir_.c_str(), 0700);
             fs::create_directories(elsewhere);
             std::ofstream(elsewhere / "target") << "kept";
             fs::create_symlink(elsewhere / "target", spool_db());
         },
         spool_db().string() + ": is a symbolic link, which is not followed"},
        {"a database others may read",
         [&] {
             fs::create_directories(spool_dir_);
             chmod(spool_dir_.c_str(), 0700);
             std::ofstream(spool_db()) << "";
             chmod(spool_db().c_str(), 0644);
         },
         spool_db().string() + ": mode 0644 lets others read or write it (0600 expected)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const OSPTPROVHANDLE p = provider({server.url()}, s);
        std::vector<OSPTTRANHANDLE> calls = looked_up(p, 1);
        server.set_fail_status(503);
        EXPECT_EQ(report(calls[0]), OSPTK_ERR_SPOOL_NOT_KEPT) << "not spooled";
        server.set_fail_status(0);
        long lines = 0;
        for (const auto &l : ToolkitLog::get().lines()) {
            lines += l.text.find(c.why) != std::string::npos ? 1 : 0;
        }
        EXPECT_GE(lines, 1) << c.why;
        EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
        if (fs::exists(elsewhere / "target")) {
            EXPECT_EQ(read_file(elsewhere / "target"), "kept");
        }
        EXPECT_TRUE(std::none_of(
            fs::directory_iterator(dir_), fs::directory_iterator(),
            [](const fs::directory_entry &e) { return e.path().filename() == "usage-spool.db"; }));
        fs::remove_all(spool_dir_);
        fs::remove_all(elsewhere);
        ToolkitLog::get().forget();
    }
}

// A database that is damaged is set aside, kept as it was, and a new one takes its place.
TEST_F(Health, ADamagedSpoolIsSetAsideAndANewOneMade) {
    ospd::Server &server = serve("usage.xml");
    Settings s;
    s.timeout = 2000;
    fs::create_directories(spool_dir_);
    chmod(spool_dir_.c_str(), 0700);
    const std::string garbage(8192, '\x5a');
    {
        std::ofstream out(spool_db(), std::ios::binary);
        out << "SQLite format 3" << '\0' << garbage;
    }
    chmod(spool_db().c_str(), 0600);
    const OSPTPROVHANDLE p = provider({server.url()}, s);
    std::vector<fs::path> aside;
    for (const auto &e : fs::directory_iterator(spool_dir_)) {
        if (e.path().filename().string().starts_with("usage-spool.db.damaged-")) {
            aside.push_back(e.path());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]).size(), 16 + garbage.size()) << "kept as it was";
    EXPECT_EQ(count_lines(aside[0].string()), 1) << "one line names it";
    std::vector<OSPTTRANHANDLE> calls = looked_up(p, 2);
    server.set_fail_status(503);
    EXPECT_EQ(report(calls[0]), 0);
    EXPECT_EQ(report(calls[1]), 0);
    EXPECT_EQ(query("SELECT count(*) FROM waiting"), std::vector<std::string>{"2"});
    server.set_fail_status(0);
    EXPECT_TRUE(drained());
    EXPECT_EQ(recorded(server).size(), 2u);
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
}

// A spool deleted under the host takes no report into the file nobody reads: the commit that
// finds it gone fails, with one line, and the reports after it go to a new spool at the path,
// from which they are delivered.
TEST_F(Health, ASpoolDeletedUnderTheHostStartsAnewAtItsPath) {
    ospd::Server &server = serve("usage.xml");
    Settings s;
    s.timeout = 2000;
    const OSPTPROVHANDLE p = provider({server.url()}, s);
    std::vector<OSPTTRANHANDLE> calls = looked_up(p, 4);
    server.set_fail_status(503);
    EXPECT_EQ(report(calls[0]), 0);
    EXPECT_EQ(query("SELECT count(*) FROM waiting"), std::vector<std::string>{"1"});
    fs::remove(spool_db());
    // The deliverer's commit or a report's finds the loss first: one fails, the rest are kept.
    std::set<std::string> kept;
    for (size_t i = 1; i < calls.size(); ++i) {
        const std::string id = transaction_id_of(calls[i]);
        if (report(calls[i]) == 0) {
            kept.insert(id);
        }
    }
    EXPECT_GE(kept.size(), 2u);
    // The layer's line, said once; the commit that failed says its own.
    EXPECT_EQ(count_lines("usage spool " + spool_db().string() + ": deleted or renamed while open"),
              1);
    EXPECT_EQ(query("SELECT count(*) FROM waiting"),
              std::vector<std::string>{std::to_string(kept.size())});
    server.set_fail_status(0);
    EXPECT_TRUE(drained());
    std::set<std::string> delivered;
    for (const auto &[id, n] : recorded(server)) {
        EXPECT_EQ(n, 1) << id;
        delivered.insert(id);
    }
    EXPECT_EQ(delivered, kept);
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
}

// A probe whose attempt throws gives its claim back: the server is probed again after all.
TEST_F(Health, AProbeThatThrowsReleasesItsClaim) {
    ospd::Server &a = serve("usage.xml");
    ospd::Server &b = serve("usage.xml");
    Settings s;
    s.timeout = 2000;
    const OSPTPROVHANDLE p = provider({a.url(), b.url()}, s);
    a.set_fail_status(503);
    Lookup l = lookup(p, Call{"100"});
    EXPECT_EQ(l.rc, 0);
    OSPPTransactionDelete(l.transaction);
    ASSERT_EQ(count_lines("service point " + a.url() + " is down"), 1);
    a.set_fail_status(0);
    // Past the first cool-down the next lookup probes A, and its attempt throws.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100)); // the first cool-down, 2 s
    osptk_test_throw_in_attempt(1);
    l = lookup(p, Call{"100"});
    EXPECT_EQ(l.rc, OSPC_ERR_NO_MEMORY);
    OSPPTransactionDelete(l.transaction);
    osptk_test_throw_in_attempt(0);
    const uint64_t before = a.stats().messages;
    l = lookup(p, Call{"100"});
    EXPECT_EQ(l.rc, 0);
    OSPPTransactionDelete(l.transaction);
    EXPECT_EQ(a.stats().messages, before + 1) << "A probed again";
    EXPECT_EQ(count_lines("service point " + a.url() + " is up again after "), 1);
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
}

// While every server of a provider is down, a report goes to the spool at once: no connection
// is made for it until a cool-down lets one probe, and a hung server costs no time-out per report.
TEST_F(Health, WhileEveryServerIsDownReportsAreSpooledAtOnce) {
    ospd::Server &failing = serve("usage.xml");
    ospd::Server &hung = serve("usage.xml");
    Settings s;
    s.timeout = 1500;
    for (ospd::Server *server : {&failing, &hung}) {
        SCOPED_TRACE(server == &failing ? "refusing with 503" : "hung");
        const OSPTPROVHANDLE p = provider({server->url()}, s);
        std::vector<OSPTTRANHANDLE> calls = looked_up(p, 6);
        if (server == &failing) {
            failing.set_fail_status(503);
        } else {
            hung.set_delay_ms(3000);
        }
        EXPECT_EQ(report(calls[0]), 0); // the attempt that finds it down
        const uint64_t before = server->stats().messages;
        const auto started = Clock::now();
        for (size_t i = 1; i < calls.size(); ++i) {
            EXPECT_EQ(report(calls[i]), 0);
        }
        const double took = std::chrono::duration<double>(Clock::now() - started).count();
        EXPECT_EQ(server->stats().messages, before) << "no attempt made";
        EXPECT_LT(took, 1.5) << "five reports, not one time-out each";
        EXPECT_EQ(osptk_spool_waiting(), 6);
        failing.set_fail_status(0);
        hung.set_delay_ms(0);
        EXPECT_TRUE(drained());
        EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
    }
}

// A password in a service point's URL is masked in every line of the toolkit's, as `osp status`
// masks it.
TEST_F(Health, PasswordsInUrlsAreMaskedInEveryLine) {
    ospd::Server &server = serve("usage.xml");
    ClosedPort closed;
    Settings s;
    s.timeout = 2000;
    const std::string secret_closed =
        "http://alice:s3cr3t@127.0.0.1:" + std::to_string(closed.port()) + "/osp";
    const std::string secret_server =
        "http://bob:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/osp";
    const OSPTPROVHANDLE p = provider({secret_closed, secret_server}, s);
    std::vector<OSPTTRANHANDLE> calls = looked_up(p, 3);
    server.set_fail_status(503);
    for (OSPTTRANHANDLE t : calls) {
        report(t);
    }
    server.set_fail_status(0);
    EXPECT_TRUE(drained());
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
    const std::vector<ToolkitLine> lines = ToolkitLog::get().lines();
    long masked = 0;
    for (const ToolkitLine &l : lines) {
        EXPECT_EQ(l.text.find("s3cr3t"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("hunter2"), std::string::npos) << l.text;
        masked += l.text.find("alice:***@127.0.0.1") != std::string::npos ||
                          l.text.find("bob:***@127.0.0.1") != std::string::npos
                      ? 1
                      : 0;
    }
    // The attempts' failures, the changes of state, the spool's deliveries.
    EXPECT_GE(masked, 5) << lines.size() << " lines";
    EXPECT_GE(count_lines("service point http://alice:***@127.0.0.1:"), 1);
    EXPECT_GE(count_lines("usage delivered from the spool to http://bob:***@127.0.0.1:"), 1);
}

// A backlog drains in a loop, without a pause per record, and spooling it shares syncs across
// the threads that report at once. Prints the rate (ZELKOR_DRAIN_RECORDS records, 1000 unless
// set); nothing here is held to a speed.
TEST_F(Health, ABacklogDrainsInOneGo) {
    ospd::Server &server = serve("usage.xml", [](ospd::Options &o) { o.log_messages = false; });
    Settings s;
    s.timeout = 2000;
    const int n = std::clamp(env_number("ZELKOR_DRAIN_RECORDS", 1000), 1, 20000);
    const OSPTPROVHANDLE p = provider({server.url()}, s);
    std::vector<OSPTTRANHANDLE> calls = looked_up(p, n);
    server.set_fail_status(503);
    const auto spooling = Clock::now();
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    constexpr int kThreads = 8;
    // How long each report took, for the figure of a report's latency during an outage.
    std::vector<std::vector<double>> took_ms(kThreads);
    for (int k = 0; k < kThreads; ++k) {
        threads.emplace_back([&, k] {
            for (int i = k; i < n; i += kThreads) {
                const auto began = Clock::now();
                failed += report(calls[static_cast<size_t>(i)]) != 0 ? 1 : 0;
                took_ms[static_cast<size_t>(k)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - began).count());
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    const double spooled_in = std::chrono::duration<double>(Clock::now() - spooling).count();
    std::vector<double> all;
    for (const auto &each : took_ms) {
        all.insert(all.end(), each.begin(), each.end());
    }
    std::sort(all.begin(), all.end());
    const double p50 = all[all.size() / 2];
    const double p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(osptk_spool_waiting(), n);
    server.set_fail_status(0);
    // From the first delivery on: the wait for the server's cool-down is not the drain's.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (osptk_spool_waiting() == n && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto started = Clock::now();
    EXPECT_TRUE(drained(std::chrono::seconds(120)));
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(recorded(server).size(), static_cast<size_t>(n));
    std::cout << n << " records spooled by " << kThreads << " threads in " << spooled_in << " s ("
              << n / spooled_in << "/s, a report's p50 " << p50 << " ms, p99 " << p99
              << " ms); drained in " << took << " s (" << n / took
              << "/s from the first delivery)\n";
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
}

// A server that answers every usage indication with one status, naming store as its own
// ("" for none): 503 as ospd answers when its store cannot be written, or a refusal.
class ConfirmingServer {
  public:
    ConfirmingServer(osptk::wire::Status status, std::string store) {
        server_.Post(".*", [status, store](const httplib::Request &req, httplib::Response &res) {
            std::string why;
            auto m = osptk::wire::Message::parse(req.body, &why);
            if (!m) {
                res.status = 400;
                return;
            }
            osptk::wire::UsageConfirmation c;
            c.ids = m->ids();
            c.status = status;
            c.store = store;
            res.set_content(osptk::wire::encode_usage_confirmation(c), "text/xml");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~ConfirmingServer() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/osp"; }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// An OSP status 500-599 in an answer is transient: the next service point, then the spool, the
// server put down; never a final refusal.
TEST_F(Health, AServerErrorInTheAnswerIsTransient) {
    ospd::Server &a = serve("usage.xml");
    ConfirmingServer x({503, "store unavailable", 0}, "");
    Settings s;
    s.timeout = 2000;
    const OSPTPROVHANDLE p = provider({a.url(), x.url()}, s);
    std::vector<OSPTTRANHANDLE> calls = looked_up(p, 1);
    const std::string id = transaction_id_of(calls[0]);
    a.set_fail_status(503);
    EXPECT_EQ(report(calls[0]), 0) << "spooled";
    EXPECT_EQ(count_lines(x.url() + ": OSP status 503: store unavailable (attempt 2 of 2"), 1);
    EXPECT_EQ(count_lines("service point " + x.url() + " is down: OSP status 503"), 1);
    EXPECT_EQ(osptk_spool_waiting(), 1);
    a.set_fail_status(0);
    EXPECT_TRUE(drained());
    EXPECT_EQ(recorded(a).count(id), 1u);
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
}

// The spool file of the toolkit before the database: what waits in it (from its cursor on)
// moves into the database when a provider of its servers is made, and is delivered; the file
// stays, renamed.
TEST_F(Health, WhatASpoolFileOfBeforeKeptIsMovedInAndDelivered) {
    ospd::Server &server = serve("usage.xml");
    OSPTPROVHANDLE p = provider({server.url()});
    std::vector<std::string> ids;
    for (OSPTTRANHANDLE t : looked_up(p, 3)) {
        ids.push_back(transaction_id_of(t));
    }
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
    fs::create_directories(spool_dir_);
    chmod(spool_dir_.c_str(), 0700);
    std::string file;
    size_t first_end = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        osptk::wire::UsageIndication u;
        u.transaction_id = whole_number<uint64_t>(ids[i]);
        u.ids = {"old-message-" + std::to_string(i), "old-component-" + std::to_string(i)};
        u.request.numdest_asked = 1;
        const std::string body = osptk::wire::encode_usage_indication(u);
        uint64_t h = osptk::fnv1a(ids[i]);
        h = osptk::fnv1a("\n" + u.ids.message + "\n" + u.ids.component + "\n", h);
        h = osptk::fnv1a(body, h);
        char hash[17];
        snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(h));
        file += "U " + ids[i] + " " + std::to_string(body.size()) + " " + hash + " " +
                u.ids.message + " " + u.ids.component + "\n" + body + "\n";
        first_end = i == 0 ? file.size() : first_end;
    }
    const fs::path old =
        spool_dir_ / ("provider-" + [&] {
            char name[17];
            snprintf(name, sizeof name, "%016llx",
                     static_cast<unsigned long long>(osptk::fnv1a(server.url() + "\n")));
            return std::string(name);
        }() + ".spool");
    std::ofstream(old, std::ios::binary) << file;
    // The first was delivered before.
    std::ofstream(old.string() + ".done") << first_end << "\n";
    p = provider({server.url()});
    EXPECT_EQ(count_lines(old.string() + ": 2 usage indications moved into " + spool_db().string()),
              1);
    EXPECT_TRUE(drained());
    const std::map<std::string, int> kept = recorded(server);
    EXPECT_EQ(kept.count(ids[0]), 0u);
    EXPECT_EQ(kept.count(ids[1]), 1u);
    EXPECT_EQ(kept.count(ids[2]), 1u);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(read_file(old.string() + ".imported"), file);
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
}

// Whether done() holds within limit, checked every 20 ms.
template <class Done> bool within(std::chrono::seconds limit, Done &&done) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done()) {
            return true; // what holds now may not a moment later (a claim given back)
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// A host stopped (SIGSTOP) while it delivers a batch keeps its claims no longer than a lease:
// this process takes its records and delivers each. The table then emptied, a new record does
// not take an old one's id, and the stopped host, resumed, settles the record it was delivering
// without touching anything else: one line says its record went to another holder.
TEST_F(Health, AStoppedHolderLosesItsRecordsAndItsLateOutcomeChangesNothing) {
    ospd::Server &server = serve("usage.xml");
    osptk_test_set_spool_lease(1000); // this process's lease: it judges the stopped host
    HostProcess host("spool_host", {server.url(), "10"});
    ASSERT_TRUE(host.hear("looked up")) << host.heard();
    server.set_fail_status(503);
    ASSERT_TRUE(host.say("go") && host.hear("reported")) << host.heard();
    const std::vector<std::string> ids = host.between("looked up", "reported");
    ASSERT_EQ(ids.size(), 10u);
    // The host claims its records and sends them one by one, each held 500 ms by the server;
    // it is stopped once the first was taken, whose outcome it has not committed yet (that
    // comes every few records).
    server.set_delay_ms(500);
    const uint64_t before = server.stats().messages;
    server.set_fail_status(0);
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
        return server.stats().messages >= before + 2 &&
               query("SELECT count(*) FROM waiting WHERE lease_by <> ''") ==
                   std::vector<std::string>{"10"};
    })) << host.heard();
    const std::vector<std::string> old_ids = query("SELECT id FROM waiting ORDER BY id");
    host.signal(SIGSTOP);
    server.set_delay_ms(0);

    Settings s;
    s.timeout = 2000;
    const OSPTPROVHANDLE p = provider({server.url()}, s);
    EXPECT_TRUE(drained(std::chrono::seconds(20))) << "the stopped host's claims lapsed";
    std::map<std::string, int> kept = recorded(server);
    for (const std::string &id : ids) {
        EXPECT_EQ(kept.count(id) ? kept.at(id) : 0, 1) << id;
    }

    // A new record, which the server does not take yet.
    std::vector<OSPTTRANHANDLE> calls = looked_up(p, 1);
    const std::string late = transaction_id_of(calls[0]);
    server.set_fail_status(503);
    EXPECT_EQ(report(calls[0]), 0);
    const std::vector<std::string> now_ids = query("SELECT id FROM waiting");
    ASSERT_EQ(now_ids.size(), 1u);
    for (const std::string &id : old_ids) {
        EXPECT_GT(whole_number<long>(now_ids[0]), whole_number<long>(id)) << "an id used again";
    }
    host.signal(SIGCONT);
    EXPECT_TRUE(host.hear("osptk: transaction ", std::chrono::seconds(30))) << host.heard();
    EXPECT_NE(host.heard().find("went to another holder"), std::string::npos) << host.heard();
    EXPECT_EQ(query("SELECT transaction_id FROM waiting"),
              std::vector<std::string>{
                  std::to_string(static_cast<int64_t>(whole_number<uint64_t>(late)))})
        << "the late outcome deleted another record";
    server.set_fail_status(0);
    EXPECT_TRUE(host.hear("delivered ", std::chrono::seconds(70))) << host.heard();
    EXPECT_EQ(host.wait(), 0);
    EXPECT_TRUE(drained());
    kept = recorded(server);
    EXPECT_EQ(kept.count(late) ? kept.at(late) : 0, 1);
    EXPECT_EQ(kept.size(), ids.size() + 1);
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
}

// A batch that takes longer than the lease (a slow server) is renewed as it goes: the other
// holder on the folder (a provider of the same folder named another way, so a spool of its
// own) never takes what the first is delivering, and no record is sent twice.
TEST_F(Health, ABatchLongerThanTheLeaseKeepsItsClaim) {
    ospd::Server &server = serve("usage.xml");
    osptk_test_set_spool_lease(1200);
    Settings s;
    s.timeout = 5000;
    const OSPTPROVHANDLE p = provider({server.url()}, s);
    std::vector<OSPTTRANHANDLE> calls = looked_up(p, 12);
    server.set_fail_status(503);
    for (OSPTTRANHANDLE t : calls) {
        EXPECT_EQ(report(t), 0);
    }
    setenv("OSPTK_SPOOL_DIR", (spool_dir_ / ".").c_str(), 1);
    const OSPTPROVHANDLE q = provider({server.url()}, s);
    setenv("OSPTK_SPOOL_DIR", spool_dir_.c_str(), 1);
    ToolkitLog::get().forget();
    // 12 records at 300 ms each: over three times the lease.
    server.set_delay_ms(300);
    server.set_fail_status(0);
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
        return query("SELECT count(*) FROM waiting") == std::vector<std::string>{"0"};
    }));
    EXPECT_EQ(count_lines("went to another holder"), 0);
    EXPECT_EQ(recorded(server).size(), 12u);
    EXPECT_EQ(OSPPProviderDelete(q, 0), 0);
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
    EXPECT_EQ(outcomes("usage delivered from the spool to ", kSpoolDelivered), 12)
        << "a record sent twice";
}

// A holder is judged by the lock on its file, never by a host name and a process number: one
// whose lock is held is alive though no process of its number is seen here (another process
// number space), and one whose lock is free is gone though a process of its number lives (a
// number used again), its claims lapsing at once.
TEST_F(Health, AHolderIsAliveWhileItsLockIsHeldWhateverItsProcessNumber) {
    ospd::Server &server = serve("usage.xml");
    Settings s;
    s.timeout = 2000;
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    long pid_max = 0;
    {
        std::ifstream in("/proc/sys/kernel/pid_max");
        in >> pid_max;
    }
    ASSERT_GT(pid_max, 0);
    struct Case {
        const char *name;
        std::string holder; // as the toolkit before named its holders: HOST PID NONCE
        bool locked;        // a live process (this one) holds the holder's lock
    };
    const Case cases[] = {
        {"alive, its process number unseen here",
         std::string(host) + " " + std::to_string(pid_max + 1) + " 77", true},
        {"gone, its process number alive",
         std::string(host) + " " + std::to_string(getpid()) + " 78", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OSPTPROVHANDLE p = provider({server.url()}, s);
        std::vector<OSPTTRANHANDLE> calls = looked_up(p, 3);
        server.set_fail_status(503);
        for (OSPTTRANHANDLE t : calls) {
            EXPECT_EQ(report(t), 0);
        }
        EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
        // The records claimed by the holder of the case; its lock file named as the toolkit
        // names it, usage-spool.db-holder-HASH.
        query("UPDATE waiting SET lease_by = '" + c.holder + "'");
        char hash[17];
        snprintf(hash, sizeof hash, "%016llx",
                 static_cast<unsigned long long>(osptk::fnv1a(c.holder)));
        const fs::path lock = spool_dir_ / ("usage-spool.db-holder-" + std::string(hash));
        int fd = -1;
        if (c.locked) {
            fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        }
        server.set_fail_status(0);
        p = provider({server.url()}, s);
        if (c.locked) {
            // Well within the lease of a minute: its claims stand.
            std::this_thread::sleep_for(std::chrono::seconds(4));
            EXPECT_EQ(query("SELECT count(*) FROM waiting WHERE lease_by = '" + c.holder + "'"),
                      std::vector<std::string>{"3"});
            EXPECT_TRUE(recorded(server).empty());
            EXPECT_TRUE(fs::exists(lock));
            close(fd);
        } else {
            EXPECT_TRUE(drained());
            EXPECT_EQ(recorded(server).size(), 3u);
        }
        EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
        server.set_fail_status(0);
        fs::remove_all(spool_dir_);
        ToolkitLog::get().forget();
    }
}

// A holder in a process number space of its own (as a container runs it, on the same host
// name), its number there one that no process has here, is alive while it holds its lock: this
// process takes none of its records while it delivers them, however long, and takes the rest
// at once when it is killed. Needs root, for unshare.
TEST_F(Health, AHolderInAnotherProcessNumberSpaceIsNotTakenForDead) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "needs root and /usr/bin/unshare for a process number space";
    }
    // The host's number in its space: past this system's pid_max, so no process here has it.
    const std::string script = "echo 4194290 > /proc/sys/kernel/ns_last_pid && \"$0\" \"$@\"";
    const std::string killed_host = std::string(ZELKOR_BUILD_DIR) + "/tests/killed_host";
    {
        pid_t probe = -1;
        const char *argv[] = {"/usr/bin/unshare", "--pid",   "--fork", "--mount-proc",
                              "--kill-child",     "/bin/sh", "-c",     script.c_str(),
                              "/bin/true",        nullptr};
        int status = -1;
        if (posix_spawn(&probe, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) !=
                0 ||
            waitpid(probe, &status, 0) != probe || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            GTEST_SKIP() << "unshare cannot make a process number space here";
        }
    }
    ASSERT_NE(kill(4194291, 0), 0);
    ospd::Server &server = serve("usage.xml");
    HostProcess host("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", "--kill-child",
                                          "/bin/sh", "-c", script, killed_host, server.url()});
    ASSERT_TRUE(host.hear("looked up")) << host.heard();
    server.set_fail_status(503);
    ASSERT_TRUE(host.say("go") && host.hear("reported")) << host.heard();
    const std::vector<std::string> ids = host.between("looked up", "reported");
    ASSERT_EQ(ids.size(), 10u);
    // The host claims its records and delivers them slowly (once the server's cool-down lets it
    // try); this process, a holder on the same folder from then on, waits.
    server.set_delay_ms(600);
    const uint64_t before = server.stats().messages;
    server.set_fail_status(0);
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
        return server.stats().messages > before &&
               query("SELECT count(*) FROM waiting WHERE lease_by <> ''") ==
                   std::vector<std::string>{"10"};
    }));
    Settings s;
    s.timeout = 2000;
    const OSPTPROVHANDLE p = provider({server.url()}, s);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(count_lines("usage delivered from the spool to "), 0)
        << "the live host was taken for dead";
    const std::vector<std::string> left = query("SELECT count(*) FROM waiting");
    host.kill_now();
    host.wait();
    server.set_delay_ms(0);
    EXPECT_TRUE(drained(std::chrono::seconds(20))) << "the killed host's claims lapse at once";
    const std::map<std::string, int> kept = recorded(server);
    for (const std::string &id : ids) {
        EXPECT_EQ(kept.count(id) ? kept.at(id) : 0, 1) << id;
    }
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
    EXPECT_EQ(outcomes("usage delivered from the spool to ", kSpoolDelivered),
              left.empty() ? -1 : whole_number<long>(left[0]))
        << "this process delivered what the host had not";
}

// A spooled record that its issuer refuses finally is kept as a dead letter with the reason,
// never deleted: the server may refuse what it took before.
TEST_F(Health, AFinalRefusalOfASpooledRecordMakesADeadLetter) {
    ospd::Server &a = serve("usage.xml");
    // Named as the store that issued the record's transaction: its refusal is final, as ospd's
    // 13100 once its store was made anew.
    ConfirmingServer x(
        {osptk::wire::kCodeRefused, "unknown transaction", osptk::kErrUnknownTransaction},
        "storex");
    Settings s;
    s.timeout = 2000;
    OSPTPROVHANDLE p = provider({a.url()}, s);
    std::vector<OSPTTRANHANDLE> calls = looked_up(p, 1);
    const std::string id = transaction_id_of(calls[0]);
    a.set_fail_status(503);
    EXPECT_EQ(report(calls[0]), 0);
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
    // The record as if X had issued its transaction, from a store of its own.
    query("INSERT INTO waiting (issuer, issuer_store, transaction_id, message_id, component_id, "
          "body, spooled_at) SELECT '" +
          x.url() +
          "', 'storex', transaction_id, message_id, component_id, body, spooled_at FROM waiting");
    query("DELETE FROM waiting WHERE issuer = '" + a.url() + "'");
    ToolkitLog::get().forget();
    p = provider({x.url()}, s);
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] {
        return query("SELECT count(*) FROM waiting") == std::vector<std::string>{"0"};
    }));
    const std::string tx = std::to_string(static_cast<int64_t>(whole_number<uint64_t>(id)));
    EXPECT_EQ(query("SELECT transaction_id, reason FROM dead_letters"),
              std::vector<std::string>{
                  tx + "|" + x.url() +
                  " refused it with error 13100 (the server does not know the transaction)"});
    EXPECT_EQ(count_lines("transaction " + id + ": usage kept as a dead letter in " +
                          spool_db().string() + ", never sent again: " + x.url() +
                          " refused it with error 13100 (the server does not know the transaction) "
                          "(1 dead letters)"),
              1);
    EXPECT_EQ(query("SELECT issuer_store FROM dead_letters"), std::vector<std::string>{"storex"});
    EXPECT_EQ(count_lines("usage dropped from the spool"), 0);
    EXPECT_EQ(osptk_test_dead_letters(), 1);
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
}

// A spool of the version before (its ids given again once freed) is upgraded in place: every
// record and dead letter is kept, and a new record's id is past every id used before.
TEST_F(Health, ASpoolOfTheVersionBeforeKeepsWhatItHeld) {
    ospd::Server &server = serve("usage.xml");
    fs::create_directories(spool_dir_);
    chmod(spool_dir_.c_str(), 0700);
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(spool_db().c_str(), &db), SQLITE_OK);
        const char *v1 = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA application_id=1514885968;
PRAGMA user_version=1;
CREATE TABLE waiting (id INTEGER PRIMARY KEY, issuer TEXT NOT NULL,
    transaction_id INTEGER NOT NULL, message_id TEXT NOT NULL, component_id TEXT NOT NULL,
    body BLOB NOT NULL, spooled_at INTEGER NOT NULL,
    lease_until INTEGER NOT NULL DEFAULT 0, lease_by TEXT NOT NULL DEFAULT '');
CREATE INDEX waiting_by_issuer ON waiting (issuer, id);
CREATE TABLE dead_letters (id INTEGER PRIMARY KEY, issuer TEXT NOT NULL,
    transaction_id INTEGER NOT NULL, message_id TEXT NOT NULL, component_id TEXT NOT NULL,
    body BLOB NOT NULL, spooled_at INTEGER NOT NULL, dead_at INTEGER NOT NULL,
    reason TEXT NOT NULL);
CREATE TABLE waiting_totals (issuer TEXT PRIMARY KEY, records INTEGER NOT NULL,
    bytes INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE dead_totals (one INTEGER PRIMARY KEY CHECK (one = 1), records INTEGER NOT NULL,
    bytes INTEGER NOT NULL);
INSERT INTO dead_totals VALUES (1, 0, 0);
CREATE TRIGGER waiting_added AFTER INSERT ON waiting BEGIN
    INSERT INTO waiting_totals (issuer, records, bytes) VALUES (NEW.issuer, 1, length(NEW.body))
        ON CONFLICT (issuer) DO UPDATE SET records = records + 1,
                                           bytes = bytes + length(NEW.body);
END;
CREATE TRIGGER waiting_removed AFTER DELETE ON waiting BEGIN
    UPDATE waiting_totals SET records = records - 1, bytes = bytes - length(OLD.body)
        WHERE issuer = OLD.issuer;
    DELETE FROM waiting_totals WHERE issuer = OLD.issuer AND records <= 0;
END;
CREATE TRIGGER dead_added AFTER INSERT ON dead_letters BEGIN
    UPDATE dead_totals SET records = records + 1, bytes = bytes + length(NEW.body);
END;
CREATE TRIGGER dead_removed AFTER DELETE ON dead_letters BEGIN
    UPDATE dead_totals SET records = records - 1, bytes = bytes - length(OLD.body);
END;
INSERT INTO waiting VALUES (3, 'http://127.0.0.1:1/osp', 11, 'm11', 'c11', CAST('b11' AS BLOB),
    100, 4102444800000, 'host 1 2');
INSERT INTO waiting VALUES (5, 'http://127.0.0.1:1/osp', 12, 'm12', 'c12', CAST('b12' AS BLOB),
    101, 0, '');
INSERT INTO dead_letters VALUES (9, 'http://127.0.0.1:1/osp', 13, 'm13', 'c13',
    CAST('b13' AS BLOB), 102, 103, 'HTTP status 413');
)sql";
        char *error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, &error), SQLITE_OK)
            << (error != nullptr ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }
    chmod(spool_db().c_str(), 0600);
    Settings s;
    s.timeout = 2000;
    const OSPTPROVHANDLE p = provider({server.url()}, s);
    EXPECT_EQ(count_lines("usage spool " + spool_db().string() + ": upgraded from version 1 to 2"),
              1);
    EXPECT_EQ(query("SELECT id, issuer, transaction_id, message_id, component_id, body, "
                    "spooled_at, issuer_store, lease_by FROM waiting ORDER BY id"),
              (std::vector<std::string>{"3|http://127.0.0.1:1/osp|11|m11|c11|b11|100||",
                                        "5|http://127.0.0.1:1/osp|12|m12|c12|b12|101||"}));
    EXPECT_EQ(query("SELECT id, transaction_id, reason, issuer_store FROM dead_letters"),
              std::vector<std::string>{"9|13|HTTP status 413|"});
    EXPECT_EQ(query("SELECT records FROM waiting_totals"), std::vector<std::string>{"2"});
    std::vector<OSPTTRANHANDLE> calls = looked_up(p, 1);
    server.set_fail_status(503);
    EXPECT_EQ(report(calls[0]), 0);
    const std::vector<std::string> added =
        query("SELECT id FROM waiting WHERE issuer = '" + server.url() + "'");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_GT(whole_number<long>(added[0]), 9) << "past every id used before";
    server.set_fail_status(0);
    EXPECT_TRUE(drained());
    EXPECT_EQ(osptk_test_dead_letters(), 1);
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
}

} // namespace
