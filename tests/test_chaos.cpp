// Every usage record stored exactly once, whatever dies on the way. Host processes share one
// spool folder and report calls to three ospd processes: two a cluster on one store, one (b,
// taking smaller messages) on a store of its own. Meanwhile hosts and servers are killed
// (SIGKILL), stopped (SIGSTOP) and terminated (SIGTERM) at random instants, servers answer
// "store unavailable" for a while or reload their route table under lookups, one indication is
// too large for every server, a host forks after its first report, and another's indications
// are now and then too large for b alone; hosts hang past their spool lease (3 s here). Then
// the spool is drained and the stores read: every report that returned success is stored once,
// no refused one is stored, every dead letter is one its issuer refused, and nothing waits.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ospd_process.h"
#include "program_output.h"
#include "scratch_dir.h"
#include "spool_lines.h"
#include "whole_number.h"

namespace fs = std::filesystem;
using namespace ospd_process;

namespace {

struct Outcome {
    std::string kind;
    bool ok;
};

// Every line of the hosts' outcome files: transaction id -> what its report returned.
std::map<std::string, std::vector<Outcome>> outcomes(const fs::path &folder, int *done) {
    std::map<std::string, std::vector<Outcome>> by_id;
    for (const auto &e : fs::directory_iterator(folder)) {
        if (e.path().extension() != ".out") {
            continue;
        }
        std::istringstream in(slurp(e.path().string()));
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string verdict, id, kind;
            words >> verdict >> id >> kind;
            if (verdict == "done") {
                ++*done;
            } else if (verdict == "ok" || verdict == "failed") {
                by_id[id].push_back({kind, verdict == "ok"});
            }
        }
    }
    return by_id;
}

// The dead letters of the spool database: transaction id -> the URL of its issuer.
std::map<std::string, std::string> dead_letters(const std::string &db) {
    std::map<std::string, std::string> out;
    sqlite3 *h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT transaction_id, issuer FROM dead_letters", -1, &s,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                // Stored as the signed twin of the unsigned id.
                out[std::to_string(static_cast<uint64_t>(sqlite3_column_int64(s, 0)))] =
                    reinterpret_cast<const char *>(sqlite3_column_text(s, 1));
            }
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(h);
    return out;
}

// How many rows a query of the spool database counts.
long count_in_spool(const std::string &db, const char *sql) {
    sqlite3 *h = nullptr;
    long n = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            n = sqlite3_column_int64(s, 0);
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(h);
    return n;
}

} // namespace

TEST(Chaos, EveryAcceptedReportIsStoredOnceWhateverDiesOnTheWay) {
    const unsigned seed = env_number("CHAOS_SEED", std::random_device{}());
    std::mt19937 random(seed);
    SCOPED_TRACE("CHAOS_SEED=" + std::to_string(seed));
    ScratchDir dir("chaos");

    const fs::path root = dir.path();
    const std::string routes = (root / "routes.xml").string();
    fs::copy_file(std::string(ZELKOR_FIXTURES) + "/chaos/routes.xml", routes);
    const fs::path spool = root / "spool";
    fs::create_directory(spool);
    fs::permissions(spool, fs::perms::owner_all, fs::perm_options::replace);
    setenv("OSPTK_SPOOL_DIR", spool.c_str(), 1);
    // A lease of 3 s rather than a minute: a host stopped for longer loses its claims to others.
    setenv("OSPTK_TEST_SPOOL_LEASE_MS", "3000", 1);

    std::vector<OspdProcess> servers(3);
    servers[0] = {"a1", free_port(), (root / "cluster.usage.db").string(), ""};
    servers[1] = {"a2", free_port(), (root / "cluster.usage.db").string(), ""};
    servers[2] = {"b", free_port(), (root / "b.usage.db").string(), ""};
    // b takes smaller messages than the cluster: what it refuses as too large for it alone is
    // not the cluster's refusal.
    servers[2].max_body = "131072";
    for (OspdProcess &s : servers) {
        s.log = (root / (s.name + ".log")).string();
        s.start(routes, false);
        ASSERT_TRUE(s.wait_up()) << s.name << ": " << slurp(s.log);
    }
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}};
    auto urls_in = [&](const std::vector<int> &order) {
        std::vector<std::string> urls;
        for (int k : order) {
            urls.push_back(servers[static_cast<size_t>(k)].url());
        }
        return urls;
    };

    // Hosts, each with its servers in an order of its own; one that is killed is replaced.
    struct Host {
        pid_t pid = -1;
        std::vector<int> order;
    };
    int started_hosts = 0;
    auto start_host = [&](const std::vector<int> &order, int calls, bool oversized,
                          bool forks = false, bool medium = false) {
        const std::string n = std::to_string(started_hosts++);
        std::vector<std::string> args = {kBuild + "/tests/chaos_host",
                                         (root / ("host" + n + ".out")).string(),
                                         std::to_string(calls)};
        if (oversized) {
            args.push_back("--oversized");
        }
        if (forks) {
            args.push_back("--fork");
        }
        if (medium) {
            args.push_back("--medium");
        }
        for (const std::string &u : urls_in(order)) {
            args.push_back(u);
        }
        return Host{spawn(args, (root / ("host" + n + ".log")).string()), order};
    };
    // Faults at random instants for a bounded time.
    // CHAOS_SECONDS makes the longer run of bench/chaos.sh; the hosts' calls grow with it.
    const int seconds = std::max(1, env_number("CHAOS_SECONDS", 10));
    const auto began = Clock::now();
    const auto chaos_until = began + std::chrono::seconds(seconds);
    std::vector<Host> hosts;
    for (const auto &order : orders) {
        hosts.push_back(start_host(order, 15 * seconds, false));
    }
    Host big = start_host(orders[0], 3, true); // never a target: its one oversized report
    // Never a target either: it forks after its first report, and its child's calls are waited
    // for by it alone.
    Host forked = start_host(orders[1], 8 * seconds, false, true);
    // Nor this one: a1 and then b, every third call's indication over b's limit.
    Host middling = start_host({0, 2}, 8 * seconds, false, false, true);

    // A host started in place of one gone makes calls until about the end of the faults, so
    // that the faults that stop a host go on meeting live ones.
    auto calls_left = [&] {
        const auto left =
            std::chrono::duration_cast<std::chrono::seconds>(chaos_until - Clock::now()).count();
        return std::max<int>(40, static_cast<int>(15 * left));
    };
    std::map<std::string, int> faults;
    long fault_ms[9] = {};
    while (Clock::now() < chaos_until) {
        sleep_ms(std::uniform_int_distribution<int>(100, 400)(random));
        OspdProcess &s = servers[std::uniform_int_distribution<size_t>(0, 2)(random)];
        Host &h = hosts[std::uniform_int_distribution<size_t>(0, hosts.size() - 1)(random)];
        const auto fault_began = Clock::now();
        const int fault = std::uniform_int_distribution<int>(0, 8)(random);
        switch (fault) {
        case 0: // a host dies mid-work; another takes its place
            if (!ended(h.pid)) {
                stop_and_reap(h.pid, SIGKILL);
                ++faults["host killed"];
            }
            h = start_host(h.order, calls_left(), false);
            break;
        case 1: // a host hangs for a while, holding whatever it holds
            if (ended(h.pid)) {
                h = start_host(h.order, calls_left(), false);
                break;
            }
            kill(h.pid, SIGSTOP);
            sleep_ms(std::uniform_int_distribution<int>(200, 1200)(random));
            kill(h.pid, SIGCONT);
            ++faults["host stopped"];
            break;
        case 2: // a server dies
            stop_and_reap(s.pid, SIGKILL);
            sleep_ms(std::uniform_int_distribution<int>(100, 800)(random));
            s.start(routes, false);
            s.wait_up();
            ++faults["server killed"];
            break;
        case 3: // a server hangs
            if (s.pid <= 0) {
                break;
            }
            kill(s.pid, SIGSTOP);
            sleep_ms(std::uniform_int_distribution<int>(300, 1500)(random));
            kill(s.pid, SIGCONT);
            ++faults["server stopped"];
            break;
        case 4: // a server is stopped as an operator stops it
            stop_and_reap(s.pid, SIGTERM);
            s.start(routes, false);
            s.wait_up();
            ++faults["server terminated"];
            break;
        case 5: // a server whose store fails for a while
            stop_and_reap(s.pid, SIGTERM);
            s.start(routes, true);
            s.wait_up();
            sleep_ms(std::uniform_int_distribution<int>(300, 1500)(random));
            stop_and_reap(s.pid, SIGTERM);
            s.start(routes, false);
            s.wait_up();
            ++faults["store-error window"];
            break;
        case 6: // every server hangs: reports of every issuer go to the spools
            for (OspdProcess &each : servers) {
                if (each.pid > 0) {
                    kill(each.pid, SIGSTOP);
                }
            }
            sleep_ms(std::uniform_int_distribution<int>(500, 2000)(random));
            for (OspdProcess &each : servers) {
                if (each.pid > 0) {
                    kill(each.pid, SIGCONT);
                }
            }
            ++faults["every server stopped"];
            break;
        case 7: // a server reloads its route table (and frees the one in use) under lookups
            if (s.pid > 0) {
                kill(s.pid, SIGHUP);
                ++faults["server reloaded"];
            }
            break;
        case 8: // a host hangs past its lease: the others take its claims, its late outcomes
                // must change nothing
            if (ended(h.pid)) {
                h = start_host(h.order, calls_left(), false);
                break;
            }
            kill(h.pid, SIGSTOP);
            sleep_ms(std::uniform_int_distribution<int>(3500, 5000)(random));
            kill(h.pid, SIGCONT);
            ++faults["host stopped past its lease"];
            break;
        }
        fault_ms[fault] +=
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - fault_began)
                .count();
    }
    // The hosts finish their calls with every server up.
    const auto finish_by = Clock::now() + std::chrono::seconds(30);
    for (Host &h : hosts) {
        while (!ended(h.pid) && Clock::now() < finish_by) {
            sleep_ms(20);
        }
        stop_and_reap(h.pid, SIGKILL);
    }
    for (Host *h : {&big, &forked, &middling}) {
        while (!ended(h->pid) && Clock::now() < finish_by) {
            sleep_ms(20);
        }
        stop_and_reap(h->pid, SIGKILL);
    }

    const auto hosts_done = Clock::now();
    // A last host takes what waits in the spool to the servers.
    std::vector<std::string> drain = {kBuild + "/tests/chaos_host",
                                      (root / "drain.result").string(), "0", "--drain", "20"};
    for (const std::string &u : urls_in({2, 1, 0})) {
        drain.push_back(u);
    }
    pid_t drainer = spawn(drain, (root / "drain.log").string());
    const auto drain_by = Clock::now() + std::chrono::seconds(25);
    while (!ended(drainer) && Clock::now() < drain_by) {
        sleep_ms(20);
    }
    stop_and_reap(drainer, SIGKILL);
    const auto drained = Clock::now();
    for (OspdProcess &s : servers) {
        stop_and_reap(s.pid, SIGTERM);
    }
    EXPECT_EQ(slurp((root / "drain.result").string()).substr(0, 10), "drained 0 ")
        << slurp((root / "drain.log").string());

    int done = 0;
    const auto reports = outcomes(root, &done);
    std::string why;
    std::map<std::string, int> records = stored(servers[0].store, &why);
    for (const auto &[id, n] : stored(servers[2].store, &why)) {
        records[id] += n;
    }
    EXPECT_EQ(why, "");

    const std::string db = (spool / "usage-spool.db").string();
    const std::map<std::string, std::string> dead = dead_letters(db);
    int billed_ok = 0;
    int lost = 0;
    int doubled = 0;
    for (const auto &[id, results] : reports) {
        const int n = records.count(id) ? records.at(id) : 0;
        EXPECT_EQ(results.size(), 1u) << "transaction " << id << " reported twice";
        const Outcome &o = results.front();
        // A medium indication b issued goes nowhere: spooled while b was down (and so reported
        // with success), it ends as a dead letter when b, its issuer, refuses it as too large.
        const bool b_refuses =
            o.kind == "medium" && dead.count(id) != 0 && dead.at(id) == servers[2].url();
        if ((o.kind == "billed" || o.kind == "medium") && o.ok && !b_refuses) {
            ++billed_ok;
            lost += n == 0 ? 1 : 0;
            EXPECT_EQ(n, 1) << "transaction " << id << ": reported with success";
        } else if (b_refuses) {
            EXPECT_EQ(n, 0) << "transaction " << id << ": too large for its issuer";
        } else if (o.kind == "refused-route") {
            EXPECT_EQ(n, 0) << "transaction " << id << ": its issuer refuses its usage";
        } else if (o.kind == "oversized") {
            EXPECT_EQ(n, 0) << "transaction " << id << ": too large for the servers";
        }
    }
    for (const auto &[id, n] : records) {
        doubled += n > 1 ? 1 : 0;
        EXPECT_EQ(n, 1) << "transaction " << id << " stored " << n << " times";
    }
    EXPECT_EQ(count_in_spool(db, "SELECT count(*) FROM waiting"), 0);
    // A dead letter is a message its issuer refused: the oversized one, a medium one that b
    // issued, or a report refused by its route that waited in the spool first.
    int dead_oversized = 0;
    for (const auto &[id, issuer] : dead) {
        const std::string kind =
            reports.count(id) ? reports.at(id).front().kind : std::string("unknown");
        dead_oversized += kind == "oversized" ? 1 : 0;
        EXPECT_TRUE(kind == "oversized" || kind == "refused-route" ||
                    (kind == "medium" && issuer == servers[2].url()))
            << "transaction " << id << " (" << kind << ", issued by " << issuer
            << ") is a dead letter";
    }
    EXPECT_EQ(dead_oversized, 1);

    auto secs = [&](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - began).count() / 1000.0;
    };
    // What went through the spools, from the hosts' logs.
    long spooled = 0;
    long delivered = 0;
    int late = 0; // outcomes of a host that outlived its claims, which changed nothing
    for (const auto &e : fs::directory_iterator(root)) {
        if (e.path().extension() == ".log" && e.path().filename().string().rfind("host", 0) == 0) {
            std::istringstream in(slurp(e.path().string()));
            for (std::string line; std::getline(in, line);) {
                spooled += spool_outcomes(line, ": usage spooled to ", kSpoolKept);
                delivered +=
                    spool_outcomes(line, ": usage delivered from the spool to ", kSpoolDelivered);
                late += line.find("went to another holder while this one delivered it") !=
                        std::string::npos;
            }
        }
    }
    std::string summary = " spooled " + std::to_string(spooled) + ", delivered from spools " +
                          std::to_string(delivered) + ", outcomes too late " +
                          std::to_string(late) + "; ms per kind:";
    for (long ms : fault_ms) {
        summary += " " + std::to_string(ms);
    }
    summary += ";";
    for (const auto &[what, n] : faults) {
        summary += " " + what + " " + std::to_string(n) + ";";
    }
    std::cout << "[ chaos    ] seed " << seed << ", hosts started " << started_hosts
              << ", finished " << done << ", reports " << reports.size() << " (" << billed_ok
              << " billed with success), records stored " << records.size() << ", lost " << lost
              << ", doubled " << doubled << ";" << summary << " hosts done after "
              << secs(hosts_done) << " s, drained after " << secs(drained) << " s" << std::endl;
    EXPECT_GT(billed_ok, 5 * seconds);
    // CHAOS_KEEP=FOLDER keeps a copy of the run's files (logs, outcomes, stores) for reading.
    if (const char *keep = std::getenv("CHAOS_KEEP"); keep != nullptr && *keep != '\0') {
        std::error_code ec;
        fs::copy(root, keep, fs::copy_options::recursive, ec);
    }
}
