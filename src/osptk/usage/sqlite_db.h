// Durable state on SQLite: the toolkit's usage spool and ospd's store. One connection per
// database and process, every use of it through a Committer, so that the writes of many threads
// share one transaction and one sync (group commit), and several processes share a database
// through SQLite's own locking.
#ifndef OSPTK_SQLITE_DB_H
#define OSPTK_SQLITE_DB_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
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
    // Read what is there and change nothing: never made, upgraded, set aside, nor its journal
    // mode changed (an export beside running servers). What cannot be read is refused with
    // the reason and left as it is.
    bool read_only = false;
    bool make = true;        // make the database when there is none
    bool synchronous = true; // false only for benchmarks: commits are not synced
    // Refuse a file not owned by this user, or that group or others can read or write (the
    // spool); the folder is the caller's to check.
    bool owner_only = false;
    int busy_ms = 10000; // how long a write waits for another process's lock
    // When the file at the path is no longer the one open (Db::lost), the next batch of the
    // Committer first opens what the path names now, with the same schema and options; the
    // batch that found the loss fails all the same. For a database that may start anew (the
    // spool); the Stmts of the Db prepare themselves again on the new connection.
    bool reopen_lost = false;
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
    //
    // Every Db holds a shared flock on PATH.lock (made, mode 0600, when missing; never
    // deleted) for as long as it is open, and a file is set aside only under that lock taken
    // exclusively: one another process has open is refused with a line and left as it is. A
    // folder on a network file system is refused: WAL needs the shared memory of one machine.
    static std::unique_ptr<Db> open(const std::string &path, const Schema &schema,
                                    const OpenOptions &o, Opened *how, std::string *why,
                                    std::string *set_aside = nullptr);
    ~Db();
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    sqlite3 *handle() const { return db_; }
    const std::string &path() const { return path_; }

    // Whether the file at the path is no longer the one open (deleted, renamed, replaced, or
    // its -wal or -shm removed): found before a commit, said in one line, after which every
    // batch fails with lost_reason() until the Db is reopened (OpenOptions::reopen_lost).
    bool lost() const { return lost_.load(std::memory_order_acquire); }
    std::string lost_reason() const;

    bool exec(const char *sql, std::string *why); // statements without rows
    std::string error() const;                    // "PATH: <SQLite's message>"
    int64_t changes() const;                      // rows changed by the last statement
    int64_t last_rowid() const;

  private:
    friend class Stmt;
    friend class Committer;
    Db(sqlite3 *db, std::string path) : db_(db), path_(std::move(path)) {}
    // Whether the path still names the files open; false with *why, the loss said once.
    bool still_there(std::string *why);
    // Opens what the path names now and takes its place; false with *why.
    bool reopen(std::string *why);
    void close();

    struct Identity {
        bool known = false;
        dev_t dev = 0;
        ino_t ino = 0;
    };

    sqlite3 *db_;
    std::string path_;
    int lock_fd_ = -1; // PATH.lock, held shared while open
    OpenOptions options_;
    // What reopen needs: the schema's texts copied, for the caller's may be gone.
    std::string create_;
    std::string what_;
    Schema schema_{};
    Identity file_; // the file SQLite opened
    Identity wal_;  // its -wal and -shm, once opened
    Identity shm_;
    uint64_t generation_ = 0; // counts reopens, so that a Stmt knows its connection is gone
    std::atomic<bool> lost_{false};
    mutable std::mutex lost_mutex_;
    std::string lost_reason_; // under lost_mutex_
};

// A prepared statement of one Db; use it only inside Committer work. After the Db was reopened
// it is prepared again at its next use.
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
    sqlite3_stmt *live(); // this statement on the Db's connection of now
    Db &db_;
    std::string sql_;
    uint64_t generation_ = 0;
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
    // failed BEGIN or COMMIT, a savepoint that cannot be rolled back to or released, or a file
    // no longer at its path (Db::lost, checked before and after COMMIT) fails every work of the
    // batch with the reason. All use of the Db goes through run(), reads too, so that one
    // thread at a time uses it.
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
