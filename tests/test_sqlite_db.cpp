// The durable-state layer both ends build on: what it opens, what it sets aside, and group commit
// across threads.
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// These tests drive the SQLite layer through one small schema: an application id, a version, the
// SQL that makes table t, and the name used in messages. Databases are opened through the helper
// below, and work reaches them as callbacks passed to Committer::run, which commits when the
// callback returns true and rolls back when it returns false. The tests cover files that are made,
// reopened, renamed or refused, then work from several threads and from several connections. The
// UNIQUE column makes duplicate values show up as failures, and the row count shows what was
// really committed.
const Schema kSchema{0x7a656c31, 1, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT UNIQUE)",
                     "test database"};

// The defaults keep most calls down to a path and a reason. A null aside is handed on as it is,
// while a null how is replaced below.
std::unique_ptr<Db> open(const fs::path &path, std::string *why, Opened *how = nullptr,
                         OpenOptions o = {}, std::string *aside = nullptr) {
    // Takes the result when the caller did not ask how the file was opened, so Db::open gets a
    // real address in both cases.
    Opened unused;
    return Db::open(path.string(), kSchema, o, how != nullptr ? how : &unused, why, aside);
}

// The lines of the layer's own copy of the toolkit's log (this test links it directly).
struct Lines {
    // The sink receives this object's address, so a Lines must stay where it was built for as long
    // as it is registered.
    Lines() { osptk::set_log_sink(on_line, this); }
    // The sink is removed before the members are destroyed, so no later line can reach a dead
    // mutex or string.
    ~Lines() { osptk::set_log_sink(nullptr, nullptr); }
    static void on_line(void *ctx, int, const char *line, size_t length) {
        auto *self = static_cast<Lines *>(ctx);
        std::lock_guard guard(self->mutex);
        // The newline added here marks where a logged line ends, which lets a test check that a
        // file name is the last thing on its line.
        self->text.append(line, length).push_back('\n');
    }
    std::string all() {
        // The text is copied under the lock, so the caller can search it while further lines
        // arrive.
        std::lock_guard guard(mutex);
        return text;
    }
    std::mutex mutex;
    std::string text;
};

// The first column of the first row of a query, as text; "" when it has none.
std::string one_value(Db &db, const char *sql) {
    Committer c(db);
    std::string value;
    std::string why;
    EXPECT_TRUE(c.run(
        [&](Db &d, std::string *) {
            Stmt s(d, sql);
            if (s.step() != SQLITE_ROW) {
                return false;
            }
            value = s.text(0);
            return true;
        },
        &why))
        << why;
    return value;
}

int64_t count_rows(Db &db) {
    const std::string n = one_value(db, "SELECT count(*) FROM t");
    return n.empty() ? -1 : std::stoll(n);
}

bool insert(Committer &c, const std::string &value, std::string *why) {
    return c.run(
        [&](Db &d, std::string *w) {
            Stmt s(d, "INSERT INTO t(v) VALUES(?)");
            s.bind(1, value);
            if (!s.run()) {
                *w = d.error();
                return false;
            }
            return true;
        },
        why);
}

// A database of n rows of 200 bytes, closed.
void fill(const fs::path &path, int n) {
    std::string why;
    auto db = open(path, &why);
    ASSERT_TRUE(db) << why;
    Committer c(*db);
    const std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                            "i < " +
                            std::to_string(n) +
                            ") INSERT INTO t(v) SELECT printf('%0200d', i) FROM n";
    ASSERT_TRUE(c.run([&](Db &d, std::string *w) { return d.exec(sql.c_str(), w); }, &why)) << why;
}

std::string bytes_of(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// A child process that holds the database open until the object goes; the open it made is
// seen through a pipe, so the parent goes on only once the child has it.
class Holder {
  public:
    explicit Holder(const fs::path &path) {
        int to_child[2];
        int to_parent[2];
        if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(to_parent[0]);
            Opened how;
            std::string why;
            auto db = Db::open(path.string(), kSchema, {}, &how, &why);
            const char said = db ? 'y' : 'n';
            (void)!::write(to_parent[1], &said, 1);
            char unused;
            (void)!::read(to_child[0], &unused, 1); // until the parent closes its end
            ::_exit(db ? 0 : 1);
        }
        ::close(to_child[0]);
        ::close(to_parent[1]);
        release_ = to_child[1];
        char said = 'n';
        opened_ = ::read(to_parent[0], &said, 1) == 1 && said == 'y';
        ::close(to_parent[0]);
    }
    ~Holder() { stop(); }
    bool opened() const { return opened_; }
    // Lets the child close the database and waits for it.
    void stop() {
        if (release_ >= 0) {
            ::close(release_);
            release_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool opened_ = false;
};

std::vector<std::string> entries(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted to make two listings
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(SqliteDb, MakesThenReopensItsOwnDatabaseWithOwnerOnlyMode) {
    ScratchDir dir("sqlite-db");
    const fs::path path = dir.path() / "state.db";
    std::string why;
    // Starts as the opposite of what the first open should report, so the check for Made cannot
    // pass on a value left untouched.
    Opened how = Opened::Existing;
    {
        // The inner block ends this connection before the file is examined and opened again; the
        // row counted later must therefore come from disk.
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
    // The mask drops the file type bits and leaves the permissions: 0600 is read and write for the
    // owner and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto db = open(path, &why, &how);
    ASSERT_TRUE(db) << why;
    EXPECT_EQ(how, Opened::Existing);
    EXPECT_EQ(count_rows(*db), 1);

    OpenOptions no_make;
    // With make off, a missing file is an error with a reason, not a request for a new database.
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
            // Nothing but the lock file that marks the open is new.
            auto after = entries(dir.path());
            std::erase(after, "state.db.lock");
            EXPECT_EQ(after, before) << c.name;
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
        EXPECT_EQ(one_value(*db, "SELECT v || ',' || w || ',' || (SELECT x FROM u) FROM t"),
                  "kept,two,3");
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
    // Counted from several threads at once, hence atomic.
    std::atomic<int> committed{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t; the rest may
        // be references because the threads are joined before those objects end.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string reason;
                // Every tenth work inserts a row and then fails: its row must not stay.
                const bool fails = i % 10 == 9;
                // Thread and step together, such as 3-17, are unique, so the UNIQUE column does
                // not reject a value by accident.
                const std::string value = std::to_string(t) + "-" + std::to_string(i);
                const bool ok = committer.run(
                    [&](Db &d, std::string *w) {
                        Stmt s(d, "INSERT INTO t(v) VALUES(?)");
                        s.bind(1, value);
                        if (!s.run()) {
                            *w = d.error();
                            return false;
                        }
                        // The insert has already succeeded at this point, so the row can vanish
                        // only through a rollback of this one work.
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
                    // A failure for another reason is counted on neither side and so shows up as a
                    // total that is too low.
                    ++refused;
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    // 8 threads of 100 works make 800: steps 9, 19 and so on to 99 fail, which is 80 refused and
    // 720 committed.
    EXPECT_EQ(committed, kThreads * kEach * 9 / 10);
    EXPECT_EQ(refused, kThreads * kEach / 10);
    EXPECT_EQ(count_rows(*db), committed.load());

    // A unique key holds across works: the second insert of a value fails, the first stays.
    std::string reason;
    // 0-0 was stored by thread 0 at step 0, which is not one of the failing steps, so this insert
    // must collide.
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
    // A Committer per connection, so the two writes do not pass through a shared queue.
    Committer ca(*a);
    Committer cb(*b);
    ASSERT_TRUE(ca.run(
        [](Db &d, std::string *w) { return d.exec("INSERT INTO t(v) VALUES('x')", w); }, &why));
    ASSERT_TRUE(cb.run(
        [](Db &d, std::string *w) { return d.exec("INSERT INTO t(v) VALUES('y')", w); }, &why));
    // Both counts include a row the connection did not write itself; one that missed the other's
    // commit would count 1.
    EXPECT_EQ(count_rows(*a), 2);
    EXPECT_EQ(count_rows(*b), 2);
}

// Connections that find the file new at once (as processes do): the journal mode one of them
// writes first must not make the others take the file for another's and set it aside.
TEST(SqliteDb, ConnectionsMakingOneDatabaseAtOnceAllOpenIt) {
    ScratchDir dir("sqlite-race");
    for (int round = 0; round < 30; ++round) {
        // A new name for each round, so the connections meet a file that does not exist yet.
        const fs::path path = dir.path() / ("state-" + std::to_string(round) + ".db");
        constexpr size_t kConnections = 6;
        // Sized in advance so that each thread writes to its own element and no lock is needed.
        std::vector<std::unique_ptr<Db>> dbs(kConnections);
        std::vector<std::string> whys(kConnections);
        std::vector<std::thread> threads;
        std::atomic<size_t> ready{0};
        for (size_t i = 0; i < kConnections; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                // Holds the threads until the sixth has arrived, so that the opens overlap as
                // closely as possible.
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
            // A file that was set aside has this mark in its name. Finding one means a connection
            // took the half-made database for a foreign one.
            aside += e.path().filename().string().find(".damaged-") != std::string::npos ? 1 : 0;
        }
        ASSERT_EQ(aside, 0u) << "round " << round;
    }
}

// A database another process has open is never set aside under it, whose writes would go on into
// the renamed file: refused with a line naming it, left as it is; once alone, it is set aside.
TEST(SqliteDb, SetsAsideNothingAnotherProcessHasOpen) {
    ScratchDir dir("sqlite-held");
    const fs::path path = dir.path() / "state.db";
    fill(path, 2000);
    Holder other(path);
    ASSERT_TRUE(other.opened());
    fs::resize_file(path, fs::file_size(path) / 2);
    const auto before = entries(dir.path());
    Lines lines;
    std::string why;
    std::string aside;
    EXPECT_FALSE(open(path, &why, nullptr, {}, &aside));
    EXPECT_TRUE(aside.empty()) << aside;
    EXPECT_EQ(entries(dir.path()), before);
    EXPECT_NE(why.find(path.string() + ": "), std::string::npos) << why;
    EXPECT_NE(why.find("malformed"), std::string::npos) << why;
    EXPECT_NE(why.find("; in use by another process: left as it is"), std::string::npos) << why;
    const std::string said = lines.all();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("test database " + why + "\n"), std::string::npos) << said;

    other.stop();
    EXPECT_FALSE(open(path, &why, nullptr, {}, &aside));
    EXPECT_FALSE(aside.empty()) << why;
    EXPECT_TRUE(fs::exists(aside));
    EXPECT_TRUE(fs::exists(path.string() + ".lock")) << "the lock stays with the path";
}

// A read-only open changes nothing: what it cannot read is refused with the reason and left as
// it is, byte for byte, and a good database is read without its journal mode changed.
TEST(SqliteDb, ReadOnlyOpenRefusesWhatItCannotReadAndLeavesIt) {
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> make;
        const char *why;
        const Schema *schema = &kSchema;
    };
    static const char *const kUp[] = {"SELECT 1"};
    static const Schema kV2{kSchema.application_id, 2, kSchema.create, "test database", kUp};
    const std::vector<Case> cases = {
        {"missing", [](const fs::path &) {}, "state.db: no such file"},
        {"garbage", [](const fs::path &p) { std::ofstream(p) << std::string(5000, 'x'); },
         "file is not a database: left as it is"},
        {"cut short",
         [](const fs::path &p) {
             fill(p, 2000);
             fs::resize_file(p, fs::file_size(p) / 2);
         },
         ": left as it is"},
        {"foreign database",
         [](const fs::path &p) {
             sqlite3 *db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE other(x)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         "not a test database (application id 0): left as it is"},
        {"empty", [](const fs::path &p) { std::ofstream(p) << ""; },
         "no test database in it yet: left as it is"},
        {"older version", [](const fs::path &p) { fill(p, 3); },
         "a test database of an older version (1, this program reads 2): left as it is", &kV2},
    };
    for (const Case &c : cases) {
        ScratchDir dir("sqlite-read-only");
        const fs::path path = dir.path() / "state.db";
        c.make(path);
        auto before = entries(dir.path());
        const std::string bytes = bytes_of(path);
        Lines lines;
        std::string why;
        std::string aside;
        OpenOptions o;
        o.read_only = true;
        Opened how;
        EXPECT_FALSE(Db::open(path.string(), *c.schema, o, &how, &why, &aside)) << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        EXPECT_TRUE(aside.empty()) << c.name;
        EXPECT_EQ(lines.all(), "") << c.name;
        // The lock, and the WAL's files a reader of a WAL database needs, may be new; the
        // file is as it was.
        auto after = entries(dir.path());
        std::erase_if(after, [](const std::string &n) {
            return n == "state.db.lock" || n == "state.db-wal" || n == "state.db-shm";
        });
        std::erase_if(before, [](const std::string &n) { return n == "state.db.lock"; });
        EXPECT_EQ(after, before) << c.name;
        EXPECT_EQ(bytes_of(path), bytes) << c.name;
    }

    // A good one, of a rollback journal: read, and its journal mode left.
    ScratchDir dir("sqlite-read-only");
    const fs::path path = dir.path() / "state.db";
    fill(path, 3);
    {
        sqlite3 *db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    OpenOptions o;
    o.read_only = true;
    std::string why;
    auto db = open(path, &why, nullptr, o);
    ASSERT_TRUE(db) << why;
    EXPECT_EQ(count_rows(*db), 3);
    EXPECT_EQ(one_value(*db, "PRAGMA journal_mode"), "delete");
    Committer c(*db);
    EXPECT_FALSE(insert(c, "new", &why));
    EXPECT_NE(why.find("readonly"), std::string::npos) << why;
}

// The file at the path must be the file open: one deleted, renamed or replaced under it (or its
// WAL deleted) fails the next commit with a line said once, and every commit after; with
// reopen_lost the one after that goes to what the path names now.
TEST(SqliteDb, ACommitIntoAFileNoLongerAtItsPathFails) {
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> act;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"deleted", [](const fs::path &p) { fs::remove(p); }, ": deleted or renamed while open"},
        {"renamed", [](const fs::path &p) { fs::rename(p, p.string() + ".old"); },
         ": deleted or renamed while open"},
        {"replaced",
         [](const fs::path &p) {
             fs::copy_file(p, p.string() + ".new");
             fs::rename(p.string() + ".new", p);
         },
         ": replaced by another file while open"},
        {"WAL deleted", [](const fs::path &p) { fs::remove(p.string() + "-wal"); },
         "-wal: the WAL was deleted while open, with what it held"},
        {"WAL and shared memory deleted",
         [](const fs::path &p) {
             fs::remove(p.string() + "-wal");
             fs::remove(p.string() + "-shm");
         },
         "-wal: the WAL was deleted while open, with what it held"},
    };
    for (const bool reopen : {false, true}) {
        for (const Case &c : cases) {
            const std::string name = std::string(c.name) + (reopen ? ", reopened" : "");
            ScratchDir dir("sqlite-lost");
            const fs::path path = dir.path() / "state.db";
            std::string why;
            OpenOptions o;
            o.reopen_lost = reopen;
            auto db = open(path, &why, nullptr, o);
            ASSERT_TRUE(db) << why;
            Committer committer(*db);
            ASSERT_TRUE(insert(committer, "before", &why)) << why;
            EXPECT_FALSE(db->lost());
            c.act(path);
            Lines lines;
            EXPECT_FALSE(insert(committer, "lost", &why)) << name;
            EXPECT_NE(why.find(path.string() + c.why), std::string::npos) << name << ": " << why;
            EXPECT_TRUE(db->lost()) << name;
            if (!reopen) {
                EXPECT_FALSE(insert(committer, "lost too", &why)) << name;
                EXPECT_NE(why.find(path.string() + c.why), std::string::npos)
                    << name << ": " << why;
            } else {
                EXPECT_TRUE(insert(committer, "after", &why)) << name << ": " << why;
                EXPECT_FALSE(db->lost()) << name;
                // Prepared before the reopen, prepared again on its next use.
                Stmt held(*db, "SELECT count(*) FROM t WHERE v = 'after'");
                ASSERT_TRUE(held.ok());
                ASSERT_TRUE(insert(committer, "after that", &why)) << why;
            }
            const std::string said = lines.all();
            EXPECT_EQ(count_of(said, c.why), 1u) << name << ": " << said;
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), reopen ? 2 : 1)
                << name << ": " << said;
            db.reset();
            // What the path names holds no row of the failed commits.
            if (fs::exists(path)) {
                auto now = open(path, &why);
                ASSERT_TRUE(now) << name << ": " << why;
                EXPECT_EQ(one_value(*now, "SELECT count(*) FROM t WHERE v LIKE 'lost%'"), "0")
                    << name;
                EXPECT_EQ(one_value(*now, "SELECT count(*) FROM t WHERE v LIKE 'after%'"),
                          reopen ? "2" : "0")
                    << name;
            }
        }
    }
}

// A Stmt the owner holds across a reopen is prepared again on the new connection.
TEST(SqliteDb, AHeldStatementWorksOnTheReopenedDatabase) {
    ScratchDir dir("sqlite-held-stmt");
    const fs::path path = dir.path() / "state.db";
    std::string why;
    OpenOptions o;
    o.reopen_lost = true;
    auto db = open(path, &why, nullptr, o);
    ASSERT_TRUE(db) << why;
    Committer committer(*db);
    Stmt add(*db, "INSERT INTO t(v) VALUES(?)");
    ASSERT_TRUE(add.ok());
    auto run_add = [&](const std::string &v) {
        return committer.run(
            [&](Db &d, std::string *w) {
                add.bind(1, v);
                if (!add.run()) {
                    *w = d.error();
                    return false;
                }
                return true;
            },
            &why);
    };
    ASSERT_TRUE(run_add("one")) << why;
    fs::remove(path);
    EXPECT_FALSE(run_add("lost"));
    ASSERT_TRUE(run_add("two")) << why;
    EXPECT_EQ(count_rows(*db), 1);
}

// A clean close merges the WAL, even while another connection has the database open: the file
// alone, copied, holds every row.
TEST(SqliteDb, AfterACleanCloseTheFileAloneHoldsEveryRow) {
    ScratchDir dir("sqlite-close");
    const fs::path path = dir.path() / "state.db";
    std::string why;
    auto other = open(path, &why);
    ASSERT_TRUE(other) << why;
    {
        auto db = open(path, &why);
        ASSERT_TRUE(db) << why;
        Committer c(*db);
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(insert(c, std::to_string(i), &why)) << why;
        }
    }
    const fs::path copy = dir.path() / "copy" / "state.db";
    fs::create_directories(copy.parent_path());
    fs::copy_file(path, copy);
    auto copied = open(copy, &why);
    ASSERT_TRUE(copied) << why;
    EXPECT_EQ(count_rows(*copied), 200);
}

// A savepoint that cannot be released or rolled back to fails the work's whole batch, and
// nothing of it is stored: here the work releases its own savepoint, as a bug would.
TEST(SqliteDb, ASavepointThatCannotBeReleasedOrRolledBackFailsTheBatch) {
    for (const bool work_ok : {true, false}) {
        ScratchDir dir("sqlite-savepoint");
        std::string why;
        auto db = open(dir.path() / "state.db", &why);
        ASSERT_TRUE(db) << why;
        Committer c(*db);
        EXPECT_FALSE(c.run(
            [&](Db &d, std::string *w) {
                if (!d.exec("INSERT INTO t(v) VALUES('x'); RELEASE work", w)) {
                    return false;
                }
                *w = "failed on purpose";
                return work_ok;
            },
            &why))
            << work_ok;
        EXPECT_NE(why.find("no such savepoint: work"), std::string::npos) << why;
        EXPECT_NE(why.find(work_ok ? "(releasing a work's savepoint)"
                                   : "(rolling back a work that failed)"),
                  std::string::npos)
            << why;
        EXPECT_EQ(count_rows(*db), 0) << work_ok;
    }
}

namespace {

// The system's VFS with files that offer no shared memory, as on a file system without it: a
// change to a WAL journal is refused there and the journal mode stays as it was.
sqlite3_vfs g_no_shm_vfs;
sqlite3_vfs *g_system_vfs = nullptr;
sqlite3_io_methods g_no_shm_methods;

int open_without_shm(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags,
                     int *out_flags) {
    const int rc = g_system_vfs->xOpen(g_system_vfs, name, file, flags, out_flags);
    if (rc == SQLITE_OK && file->pMethods != nullptr) {
        g_no_shm_methods = *file->pMethods;
        g_no_shm_methods.iVersion = 1; // no xShm* methods
        file->pMethods = &g_no_shm_methods;
    }
    return rc;
}

} // namespace

// A journal mode that does not become WAL is refused with a line: group commit and the sharing
// of one database by processes both rest on it.
TEST(SqliteDb, AJournalModeThatDoesNotBecomeWalIsRefused) {
    ScratchDir dir("sqlite-journal");
    const fs::path path = dir.path() / "state.db";
    g_system_vfs = sqlite3_vfs_find(nullptr);
    ASSERT_NE(g_system_vfs, nullptr);
    g_no_shm_vfs = *g_system_vfs;
    g_no_shm_vfs.zName = "test-no-shm";
    g_no_shm_vfs.xOpen = open_without_shm;
    ASSERT_EQ(sqlite3_vfs_register(&g_no_shm_vfs, 1), SQLITE_OK);
    Lines lines;
    std::string why;
    auto db = open(path, &why);
    const bool opened = db != nullptr;
    db.reset();
    sqlite3_vfs_register(g_system_vfs, 1);
    sqlite3_vfs_unregister(&g_no_shm_vfs);
    EXPECT_FALSE(opened);
    const std::string says = path.string() + ": the journal mode stays 'delete', not 'wal'";
    EXPECT_NE(why.find(says), std::string::npos) << why;
    EXPECT_EQ(lines.all(), "osptk: test database " + why + "\n");
    // With the system's VFS again, the same file opens.
    EXPECT_TRUE(open(path, &why)) << why;
}
