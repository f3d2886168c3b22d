#include "usage_store.h"

#include <ctime>
#include <filesystem>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "ospd_server.h"
#include "usage/sqlite_db.h"
#include "usage/usage_file.h"

namespace ospd {

namespace sql = osptk::sql;

namespace {

// 'ospd' in the database header, so that no other program's database is taken for a store.
constexpr uint32_t kApplicationId = 0x6f737064;
constexpr int kVersion = 2;

// The store's tables; the key is filled in when a store is made.
constexpr const char kTables[] = R"sql(
-- One row: the key of the HMAC tag that every transaction id of this store carries, the
-- first sequence number no server of the store has reserved yet, and the store's identity,
-- random, made with it, which its servers' answers carry so that a client knows whose they are.
CREATE TABLE issuer (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    key BLOB NOT NULL CHECK (length(key) = 32),
    next_sequence INTEGER NOT NULL CHECK (next_sequence BETWEEN 1 AND 4294967296),
    identity TEXT NOT NULL CHECK (length(identity) = 32)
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
-- The message ids of the indications stored, so that one delivered again is known; pruned by
-- age and count, oldest (lowest rowid) first.
CREATE TABLE message_ids (
    message_id TEXT NOT NULL,
    component_id TEXT NOT NULL,
    stored INTEGER NOT NULL, -- seconds since the epoch
    UNIQUE (message_id, component_id)
);
CREATE INDEX message_ids_by_age ON message_ids (stored);
)sql";

// From version 1, which had no identity: one made now.
constexpr const char kToVersion2[] =
    "ALTER TABLE issuer ADD COLUMN identity TEXT NOT NULL DEFAULT '' "
    "CHECK (length(identity) = 32 OR identity = '');"
    "UPDATE issuer SET identity = lower(hex(randomblob(16)));";
constexpr const char *const kUpgrades[] = {kToVersion2};

// Sequence numbers a server reserves at a time: at 200,000 authorisations a second, one
// reservation every 20 ms; a restart leaves at most two blocks unused of 2^32 numbers.
constexpr uint32_t kBlock = 4096;
constexpr uint64_t kSequences = uint64_t{1} << 32;
// Message ids deleted in one transaction, so that storing never waits long for pruning.
constexpr int64_t kPruneBatch = 1000;

std::string hex(const unsigned char *data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The schema, with a new random key for the store it makes (unused when the store exists).
bool schema(std::string *create, sql::Schema *s, std::string *why) {
    unsigned char key[32];
    unsigned char identity[16];
    if (RAND_bytes(key, sizeof key) != 1 || RAND_bytes(identity, sizeof identity) != 1) {
        *why = "no random key";
        return false;
    }
    *create = std::string(kTables) + "INSERT INTO issuer VALUES (1, X'" + hex(key, sizeof key) +
              "', 1, '" + hex(identity, sizeof identity) + "');\n";
    *s = {kApplicationId, kVersion, create->c_str(), "usage store", kUpgrades};
    return true;
}

int64_t now_seconds() {
    return static_cast<int64_t>(::time(nullptr));
}

} // namespace

std::string store_path_of(const std::string &table_path) {
    return osptk::path_beside_table(table_path, ".usage.db");
}

std::unique_ptr<UsageStore> UsageStore::open(const StoreOptions &o, Log log, std::string *why) {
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
    sql::Opened how = sql::Opened::Existing;
    s->db_ = sql::Db::open(o.path, sch, open_options, &how, why);
    if (!s->db_) {
        return nullptr;
    }
    sql::Db &db = *s->db_;
    s->committer_ = std::make_unique<sql::Committer>(db);
    s->reserve_ = std::make_unique<sql::Stmt>(
        db, "UPDATE issuer SET next_sequence = next_sequence + ?1 "
            "WHERE id = 1 AND next_sequence + ?1 <= ?2 RETURNING next_sequence - ?1");
    s->insert_ids_ = std::make_unique<sql::Stmt>(
        db, "INSERT INTO message_ids (message_id, component_id, stored) VALUES (?1, ?2, ?3) "
            "ON CONFLICT DO NOTHING");
    s->insert_record_ = std::make_unique<sql::Stmt>(
        db, "INSERT INTO records (transaction_id, role, stored, record) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT (transaction_id, role) DO NOTHING");
    s->prune_by_count_ = std::make_unique<sql::Stmt>(
        db, "DELETE FROM message_ids WHERE rowid IN (SELECT rowid FROM message_ids "
            "WHERE rowid <= (SELECT max(rowid) FROM message_ids) - ?1 ORDER BY rowid LIMIT ?2)");
    s->prune_by_age_ = std::make_unique<sql::Stmt>(
        db, "DELETE FROM message_ids WHERE rowid IN (SELECT rowid FROM message_ids "
            "WHERE stored < ?1 ORDER BY stored LIMIT ?2)");
    for (const sql::Stmt *st : {s->reserve_.get(), s->insert_ids_.get(), s->insert_record_.get(),
                                s->prune_by_count_.get(), s->prune_by_age_.get()}) {
        if (!st->ok()) {
            *why = db.error();
            return nullptr;
        }
    }
    bool keyed = false;
    if (!s->committer_->run(
            [&](sql::Db &d, std::string *w) {
                sql::Stmt key(d, "SELECT key, identity FROM issuer WHERE id = 1");
                if (!key.ok()) {
                    *w = d.error();
                    return false;
                }
                const int rc = key.step();
                if (rc == SQLITE_ROW && key.blob(0).size() == s->key_.size()) {
                    const std::string_view k = key.blob(0);
                    std::copy(k.begin(), k.end(), s->key_.begin());
                    s->identity_ = std::string(key.text(1));
                    keyed = s->identity_.size() == 32;
                } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                    *w = d.error();
                    return false;
                }
                return true;
            },
            why)) {
        return nullptr;
    }
    if (!keyed) {
        *why = o.path + ": the store has no issuer key (its issuer table was emptied)";
        return nullptr;
    }
    // A store that cannot be written fails here, before the server listens.
    if (!s->reserve(&s->current_, why)) {
        return nullptr;
    }
    if (how == sql::Opened::Made && s->log_) {
        s->log_("ospd: no usage store at " + o.path + ": made a new one");
    }
    s->want_block_ = true;
    s->housekeeper_ = std::thread([raw = s.get()] { raw->housekeep(); });
    return s;
}

UsageStore::~UsageStore() {
    if (housekeeper_.joinable()) {
        leaving_ = true;
        {
            std::lock_guard guard(house_mutex_);
            stopping_ = true;
        }
        house_wake_.notify_all();
        housekeeper_.join();
    }
    flush_failures(std::chrono::steady_clock::now() + std::chrono::hours(1));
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
    prune_by_count_.reset();
    prune_by_age_.reset();
    committer_.reset();
    db_.reset();
}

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
    block->next = static_cast<uint32_t>(first);
    block->end = static_cast<uint32_t>(first + kBlock);
    return true;
}

uint32_t UsageStore::tag(uint32_t sequence) const {
    unsigned char data[4] = {
        static_cast<unsigned char>(sequence >> 24), static_cast<unsigned char>(sequence >> 16),
        static_cast<unsigned char>(sequence >> 8), static_cast<unsigned char>(sequence)};
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), data, sizeof data, mac, &length);
    return (static_cast<uint32_t>(mac[0]) << 24) | (static_cast<uint32_t>(mac[1]) << 16) |
           (static_cast<uint32_t>(mac[2]) << 8) | mac[3];
}

OSPTUINT64 UsageStore::issue(std::string *why) {
    for (;;) {
        bool ask = false;
        uint32_t sequence = 0;
        {
            std::lock_guard guard(blocks_mutex_);
            if (current_.empty() && !standby_.empty()) {
                current_ = standby_;
                standby_ = {};
                ask = true;
            }
            if (!current_.empty()) {
                sequence = current_.next++;
            }
        }
        if (ask) {
            {
                std::lock_guard guard(house_mutex_);
                want_block_ = true;
            }
            house_wake_.notify_all();
        }
        if (sequence != 0) {
            return (static_cast<OSPTUINT64>(sequence) << 32) | tag(sequence);
        }
        // Used up faster than the housekeeper reserved: reserve here.
        Block block;
        if (!reserve(&block, why)) {
            failed(Operation::Issue, *why);
            return 0;
        }
        std::lock_guard guard(blocks_mutex_);
        if (block.next < floor_) {
            continue; // reserved before a fence
        }
        if (current_.empty()) {
            current_ = block;
        } else if (standby_.empty()) {
            standby_ = block;
        }
    }
}

bool UsageStore::fence(const std::function<void(uint32_t first)> &publish, std::string *why) {
    // Held through the reservation, so that no number is issued between the old blocks and the
    // new one: a reload is rare, and authorisations wait for one commit.
    std::lock_guard guard(blocks_mutex_);
    Block block;
    if (!reserve(&block, why)) {
        failed(Operation::Reserve, *why);
        return false;
    }
    publish(block.next);
    current_ = block;
    standby_ = {};
    floor_ = block.next;
    {
        std::lock_guard house(house_mutex_);
        want_block_ = true;
    }
    house_wake_.notify_all();
    return true;
}

bool UsageStore::issued(OSPTUINT64 transaction_id) const {
    const auto sequence = static_cast<uint32_t>(transaction_id >> 32);
    return sequence != 0 && tag(sequence) == static_cast<uint32_t>(transaction_id);
}

UsageStore::Outcome UsageStore::store(const osptk::wire::Ids &ids, OSPTUINT64 transaction_id,
                                      std::string_view role, std::string_view record,
                                      std::string *why) {
    Outcome outcome = Outcome::Failed;
    const int64_t now = now_seconds();
    const bool ok = committer_->run(
        [&](sql::Db &d, std::string *w) {
            // The message ids first: a repeat stores nothing.
            insert_ids_->bind(1, ids.message).bind(2, ids.component).bind(3, now);
            const bool inserted = insert_ids_->run();
            insert_ids_->reset();
            if (!inserted) {
                *w = d.error();
                return false;
            }
            if (d.changes() == 0) {
                outcome = Outcome::Repeat;
                return true;
            }
            insert_record_->bind(1, static_cast<int64_t>(transaction_id))
                .bind(2, role)
                .bind(3, now)
                .bind(4, record);
            const bool kept = insert_record_->run();
            insert_record_->reset();
            if (!kept) {
                *w = d.error();
                return false;
            }
            outcome = d.changes() == 0 ? Outcome::SecondForRole : Outcome::Stored;
            return true;
        },
        why);
    if (!ok) {
        failed(Operation::Store, *why);
        return Outcome::Failed;
    }
    if (outcome == Outcome::Stored) {
        std::lock_guard guard(house_mutex_);
        stored_since_prune_ = true;
    }
    return outcome;
}

int64_t UsageStore::prune(std::string *why) {
    int64_t total = 0;
    for (;;) {
        int64_t deleted = 0;
        bool more = false;
        const int64_t cutoff = now_seconds() - int64_t{options_.keep_ids_days} * 86400;
        const bool ok = committer_->run(
            [&](sql::Db &d, std::string *w) {
                deleted = 0;
                more = false;
                prune_by_count_->bind(1, options_.keep_ids).bind(2, kPruneBatch);
                bool done = prune_by_count_->run();
                prune_by_count_->reset();
                const int64_t by_count = done ? d.changes() : 0;
                prune_by_age_->bind(1, cutoff).bind(2, kPruneBatch);
                done = done && prune_by_age_->run();
                prune_by_age_->reset();
                if (!done) {
                    *w = d.error();
                    return false;
                }
                deleted = by_count + d.changes();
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
    if (log_) {
        log_(line);
    }
}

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
    case Operation::Count:
        break;
    }
    return "";
}

std::array<uint64_t, static_cast<size_t>(UsageStore::Operation::Count)> UsageStore::errors() const {
    std::array<uint64_t, static_cast<size_t>(Operation::Count)> out{};
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = errors_[i].load(std::memory_order_relaxed);
    }
    return out;
}

UsageStore::Figures UsageStore::figures() {
    std::unique_lock guard(figures_mutex_, std::try_to_lock);
    if (!guard.owns_lock()) {
        std::lock_guard wait(figures_mutex_);
        return last_figures_;
    }
    Figures f;
    auto size_of = [](const std::string &file) -> int64_t {
        struct stat st {};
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
            sqlite3_exec(reader_, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
            sqlite3_prepare_v2(reader_, "SELECT count(*) FROM records", -1, &count_, nullptr);
        }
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
        sqlite3_reset(count_);
    }
    if (!f.read) {
        failed(Operation::Read, why);
    }
    last_figures_ = f;
    return f;
}

void UsageStore::housekeep() {
    using Clock = std::chrono::steady_clock;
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
            stored_since_prune_ = false;
        }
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
            last_prune = Clock::now();
            if (prune(&why) < 0) {
                failed(Operation::Prune, why);
            }
        }
        flush_failures(Clock::now());
        guard.lock();
        if (block && !block_failed && !block_dropped) {
            want_block_ = false;
        } else if (block_failed) {
            // Tried again in a second, not at once.
            house_wake_.wait_for(guard, std::chrono::seconds(1), [&] { return stopping_; });
        }
    }
}

bool export_usage(const std::string &path, const std::function<bool(std::string_view)> &line,
                  std::string *why) {
    // SQLite would take an empty file for a new database; an export makes none.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        *why = path + ": an empty file, not a usage store";
        return false;
    }
    std::string create;
    sql::Schema sch{};
    if (!schema(&create, &sch, why)) {
        return false;
    }
    sql::OpenOptions o;
    o.make = false;
    sql::Opened how = sql::Opened::Existing;
    std::unique_ptr<sql::Db> db = sql::Db::open(path, sch, o, &how, why);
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
        if (!line(records.text(0))) {
            return false;
        }
    }
    if (rc != SQLITE_DONE) {
        *why = db->error();
        return false;
    }
    records.reset();
    std::string unused;
    (void)db->exec("COMMIT", &unused);
    return true;
}

} // namespace ospd
