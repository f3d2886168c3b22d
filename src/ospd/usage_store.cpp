/*
 * Keeps ospd's billing records and the transaction ids it issues in one SQLite file. issue takes
 * sequence numbers from blocks reserved in the database and adds an HMAC tag under the store's
 * key; issued computes that tag again; store keeps one record per transaction and role. A server's
 * writes share one Committer and the statements open prepares, while a housekeeper thread reserves
 * blocks, prunes message ids and reports failures held back. open has to settle the key and
 * digests before that thread starts, and the destructor joins it before the statements go.
 */
#include "usage_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "ospd_server.h"
#include "usage/sqlite_db.h"
#include "usage/usage_file.h"

namespace ospd {

namespace sql = osptk::sql;

namespace {

// 'ospd' in the database header, so that no other program's database is taken for a store.
constexpr uint32_t kApplicationId = 0x6f737064;
// A change to the tables takes three edits in step: this number, the tables a new store is made
// with, and an upgrade in schema for stores of the version before.
constexpr int kVersion = 3;

// The store's tables as version 2 had them, with the columns version 3 added; the key is
// filled in when a store is made.
constexpr const char kTables[] = R"sql(
-- One row: the key of the HMAC tag that every transaction id of this store carries, the
-- first sequence number no server of the store has reserved yet, the store's identity,
-- random, made with it, which its servers' answers carry so that a client knows whose they are,
-- and the file the store is (NULL until its first open), so that a restore or a copy is known.
CREATE TABLE issuer (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    key BLOB NOT NULL CHECK (length(key) = 32),
    next_sequence INTEGER NOT NULL CHECK (next_sequence BETWEEN 1 AND 4294967296),
    identity TEXT NOT NULL CHECK (length(identity) = 32),
    file_device INTEGER,
    file_inode INTEGER,
    file_born INTEGER -- its birth time in nanoseconds, 0 where the file system keeps none
);
-- The usage records, the billing data, in the order stored. Kept until the operator removes
-- them (after an export); at most one per transaction and role.
CREATE TABLE records (
    id INTEGER PRIMARY KEY,
    transaction_id INTEGER NOT NULL, -- the unsigned 64-bit id, as its signed twin
    role TEXT NOT NULL,              -- "STATE,FORMAT,VENDOR" of the indication's role; "" for none
    stored INTEGER NOT NULL,         -- seconds since the epoch
    record TEXT NOT NULL,            -- the JSON record of docs/usage_file.md, without a newline
    UNIQUE (transaction_id, role)
);
-- The message ids of the indications stored, and their transaction (NULL for those stored
-- before version 3), so that one delivered again is known; pruned by age and count, oldest
-- (lowest rowid) first.
CREATE TABLE message_ids (
    message_id TEXT NOT NULL,
    component_id TEXT NOT NULL,
    stored INTEGER NOT NULL, -- seconds since the epoch
    transaction_id INTEGER,
    UNIQUE (message_id, component_id)
);
CREATE INDEX message_ids_by_age ON message_ids (stored);
)sql";

// The tables version 3 added.
constexpr const char kTablesOfVersion3[] = R"sql(
-- The keys the store had before it took the one in issuer (a restore, a copy): the ids
-- issued under them are still this store's.
CREATE TABLE retired_keys (
    key BLOB NOT NULL CHECK (length(key) = 32),
    retired INTEGER NOT NULL -- seconds since the epoch
);
-- Every transaction and role ever stored, with the SHA-256 of its record: never pruned, nor
-- removed with the records, so that a record once stored is never stored again.
CREATE TABLE stored (
    transaction_id INTEGER NOT NULL,
    role TEXT NOT NULL,
    digest BLOB, -- NULL only until the first open after the upgrade fills it from its record
    PRIMARY KEY (transaction_id, role)
) WITHOUT ROWID;
-- Indications refused because their transaction and role had another record: for the operator.
CREATE TABLE conflicts (
    id INTEGER PRIMARY KEY,
    transaction_id INTEGER NOT NULL,
    role TEXT NOT NULL,
    message_id TEXT NOT NULL,
    component_id TEXT NOT NULL,
    record TEXT NOT NULL,
    stored INTEGER NOT NULL, -- seconds since the epoch
    UNIQUE (transaction_id, role, message_id, component_id)
);
)sql";

// From version 1, which had no identity: one made now.
constexpr const char kToVersion2[] =
    "ALTER TABLE issuer ADD COLUMN identity TEXT NOT NULL DEFAULT '' "
    "CHECK (length(identity) = 32 OR identity = '');"
    "UPDATE issuer SET identity = lower(hex(randomblob(16)));";
// From version 2: the file the store is (taken at the open), the new tables, and the entries
// of the records it holds (their digests filled at the open).
const char *to_version3() {
    // Static, because the pointer returned must outlive the call. The entries go in without
    // digests, as core SQLite has no SHA-256 function; fill_digests computes them afterwards.
    static const std::string text = std::string("ALTER TABLE issuer ADD COLUMN file_device INTEGER;"
                                                "ALTER TABLE issuer ADD COLUMN file_inode INTEGER;"
                                                "ALTER TABLE issuer ADD COLUMN file_born INTEGER;"
                                                "ALTER TABLE message_ids ADD COLUMN transaction_id "
                                                "INTEGER;") +
                                    kTablesOfVersion3 +
                                    "INSERT INTO stored (transaction_id, role) "
                                    "SELECT transaction_id, role FROM records;";
    return text.c_str();
}

// Entries whose digests one transaction fills after an upgrade.
constexpr int kDigestBatch = 1000;

// Sequence numbers a server reserves at a time: at 200,000 authorisations a second, one
// reservation every 20 ms; a restart leaves at most two blocks unused of 2^32 numbers.
constexpr uint32_t kBlock = 4096;
// A sequence number is the upper half of a 64-bit id, so it has to stay below this bound to fit 32
// bits.
constexpr uint64_t kSequences = uint64_t{1} << 32;
// Message ids deleted in one transaction, so that storing never waits long for pruning.
constexpr int64_t kPruneBatch = 1000;

std::string hex(const unsigned char *data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // High half first: the byte 0x3f gives "3f".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The schema, with a new random key for the store it makes (unused when the store exists).
bool schema(std::string *create, sql::Schema *s, std::string *why) {
    unsigned char key[32];
    // Sixteen bytes become 32 hex digits, the length the issuer table's CHECK demands.
    unsigned char identity[16];
    if (RAND_bytes(key, sizeof key) != 1 || RAND_bytes(identity, sizeof identity) != 1) {
        *why = "no random key";
        return false;
    }
    *create = std::string(kTables) + kTablesOfVersion3 +
              "INSERT INTO issuer (id, key, next_sequence, identity) VALUES (1, X'" +
              hex(key, sizeof key) + "', 1, '" + hex(identity, sizeof identity) + "');\n";
    // The first entry leads from version 1 to 2, the second from 2 to 3. The schema is also handed
    // a pointer into create, so callers keep that string alive beside it.
    static const char *const upgrades[] = {kToVersion2, to_version3()};
    *s = {kApplicationId, kVersion, create->c_str(), "usage store", upgrades};
    return true;
}

int64_t now_seconds() {
    // Wall clock, since these times are stored and compared after a restart. Intervals within a
    // run use the steady clock instead.
    return static_cast<int64_t>(::time(nullptr));
}

// What a record is compared by once it is removed: SHA-256 of its text.
std::string digest_of(std::string_view record) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(record.data(), record.size(), md, &length, EVP_sha256(), nullptr);
    // The 32 raw bytes, not hex: they are bound as a blob, and store compares them byte for byte
    // with the column.
    return std::string(reinterpret_cast<const char *>(md), length);
}

// Which file a store is: a restore or a copy is another file, whatever it holds.
struct FileId {
    int64_t device = 0;
    int64_t inode = 0;
    int64_t born = 0; // nanoseconds; 0 where the file system keeps no birth time
};

bool file_id(const std::string &path, FileId *f, std::string *why) {
    // The flag makes a symbolic link count as itself and not as its target.
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    f->device = static_cast<int64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    f->inode = static_cast<int64_t>(sx.stx_ino);
    // The mask says whether the file system supplied a birth time. 1700000000 s and 5 ns become
    // 1700000000000000005, which 64 bits can hold for dates up to the year 2262.
    f->born = (sx.stx_mask & STATX_BTIME) != 0
                  ? static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec
                  : 0;
    return true;
}

// An inode number is taken again by the next file made once its file is deleted, and a device
// number may change at a reboot: with a birth time, the inode and its birth name the file.
bool same_file(const FileId &a, const FileId &b) {
    // The device is left out only when both births are known. If one is 0, device and inode
    // decide: device 8, inode 42, born 0 is the same file as device 8, inode 42 with a birth time.
    if (a.born != 0 && b.born != 0) {
        return a.inode == b.inode && a.born == b.born;
    }
    return a.device == b.device && a.inode == b.inode;
}

// After an upgrade from version 2 the entries of the records it held have no digest yet: each
// gets its record's, a batch per transaction.
bool fill_digests(sql::Committer &committer, std::string *why) {
    // The first batch that is not full ends the loop: 2500 entries take rounds of 1000, 1000 and
    // 500, and exactly 1000 take a second, empty round.
    for (;;) {
        int filled = 0;
        const bool ok = committer.run(
            [&](sql::Db &d, std::string *w) {
                filled = 0;
                // The join passes over entries whose record is gone, as there is nothing left to
                // digest. They would otherwise come back in every round.
                sql::Stmt pending(d, "SELECT s.transaction_id, s.role, r.record FROM stored s "
                                     "JOIN records r ON r.transaction_id = s.transaction_id AND "
                                     "r.role = s.role WHERE s.digest IS NULL LIMIT ?1");
                sql::Stmt fill(d, "UPDATE stored SET digest = ?3 "
                                  "WHERE transaction_id = ?1 AND role = ?2");
                if (!pending.ok() || !fill.ok()) {
                    *w = d.error();
                    return false;
                }
                std::vector<std::pair<int64_t, std::pair<std::string, std::string>>> rows;
                pending.bind(1, int64_t{kDigestBatch});
                int rc = SQLITE_ROW;
                while ((rc = pending.step()) == SQLITE_ROW) {
                    // The rows are copied out before the first update. SQLite does not define what
                    // a running select shows of changes to its own table, and the text of a row
                    // lasts only until the next step.
                    rows.push_back({pending.int64(0),
                                    {std::string(pending.text(1)), digest_of(pending.text(2))}});
                }
                pending.reset();
                if (rc != SQLITE_DONE) {
                    *w = d.error();
                    return false;
                }
                for (const auto &[transaction, entry] : rows) {
                    fill.bind(1, transaction).bind(2, entry.first).bind_blob(3, entry.second);
                    if (!fill.run()) {
                        *w = d.error();
                        return false;
                    }
                    fill.reset();
                }
                filled = static_cast<int>(rows.size());
                return true;
            },
            why);
        if (!ok) {
            return false;
        }
        if (filled < kDigestBatch) {
            return true;
        }
    }
}

// A set-aside store beside path (the newest), or "".
std::string set_aside_beside(const std::string &path) {
    namespace fs = std::filesystem;
    const fs::path p(path);
    const std::string prefix = p.filename().string() + ".damaged-";
    std::string newest;
    std::error_code ec;
    // The error_code forms end the loop on a failure where the others would throw, and what was
    // found until then is the answer.
    for (auto it = fs::directory_iterator(p.parent_path(), ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The -wal and -shm files are companions, not stores to restore. The newest is the one
        // with the greatest name, so the order rests on suffixes that sort by age.
        if (name.starts_with(prefix) && !name.ends_with("-wal") && !name.ends_with("-shm") &&
            name > newest) {
            newest = name;
        }
    }
    return newest.empty() ? std::string() : (p.parent_path() / newest).string();
}

} // namespace

std::string store_path_of(const std::string &table_path) {
    return osptk::path_beside_table(table_path, ".usage.db");
}

std::unique_ptr<UsageStore> UsageStore::open(const StoreOptions &o, Log log, std::string *why) {
    if (!o.new_store) {
        // A store set aside as damaged, then a restart: a new store there would refuse every
        // transaction of the old one, which may yet be restored.
        struct stat st {};
        // A missing file and an empty regular one both count as no store, since SQLite would start
        // a new database in either. Any other stat error goes on to Db::open below.
        const bool none = ::stat(o.path.c_str(), &st) != 0 ? errno == ENOENT
                                                           : S_ISREG(st.st_mode) && st.st_size == 0;
        if (none) {
            if (std::string aside = set_aside_beside(o.path); !aside.empty()) {
                *why = o.path + ": none, and one set aside beside it (" + aside +
                       "): no new store made; restore it, or start with --new-store";
                return nullptr;
            }
        }
    }
    // From here a failed step just returns null, and the destructor clears up whatever is there.
    // That works at each point because the thread is started last.
    std::unique_ptr<UsageStore> s(new UsageStore());
    s->path_ = o.path;
    s->options_ = o;
    s->log_ = std::move(log);
    std::string create;
    sql::Schema sch{};
    if (!schema(&create, &sch, why)) {
        *why = o.path + ": " + *why;
        return nullptr;
    }
    sql::OpenOptions open_options;
    open_options.synchronous = o.synchronous;
    open_options.busy_ms = o.busy_ms;
    // The key lets whoever reads it make ids this store accepts.
    open_options.owner_only = true;
    // Tells a store just made from one found. It is used only for the log line near the end, once
    // all the rest has worked.
    sql::Opened how = sql::Opened::Existing;
    s->db_ = sql::Db::open(o.path, sch, open_options, &how, why);
    if (!s->db_) {
        return nullptr;
    }
    sql::Db &db = *s->db_;
    s->committer_ = std::make_unique<sql::Committer>(db);
    // Test and increment are one statement, so two servers on the same store cannot get the same
    // block. RETURNING shows the row after the update, hence the subtraction: from 1,
    // next_sequence becomes 4097 and 1 comes back. No row means that too few numbers are left.
    s->reserve_ = std::make_unique<sql::Stmt>(
        db, "UPDATE issuer SET next_sequence = next_sequence + ?1 "
            "WHERE id = 1 AND next_sequence + ?1 <= ?2 RETURNING next_sequence - ?1");
    s->insert_ids_ = std::make_unique<sql::Stmt>(
        db, "INSERT INTO message_ids (message_id, component_id, stored, transaction_id) "
            "VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING");
    s->insert_record_ = std::make_unique<sql::Stmt>(
        db, "INSERT INTO records (transaction_id, role, stored, record) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT (transaction_id, role) DO NOTHING");
    s->find_stored_ = std::make_unique<sql::Stmt>(
        db, "SELECT digest FROM stored WHERE transaction_id = ?1 AND role = ?2");
    s->find_ids_ = std::make_unique<sql::Stmt>(
        db, "SELECT transaction_id FROM message_ids WHERE message_id = ?1 AND component_id = ?2");
    // No ON CONFLICT here, on purpose unlike its neighbours: a second entry for a transaction and
    // role must fail the whole transaction and not pass unnoticed.
    s->insert_stored_ = std::make_unique<sql::Stmt>(
        db, "INSERT INTO stored (transaction_id, role, digest) VALUES (?1, ?2, ?3)");
    // The SELECT with a WHERE makes the insert conditional. Once ?7 conflicts are kept for the
    // transaction and role it yields no row, so a client that repeats a bad report under new ids
    // cannot grow the table without end.
    s->insert_conflict_ = std::make_unique<sql::Stmt>(
        db, "INSERT INTO conflicts (transaction_id, role, message_id, component_id, record, "
            "stored) SELECT ?1, ?2, ?3, ?4, ?5, ?6 WHERE (SELECT count(*) FROM conflicts "
            "WHERE transaction_id = ?1 AND role = ?2) < ?7 ON CONFLICT DO NOTHING");
    // Counts by distance from the highest rowid: with a maximum of 5000 and ?1 = 3000, rows up to
    // 2000 go. Gaps count as rows, so fewer than ?1 may stay. On an empty table max is NULL and
    // nothing matches.
    s->prune_by_count_ = std::make_unique<sql::Stmt>(
        db, "DELETE FROM message_ids WHERE rowid IN (SELECT rowid FROM message_ids "
            "WHERE rowid <= (SELECT max(rowid) FROM message_ids) - ?1 ORDER BY rowid LIMIT ?2)");
    s->prune_by_age_ = std::make_unique<sql::Stmt>(
        db, "DELETE FROM message_ids WHERE rowid IN (SELECT rowid FROM message_ids "
            "WHERE stored < ?1 ORDER BY stored LIMIT ?2)");
    // The code that uses these statements does not ask again whether they were prepared, so one
    // that failed has to stop the open here.
    for (const sql::Stmt *st :
         {s->reserve_.get(), s->insert_ids_.get(), s->insert_record_.get(), s->find_stored_.get(),
          s->find_ids_.get(), s->insert_stored_.get(), s->insert_conflict_.get(),
          s->prune_by_count_.get(), s->prune_by_age_.get()}) {
        if (!st->ok()) {
            *why = db.error();
            return nullptr;
        }
    }
    // check_file comes first because it may change the key, and no number may be reserved for
    // issuing before the key is settled. The digests follow, so that store has something to
    // compare with.
    if (!s->check_file(why) || !fill_digests(*s->committer_, why)) {
        return nullptr;
    }
    // A store that cannot be written fails here, before the server listens.
    if (!s->reserve(&s->current_, why)) {
        return nullptr;
    }
    if (how == sql::Opened::Made && s->log_) {
        s->log_("ospd: no usage store at " + o.path + ": made a new one");
    }
    // current_ is filled by now and standby_ is not, so the housekeeper's first task is the second
    // block. No lock is needed while its thread does not exist.
    s->want_block_ = true;
    // The thread holds a plain pointer. The store stays at its address when the unique_ptr is
    // moved, and the destructor joins the thread before anything it uses goes.
    s->housekeeper_ = std::thread([raw = s.get()] { raw->housekeep(); });
    return s;
}

UsageStore::~UsageStore() {
    // Not joinable when open gave up before it started the thread.
    if (housekeeper_.joinable()) {
        // leaving_ is read without the mutex, so a prune under way ends after its current batch.
        // stopping_ is set under the mutex, as otherwise the housekeeper could test it, miss the
        // change and then sleep through the notification.
        leaving_ = true;
        {
            std::lock_guard guard(house_mutex_);
            stopping_ = true;
        }
        house_wake_.notify_all();
        housekeeper_.join();
    }
    // A time an hour ahead gets past the one-second spacing in flush_failures: failures still held
    // back are told now or never.
    flush_failures(std::chrono::steady_clock::now() + std::chrono::hours(1));
    // sqlite3_close refuses a connection that still has an unfinalized statement, so count_ goes
    // first.
    if (count_ != nullptr) {
        sqlite3_finalize(count_);
    }
    if (reader_ != nullptr) {
        sqlite3_close(reader_);
    }
    // The statements before their database.
    reserve_.reset();
    insert_ids_.reset();
    insert_record_.reset();
    find_stored_.reset();
    find_ids_.reset();
    insert_stored_.reset();
    insert_conflict_.reset();
    prune_by_count_.reset();
    prune_by_age_.reset();
    committer_.reset();
    db_.reset();
}

// Settles the key the store issues under. In one transaction it reads the issuer row, compares the
// file recorded there with the file at path_, and for another file retires the old key and takes a
// new key and identity. It fills key_, identity_ and retired_keys_, which issue and issued read
// without a lock, so it has to finish before the store is in use.
bool UsageStore::check_file(std::string *why) {
    FileId now_id;
    if (!file_id(path_, &now_id, why)) {
        return false;
    }
    // Drawn before the transaction, and used only if the file turns out to be another one.
    unsigned char key[32];
    unsigned char identity[16];
    if (RAND_bytes(key, sizeof key) != 1 || RAND_bytes(identity, sizeof identity) != 1) {
        *why = path_ + ": no random key";
        return false;
    }
    bool keyed = false;
    bool moved = false;
    const bool ok = committer_->run(
        [&](sql::Db &d, std::string *w) {
            // The body sets its results back first, so a second run of it would not list the
            // retired keys twice.
            keyed = moved = false;
            retired_keys_.clear();
            sql::Stmt issuer(d, "SELECT key, identity, file_device, file_inode, file_born "
                                "FROM issuer WHERE id = 1");
            sql::Stmt retired(d, "SELECT key FROM retired_keys ORDER BY rowid");
            sql::Stmt mark(d, "UPDATE issuer SET file_device = ?1, file_inode = ?2, "
                              "file_born = ?3 WHERE id = 1");
            if (!issuer.ok() || !retired.ok() || !mark.ok()) {
                *w = d.error();
                return false;
            }
            const int rc = issuer.step();
            // A missing row is no database error: the body succeeds with keyed still false, and
            // the message after the transaction names the cause. A key of the wrong length takes
            // the same way out.
            if (rc != SQLITE_ROW) {
                if (rc != SQLITE_DONE) {
                    *w = d.error();
                    return false;
                }
                return true;
            }
            const std::string_view k = issuer.blob(0);
            if (k.size() != key_.size()) {
                return true;
            }
            std::copy(k.begin(), k.end(), key_.begin());
            identity_ = std::string(issuer.text(1));
            keyed = identity_.size() == 32;
            // NULL means that no open has recorded a file yet, as in a store just made or just
            // upgraded. Such a store takes the present file as its own and keeps its key.
            const bool known = !issuer.null(2);
            const FileId was{issuer.int64(2), issuer.int64(3), issuer.int64(4)};
            // Key, identity and file numbers have been copied by now; the row's columns cannot be
            // read after the reset.
            issuer.reset();
            if (known && !same_file(was, now_id)) {
                // Another file (a restore, a copy): since its bytes were taken, the original may
                // have issued under this key the very ids this one would issue next.
                sql::Stmt retire(d, "INSERT INTO retired_keys (key, retired) "
                                    "SELECT key, ?1 FROM issuer WHERE id = 1");
                sql::Stmt rekey(d, "UPDATE issuer SET key = ?1, identity = ?2 WHERE id = 1");
                if (!retire.ok() || !rekey.ok()) {
                    *w = d.error();
                    return false;
                }
                retire.bind(1, now_seconds());
                rekey
                    .bind_blob(1, std::string_view(reinterpret_cast<const char *>(key), sizeof key))
                    .bind(2, hex(identity, sizeof identity));
                // The order matters: retire copies the key still in the issuer row, and rekey then
                // overwrites it. The other way round the new key would be retired and the old one
                // lost, and issued would no longer know the ids made under it.
                if (!retire.run() || !rekey.run()) {
                    *w = d.error();
                    return false;
                }
                std::copy(key, key + sizeof key, key_.begin());
                identity_ = hex(identity, sizeof identity);
                moved = true;
            }
            // Records the present file, so that the next open recognises it and does not change
            // the key again.
            if (!known || moved) {
                mark.bind(1, now_id.device).bind(2, now_id.inode).bind(3, now_id.born);
                if (!mark.run()) {
                    *w = d.error();
                    return false;
                }
            }
            // First stepped after the insert above, so a key retired a moment ago is in the list
            // as well.
            int r = SQLITE_ROW;
            while ((r = retired.step()) == SQLITE_ROW) {
                std::array<unsigned char, 32> old{};
                const std::string_view b = retired.blob(0);
                std::copy(b.begin(), b.begin() + std::min(b.size(), old.size()), old.begin());
                retired_keys_.push_back(old);
            }
            if (r != SQLITE_DONE) {
                *w = d.error();
                return false;
            }
            return true;
        },
        why);
    if (!ok) {
        return false;
    }
    if (!keyed) {
        *why = path_ + ": the store has no issuer key (its issuer table was emptied)";
        return false;
    }
    // Logged only after the transaction has succeeded, so the line never speaks of a change that
    // did not take place.
    if (moved && log_) {
        log_("ospd: usage store " + path_ +
             " is not the file it was made as (a restore or a copy): the ids it issues from now "
             "on are under a new key, those issued before still count, and it has a new "
             "identity");
    }
    return true;
}

// Takes kBlock numbers for this server alone. The new next_sequence is committed before any of
// them is issued, so a restart leaves the rest of a block unused and does not issue it again.
// open, issue, fence and the housekeeper all come here, and the shared statement is touched only
// inside the committer's body.
bool UsageStore::reserve(Block *block, std::string *why) {
    int64_t first = 0;
    const bool ok = committer_->run(
        [&](sql::Db &d, std::string *w) {
            reserve_->bind(1, int64_t{kBlock}).bind(2, static_cast<int64_t>(kSequences));
            const int rc = reserve_->step();
            if (rc == SQLITE_ROW) {
                first = reserve_->int64(0);
            }
            // A RETURNING row is read before the statement finishes; stepped again once done, it
            // would run again.
            const bool done = rc == SQLITE_ROW ? reserve_->run() : rc == SQLITE_DONE;
            reserve_->reset();
            if (!done) {
                *w = d.error();
                return false;
            }
            // No row came back, so the WHERE failed: fewer numbers are left than a block needs.
            // The body returns false although the statement itself ran without an error.
            if (rc == SQLITE_DONE) {
                *w = d.path() + ": every transaction id of this store has been issued";
                return false;
            }
            return true;
        },
        why);
    if (!ok) {
        return false;
    }
    // A first of 1 gives next 1 and end 4097, that is numbers 1 to 4096. Blocks start at 1 and
    // step by 4096, so the last to fit ends at 4294963201 and the end does not overflow 32 bits.
    block->next = static_cast<uint32_t>(first);
    block->end = static_cast<uint32_t>(first + kBlock);
    return true;
}

// The bytes are laid out highest first, whatever the machine's own order, so a store carried to
// another host still recognises its ids. Sequence 258 is hashed as 00 00 01 02.
uint32_t UsageStore::tag(const std::array<unsigned char, 32> &key, uint32_t sequence) {
    unsigned char data[4] = {
        static_cast<unsigned char>(sequence >> 24), static_cast<unsigned char>(sequence >> 16),
        static_cast<unsigned char>(sequence >> 8), static_cast<unsigned char>(sequence)};
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, sizeof data, mac, &length);
    // The first four of the 32 MAC bytes, as the id has 32 bits left beside the sequence. A
    // made-up id fits a given key by chance about once in 2^32.
    return (static_cast<uint32_t>(mac[0]) << 24) | (static_cast<uint32_t>(mac[1]) << 16) |
           (static_cast<uint32_t>(mac[2]) << 8) | mac[3];
}

// Returns the next id, or 0 with the reason in why. No id is 0, because sequence numbers start at
// 1. The lock covers only the choice of the number; the HMAC is computed outside it, so that
// callers on several threads hardly wait for each other.
OSPTUINT64 UsageStore::issue(std::string *why) {
    for (;;) {
        bool ask = false;
        uint32_t sequence = 0;
        {
            std::lock_guard guard(blocks_mutex_);
            // The standby block steps in at once, and the housekeeper is asked for another, so
            // issuing normally does not wait for a commit.
            if (current_.empty() && !standby_.empty()) {
                current_ = standby_;
                standby_ = {};
                ask = true;
            }
            if (!current_.empty()) {
                sequence = current_.next++;
            }
        }
        // Asked only after blocks_mutex_ is released, so this path never holds both mutexes.
        if (ask) {
            {
                std::lock_guard guard(house_mutex_);
                want_block_ = true;
            }
            house_wake_.notify_all();
        }
        if (sequence != 0) {
            // Sequence 1 with the tag 0x89abcdef makes the id 0x0000000189abcdef.
            return (static_cast<OSPTUINT64>(sequence) << 32) | tag(key_, sequence);
        }
        // Used up faster than the housekeeper reserved: reserve here.
        Block block;
        if (!reserve(&block, why)) {
            failed(Operation::Issue, *why);
            return 0;
        }
        std::lock_guard guard(blocks_mutex_);
        // While this thread reserved, a fence may have raised the floor. With floor_ at 8193 a
        // block that starts at 4097 is dropped, and the loop begins again.
        if (block.next < floor_) {
            continue; // reserved before a fence
        }
        // Another thread may have put a block in place meanwhile. This one then becomes the
        // standby, or is left unused when both places are taken; either way the next round issues
        // from current_.
        if (current_.empty()) {
            current_ = block;
        } else if (standby_.empty()) {
            standby_ = block;
        }
    }
}

// Draws a line through the sequence: numbers handed out after a successful call are at or above
// the first one given to publish, and what was left of the older blocks is abandoned. On a failure
// publish is not called and the blocks stay as they were.
bool UsageStore::fence(const std::function<void(uint32_t first)> &publish, std::string *why) {
    // Held through the reservation, so that no number is issued between the old blocks and the
    // new one: a reload is rare, and authorisations wait for one commit.
    std::lock_guard guard(blocks_mutex_);
    Block block;
    if (!reserve(&block, why)) {
        failed(Operation::Reserve, *why);
        return false;
    }
    // Called with blocks_mutex_ held, so publish knows the new first number before any id carries
    // it. It must not call issue or fence, which would lock the same mutex again.
    publish(block.next);
    current_ = block;
    standby_ = {};
    // A block reserved earlier by another thread but not yet in place starts below this number;
    // issue and the housekeeper drop it by that test.
    floor_ = block.next;
    {
        // blocks_mutex_ is still held, so the lock order is blocks, then house. The housekeeper
        // releases house_mutex_ before it takes blocks_mutex_; code that held them the other way
        // round could deadlock with this.
        std::lock_guard house(house_mutex_);
        want_block_ = true;
    }
    house_wake_.notify_all();
    return true;
}

// Tells by computation alone whether this store made the id, without a look at the database, so
// ids whose records have been removed still count.
bool UsageStore::issued(OSPTUINT64 transaction_id) const {
    const auto sequence = static_cast<uint32_t>(transaction_id >> 32);
    // Sequence 0 is never issued, so an id with an empty upper half is refused whatever its tag.
    if (sequence == 0) {
        return false;
    }
    // The cast keeps the lower 32 bits, where issue put the tag.
    if (tag(key_, sequence) == static_cast<uint32_t>(transaction_id)) {
        return true;
    }
    return std::any_of(retired_keys_.begin(), retired_keys_.end(), [&](const auto &key) {
        return tag(key, sequence) == static_cast<uint32_t>(transaction_id);
    });
}

// Stores a usage record once per transaction and role. An entry with the same digest makes the
// call a repeat or a second report, one with another digest a conflict, and no entry a new record.
// Lookup and inserts share one transaction, so two servers cannot both find the place free. Failed
// stands for a database error alone, and why must not be null, as it is read for the failure line.
UsageStore::Outcome UsageStore::store(const osptk::wire::Ids &ids, OSPTUINT64 transaction_id,
                                      std::string_view role, std::string_view record,
                                      std::string *why, bool *kept) {
    Outcome outcome = Outcome::Failed;
    bool conflict_kept = false;
    const int64_t now = now_seconds();
    // SQLite integers are signed, so an id of 2^63 or more is kept as a negative number:
    // 0xffffffff00000001 becomes -4294967295. The cast back gives the same id.
    const auto transaction = static_cast<int64_t>(transaction_id);
    // Hashed before the transaction begins, so that other writers do not wait for it.
    const std::string digest = digest_of(record);
    const bool ok = committer_->run(
        [&](sql::Db &d, std::string *w) {
            conflict_kept = false;
            // The entry of the transaction and role decides, whether its record is still here
            // or removed; the message ids only tell a repeat from a report made again.
            find_stored_->bind(1, transaction).bind(2, role);
            int rc = find_stored_->step();
            const bool had = rc == SQLITE_ROW;
            // An entry without a digest offers nothing to compare, so it counts as the same record
            // and raises no conflict. The comparison has to come before the reset, which ends the
            // row.
            const bool same = had && (find_stored_->null(0) || find_stored_->blob(0) == digest);
            find_stored_->reset();
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                *w = d.error();
                return false;
            }
            find_ids_->bind(1, ids.message).bind(2, ids.component);
            rc = find_ids_->step();
            const bool ids_known = rc == SQLITE_ROW;
            // Stored before version 3, with no transaction: judged by the ids alone, as then.
            const bool ids_of_old = ids_known && find_ids_->null(0);
            // The ids may be known from another transaction. Then neither flag is set, and they do
            // not make this report a repeat.
            const bool ids_of_this = ids_known && !ids_of_old && find_ids_->int64(0) == transaction;
            find_ids_->reset();
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                *w = d.error();
                return false;
            }
            if (had && same) {
                // The same record under ids known for it is a message delivered again; under other
                // ids it is a report made anew. Nothing is written in either case.
                outcome = ids_of_this || ids_of_old ? Outcome::Repeat : Outcome::SecondForRole;
                return true;
            }
            if (had) {
                // The record stored first stands. The differing one goes to the conflicts table
                // only, and the body still returns true so that this row is committed.
                outcome = Outcome::Conflict;
                insert_conflict_->bind(1, transaction)
                    .bind(2, role)
                    .bind(3, ids.message)
                    .bind(4, ids.component)
                    .bind(5, record)
                    .bind(6, now)
                    .bind(7, UsageStore::kConflictsKept);
                const bool ran = insert_conflict_->run();
                insert_conflict_->reset();
                if (!ran) {
                    *w = d.error();
                    return false;
                }
                // Zero changes can mean two things, that this very conflict was kept before or
                // that the bound is reached; the query below tells them apart.
                conflict_kept = d.changes() == 1;
                if (!conflict_kept) {
                    // Kept when it came before; past the bound otherwise.
                    sql::Stmt before(d, "SELECT 1 FROM conflicts WHERE transaction_id = ?1 AND "
                                        "role = ?2 AND message_id = ?3 AND component_id = ?4");
                    before.bind(1, transaction)
                        .bind(2, role)
                        .bind(3, ids.message)
                        .bind(4, ids.component);
                    conflict_kept = before.ok() && before.step() == SQLITE_ROW;
                }
                return true;
            }
            // Reached when the ids are old and the transaction and role have no entry: the message
            // was stored before version 3, so nothing is stored again.
            if (ids_of_old) {
                outcome = Outcome::Repeat;
                return true;
            }
            insert_record_->bind(1, transaction).bind(2, role).bind(3, now).bind(4, record);
            // Once one insert fails the later ones are not run, but each statement is reset all
            // the same, so none is left open when the transaction ends. The record and its entry
            // must go in together: the entry is what recognises the record after its removal.
            bool done = insert_record_->run();
            insert_record_->reset();
            insert_stored_->bind(1, transaction).bind(2, role).bind_blob(3, digest);
            done = done && insert_stored_->run();
            insert_stored_->reset();
            // Ids known on another transaction stay with it; this record is stored regardless.
            insert_ids_->bind(1, ids.message)
                .bind(2, ids.component)
                .bind(3, now)
                .bind(4, transaction);
            done = done && insert_ids_->run();
            insert_ids_->reset();
            if (!done) {
                *w = d.error();
                return false;
            }
            outcome = Outcome::Stored;
            return true;
        },
        why);
    if (!ok) {
        failed(Operation::Store, *why);
        return Outcome::Failed;
    }
    // True only for a conflict whose record is in the table, whether put there now or earlier;
    // callers that do not care pass null.
    if (kept != nullptr) {
        *kept = conflict_kept;
    }
    // Only sets a flag and wakes no one: the housekeeper looks at it when its wait of at most a
    // second ends.
    if (outcome == Outcome::Stored) {
        std::lock_guard guard(house_mutex_);
        stored_since_prune_ = true;
    }
    return outcome;
}

// Deletes old message ids in batches and returns how many went, or -1 on a failure, even if
// earlier batches were committed. Records and their entries are not touched, so a pruned id costs
// only the distinction between a repeat and a second report.
int64_t UsageStore::prune(std::string *why) {
    int64_t total = 0;
    for (;;) {
        int64_t deleted = 0;
        bool more = false;
        // Seven days give 604800 seconds. The product is computed in 64 bits, since 32 would
        // overflow from 24856 days on.
        const int64_t cutoff = now_seconds() - int64_t{options_.keep_ids_days} * 86400;
        const bool ok = committer_->run(
            [&](sql::Db &d, std::string *w) {
                deleted = 0;
                more = false;
                prune_by_count_->bind(1, options_.keep_ids).bind(2, kPruneBatch);
                bool done = prune_by_count_->run();
                prune_by_count_->reset();
                // changes() speaks of the latest statement only, so it is read before the second
                // delete runs.
                const int64_t by_count = done ? d.changes() : 0;
                prune_by_age_->bind(1, cutoff).bind(2, kPruneBatch);
                done = done && prune_by_age_->run();
                prune_by_age_->reset();
                if (!done) {
                    *w = d.error();
                    return false;
                }
                deleted = by_count + d.changes();
                // A full batch may have left rows behind, so 1000 from either delete calls for
                // another round, while 999 and 0 end it.
                more = by_count == kPruneBatch || d.changes() == kPruneBatch;
                return true;
            },
            why);
        if (!ok) {
            return -1;
        }
        total += deleted;
        // A large backlog (a lowered --keep-ids) must not hold up a stop.
        if (!more || leaving_.load(std::memory_order_relaxed)) {
            return total;
        }
    }
}

// Counts every failure but logs at most one line a second. Within a second of the last line it
// keeps only the number and the latest reason, which the next failure or flush_failures then
// reports. A database that stays away thus cannot flood the log.
void UsageStore::failed(Operation op, const std::string &why) {
    errors_[static_cast<size_t>(op)].fetch_add(1, std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    std::string line;
    {
        std::lock_guard guard(failures_mutex_);
        if (now - last_failure_line_ < std::chrono::seconds(1)) {
            ++failures_untold_;
            last_failure_ = why;
            return;
        }
        line = "ospd: usage store unavailable: " + why;
        if (failures_untold_ != 0) {
            line += " (and " + std::to_string(failures_untold_) +
                    " more failures since the line before)";
        }
        failures_untold_ = 0;
        last_failure_line_ = now;
    }
    // Logged after the mutex is released, so a slow log does not hold up other threads that report
    // failures.
    if (log_) {
        log_(line);
    }
}

// Reports failures that no later one came to carry along; the housekeeper calls it in each round.
// The time is a parameter so that the destructor can pass one that is far enough ahead.
void UsageStore::flush_failures(std::chrono::steady_clock::time_point now) {
    std::string line;
    {
        std::lock_guard guard(failures_mutex_);
        if (failures_untold_ == 0 || now - last_failure_line_ < std::chrono::seconds(1)) {
            return;
        }
        line = "ospd: usage store unavailable: " + last_failure_ + " (the last of " +
               std::to_string(failures_untold_) + " failures since the line before)";
        failures_untold_ = 0;
        last_failure_line_ = now;
    }
    if (log_) {
        log_(line);
    }
}

const char *UsageStore::operation_name(Operation op) {
    switch (op) {
    case Operation::Store:
        return "store";
    case Operation::Issue:
        return "issue";
    case Operation::Reserve:
        return "reserve";
    case Operation::Prune:
        return "prune";
    case Operation::Read:
        return "read";
    // Count is the number of operations and not one itself. With no default label, compilers can
    // warn of an enumerator that has no name here.
    case Operation::Count:
        break;
    }
    return "";
}

std::array<uint64_t, static_cast<size_t>(UsageStore::Operation::Count)> UsageStore::errors() const {
    std::array<uint64_t, static_cast<size_t>(Operation::Count)> out{};
    for (size_t i = 0; i < out.size(); ++i) {
        // Each counter is read by itself, so the array need not show one single moment while other
        // threads count.
        out[i] = errors_[i].load(std::memory_order_relaxed);
    }
    return out;
}

UsageStore::Figures UsageStore::figures() {
    std::unique_lock guard(figures_mutex_, std::try_to_lock);
    // Another thread is already counting: wait for it and return its result, so that many callers
    // at once cost one count of the table. The mutex also guards reader_ and count_.
    if (!guard.owns_lock()) {
        std::lock_guard wait(figures_mutex_);
        return last_figures_;
    }
    Figures f;
    auto size_of = [](const std::string &file) -> int64_t {
        struct stat st {};
        // -1 stands for a file that cannot be looked at, such as a -wal file that is not there,
        // and so differs from an empty one.
        return ::stat(file.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    };
    f.database_bytes = size_of(path_);
    f.wal_bytes = size_of(path_ + "-wal");
    std::string why;
    if (reader_ == nullptr) {
        // Never made here: the store exists, the server opened it. In WAL mode a reader waits
        // for no writer, and holds none up.
        const int rc = sqlite3_open_v2(path_.c_str(), &reader_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_busy_timeout(reader_, 1000);
            // The connection is opened for writing, but this makes it refuse statements that would
            // change the database.
            sqlite3_exec(reader_, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
            sqlite3_prepare_v2(reader_, "SELECT count(*) FROM records", -1, &count_, nullptr);
        }
        // Covers a failed open and a failed prepare. A failed open usually still leaves a handle
        // to close; with none, only rc can name the error. With reader_ null again, the next call
        // tries afresh.
        if (count_ == nullptr) {
            why =
                path_ + ": " + (reader_ != nullptr ? sqlite3_errmsg(reader_) : sqlite3_errstr(rc));
            sqlite3_close(reader_);
            reader_ = nullptr;
        }
    }
    if (count_ != nullptr) {
        if (sqlite3_step(count_) == SQLITE_ROW) {
            f.records = sqlite3_column_int64(count_, 0);
            f.read = true;
        } else {
            why = path_ + ": " + sqlite3_errmsg(reader_);
        }
        // Ends the read transaction. Left open it would pin an old snapshot and keep the WAL from
        // being started over. It comes after the error text has been taken from the connection.
        sqlite3_reset(count_);
    }
    if (!f.read) {
        failed(Operation::Read, why);
    }
    last_figures_ = f;
    return f;
}

// Body of the housekeeper thread. It sleeps up to a second or until a block is wanted, copies the
// flags under house_mutex_, does the database work without it, then locks again to settle the
// flags.
void UsageStore::housekeep() {
    using Clock = std::chrono::steady_clock;
    // An hour back, so that the first record stored can lead to a prune at once.
    auto last_prune = Clock::now() - std::chrono::hours(1);
    std::unique_lock guard(house_mutex_);
    while (!stopping_) {
        house_wake_.wait_for(guard, std::chrono::seconds(1),
                             [&] { return stopping_ || want_block_; });
        if (stopping_) {
            break;
        }
        const bool block = want_block_;
        const bool prune_now =
            stored_since_prune_ && Clock::now() - last_prune >= std::chrono::seconds(1);
        if (prune_now) {
            // Cleared before the prune, not after: a record stored while it runs sets the flag
            // again and gets a later round.
            stored_since_prune_ = false;
        }
        // store, issue and fence need this mutex for their flags and must not wait for a commit;
        // blocks_mutex_ below must not be taken while it is held either.
        guard.unlock();
        std::string why;
        bool block_failed = false;
        bool block_dropped = false;
        if (block) {
            Block b;
            if (reserve(&b, &why)) {
                std::lock_guard blocks(blocks_mutex_);
                if (b.next < floor_) {
                    block_dropped = true; // reserved before a fence: another is reserved
                } else if (current_.empty()) {
                    current_ = b;
                } else if (standby_.empty()) {
                    standby_ = b;
                }
            } else {
                failed(Operation::Reserve, why);
                block_failed = true;
            }
        }
        if (prune_now) {
            // Set whether or not the prune succeeds. After a failure the next attempt comes with
            // the next record stored.
            last_prune = Clock::now();
            if (prune(&why) < 0) {
                failed(Operation::Prune, why);
            }
        }
        flush_failures(Clock::now());
        guard.lock();
        // After a dropped block want_block_ stays set, so the wait at the top returns at once and
        // another is reserved. After a failure it stays set too, but behind a pause that only a
        // stop cuts short.
        if (block && !block_failed && !block_dropped) {
            want_block_ = false;
        } else if (block_failed) {
            // Tried again in a second, not at once.
            house_wake_.wait_for(guard, std::chrono::seconds(1), [&] { return stopping_; });
        }
    }
}

namespace {

// A store that exists, for a command of the operator's: read-only for an export, else only as
// its owner may (the key of its ids is in it). Null with *why.
std::unique_ptr<sql::Db> open_existing(const std::string &path, bool read_only, std::string *why) {
    // SQLite would take an empty file for a new database; a command makes none.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        *why = path + ": an empty file, not a usage store";
        return nullptr;
    }
    std::string create;
    sql::Schema sch{};
    // Db::open wants the schema for an existing store as well, for its application id, version and
    // upgrades. As make is false below, the new key in create goes unused.
    if (!schema(&create, &sch, why)) {
        return nullptr;
    }
    sql::OpenOptions o;
    o.read_only = read_only;
    o.owner_only = !read_only;
    o.make = false;
    sql::Opened how = sql::Opened::Existing;
    return sql::Db::open(path, sch, o, &how, why);
}

} // namespace

// Hands the records to line one by one, in the order stored, and removes nothing; remove_exported
// is the separate second step.
bool export_usage(const std::string &path, const std::function<bool(std::string_view)> &line,
                  std::string *why) {
    // Beside running servers: what it cannot read is theirs to judge, never set aside here.
    std::unique_ptr<sql::Db> db = open_existing(path, true, why);
    if (!db) {
        return false;
    }
    // One read transaction: what servers store meanwhile comes in the next export.
    if (!db->exec("BEGIN", why)) {
        return false;
    }
    sql::Stmt records(*db, "SELECT record FROM records ORDER BY id");
    if (!records.ok()) {
        *why = db->error();
        return false;
    }
    int rc = SQLITE_ROW;
    while ((rc = records.step()) == SQLITE_ROW) {
        // The caller stopped the export, so the reason is the caller's to know and why is left
        // alone.
        if (!line(records.text(0))) {
            return false;
        }
    }
    if (rc != SQLITE_DONE) {
        *why = db->error();
        return false;
    }
    // A select still open would keep the read transaction alive past the COMMIT.
    records.reset();
    // Every line has been handed over by now, so a COMMIT that fails takes nothing from the export
    // and its reason is dropped.
    std::string unused;
    (void)db->exec("COMMIT", &unused);
    return true;
}

// Deletes the records with ids up to and including through. Their entries in stored remain, so
// store still recognises a removed record that is delivered again. removed counts the batches
// committed and holds good even when the call returns false.
bool remove_exported(const std::string &path, int64_t through, int64_t *removed, std::string *why) {
    *removed = 0;
    std::unique_ptr<sql::Db> db = open_existing(path, false, why);
    if (!db) {
        return false;
    }
    sql::Committer committer(*db);
    // An upgraded store's entries get their digests before any record they come from goes.
    if (!fill_digests(committer, why)) {
        return false;
    }
    sql::Stmt remove(*db, "DELETE FROM records WHERE id IN (SELECT id FROM records "
                          "WHERE id <= ?1 ORDER BY id LIMIT ?2)");
    if (!remove.ok()) {
        *why = db->error();
        return false;
    }
    // Small transactions, so that the servers storing meanwhile never wait long.
    for (;;) {
        int64_t deleted = 0;
        const bool ok = committer.run(
            [&](sql::Db &d, std::string *w) {
                // Lowest ids first, at most kPruneBatch of them, so if a later batch fails the
                // records that remain are the newest.
                remove.bind(1, through).bind(2, kPruneBatch);
                const bool ran = remove.run();
                remove.reset();
                if (!ran) {
                    *w = d.error();
                    return false;
                }
                deleted = d.changes();
                return true;
            },
            why);
        if (!ok) {
            return false;
        }
        *removed += deleted;
        // A batch that is not full is the last: 2300 records go as 1000, 1000 and 300.
        if (deleted < kPruneBatch) {
            return true;
        }
    }
}

} // namespace ospd
