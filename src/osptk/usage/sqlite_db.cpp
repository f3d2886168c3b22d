#include "usage/sqlite_db.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/log.h"

namespace osptk::sql {

namespace {

std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A new entry in a folder is durable only once the folder is synced.
bool sync_folder(const std::string &path, std::string *why) {
    const std::string folder = folder_of(path);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        *why = folder + ": cannot sync the folder: " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    ::close(fd);
    return true;
}

// Makes an empty file for SQLite to fill, readable by this user only; false with *why, or
// with *exists when another process made it first.
bool make_file(const std::string &path, bool *exists, std::string *why) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            *exists = true;
            return true;
        }
        *why = path + ": cannot make the file: " + std::strerror(errno);
        return false;
    }
    const bool made = ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!made) {
        *why = path + ": cannot make the file: " + std::strerror(error);
        return false;
    }
    return sync_folder(path, why);
}

// What the file at path is, before SQLite opens it: false with *why when it must not be opened.
bool check_file(const std::string &path, const OpenOptions &o, bool *missing, std::string *why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            *missing = true;
            return true;
        }
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        *why = path + ": is a symbolic link, which is not followed";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = path + ": not a regular file";
        return false;
    }
    if (o.owner_only && st.st_uid != ::geteuid()) {
        *why = path + ": belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
               std::to_string(::geteuid()) + ")";
        return false;
    }
    if (o.owner_only && (st.st_mode & 077) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *why = path + ": mode " + mode + " lets others read or write it (0600 expected)";
        return false;
    }
    return true;
}

std::string utc_stamp() {
    const time_t now = ::time(nullptr);
    struct tm t {};
    gmtime_r(&now, &t);
    char text[32];
    strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &t);
    return text;
}

// Renames a damaged database and its journal files out of the way; never deletes them.
bool set_aside(const std::string &path, std::string *to, std::string *why) {
    std::string target = path + ".damaged-" + utc_stamp();
    for (int n = 2; ::access(target.c_str(), F_OK) == 0; ++n) {
        target = path + ".damaged-" + utc_stamp() + "-" + std::to_string(n);
    }
    if (::rename(path.c_str(), target.c_str()) != 0) {
        *why = path + ": cannot set it aside as " + target + ": " + std::strerror(errno);
        return false;
    }
    for (const char *suffix : {"-wal", "-shm"}) {
        const std::string from = path + suffix;
        if (::access(from.c_str(), F_OK) == 0) {
            (void)::rename(from.c_str(), (target + suffix).c_str());
        }
    }
    *to = target;
    std::string unused;
    (void)sync_folder(path, &unused);
    return true;
}

// Runs sql, waiting while another connection holds what it needs: SQLite's busy handler is not
// asked on every path (a change of journal mode, a write-ahead log being recovered).
bool exec_waiting(Db &db, const char *sql, int busy_ms, std::string *why) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms);
    for (;;) {
        if (db.exec(sql, why)) {
            return true;
        }
        if ((sqlite3_extended_errcode(db.handle()) & 0xff) != SQLITE_BUSY ||
            std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool damaged_code(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// A single integer a PRAGMA reads, or the error code.
int pragma_int(sqlite3 *db, const char *sql, int64_t *value) {
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            *value = sqlite3_column_int64(s, 0);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(s);
    return rc;
}

// What PRAGMA quick_check says: "ok", or its first complaint; rc holds the error code.
std::string quick_check(sqlite3 *db, int *rc) {
    sqlite3_stmt *s = nullptr;
    *rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &s, nullptr);
    std::string verdict;
    if (*rc == SQLITE_OK) {
        *rc = sqlite3_step(s);
        if (*rc == SQLITE_ROW) {
            const unsigned char *text = sqlite3_column_text(s, 0);
            verdict = text != nullptr ? reinterpret_cast<const char *>(text) : "";
            *rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(s);
    return verdict;
}

// Whether the schema leads from version up to its own.
bool upgradable(const Schema &schema, int64_t version) {
    if (version < 1 || version >= schema.version || schema.upgrades == nullptr) {
        return false;
    }
    for (int64_t v = version; v < schema.version; ++v) {
        if (schema.upgrades[v - 1] == nullptr) {
            return false;
        }
    }
    return true;
}

std::string version_refused(const Schema &schema, int64_t version) {
    return std::string("a ") + schema.what + " of " +
           (version > schema.version ? "a newer version (" : "an older version (") +
           std::to_string(version) + ", this program reads " + std::to_string(schema.version) +
           "): left as it is";
}

} // namespace

std::unique_ptr<Db> Db::open(const std::string &path, const Schema &schema, const OpenOptions &o,
                             Opened *how, std::string *why, std::string *aside) {
    bool missing = false;
    if (!check_file(path, o, &missing, why)) {
        return nullptr;
    }
    if (missing) {
        if (!o.make) {
            *why = path + ": no such file";
            return nullptr;
        }
        bool exists = false;
        if (!make_file(path, &exists, why)) {
            return nullptr;
        }
    }
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    std::unique_ptr<Db> db(new Db(raw, path));
    auto failed = [&](const std::string &what) {
        *why = path + ": " + what;
        return nullptr;
    };
    // Damage is set aside, so that what a program cannot read is kept for a person to look at
    // and a new database can take its place.
    auto damaged = [&](const std::string &what) -> std::unique_ptr<Db> {
        db.reset();
        std::string to;
        std::string reason;
        if (!set_aside(path, &to, &reason)) {
            *why = path + ": " + what + "; " + reason;
            log_line(OSPTK_LOG_ERROR, std::string(schema.what) + " " + *why);
            return nullptr;
        }
        *why = path + ": " + what + ": set aside as " + to;
        if (aside != nullptr) {
            *aside = to;
        }
        log_line(OSPTK_LOG_ERROR, std::string(schema.what) + " " + *why);
        return nullptr;
    };
    if (rc != SQLITE_OK) {
        return raw == nullptr ? failed("no memory") : failed(sqlite3_errmsg(raw));
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, o.busy_ms);

    int64_t pages = 0;
    rc = pragma_int(raw, "PRAGMA page_count", &pages);
    if (damaged_code(rc)) {
        return damaged(sqlite3_errmsg(raw));
    }
    if (rc != SQLITE_OK) {
        return failed(sqlite3_errmsg(raw));
    }
    int64_t id = 0;
    int64_t version = 0;
    // Pages without our marks may be a database another process is making now (its journal
    // mode is written before its schema): judged below, under the write lock.
    bool unmarked = false;
    if (pages > 0) {
        // Read in one read transaction, so that another process's making of the database falls
        // wholly before or after it. A maker's tables and marks are committed together, so
        // tables without marks are another program's: judged now, before the journal mode below
        // writes to the file.
        int64_t tables = 0;
        std::string error;
        if (!db->exec("BEGIN", &error) ||
            pragma_int(raw, "PRAGMA application_id", &id) != SQLITE_OK ||
            pragma_int(raw, "PRAGMA user_version", &version) != SQLITE_OK ||
            pragma_int(raw, "SELECT count(*) FROM sqlite_schema", &tables) != SQLITE_OK) {
            const std::string reason = sqlite3_errmsg(raw);
            db->exec("ROLLBACK", &error);
            return failed(reason);
        }
        db->exec("COMMIT", &error);
        id = static_cast<int32_t>(id);
        unmarked = id == 0 && version == 0 && tables == 0;
    }
    if (pages > 0 && !unmarked) {
        if (static_cast<uint32_t>(id) != schema.application_id) {
            return damaged("not a " + std::string(schema.what) + " (application id " +
                           std::to_string(id) + ")");
        }
        if (version != schema.version && !upgradable(schema, version)) {
            // Another program's to read, or to upgrade; never set aside under it.
            *why = path + ": " + version_refused(schema, version);
            log_line(OSPTK_LOG_ERROR, std::string(schema.what) + " " + *why);
            return nullptr;
        }
        std::string verdict = quick_check(raw, &rc);
        if (damaged_code(rc) || (rc == SQLITE_OK && verdict != "ok")) {
            return damaged(rc == SQLITE_OK ? verdict : sqlite3_errmsg(raw));
        }
        if (rc != SQLITE_OK) {
            return failed(sqlite3_errmsg(raw));
        }
    }

    std::string error;
    if (!exec_waiting(*db, "PRAGMA journal_mode=WAL", o.busy_ms, &error) ||
        !db->exec(o.synchronous ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF", &error) ||
        !db->exec("PRAGMA foreign_keys=ON", &error)) {
        *why = error;
        return nullptr;
    }
    *how = Opened::Existing;
    if (pages > 0 && !unmarked && version != schema.version) {
        // Under the write lock, from the version found then: another process may have
        // upgraded it meanwhile.
        if (!exec_waiting(*db, "BEGIN IMMEDIATE", o.busy_ms, &error)) {
            *why = error;
            return nullptr;
        }
        if (pragma_int(raw, "PRAGMA user_version", &version) != SQLITE_OK) {
            *why = db->error();
            db->exec("ROLLBACK", &error);
            return nullptr;
        }
        if (version != schema.version) {
            if (!upgradable(schema, version)) {
                db->exec("ROLLBACK", &error);
                *why = path + ": " + version_refused(schema, version);
                log_line(OSPTK_LOG_ERROR, std::string(schema.what) + " " + *why);
                return nullptr;
            }
            for (int64_t v = version; v < schema.version; ++v) {
                if (!db->exec(schema.upgrades[v - 1], &error)) {
                    *why = error + " (upgrading it from version " + std::to_string(v) + ")";
                    std::string unused;
                    db->exec("ROLLBACK", &unused);
                    return nullptr;
                }
            }
            const std::string mark = "PRAGMA user_version=" + std::to_string(schema.version);
            if (!db->exec(mark.c_str(), &error)) {
                *why = error;
                std::string unused;
                db->exec("ROLLBACK", &unused);
                return nullptr;
            }
            log_line(OSPTK_LOG_WARNING, std::string(schema.what) + " " + path +
                                            ": upgraded from version " + std::to_string(version) +
                                            " to " + std::to_string(schema.version));
        }
        if (!db->exec("COMMIT", &error)) {
            *why = error;
            std::string unused;
            db->exec("ROLLBACK", &unused);
            return nullptr;
        }
    }
    if (pages == 0 || unmarked) {
        // New, or made by another process that has not filled it yet: whoever takes the write
        // lock first creates the schema.
        if (!exec_waiting(*db, "BEGIN IMMEDIATE", o.busy_ms, &error)) {
            *why = error;
            return nullptr;
        }
        int64_t tables = 0;
        if (pragma_int(raw, "PRAGMA user_version", &version) != SQLITE_OK ||
            pragma_int(raw, "PRAGMA application_id", &id) != SQLITE_OK ||
            pragma_int(raw, "SELECT count(*) FROM sqlite_schema", &tables) != SQLITE_OK) {
            *why = db->error();
            db->exec("ROLLBACK", &error);
            return nullptr;
        }
        // Marked by another process meanwhile, or holding what is not ours.
        const bool ours =
            static_cast<uint32_t>(id) == schema.application_id && version == schema.version;
        if (!ours && (version != 0 || id != 0 || tables > 0)) {
            db->exec("ROLLBACK", &error);
            if (static_cast<uint32_t>(id) != schema.application_id) {
                return damaged("not a " + std::string(schema.what) + " (application id " +
                               std::to_string(id) + ")");
            }
            // Made meanwhile by a program of another version: its own.
            *why = path + ": " + version_refused(schema, version);
            log_line(OSPTK_LOG_ERROR, std::string(schema.what) + " " + *why);
            return nullptr;
        }
        if (version == 0) {
            const std::string ids = "PRAGMA application_id=" +
                                    std::to_string(static_cast<int32_t>(schema.application_id)) +
                                    "; PRAGMA user_version=" + std::to_string(schema.version);
            if (!db->exec(schema.create, &error) || !db->exec(ids.c_str(), &error)) {
                *why = error;
                std::string unused;
                db->exec("ROLLBACK", &unused);
                return nullptr;
            }
            *how = Opened::Made;
        }
        if (!db->exec("COMMIT", &error)) {
            *why = error;
            return nullptr;
        }
        // The -wal file is new too.
        if (*how == Opened::Made && !sync_folder(path, why)) {
            return nullptr;
        }
    }
    return db;
}

Db::~Db() {
    sqlite3_close_v2(db_);
}

bool Db::exec(const char *sql, std::string *why) {
    char *message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        *why = path_ + ": " + (message != nullptr ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        return false;
    }
    return true;
}

std::string Db::error() const {
    return path_ + ": " + sqlite3_errmsg(db_);
}

int64_t Db::changes() const {
    return sqlite3_changes64(db_);
}

int64_t Db::last_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

Stmt::Stmt(Db &db, const char *sql) {
    if (sqlite3_prepare_v3(db.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

Stmt::~Stmt() {
    sqlite3_finalize(stmt_);
}

Stmt &Stmt::bind(int i, int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
}

Stmt &Stmt::bind(int i, std::string_view text) {
    sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Stmt &Stmt::bind_blob(int i, std::string_view bytes) {
    // A zero-length blob still is a blob, not NULL.
    sqlite3_bind_blob64(stmt_, i, bytes.empty() ? "" : bytes.data(), bytes.size(),
                        SQLITE_TRANSIENT);
    return *this;
}

Stmt &Stmt::bind_null(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
}

int Stmt::step() {
    return stmt_ == nullptr ? SQLITE_MISUSE : sqlite3_step(stmt_);
}

bool Stmt::run() {
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) {
        rc = step();
    }
    sqlite3_reset(stmt_);
    return rc == SQLITE_DONE;
}

int64_t Stmt::int64(int col) const {
    return sqlite3_column_int64(stmt_, col);
}

std::string_view Stmt::text(int col) const {
    const unsigned char *p = sqlite3_column_text(stmt_, col);
    return p == nullptr ? std::string_view()
                        : std::string_view(reinterpret_cast<const char *>(p),
                                           static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string_view Stmt::blob(int col) const {
    const void *p = sqlite3_column_blob(stmt_, col);
    return p == nullptr ? std::string_view()
                        : std::string_view(static_cast<const char *>(p),
                                           static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Stmt::null(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

void Stmt::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Committer::run(const Work &work, std::string *why) {
    Item item{&work, false, false, {}};
    std::unique_lock guard(mutex_);
    queue_.push_back(&item);
    while (!item.done) {
        if (committing_) {
            done_.wait(guard);
            continue;
        }
        // This thread commits what waits, its own work among it.
        committing_ = true;
        std::vector<Item *> batch;
        batch.swap(queue_);
        guard.unlock();
        commit(batch);
        guard.lock();
        committing_ = false;
        for (Item *i : batch) {
            i->done = true;
        }
        done_.notify_all();
    }
    if (!item.ok && why != nullptr) {
        *why = std::move(item.why);
    }
    return item.ok;
}

void Committer::commit(std::vector<Item *> &batch) {
    auto fail_all = [&](const std::string &reason) {
        for (Item *i : batch) {
            i->ok = false;
            if (i->why.empty()) {
                i->why = reason;
            }
        }
    };
    std::string error;
    if (!db_.exec("BEGIN IMMEDIATE", &error)) {
        fail_all(error);
        return;
    }
    for (Item *i : batch) {
        if (!db_.exec("SAVEPOINT work", &error)) {
            i->why = error;
            continue;
        }
        try {
            i->ok = (*i->work)(db_, &i->why);
        } catch (...) {
            i->ok = false;
            i->why = db_.path() + ": no memory";
        }
        if (sqlite3_get_autocommit(db_.handle()) != 0) {
            // SQLite rolled the whole transaction back (a full disk, an I/O error): nothing of
            // the batch is stored.
            const std::string reason = i->ok || i->why.empty() ? db_.error() : i->why;
            for (Item *j : batch) {
                j->ok = false;
                j->why = reason;
            }
            return;
        }
        if (!i->ok) {
            (void)db_.exec("ROLLBACK TO work", &error);
        }
        (void)db_.exec("RELEASE work", &error);
        if (!i->ok && i->why.empty()) {
            i->why = db_.error();
        }
    }
    if (!db_.exec("COMMIT", &error)) {
        std::string unused;
        (void)db_.exec("ROLLBACK", &unused);
        for (Item *i : batch) {
            i->ok = false;
            i->why = error;
        }
    }
}

} // namespace osptk::sql
