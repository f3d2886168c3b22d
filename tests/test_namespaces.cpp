// Hosts that share one spool folder but not a network or a process-number space, as containers
// on a shared volume do: the same URL names another server for each, and one host's process
// numbers mean nothing to the other. A record is delivered only to a server of the store that
// issued it, never taken away by another store's refusal. Needs root (unshare); skipped
// otherwise.
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

#include "ospd_process.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
using namespace ospd_process;

namespace {

// Whether this process may make network and process-number spaces of its own.
bool can_unshare() {
    return ::geteuid() == 0 &&
           run("unshare --net --pid --fork --mount-proc true >/dev/null 2>&1").status == 0 &&
           run("command -v ip >/dev/null 2>&1").status == 0;
}

// The transaction ids of the "ok" lines of a host's outcome file.
std::vector<std::string> reported(const std::string &out) {
    std::vector<std::string> ids;
    std::istringstream in(slurp(out));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string verdict, id;
        words >> verdict >> id;
        if (verdict == "ok") {
            ids.push_back(id);
        }
    }
    return ids;
}

bool wait_for(pid_t &pid, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!ended(pid) && Clock::now() < until) {
        sleep_ms(20);
    }
    return ended(pid);
}

} // namespace

// Host one's server takes authorisations but not usage for a while, so its reports wait in the
// shared spool. A host in a network of its own, where the same URL is a server of another
// store, delivers what waits there meanwhile: that server's "not a transaction of mine" is not
// the issuer's refusal, so the records stay. Host one's server, answering again, gets each once.
TEST(Namespaces, AServerOfAnotherStoreAtTheSameUrlNeverTakesARecordAway) {
    if (!can_unshare()) {
        GTEST_SKIP() << "needs root and unshare with network and process-number spaces";
    }
    ScratchDir dir("namespaces");
    const fs::path root = dir.path();
    const std::string routes = (root / "routes.xml").string();
    fs::copy_file(std::string(ZELKOR_FIXTURES) + "/chaos/routes.xml", routes);
    const fs::path spool = root / "spool";
    fs::create_directory(spool);
    fs::permissions(spool, fs::perms::owner_all, fs::perm_options::replace);
    setenv("OSPTK_SPOOL_DIR", spool.c_str(), 1);

    OspdProcess one{"one", free_port(), (root / "one.usage.db").string(),
                    (root / "one.log").string()};
    one.start(routes, true); // usage answered "store unavailable"
    ASSERT_TRUE(one.wait_up()) << slurp(one.log);
    const std::string out = (root / "host.out").string();
    pid_t host =
        spawn({kBuild + "/tests/chaos_host", out, "3", one.url()}, (root / "host.log").string());
    ASSERT_TRUE(wait_for(host, std::chrono::seconds(30))) << slurp((root / "host.log").string());
    const std::vector<std::string> ids = reported(out);
    ASSERT_FALSE(ids.empty()) << slurp(out) << slurp((root / "host.log").string());

    // Another network and process-number space: its own loopback, its own ospd on the same
    // port, a host on the same spool folder delivering for the same URL for five seconds.
    const std::string script = "ip link set lo up && " + kBuild + "/bin/ospd --routes " + routes +
                               " --store " + (root / "two.usage.db").string() + " --port " +
                               std::to_string(one.port) + " --quiet & sleep 0.3; " + kBuild +
                               "/tests/chaos_host " + (root / "two.out").string() +
                               " 0 --drain 5 " + one.url();
    pid_t other = spawn(
        {"/usr/bin/unshare", "--net", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", script},
        (root / "two.log").string());
    ASSERT_TRUE(wait_for(other, std::chrono::seconds(30))) << slurp((root / "two.log").string());
    EXPECT_NE(slurp((root / "two.log").string()).find("not a transaction of this server"),
              std::string::npos)
        << slurp((root / "two.log").string());

    stop_and_reap(one.pid, SIGTERM);
    one.start(routes, false);
    ASSERT_TRUE(one.wait_up()) << slurp(one.log);
    const std::string drained = (root / "drain.out").string();
    pid_t drainer = spawn({kBuild + "/tests/chaos_host", drained, "0", "--drain", "40", one.url()},
                          (root / "drain.log").string());
    ASSERT_TRUE(wait_for(drainer, std::chrono::seconds(60)));
    stop_and_reap(one.pid, SIGTERM);
    EXPECT_EQ(slurp(drained).substr(0, 10), "drained 0 ") << slurp((root / "drain.log").string());

    std::string why;
    const std::map<std::string, int> kept = stored(one.store, &why);
    EXPECT_EQ(why, "");
    for (const std::string &id : ids) {
        EXPECT_EQ(kept.count(id) ? kept.at(id) : 0, 1) << "transaction " << id << "\n"
                                                       << slurp((root / "two.log").string());
    }
    std::string none;
    EXPECT_TRUE(stored((root / "two.usage.db").string(), &none).empty());
}
