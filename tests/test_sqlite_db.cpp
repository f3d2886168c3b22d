// The durable-state layer both ends build on: what it opens, what it sets aside, and group commit
// across threads.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "scratch_dir.h"
#include "usage/sqlite_db.h"

namespace fs = std::filesystem;
using osptk::sql::Committer;
using osptk::sql::Db;
using osptk::sql::Opened;
using osptk::sql::OpenOptions;
using osptk::sql::Schema;
using osptk::sql::Stmt;

namespace {

const Schema kSchema{0x7a656c31, 1, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT UNIQUE)",
                     "test database"};

std::unique_ptr<Db> open(const fs::path &path, std::string *why, Opened *how = nullptr,
                         OpenOptions o = {}, std::string *aside = nullptr) {
    Opened unused;
    return Db::open(path.string(), kSchema, o, how != nullptr ? how : &unused, why, aside);
}

// The lines of the layer's own copy of the toolkit's log (this test links it directly).
struct Lines {
    Lines() { osptk::set_log_sink(on_line, this); }
    ~Lines() { osptk::set_log_sink(nullptr, nullptr); }
    static void on_line(void *ctx, int, const char *line, size_t length) {
        auto *self = static_cast<Lines *>(ctx);
        std::lock_guard guard(self->mutex);
        self->text.append(line, length).push_back('\n');
    }
    std::string all() {
        std::lock_guard guard(mutex);
        return text;
    }
    std::mutex mutex;
    std::string text;
};

int64_t count_rows(Db &db) {
    Committer c(db);
    int64_t n = -1;
    std::string why;
    EXPECT_TRUE(c.run(
        [&](Db &d, std::string *) {
            Stmt s(d, "SELECT count(*) FROM t");
            if (s.step() != SQLITE_ROW) {
                return false;
            }
            n = s.int64(0);
            return true;
        },
        &why))
        << why;
    return n;
}

std::vector<std::string> entries(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(SqliteDb, MakesThenReopensItsOwnDatabaseWithOwnerOnlyMode) {
    ScratchDir dir("sqlite-db");
    const fs::path path = dir.path() / "state.db";
    std::string why;
    Opened how = Opened::Existing;
    {
        auto db = open(path, &why, &how);
        ASSERT_TRUE(db) << why;
        EXPECT_EQ(how, Opened::Made);
        Committer c(*db);
        ASSERT_TRUE(c.run(
            [](Db &d, std::string *w) { return d.exec("INSERT INTO t(v) VALUES('a')", w); }, &why))
            << why;
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto db = open(path, &why, &how);
    ASSERT_TRUE(db) << why;
    EXPECT_EQ(how, Opened::Existing);
    EXPECT_EQ(count_rows(*db), 1);

    OpenOptions no_make;
    no_make.make = false;
    EXPECT_FALSE(open(dir.path() / "none.db", &why, nullptr, no_make));
    EXPECT_NE(why.find("none.db: no such file"), std::string::npos) << why;
}

// What is not a database of ours is renamed, never emptied or deleted, and the log names both
// files; what is merely not safe to open is refused and left alone.
TEST(SqliteDb, SetsAsideWhatIsNotItsOwnAndRefusesWhatIsUnsafe) {
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> make;
        bool set_aside;
        const char *why;
        bool owner_only = false;
    };
    const std::vector<Case> cases = {
        {"garbage", [](const fs::path &p) { std::ofstream(p) << std::string(5000, 'x'); }, true,
         "not a database"},
        {"foreign database",
         [](const fs::path &p) {
             sqlite3 *db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE other(x)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         true, "not a test database (application id 0)"},
        {"another version",
         [](const fs::path &p) {
             sqlite3 *db = nullptr;
             sqlite3_open(p.c_str(), &db);
             const std::string sql = "CREATE TABLE t(x); PRAGMA application_id=" +
                                     std::to_string(kSchema.application_id) +
                                     "; PRAGMA user_version=9";
             sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         false, "a test database of a newer version (9, this program reads 1): left as it is"},
        {"cut short",
         [](const fs::path &p) {
             {
                 Opened how;
                 std::string why;
                 auto db = Db::open(p.string(), kSchema, {}, &how, &why);
                 Committer c(*db);
                 c.run(
                     [](Db &d, std::string *w) {
                         return d.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 "
                                       "FROM n WHERE i < 2000) INSERT INTO t(v) SELECT "
                                       "printf('%0200d', i) FROM n",
                                       w);
                     },
                     &why);
             }
             fs::resize_file(p, fs::file_size(p) / 2);
         },
         true, "malformed"},
        {"symlink",
         [](const fs::path &p) {
             std::ofstream(p.string() + ".target") << "";
             fs::create_symlink(p.string() + ".target", p);
         },
         false, "is a symbolic link, which is not followed"},
        {"open to others",
         [](const fs::path &p) {
             std::ofstream(p) << "";
             fs::permissions(p, fs::perms(0644));
         },
         false, "mode 0644 lets others read or write it (0600 expected)", true},
    };
    for (const Case &c : cases) {
        ScratchDir dir("sqlite-aside");
        const fs::path path = dir.path() / "state.db";
        c.make(path);
        const auto before = entries(dir.path());
        Lines lines;
        std::string why;
        std::string aside;
        OpenOptions o;
        o.owner_only = c.owner_only;
        EXPECT_FALSE(open(path, &why, nullptr, o, &aside)) << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        if (c.set_aside) {
            ASSERT_FALSE(aside.empty()) << c.name;
            EXPECT_TRUE(fs::exists(aside)) << c.name;
            EXPECT_FALSE(fs::exists(path)) << c.name;
            const std::string logged = lines.all();
            EXPECT_NE(logged.find("osptk: test database " + path.string()), std::string::npos)
                << c.name << ": " << logged;
            EXPECT_NE(logged.find("set aside as " + aside + "\n"), std::string::npos)
                << c.name << ": " << logged;
            // A new one takes its place.
            EXPECT_TRUE(open(path, &why)) << c.name << ": " << why;
        } else {
            EXPECT_TRUE(aside.empty()) << c.name;
            EXPECT_EQ(entries(dir.path()), before) << c.name;
        }
    }
}

// An older database is upgraded in place, its rows kept, by the steps from its version on; one
// with no way up, or newer than the program, is left as it is for the program that made it.
TEST(SqliteDb, UpgradesAnOlderVersionAndLeavesOneItCannotRead) {
    static const char *const kUpgrades[] = {
        "ALTER TABLE t ADD COLUMN w TEXT NOT NULL DEFAULT 'two'",
        "CREATE TABLE u(x); INSERT INTO u VALUES (3)",
    };
    const Schema v3{kSchema.application_id, 3,
                    "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT UNIQUE, w TEXT NOT NULL "
                    "DEFAULT 'two'); CREATE TABLE u(x); INSERT INTO u VALUES (3)",
                    "test database", kUpgrades};
    ScratchDir dir("sqlite-upgrade");
    const fs::path path = dir.path() / "state.db";
    std::string why;
    {
        auto db = open(path, &why);
        ASSERT_TRUE(db) << why;
        Committer c(*db);
        ASSERT_TRUE(c.run(
            [](Db &d, std::string *w) { return d.exec("INSERT INTO t(v) VALUES('kept')", w); },
            &why))
            << why;
    }
    Lines lines;
    Opened how = Opened::Made;
    {
        auto db = Db::open(path.string(), v3, {}, &how, &why);
        ASSERT_TRUE(db) << why;
        EXPECT_EQ(how, Opened::Existing);
        Committer c(*db);
        std::string row;
        ASSERT_TRUE(c.run(
            [&](Db &d, std::string *) {
                Stmt s(d, "SELECT v || ',' || w || ',' || (SELECT x FROM u) FROM t");
                if (s.step() != SQLITE_ROW) {
                    return false;
                }
                row = s.text(0);
                return true;
            },
            &why))
            << why;
        EXPECT_EQ(row, "kept,two,3");
    }
    EXPECT_NE(
        lines.all().find("test database " + path.string() + ": upgraded from version 1 to 3\n"),
        std::string::npos)
        << lines.all();
    // Opened again: nothing left to upgrade.
    EXPECT_TRUE(Db::open(path.string(), v3, {}, &how, &why)) << why;
    const std::string said = lines.all();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

    // The version-1 program meets the upgraded database; a version-3 program without the
    // steps meets an older one: neither touches it.
    const Schema no_way_up{kSchema.application_id, 3, v3.create, "test database"};
    const fs::path old_one = dir.path() / "old.db";
    ASSERT_TRUE(open(old_one, &why)) << why;
    for (auto [file, schema, says] :
         {std::tuple{path, &kSchema,
                     "a test database of a newer version (3, this program reads 1): left as it is"},
          std::tuple{old_one, &no_way_up,
                     "a test database of an older version (1, this program reads 3): left as "
                     "it is"}}) {
        const auto before = entries(dir.path());
        const std::string bytes = [&] {
            std::ifstream in(file, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        EXPECT_FALSE(Db::open(file.string(), *schema, {}, &how, &why));
        EXPECT_NE(why.find(says), std::string::npos) << why;
        EXPECT_EQ(entries(dir.path()), before);
        std::ifstream in(file, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    }
}

// Many threads at once: every work is committed and its rows are there; one that fails is
// rolled back alone, and the others of its batch stay.
TEST(SqliteDb, GroupCommitKeepsEveryWorkAndRollsBackOnlyTheOneThatFailed) {
    ScratchDir dir("sqlite-commit");
    std::string why;
    auto db = open(dir.path() / "state.db", &why);
    ASSERT_TRUE(db) << why;
    Committer committer(*db);
    constexpr int kThreads = 8;
    constexpr int kEach = 100;
    std::atomic<int> committed{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string reason;
                // Every tenth work inserts a row and then fails: its row must not stay.
                const bool fails = i % 10 == 9;
                const std::string value = std::to_string(t) + "-" + std::to_string(i);
                const bool ok = committer.run(
                    [&](Db &d, std::string *w) {
                        Stmt s(d, "INSERT INTO t(v) VALUES(?)");
                        s.bind(1, value);
                        if (!s.run()) {
                            *w = d.error();
                            return false;
                        }
                        if (fails) {
                            *w = "refused on purpose";
                            return false;
                        }
                        return true;
                    },
                    &reason);
                if (ok) {
                    ++committed;
                } else if (reason == "refused on purpose") {
                    ++refused;
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(committed, kThreads * kEach * 9 / 10);
    EXPECT_EQ(refused, kThreads * kEach / 10);
    EXPECT_EQ(count_rows(*db), committed.load());

    // A unique key holds across works: the second insert of a value fails, the first stays.
    std::string reason;
    EXPECT_FALSE(committer.run(
        [](Db &d, std::string *w) {
            Stmt s(d, "INSERT INTO t(v) VALUES('0-0')");
            if (!s.run()) {
                *w = d.error();
                return false;
            }
            return true;
        },
        &reason));
    EXPECT_NE(reason.find("UNIQUE constraint failed"), std::string::npos) << reason;
    EXPECT_EQ(count_rows(*db), committed.load());
}

// Two connections, as two processes have, on one file: each sees what the other committed.
TEST(SqliteDb, TwoConnectionsShareOneDatabase) {
    ScratchDir dir("sqlite-share");
    std::string why;
    auto a = open(dir.path() / "state.db", &why);
    auto b = open(dir.path() / "state.db", &why);
    ASSERT_TRUE(a && b) << why;
    Committer ca(*a);
    Committer cb(*b);
    ASSERT_TRUE(ca.run(
        [](Db &d, std::string *w) { return d.exec("INSERT INTO t(v) VALUES('x')", w); }, &why));
    ASSERT_TRUE(cb.run(
        [](Db &d, std::string *w) { return d.exec("INSERT INTO t(v) VALUES('y')", w); }, &why));
    EXPECT_EQ(count_rows(*a), 2);
    EXPECT_EQ(count_rows(*b), 2);
}

// Connections that find the file new at once (as processes do): the journal mode one of them
// writes first must not make the others take the file for another's and set it aside.
TEST(SqliteDb, ConnectionsMakingOneDatabaseAtOnceAllOpenIt) {
    ScratchDir dir("sqlite-race");
    for (int round = 0; round < 30; ++round) {
        const fs::path path = dir.path() / ("state-" + std::to_string(round) + ".db");
        constexpr size_t kConnections = 6;
        std::vector<std::unique_ptr<Db>> dbs(kConnections);
        std::vector<std::string> whys(kConnections);
        std::vector<std::thread> threads;
        std::atomic<size_t> ready{0};
        for (size_t i = 0; i < kConnections; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kConnections) {
                    std::this_thread::yield();
                }
                dbs[i] = open(path, &whys[i]);
            });
        }
        for (std::thread &t : threads) {
            t.join();
        }
        for (size_t i = 0; i < kConnections; ++i) {
            EXPECT_TRUE(dbs[i]) << "round " << round << ": " << whys[i];
        }
        size_t aside = 0;
        for (const auto &e : fs::directory_iterator(dir.path())) {
            aside += e.path().filename().string().find(".damaged-") != std::string::npos ? 1 : 0;
        }
        ASSERT_EQ(aside, 0u) << "round " << round;
    }
}
