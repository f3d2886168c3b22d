// Durable state on SQLite: the toolkit's usage spool and ospd's store. One connection per
// database and process, every use of it through a Committer, so that the writes of many threads
// share one transaction and one sync (group commit), and several processes share a database
// through SQLite's own locking.
#ifndef OSPTK_SQLITE_DB_H
#define OSPTK_SQLITE_DB_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace osptk::sql {

struct Schema {
    uint32_t application_id; // PRAGMA application_id marking the file as ours
    int version;             // PRAGMA user_version of the schema
    const char *create;      // statements run once, in a new database
    const char *what;        // "usage spool", "ospd store": names the database in log lines
    // upgrades[v - 1] takes a database of version v to v + 1, for each v below version; the
    // steps from a database's version on run in one write transaction when it is opened. A
    // database of a version with no way up, or of a newer one, is refused and left as it is.
    const char *const *upgrades = nullptr;
};

struct OpenOptions {
    bool make = true;        // make the database when there is none
    bool synchronous = true; // false only for benchmarks: commits are not synced
    // Refuse a file not owned by this user, or that group or others can read or write (the
    // spool); the folder is the caller's to check.
    bool owner_only = false;
    int busy_ms = 10000; // how long a write waits for another process's lock
};

enum class Opened { Existing, Made };

class Db {
  public:
    // Opens path, never through a symlink, with a WAL journal, synchronous=FULL and foreign
    // keys on. A missing file is made (mode 0600, its folder synced) when o.make, and the schema
    // created; *how says which. One of an older version is upgraded (Schema::upgrades). A file
    // that is damaged, cut, or not a database of this schema is set aside as
    // PATH.damaged-YYYYMMDDTHHMMSSZ (with its -wal and -shm), with one error line naming both
    // files: null with *why and *set_aside holding the new name. Null with *why (naming the
    // path) for every other failure, a database of a version this program cannot read among
    // them: that one is left as it is, for the program that made it.
    static std::unique_ptr<Db> open(const std::string &path, const Schema &schema,
                                    const OpenOptions &o, Opened *how, std::string *why,
                                    std::string *set_aside = nullptr);
    ~Db();
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    sqlite3 *handle() const { return db_; }
    const std::string &path() const { return path_; }

    bool exec(const char *sql, std::string *why); // statements without rows
    std::string error() const;                    // "PATH: <SQLite's message>"
    int64_t changes() const;                      // rows changed by the last statement
    int64_t last_rowid() const;

  private:
    Db(sqlite3 *db, std::string path) : db_(db), path_(std::move(path)) {}
    sqlite3 *db_;
    std::string path_;
};

// A prepared statement of one Db; use it only inside Committer work.
class Stmt {
  public:
    Stmt(Db &db, const char *sql);
    ~Stmt();
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;

    bool ok() const { return stmt_ != nullptr; } // prepared
    Stmt &bind(int i, int64_t v);
    Stmt &bind(int i, std::string_view text); // as TEXT
    Stmt &bind_blob(int i, std::string_view bytes);
    Stmt &bind_null(int i);
    int step(); // SQLITE_ROW, SQLITE_DONE or the error code
    bool run(); // steps to the end and resets: false on an error
    int64_t int64(int col) const;
    std::string_view text(int col) const; // valid until the next step or reset
    std::string_view blob(int col) const;
    bool null(int col) const;
    void reset(); // reset and clear the bindings

  private:
    sqlite3_stmt *stmt_ = nullptr;
};

// Group commit: the work of every thread that arrives while a commit runs goes into the next
// write transaction together, each work in a savepoint of its own, so that they share one sync.
class Committer {
  public:
    using Work = std::function<bool(Db &, std::string *why)>;

    explicit Committer(Db &db) : db_(db) {}

    // Runs work in a write transaction (BEGIN IMMEDIATE, waiting up to busy_ms for other
    // processes) and returns once that transaction is committed: true when work returned true
    // and the commit succeeded. Work that returns false (with *why) is rolled back alone; a
    // failed BEGIN or COMMIT fails every work of the batch with the database's reason. All use
    // of the Db goes through run(), reads too, so that one thread at a time uses it.
    bool run(const Work &work, std::string *why);

  private:
    struct Item {
        const Work *work;
        bool ok = false;
        bool done = false;
        std::string why;
    };
    void commit(std::vector<Item *> &batch);

    Db &db_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<Item *> queue_; // under mutex_
    bool committing_ = false;   // under mutex_: a thread commits a batch
};

} // namespace osptk::sql

#endif
