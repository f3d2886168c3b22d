// ospd's durable state: one SQLite database per store (docs/ospd.md, "The store"). It holds the
// usage records, the key that makes this store's transaction ids recognisable, the next
// sequence number not yet reserved by any server, and the message ids of stored indications.
// Several ospd processes may share one store on one machine: every write is an SQL transaction,
// so none issues an id another issued and an indication is stored once whoever delivers it.
//
// Transaction ids carry their own proof: the high 32 bits are a sequence number, the low 32 a
// keyed hash (HMAC-SHA-256) of it under the store's key, so nothing is written per
// authorisation. Sequence numbers are reserved in blocks, one SQL transaction per block.
#ifndef OSPD_USAGE_STORE_H
#define OSPD_USAGE_STORE_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wire/messages.h"

struct sqlite3;
struct sqlite3_stmt;

namespace osptk::sql {
class Db;
class Committer;
class Stmt;
} // namespace osptk::sql

namespace ospd {

struct StoreOptions {
    std::string path;
    bool synchronous = true; // false only to measure: a commit is not synced
    // Message ids of stored indications are kept at most this many days, and at most this many.
    int keep_ids_days = 30;
    int64_t keep_ids = 1000000;
    int busy_ms = 10000; // how long a write waits for another process's lock
    // Make a new store even where a set-aside one (PATH.damaged-*) lies beside the path.
    bool new_store = false;
};

// The store beside a route table: its name with the last extension replaced by ".usage.db"
// (appended when it has none), made absolute.
std::string store_path_of(const std::string &table_path);

class UsageStore {
  public:
    using Log = std::function<void(const std::string &line)>;

    // Opens the store, or makes it where none exists (saying so in one line through log), and
    // reserves the first block of sequence numbers: null with *why when it cannot. A file that
    // is damaged or not a store is set aside by the SQLite layer, and *why says so. Where none
    // exists but a set-aside one lies beside it, none is made unless o.new_store. A store that
    // is not the file it was made as (a restore, a copy) takes a new key and identity, saying so.
    static std::unique_ptr<UsageStore> open(const StoreOptions &o, Log log, std::string *why);
    ~UsageStore();
    UsageStore(const UsageStore &) = delete;
    UsageStore &operator=(const UsageStore &) = delete;

    const std::string &path() const { return path_; }
    // The store's identity: 32 hexadecimal digits, random, made with the store and kept in it.
    const std::string &identity() const { return identity_; }

    // A new transaction id, never 0; 0 with *why when no sequence number can be reserved.
    OSPTUINT64 issue(std::string *why);
    // Whether a server of this store issued it, under its key or one it had before.
    bool issued(OSPTUINT64 transaction_id) const;
    // The sequence number in a transaction id (its high 32 bits).
    static uint32_t sequence_of(OSPTUINT64 transaction_id) {
        return static_cast<uint32_t>(transaction_id >> 32);
    }
    // From now on this server issues sequence numbers from a block reserved now, above every
    // one it issued before; publish(first) is called with the block's first number before any
    // of them is issued, and no id is issued meanwhile (issue() waits for the reservation's
    // commit). False with *why when no block can be reserved: then nothing changed.
    bool fence(const std::function<void(uint32_t first)> &publish, std::string *why);

    enum class Outcome {
        Stored,
        Repeat,        // the same record, with message ids stored before
        SecondForRole, // the same record as the one stored for the role, with new message ids
        Conflict,      // another record than the one stored for the role: refused
        Failed,        // nothing stored; *why has the store's reason
    };
    // Stores the record of an indication in one committed transaction, unless the transaction
    // has had one for this role: then the same record is already recorded, and another is a
    // conflict, kept in the table conflicts (*kept says whether, as only a few are kept per
    // transaction and role).
    Outcome store(const osptk::wire::Ids &ids, OSPTUINT64 transaction_id, std::string_view role,
                  std::string_view record, std::string *why, bool *kept = nullptr);

    // Deletes message ids past their age or count, in small transactions; the rows deleted.
    int64_t prune(std::string *why);

    // What failed, for the failures counted by errors().
    enum class Operation : unsigned {
        Store,   // an indication not stored
        Issue,   // a transaction id not issued
        Reserve, // a block of sequence numbers not reserved ahead
        Prune,
        Read, // the store's size not read (figures())
        Count,
    };
    static const char *operation_name(Operation op); // "store", "issue", ...

    // Conflicting indications kept per transaction and role: enough for the operator to see what
    // came, while a client sending ever new ones cannot fill the disk.
    static constexpr int64_t kConflictsKept = 16;
    std::array<uint64_t, static_cast<size_t>(Operation::Count)> errors() const;

    struct Figures {
        bool read = false; // records is the store's count
        int64_t records = 0;
        int64_t database_bytes = -1; // -1: no such file
        int64_t wal_bytes = -1;
    };
    // The records the store holds (every server's), read on a connection of its own, which
    // neither waits for the writes nor holds them up, and the sizes of its files. A call while
    // another reads them waits for that one's figures rather than reading again.
    Figures figures();

  private:
    struct Block {
        uint32_t next = 0;
        uint32_t end = 0; // [next, end)
        bool empty() const { return next == end; }
    };

    UsageStore() = default;
    bool reserve(Block *block, std::string *why);
    static uint32_t tag(const std::array<unsigned char, 32> &key, uint32_t sequence);
    // Takes a new key and identity when the file is not the one the store was made as.
    bool check_file(std::string *why);
    // A storage failure, counted, and logged with its reason at most once a second (with a
    // count of the rest).
    void failed(Operation op, const std::string &why);
    void flush_failures(std::chrono::steady_clock::time_point now);
    void housekeep();

    std::string path_;
    StoreOptions options_;
    Log log_;
    std::array<unsigned char, 32> key_{};
    std::vector<std::array<unsigned char, 32>> retired_keys_; // ids issued under them still count
    std::string identity_;

    std::unique_ptr<osptk::sql::Db> db_;
    std::unique_ptr<osptk::sql::Committer> committer_;
    // Prepared once; used only inside the committer's work.
    std::unique_ptr<osptk::sql::Stmt> reserve_;
    std::unique_ptr<osptk::sql::Stmt> insert_ids_;
    std::unique_ptr<osptk::sql::Stmt> insert_record_;
    std::unique_ptr<osptk::sql::Stmt> find_stored_;
    std::unique_ptr<osptk::sql::Stmt> find_ids_;
    std::unique_ptr<osptk::sql::Stmt> insert_stored_;
    std::unique_ptr<osptk::sql::Stmt> insert_conflict_;
    std::unique_ptr<osptk::sql::Stmt> prune_by_count_;
    std::unique_ptr<osptk::sql::Stmt> prune_by_age_;

    // Sequence numbers: the block in use, and the next one, which the housekeeper reserves ahead.
    mutable std::mutex blocks_mutex_;
    Block current_;
    Block standby_;
    // The first number of the last fence: a block reserved before it is left unused.
    uint32_t floor_ = 0;

    std::array<std::atomic<uint64_t>, static_cast<size_t>(Operation::Count)> errors_{};

    // figures(): its own connection, made at the first call, and what it read last.
    std::mutex figures_mutex_;
    sqlite3 *reader_ = nullptr;
    sqlite3_stmt *count_ = nullptr;
    Figures last_figures_;

    std::mutex failures_mutex_;
    std::chrono::steady_clock::time_point last_failure_line_{};
    std::string last_failure_;
    uint64_t failures_untold_ = 0;

    // The housekeeper: the next block of sequence numbers, pruning, and untold failures.
    std::mutex house_mutex_;
    std::condition_variable house_wake_;
    bool stopping_ = false;            // under house_mutex_
    std::atomic<bool> leaving_{false}; // stopping_, for a prune under way
    bool want_block_ = false;          // under house_mutex_
    bool stored_since_prune_ = true;   // under house_mutex_: prune at the start too
    std::thread housekeeper_;
};

} // namespace ospd

#endif
