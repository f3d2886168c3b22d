#include "usage/sqlite_db.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "base/log.h"

namespace osptk::sql {

namespace {

// "/a/b.db" gives "/a" and "b.db" gives ".". "/b.db" needs the case of its own, as cutting at
// slash 0 would leave an empty name instead of "/".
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
    // Either call may have failed, so fd tells whether there is something to close. The message is
    // built before the close, which could change errno.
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
    // O_EXCL lets just one of several processes make the file; the others get EEXIST.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Losing the race counts as success: Db::open goes on with the other process's file and
        // settles under the write lock who fills it.
        if (errno == EEXIST) {
            *exists = true;
            return true;
        }
        *why = path + ": cannot make the file: " + std::strerror(errno);
        return false;
    }
    // The umask can take bits away from the mode given to open, so fchmod sets it exactly. errno
    // is saved next because close may overwrite it.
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
    // lstat describes a link itself; stat would describe its target, and the link test below could
    // not succeed.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // A missing file is no failure here: the caller decides by o.make whether to create it.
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
    // 077 covers the group and other bits: 0640 & 077 is 040 and is refused, while 0600 & 077 is 0
    // and passes.
    if (o.owner_only && (st.st_mode & 077) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *why = path + ": mode " + mode + " lets others read or write it (0600 expected)";
        return false;
    }
    return true;
}

// The stamp counts whole seconds, so two calls within one second give the same text; set_aside
// adds a number for that case.
std::string utc_stamp() {
    const time_t now = ::time(nullptr);
    struct tm t {};
    gmtime_r(&now, &t);
    char text[32];
    strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &t);
    return text;
}

// File systems whose files processes of several machines may share: SQLite's WAL keeps its
// index in shared memory, which only the processes of one machine share, so a WAL there is
// read and written by processes that do not see each other's index.
struct NetworkFs {
    uint32_t magic; // statfs's f_type
    const char *name;
};
constexpr NetworkFs kNetworkFs[] = {
    {0x6969, "nfs"},       {0x517b, "smb"},      {0xff534d42, "cifs"},   {0xfe534d42, "smb2"},
    {0x01021997, "9p"},    {0x5346414f, "afs"},  {0x6b414653, "afs"},    {0x00c36400, "ceph"},
    {0x73757245, "coda"},  {0x564c, "ncp"},      {0x0bd00bd0, "lustre"}, {0x47504653, "gpfs"},
    {0x7461636f, "ocfs2"}, {0x01161970, "gfs2"},
};
constexpr uint32_t kFuseMagic = 0x65735546;
// FUSE file systems that reach files over a network (the type after "fuse." in mountinfo).
constexpr const char *kNetworkFuse[] = {"sshfs",     "rclone",    "s3fs",    "gcsfuse",
                                        "glusterfs", "ceph-fuse", "juicefs", "curlftpfs",
                                        "smbnetfs",  "davfs"};

// The type of the FUSE file system folder is on ("sshfs"), from this process's mount table.
std::string fuse_type(const std::string &folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        return {};
    }
    const std::string device =
        std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS... - TYPE SOURCE SUPER
        size_t at = 0;
        for (int field = 0; field < 2 && at != std::string::npos; ++field) {
            at = line.find(' ', at);
            at = at == std::string::npos ? at : at + 1;
        }
        if (at == std::string::npos || line.compare(at, device.size() + 1, device + " ") != 0) {
            continue;
        }
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) {
            return {};
        }
        const std::string type = line.substr(dash + 3, line.find(' ', dash + 3) - dash - 3);
        return type.starts_with("fuse.") ? type.substr(5) : std::string();
    }
    return {};
}

// The name of the network file system path's folder is on; empty when it is local, or when
// statfs cannot tell (the open then fails on its own if the folder cannot be used).
std::string network_fs(const std::string &path) {
    const std::string folder = folder_of(path);
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) != 0) {
        return {};
    }
    const auto magic = static_cast<uint32_t>(fs.f_type);
    for (const NetworkFs &n : kNetworkFs) {
        if (n.magic == magic) {
            return n.name;
        }
    }
    if (magic == kFuseMagic) {
        const std::string type = fuse_type(folder);
        for (const char *name : kNetworkFuse) {
            if (type == name) {
                return "fuse." + type;
            }
        }
    }
    return {};
}

// Opens PATH.lock, made when missing, and takes it shared: the mark that this process has the
// database open, which a set-aside must take exclusively. A reader that may not make it goes
// on without (*fd -1): it only keeps others from setting aside what it reads.
bool take_lock(const std::string &path, bool read_only, int *fd, std::string *why) {
    const std::string lock = path + ".lock";
    *fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (*fd < 0 && read_only && (errno == EACCES || errno == EROFS)) {
        *fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (*fd < 0 && (errno == ENOENT || errno == EACCES)) {
            return true;
        }
    }
    if (*fd < 0) {
        *why = lock + ": cannot open the lock file: " + std::strerror(errno);
        return false;
    }
    // Waits only while another process sets a damaged database aside.
    while (::flock(*fd, LOCK_SH) != 0) {
        if (errno != EINTR) {
            *why = lock + ": cannot lock: " + std::strerror(errno);
            ::close(*fd);
            *fd = -1;
            return false;
        }
    }
    return true;
}

bool identity_of(const std::string &path, dev_t *dev, ino_t *ino) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

// Renames a damaged database and its journal files out of the way; never deletes them.
bool set_aside(const std::string &path, std::string *to, std::string *why) {
    std::string target = path + ".damaged-" + utc_stamp();
    // rename would silently replace an existing target, so a free name is looked for first: a
    // second database set aside in the same second ends in "-2", the next in "-3".
    for (int n = 2; ::access(target.c_str(), F_OK) == 0; ++n) {
        target = path + ".damaged-" + utc_stamp() + "-" + std::to_string(n);
    }
    if (::rename(path.c_str(), target.c_str()) != 0) {
        *why = path + ": cannot set it aside as " + target + ": " + std::strerror(errno);
        return false;
    }
    // SQLite finds these files by the database's name plus the suffix, so they must move with it:
    // the renamed database may still need its log, and a new one at path must not meet the old
    // log.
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
    // A steady clock keeps the wait right when the system time is changed. The statement is tried
    // at least once, even with busy_ms 0.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms);
    for (;;) {
        if (db.exec(sql, why)) {
            return true;
        }
        // Extended result codes keep the primary code in the low byte: SQLITE_BUSY_RECOVERY is
        // 261, and 261 & 0xff is 5, SQLITE_BUSY. Other errors end the wait at once.
        if ((sqlite3_extended_errcode(db.handle()) & 0xff) != SQLITE_BUSY ||
            std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The text a PRAGMA answers, waiting as exec_waiting does; false with *why.
bool pragma_text_waiting(Db &db, const char *sql, int busy_ms, std::string *text,
                         std::string *why) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms);
    for (;;) {
        sqlite3_stmt *s = nullptr;
        int rc = sqlite3_prepare_v2(db.handle(), sql, -1, &s, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(s);
            if (rc == SQLITE_ROW) {
                const unsigned char *t = sqlite3_column_text(s, 0);
                *text = t != nullptr ? reinterpret_cast<const char *>(t) : "";
                rc = SQLITE_OK;
            }
        }
        sqlite3_finalize(s);
        if (rc == SQLITE_OK) {
            return true;
        }
        if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) {
            *why = db.error();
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
    // A row is turned into SQLITE_OK. A statement without a row returns SQLITE_DONE and leaves
    // *value alone, which callers treat as a failure.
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
            // Its lines ("*** in database main ***", then the page) go on one line.
            for (size_t at = verdict.find('\n'); at != std::string::npos;
                 at = verdict.find('\n', at)) {
                verdict.replace(at, 1, ": ");
            }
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
    if (missing && (!o.make || o.read_only)) {
        *why = path + ": no such file";
        return nullptr;
    }
    if (const std::string fs = network_fs(path); !fs.empty()) {
        *why = path + ": on a network file system (" + fs +
               "): WAL needs the shared memory of one machine; not opened";
        log_line(OSPTK_LOG_ERROR, std::string(schema.what) + " " + *why);
        return nullptr;
    }
    int lock_fd = -1;
    if (!take_lock(path, o.read_only, &lock_fd, why)) {
        return nullptr;
    }
    // Whatever returns from here on closes the lock with the Db.
    std::unique_ptr<Db> db(new Db(nullptr, path));
    db->lock_fd_ = lock_fd;
    db->options_ = o;
    db->create_ = schema.create != nullptr ? schema.create : "";
    db->what_ = schema.what != nullptr ? schema.what : "";
    db->schema_ = schema;
    db->schema_.create = db->create_.c_str();
    db->schema_.what = db->what_.c_str();
    if (missing) {
        bool exists = false;
        if (!make_file(path, &exists, why)) {
            return nullptr;
        }
    }
    Identity before;
    before.known = identity_of(path, &before.dev, &before.ino);
    const int flags = (o.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                      SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db->db_, flags, nullptr);
    sqlite3 *raw = db->db_;
    auto failed = [&](const std::string &what) {
        *why = path + ": " + what;
        return nullptr;
    };
    // Refused and left as it is: a reader's verdict, or a version another program reads.
    auto left = [&](const std::string &what, bool say) -> std::unique_ptr<Db> {
        *why = path + ": " + what + ": left as it is";
        if (say) {
            log_line(OSPTK_LOG_ERROR, std::string(schema.what) + " " + *why);
        }
        return nullptr;
    };
    // Damage is set aside, so that what a program cannot read is kept for a person to look at
    // and a new database can take its place; never under another process that has it open,
    // whose writes would go on into the renamed file.
    auto damaged = [&](const std::string &what) -> std::unique_ptr<Db> {
        if (o.read_only) {
            return left(what, false);
        }
        const int fd = std::exchange(db->lock_fd_, -1);
        db.reset();
        const bool alone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        const int error = errno;
        if (!alone) {
            ::close(fd);
            return left(what + "; " +
                            (error == EWOULDBLOCK ? std::string("in use by another process")
                                                  : path + ".lock: " + std::strerror(error)),
                        true);
        }
        std::string to;
        std::string reason;
        const bool renamed = set_aside(path, &to, &reason);
        ::close(fd);
        if (!renamed) {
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
            if (damaged_code(sqlite3_extended_errcode(raw)) && o.read_only) {
                return left(reason, false);
            }
            db->exec("ROLLBACK", &error);
            return failed(reason);
        }
        db->exec("COMMIT", &error);
        id = static_cast<int32_t>(id);
        unmarked = id == 0 && version == 0 && tables == 0;
    }
    if (o.read_only && (pages == 0 || unmarked)) {
        return left(std::string("no ") + schema.what + " in it yet", false);
    }
    if (pages > 0 && !unmarked) {
        if (static_cast<uint32_t>(id) != schema.application_id) {
            return damaged("not a " + std::string(schema.what) + " (application id " +
                           std::to_string(id) + ")");
        }
        if (version != schema.version && (o.read_only || !upgradable(schema, version))) {
            // Another program's to read, or to upgrade; never set aside under it.
            *why = path + ": " + version_refused(schema, version);
            if (!o.read_only) {
                log_line(OSPTK_LOG_ERROR, std::string(schema.what) + " " + *why);
            }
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
    *how = Opened::Existing;
    if (!o.read_only) {
        std::string mode;
        if (!pragma_text_waiting(*db, "PRAGMA journal_mode=WAL", o.busy_ms, &mode, &error)) {
            *why = error;
            return nullptr;
        }
        if (mode != "wal") {
            *why = path + ": the journal mode stays '" + mode + "', not 'wal': not opened";
            log_line(OSPTK_LOG_ERROR, std::string(schema.what) + " " + *why);
            return nullptr;
        }
        if (!db->exec(o.synchronous ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF",
                      &error) ||
            !db->exec("PRAGMA foreign_keys=ON", &error)) {
            *why = error;
            return nullptr;
        }
    }
    if (!o.read_only && pages > 0 && !unmarked && version != schema.version) {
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
    if (!o.read_only && (pages == 0 || unmarked)) {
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
    // What SQLite opened is what the path named before and names now: a file renamed or
    // replaced meanwhile would take every later write out of reach.
    int moved = 0;
    db->file_.known = identity_of(path, &db->file_.dev, &db->file_.ino);
    if (!db->file_.known || !before.known || before.dev != db->file_.dev ||
        before.ino != db->file_.ino ||
        sqlite3_file_control(raw, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
        moved != 0) {
        *why = path + ": moved or replaced while it was being opened";
        return nullptr;
    }
    if (!o.read_only) {
        db->wal_.known = identity_of(path + "-wal", &db->wal_.dev, &db->wal_.ino);
        db->shm_.known = identity_of(path + "-shm", &db->shm_.dev, &db->shm_.ino);
    }
    return db;
}

void Db::close() {
    if (db_ == nullptr) {
        return;
    }
    // Merges the WAL into the file, so that the file alone is whole after a clean stop; only
    // when no other connection reads (then it fails at once and that connection's process
    // merges it when it stops).
    if (file_.known && !options_.read_only && !lost()) {
        sqlite3_busy_timeout(db_, 0);
        (void)sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

Db::~Db() {
    close();
    // After the connection: while the lock is held nobody sets the file aside under it.
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
    }
}

std::string Db::lost_reason() const {
    std::lock_guard guard(lost_mutex_);
    return lost_reason_;
}

bool Db::still_there(std::string *why) {
    if (lost()) {
        *why = lost_reason();
        return false;
    }
    std::string loss;
    auto check = [&](const std::string &file, const Identity &known, const char *gone) {
        if (!known.known) {
            return true;
        }
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                loss = file + gone;
                return false;
            }
            // Not a loss: this batch fails, the next asks again.
            *why = file + ": " + std::strerror(errno);
            return false;
        }
        if (st.st_dev != known.dev || st.st_ino != known.ino) {
            loss = file + ": replaced by another file while open";
            return false;
        }
        return true;
    };
    if (check(path_, file_, ": deleted or renamed while open") &&
        check(path_ + "-wal", wal_, ": the WAL was deleted while open, with what it held") &&
        check(path_ + "-shm", shm_,
              ": the WAL's shared memory was deleted while open; processes no longer see each "
              "other's writes")) {
        return true;
    }
    if (loss.empty()) {
        return false;
    }
    loss += options_.reopen_lost ? "; nothing more is stored in what was open, the next write "
                                   "opens what the path names"
                                 : "; nothing more is stored in it";
    {
        std::lock_guard guard(lost_mutex_);
        lost_reason_ = loss;
    }
    lost_.store(true, std::memory_order_release);
    log_line(OSPTK_LOG_ERROR, what_ + " " + loss);
    *why = loss;
    return false;
}

bool Db::reopen(std::string *why) {
    if (db_ != nullptr) {
        // Wholly closed first: SQLite shares one index of the WAL between the connections of a
        // process to one file, and a new connection beside the old would take up its index.
        // The Stmts of the Db see the generation change and prepare themselves again.
        ++generation_;
        for (sqlite3_stmt *s = sqlite3_next_stmt(db_, nullptr); s != nullptr;
             s = sqlite3_next_stmt(db_, nullptr)) {
            sqlite3_finalize(s);
        }
        close();
        if (lock_fd_ >= 0) {
            ::close(lock_fd_);
            lock_fd_ = -1;
        }
    }
    Opened how = Opened::Existing;
    std::unique_ptr<Db> fresh = open(path_, schema_, options_, &how, why);
    if (!fresh) {
        return false;
    }
    std::swap(db_, fresh->db_);
    std::swap(lock_fd_, fresh->lock_fd_);
    std::swap(file_, fresh->file_);
    std::swap(wal_, fresh->wal_);
    std::swap(shm_, fresh->shm_);
    // Again: a Stmt met while nothing was open prepares itself on this connection.
    ++generation_;
    {
        std::lock_guard guard(lost_mutex_);
        lost_reason_.clear();
    }
    lost_.store(false, std::memory_order_release);
    log_line(OSPTK_LOG_WARNING, what_ + " " + path_ +
                                    (how == Opened::Made ? ": made anew after the loss"
                                                         : ": opened again after the loss"));
    return true;
}

bool Db::exec(const char *sql, std::string *why) {
    if (db_ == nullptr) {
        // Closed by a reopen that failed: the next batch tries again.
        *why = path_ + ": not open";
        return false;
    }
    char *message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        *why = path_ + ": " + (message != nullptr ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Describes the connection's latest call, so read it before another call replaces the message.
std::string Db::error() const {
    return path_ + ": " + sqlite3_errmsg(db_);
}

int64_t Db::changes() const {
    return sqlite3_changes64(db_);
}

int64_t Db::last_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

Stmt::Stmt(Db &db, const char *sql) : db_(db), sql_(sql), generation_(db.generation_) {
    if (db.handle() == nullptr ||
        sqlite3_prepare_v3(db.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) !=
            SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

Stmt::~Stmt() {
    // One of a connection since closed was finalized with it.
    if (generation_ == db_.generation_) {
        sqlite3_finalize(stmt_);
    }
}

sqlite3_stmt *Stmt::live() {
    if (generation_ != db_.generation_) {
        stmt_ = nullptr; // finalized when its connection was closed
        generation_ = db_.generation_;
        if (db_.handle() == nullptr ||
            sqlite3_prepare_v3(db_.handle(), sql_.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt_,
                               nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
    }
    return stmt_;
}

Stmt &Stmt::bind(int i, int64_t v) {
    sqlite3_bind_int64(live(), i, v);
    return *this;
}

Stmt &Stmt::bind(int i, std::string_view text) {
    sqlite3_bind_text64(live(), i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Stmt &Stmt::bind_blob(int i, std::string_view bytes) {
    // A zero-length blob still is a blob, not NULL.
    sqlite3_bind_blob64(live(), i, bytes.empty() ? "" : bytes.data(), bytes.size(),
                        SQLITE_TRANSIENT);
    return *this;
}

Stmt &Stmt::bind_null(int i) {
    sqlite3_bind_null(live(), i);
    return *this;
}

int Stmt::step() {
    sqlite3_stmt *s = live();
    return s == nullptr ? SQLITE_MISUSE : sqlite3_step(s);
}

// For statements whose rows do not matter. The reset readies the statement for another run and
// ends its hold on the database, but keeps the bindings; reset() clears those too.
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

// The view points into SQLite's memory and ends with the next step, reset or finalize. NULL and
// empty text both give an empty view; null() tells them apart.
std::string_view Stmt::text(int col) const {
    const unsigned char *p = sqlite3_column_text(stmt_, col);
    return p == nullptr ? std::string_view()
                        : std::string_view(reinterpret_cast<const char *>(p),
                                           static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string_view Stmt::blob(int col) const {
    const void *p = sqlite3_column_blob(stmt_, col);
    // SQLite returns a null pointer for a zero-length blob as well as for NULL.
    return p == nullptr ? std::string_view()
                        : std::string_view(static_cast<const char *>(p),
                                           static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Stmt::null(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

void Stmt::reset() {
    sqlite3_stmt *s = live();
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
}

// While one thread commits A, B and C may queue; when it finishes, one of their threads commits
// both in a single transaction. Item can live on the stack because run does not return before it
// is done.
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
        // The mutex is free during the commit so that others can queue, while committing_ keeps a
        // second commit from starting.
        guard.unlock();
        commit(batch);
        guard.lock();
        committing_ = false;
        for (Item *i : batch) {
            i->done = true;
        }
        // All are woken: those whose work is done return, and one of those queued since becomes
        // the next to commit.
        done_.notify_all();
    }
    if (!item.ok && why != nullptr) {
        *why = std::move(item.why);
    }
    return item.ok;
}

void Committer::commit(std::vector<Item *> &batch) {
    // Every work of the batch fails with reason, whatever it said: nothing of it is stored.
    auto fail_all = [&](const std::string &reason) {
        for (Item *i : batch) {
            i->ok = false;
            i->why = reason;
        }
    };
    std::string error;
    if (db_.lost() && (!db_.options_.reopen_lost || !db_.reopen(&error))) {
        fail_all(error.empty() ? db_.lost_reason() : db_.lost_reason() + "; " + error);
        return;
    }
    if (!db_.exec("BEGIN IMMEDIATE", &error)) {
        for (Item *i : batch) {
            i->ok = false;
            if (i->why.empty()) {
                i->why = error;
            }
        }
        return;
    }
    auto roll_back = [&](const std::string &reason) {
        std::string unused;
        if (sqlite3_get_autocommit(db_.handle()) == 0) {
            (void)db_.exec("ROLLBACK", &unused);
        }
        fail_all(reason);
    };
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
            fail_all(i->ok || i->why.empty() ? db_.error() : i->why);
            return;
        }
        // A savepoint that cannot be rolled back to would keep what a failed work wrote, one
        // that cannot be released leaves the batch's transaction in a state nobody knows:
        // the whole transaction goes.
        if (!i->ok && !db_.exec("ROLLBACK TO work", &error)) {
            roll_back(error + " (rolling back a work that failed)");
            return;
        }
        if (!db_.exec("RELEASE work", &error)) {
            roll_back(error + " (releasing a work's savepoint)");
            return;
        }
        if (!i->ok && i->why.empty()) {
            i->why = db_.error();
        }
    }
    // Before COMMIT, so that a batch for a file no longer at its path is not written into it;
    // after it, so that no success is returned for one whose file went while it committed.
    if (!db_.still_there(&error)) {
        roll_back(error);
        return;
    }
    if (!db_.exec("COMMIT", &error)) {
        roll_back(error);
        return;
    }
    if (!db_.still_there(&error)) {
        fail_all(error);
    }
}

} // namespace osptk::sql
