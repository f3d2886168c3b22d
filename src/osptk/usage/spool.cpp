#include "usage/spool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/fnv.h"
#include "base/log.h"
#include "comm_errors.h"
#include "error_names.h"
#include "osptk_extensions.h"
#include "usage/old_spool.h"
#include "usage/sqlite_db.h"

#ifdef OSPTK_TEST_HOOKS
#include "hooks.h"
#endif

namespace osptk {

namespace {

// Whether the provider p lists url among its servers.
bool lists(const Outlet &p, const std::string &url) {
    const std::vector<std::string> &servers = p.servers();
    return std::find(servers.begin(), servers.end(), url) != servers.end();
}

using Clock = std::chrono::steady_clock;

constexpr uint64_t kDefaultLimit = 64ull << 20; // bytes of messages kept, per spool
constexpr const char *kFileName = "usage-spool.db";
constexpr int64_t kBatch = 64; // records claimed at once
// A claim stands while its holder renews it: every kRenewEvery records, or once a third of the
// lease has passed, whichever comes first. Another holder takes it when the holder's lock is
// free (its process is gone), or when its renewals stood still for a lease on the observer's
// own monotonic clock (stopped, or stuck).
constexpr int64_t kLeaseMs = 60 * 1000;
constexpr size_t kRenewEvery = 8;
constexpr auto kIdlePoll = std::chrono::seconds(2); // for what other processes keep
constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kMaxBackoff = std::chrono::seconds(30);
// Doubled after each failure in a row up to kMaxBackoff: 250 ms, 500 ms, 1 s, 2 s, 4 s, 8 s, 16 s,
// then 30 s.
constexpr auto kFirstStorageRetry = std::chrono::milliseconds(250);
// Records no provider lists are named once the providers of a host's start are made.
constexpr auto kOrphanGrace = std::chrono::seconds(1);
// A server answering every call wakes delivery at most this often.
constexpr auto kKickInterval = std::chrono::seconds(1);

// Sums over the folders of this process. Each folder adds the change in its own count (recount),
// and the destructor of its last started Spool takes its share out again.
std::atomic<long> g_waiting{0};
std::atomic<long> g_dead{0};

// The test variant fails chosen operations on the spool's storage (opening the database, each
// piece of work in a transaction); the product never does.
int injected() noexcept {
#ifdef OSPTK_TEST_HOOKS
    return hooks::spool_fault();
#else
    return 0;
#endif
}

// The lease; the test variant may shorten it.
Clock::duration lease() noexcept {
#ifdef OSPTK_TEST_HOOKS
    if (const long ms = hooks::spool_lease_ms(); ms > 0) {
        return std::chrono::milliseconds(ms);
    }
#endif
    return std::chrono::milliseconds(kLeaseMs);
}

std::string reason(int error) {
    return std::strerror(error);
}

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The running totals are kept by triggers, so that the bound and the counts never scan. Row
// ids are never used twice (AUTOINCREMENT), so that an outcome settled late cannot meet a newer
// record under the old one's id.
#define OSPTK_SPOOL_TRIGGERS                                                                       \
    "CREATE TRIGGER waiting_added AFTER INSERT ON waiting BEGIN\n"                                 \
    "    INSERT INTO waiting_totals (issuer, records, bytes) VALUES (NEW.issuer, 1, "              \
    "length(NEW.body))\n"                                                                          \
    "        ON CONFLICT (issuer) DO UPDATE SET records = records + 1,\n"                          \
    "                                           bytes = bytes + length(NEW.body);\n"               \
    "END;\n"                                                                                       \
    "CREATE TRIGGER waiting_removed AFTER DELETE ON waiting BEGIN\n"                               \
    "    UPDATE waiting_totals SET records = records - 1, bytes = bytes - length(OLD.body)\n"      \
    "        WHERE issuer = OLD.issuer;\n"                                                         \
    "    DELETE FROM waiting_totals WHERE issuer = OLD.issuer AND records <= 0;\n"                 \
    "END;\n"                                                                                       \
    "CREATE TRIGGER dead_added AFTER INSERT ON dead_letters BEGIN\n"                               \
    "    UPDATE dead_totals SET records = records + 1, bytes = bytes + length(NEW.body);\n"        \
    "END;\n"                                                                                       \
    "CREATE TRIGGER dead_removed AFTER DELETE ON dead_letters BEGIN\n"                             \
    "    UPDATE dead_totals SET records = records - 1, bytes = bytes - length(OLD.body);\n"        \
    "END;\n"

#define OSPTK_SPOOL_WAITING                                                                        \
    "CREATE TABLE waiting (\n"                                                                     \
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"                                                  \
    "    issuer TEXT NOT NULL,          -- URL of the service point that issued the transaction\n" \
    "    issuer_store TEXT NOT NULL DEFAULT '', -- identity of the store behind it, '' if none\n"  \
    "    transaction_id INTEGER NOT NULL,\n"                                                       \
    "    message_id TEXT NOT NULL,\n"                                                              \
    "    component_id TEXT NOT NULL,\n"                                                            \
    "    body BLOB NOT NULL,            -- the message exactly as first sent\n"                    \
    "    spooled_at INTEGER NOT NULL,   -- seconds since the epoch\n"                              \
    "    lease_by TEXT NOT NULL DEFAULT '' -- the holder whose claim it is, '' for none\n"         \
    ");\n"                                                                                         \
    "CREATE INDEX waiting_by_issuer ON waiting (issuer, id);\n"

constexpr const char kCreate[] = OSPTK_SPOOL_WAITING
    R"sql(
CREATE TABLE dead_letters (
    id INTEGER PRIMARY KEY,
    issuer TEXT NOT NULL,
    issuer_store TEXT NOT NULL DEFAULT '',
    transaction_id INTEGER NOT NULL,
    message_id TEXT NOT NULL,
    component_id TEXT NOT NULL,
    body BLOB NOT NULL,
    spooled_at INTEGER NOT NULL,
    dead_at INTEGER NOT NULL,
    reason TEXT NOT NULL
);
CREATE TABLE waiting_totals (
    issuer TEXT PRIMARY KEY,
    records INTEGER NOT NULL,
    bytes INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE dead_totals (
    one INTEGER PRIMARY KEY CHECK (one = 1),
    records INTEGER NOT NULL,
    bytes INTEGER NOT NULL
);
INSERT INTO dead_totals VALUES (1, 0, 0);
-- Each holder's renewals: another holder judges a claim lapsed when the count stands still
-- for a lease on its own clock.
CREATE TABLE holders (
    holder TEXT PRIMARY KEY,
    beat INTEGER NOT NULL
) WITHOUT ROWID;
)sql" OSPTK_SPOOL_TRIGGERS;

// Version 1 to 2: ids never used twice, the issuing store's identity kept, claims by holder
// alone (every claim of version 1 lapses: its holders cannot open this version). The new
// sequence starts past every id used, in waiting and in the dead letters.
constexpr const char kUpgrade1[] =
    "DROP TRIGGER waiting_added;\n"
    "DROP TRIGGER waiting_removed;\n"
    "DROP TRIGGER dead_added;\n"
    "DROP TRIGGER dead_removed;\n"
    "ALTER TABLE waiting RENAME TO waiting_1;\n"
    "DROP INDEX waiting_by_issuer;\n" OSPTK_SPOOL_WAITING
    "INSERT INTO waiting (id, issuer, transaction_id, message_id, component_id, body, "
    "spooled_at) SELECT id, issuer, transaction_id, message_id, component_id, body, spooled_at "
    "FROM waiting_1;\n"
    "INSERT INTO sqlite_sequence (name, seq) SELECT 'waiting', max(coalesce((SELECT max(id) FROM "
    "waiting_1), 0), coalesce((SELECT max(id) FROM dead_letters), 0), 0) WHERE NOT EXISTS "
    "(SELECT 1 FROM sqlite_sequence WHERE name = 'waiting');\n"
    "UPDATE sqlite_sequence SET seq = max(seq, coalesce((SELECT max(id) FROM dead_letters), 0)) "
    "WHERE name = 'waiting';\n"
    "DROP TABLE waiting_1;\n"
    "ALTER TABLE dead_letters ADD COLUMN issuer_store TEXT NOT NULL DEFAULT '';\n"
    "CREATE TABLE holders (holder TEXT PRIMARY KEY, beat INTEGER NOT NULL) WITHOUT "
    "ROWID;\n" OSPTK_SPOOL_TRIGGERS;

constexpr const char *kUpgrades[] = {kUpgrade1};

const sql::Schema kSchema{0x5a4b5350, 2, kCreate, "usage spool", kUpgrades};

// Makes the folder and those above it that are missing, readable by this user only.
bool make_folders(const std::string &path, std::string *why) {
    // Starts at 1 so that a leading slash is not taken for an empty name, and runs up to size() so
    // that the whole path counts as the last part: "/a/b" tries "/a" at 2 and "/a/b" at 4.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') {
            continue;
        }
        const std::string part = path.substr(0, at);
        // Something that exists already is passed over, whatever it is. Whether the last folder
        // will do is for fit_folder to say, which open_db calls next.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = part + ": cannot make the folder: " + reason(errno);
            return false;
        }
    }
    return true;
}

// Whether the spool may live in the folder, as OpenSSH judges its own: a folder (not a link to
// one) of this user's that nobody else may write. *missing when there is none yet.
bool fit_folder(const std::string &path, bool *missing, std::string *why) {
    *missing = false;
    // The checks below go through this descriptor, so that they are about the very folder opened,
    // even if the path comes to name something else meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved before lstat below, which may set errno anew.
        const int error = errno;
        struct stat st {};
        if (error == ENOENT) {
            *missing = true;
            // A missing folder is no failure here: the caller looks at *missing and decides
            // whether to go without, make it or ask makeable_folder.
            return true;
        }
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            *why = path + ": the folder is a symbolic link, which is not followed";
        } else {
            *why = path + ": cannot open the folder: " + reason(error);
        }
        return false;
    }
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    // Taken before close, which may overwrite it; it has a meaning only when fstat failed.
    const int error = errno;
    ::close(fd);
    if (!stated) {
        *why = path + ": cannot read the folder: " + reason(error);
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *why = path + ": the folder belongs to user " + std::to_string(st.st_uid) +
               ", not to this user (" + std::to_string(::geteuid()) + ")";
        return false;
    }
    // The write bits of group and others: 0755 & 022 is 0 and passes, 0775 & 022 is 020 and is
    // refused. Read access for others is not refused.
    if ((st.st_mode & 022) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *why = path + ": the folder's mode " + mode + " lets others write in it";
        return false;
    }
    return true;
}

// Whether a missing folder can be made: the nearest folder above it that exists (*parent, when
// asked for) must be one this process may make folders in. Nothing is made.
bool makeable_folder(const std::string &path, std::string *why, std::string *parent = nullptr) {
    std::string at = path;
    for (;;) {
        const size_t slash = at.find_last_of('/');
        at = slash == std::string::npos ? std::string(".")
             : slash == 0               ? std::string("/")
                                        : at.substr(0, slash);
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                *why = path + ": cannot be made: " + at + " is not a folder";
                return false;
            }
            if (::access(at.c_str(), W_OK | X_OK) != 0) {
                *why = path + ": cannot be made in " + at + ": " + reason(errno);
                return false;
            }
            if (parent != nullptr) {
                *parent = at;
            }
            return true;
        }
        if (errno != ENOENT) {
            *why = path + ": cannot be made: " + at + ": " + reason(errno);
            return false;
        }
        if (::lstat(at.c_str(), &st) == 0) {
            *why = path + ": cannot be made: " + at + " is a symbolic link to nothing";
            return false;
        }
        if (at == "/" || at == ".") {
            *why = path + ": cannot be made: no folder above it exists";
            return false;
        }
    }
}

// The bound in bytes for put. Unset or empty gives the default of 67108864 without a word; text
// that is no number, or 0, gives it with a warning, so that a mistyped setting does not stop the
// spool from keeping anything.
uint64_t limit_of_environment() {
    const char *text = std::getenv("OSPTK_SPOOL_LIMIT");
    if (text == nullptr || *text == '\0') {
        return kDefaultLimit;
    }
    uint64_t v = 0;
    if (!zelkor::parse_int(text, &v) || v == 0) {
        log_line(OSPTK_LOG_WARNING, std::string("OSPTK_SPOOL_LIMIT '") + text +
                                        "' is not a number of bytes: the limit stays " +
                                        std::to_string(kDefaultLimit));
        return kDefaultLimit;
    }
    return v;
}

// The spool file of the toolkit before the database: "provider-HASH.spool", HASH the FNV-1a of
// its provider's server URLs in order, each followed by a newline; records
// "U ID LENGTH HASH MESSAGE-ID COMPONENT-ID\n" BODY "\n", its ".done" the offset delivery
// reached.
std::string hex16(uint64_t v) {
    // Sixteen digits and the closing zero byte. Leading zeros are kept, since the result is
    // compared as text and is part of a file name: 42 gives "000000000000002a".
    char out[17];
    snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
    return out;
}

// A holder of claims: one per spool folder open in a process, named by a random nonce.
std::string new_holder_id() {
    std::random_device random;
    const uint64_t nonce = (static_cast<uint64_t>(random()) << 32) ^ random();
    char text[17];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(nonce));
    return text;
}

// The file whose lock a holder holds while its spool folder is open: its name from the
// holder's, whatever that holds.
std::string holder_file(const std::string &folder, const std::string &holder) {
    return folder + "/" + kFileName + "-holder-" + hex16(fnv1a(holder));
}

// Whether the holder's process is gone: nobody holds the lock on its file (or it has none).
// The file of a holder found gone is removed.
bool holder_gone(const std::string &folder, const std::string &holder) {
    const std::string file = holder_file(folder, holder);
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT;
    }
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (free) {
        ::unlink(file.c_str());
    }
    ::close(fd);
    return free;
}

struct Totals {
    uint64_t read = 0;                      // the order of the reads: a later one is newer
    std::map<std::string, int64_t> waiting; // records per issuer
    int64_t dead = 0;
    int64_t bytes = 0; // of every message kept, dead letters included
};

// Fills everything but read, which SpoolFolder::run numbers. Map and sum are emptied first, so
// that a Totals used before does not add up with the new figures. With issuers at 200 and 100
// bytes and 50 bytes of dead letters, bytes ends at 350.
bool read_totals(sql::Db &db, Totals *t, std::string *why) {
    sql::Stmt per_issuer(db, "SELECT issuer, records, bytes FROM waiting_totals");
    sql::Stmt dead(db, "SELECT records, bytes FROM dead_totals");
    t->waiting.clear();
    t->bytes = 0;
    int rc = SQLITE_ROW;
    while ((rc = per_issuer.step()) == SQLITE_ROW) {
        t->waiting[std::string(per_issuer.text(0))] = per_issuer.int64(1);
        t->bytes += per_issuer.int64(2);
    }
    // dead_totals holds its one row from the moment the tables are made, so finding none there is
    // an error, whereas waiting_totals may well be empty.
    if (rc != SQLITE_DONE || dead.step() != SQLITE_ROW) {
        *why = db.error();
        return false;
    }
    t->dead = dead.int64(0);
    t->bytes += dead.int64(1);
    return true;
}

// The spool file of the toolkit before the database: "provider-HASH.spool", HASH the FNV-1a of
// its provider's server URLs in order, each followed by a newline; records
// "U ID LENGTH HASH MESSAGE-ID COMPONENT-ID\n" BODY "\n", its ".done" the offset delivery
// reached.

struct OldRecord {
    OSPTUINT64 transaction_id = 0;
    wire::Ids ids;
    std::string body;
};

// The whole records from the cursor on; *cut_at the offset of one that does not read whole
// (the rest stays in the file), or -1.
bool read_old_spool(const std::string &path, std::vector<OldRecord> *out, long long *cut_at,
                    std::string *why) {
    *cut_at = -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = path + ": cannot open: " + reason(errno);
        return false;
    }
    std::string text;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    // Kept before close can change it; it is used only when the last read returned less than 0.
    const int error = errno;
    ::close(fd);
    if (n < 0) {
        *why = path + ": cannot read: " + reason(error);
        return false;
    }
    size_t at = 0;
    // Without a ".done" file, or with one that does not read, everything from byte 0 on counts as
    // undelivered.
    if (FILE *c = fopen((path + ".done").c_str(), "re")) {
        char done[64];
        const size_t got = fread(done, 1, sizeof done, c);
        size_t cursor = 0;
        // An offset beyond the end cannot belong to this text and is passed over, which may bring
        // delivered records back but loses none. An offset equal to the size means that all was
        // delivered.
        if (read_old_spool_cursor(std::string_view(done, got), &cursor) && cursor <= text.size()) {
            at = cursor;
        }
        fclose(c);
    }
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        OldSpoolLine fields;
        const std::string line = end == std::string::npos ? "" : text.substr(at, end - at);
        // The order matters: end must be known before it is used, and the line read before its
        // length is. The length is compared with what is left, not added first, so that a huge one
        // cannot wrap round. With 100 bytes and the line ending at 20, a length of 78 is accepted
        // if byte 99 is a newline; 79 leaves no room for that newline and 80 is more than remains.
        if (end == std::string::npos || line.size() > 256 || !read_old_spool_line(line, &fields) ||
            fields.length > text.size() - end - 1 || end + 1 + fields.length >= text.size() ||
            text[end + 1 + fields.length] != '\n') {
            *cut_at = static_cast<long long>(at);
            // Still a success: the records read so far are good, and the caller learns from
            // *cut_at where reading stopped. Nothing after a broken record is tried, as its
            // length, which leads to the next one, cannot be relied on.
            return true;
        }
        const size_t length = static_cast<size_t>(fields.length);
        OldRecord r{fields.transaction_id,
                    {std::string(fields.message), std::string(fields.component)},
                    text.substr(end + 1, length)};
        // The hash runs over the number, both ids and the body, a newline after each but the last;
        // each step goes on from the value before. The line's hash must match as 16 lower-case
        // digits.
        uint64_t h = fnv1a(std::to_string(r.transaction_id));
        h = fnv1a("\n" + r.ids.message + "\n" + r.ids.component + "\n", h);
        if (hex16(fnv1a(r.body, h)) != fields.hash) {
            *cut_at = static_cast<long long>(at);
            return true;
        }
        out->push_back(std::move(r));
        // One for the newline after the line and one for that after the body: end 20 and length 78
        // lead to 100.
        at = end + 1 + length + 1;
    }
    return true;
}

struct Claimed {
    int64_t id;
    OSPTUINT64 transaction_id;
    wire::Ids ids;
    std::string body;
    std::string issuer_store;
};

// An outcome to commit: on the record of that id and those message ids, while this holder's
// claim on it stands.
struct Settled {
    enum class What { Remove, Bury, Release };
    int64_t id;
    OSPTUINT64 transaction_id;
    wire::Ids ids;
    What what;
    std::string reason; // of a dead letter
};

// What another holder's renewals stood at when this one first saw them so, on its own clock.
struct Seen {
    int64_t beat;
    Clock::time_point since;
};

} // namespace

namespace {

// The clock the spool's lines are collapsed by; the test variant's stands still until a test
// moves it.
Clock::time_point said_now() noexcept {
#ifdef OSPTK_TEST_HOOKS
    return hooks::repeat_clock();
#else
    return Clock::now();
#endif
}

// The spool's lines of one kind of outcome (kept, not kept, delivered, a dead letter), which
// come once per report: the first is said whole, then at most one a window, summing up those
// held back meanwhile; what is held back at the end is said when the provider goes.
class Tally {
  public:
    static constexpr std::chrono::seconds kWindow{10};
    enum Kind { Kept, NotKept, Delivered, Dead, kKinds };

    // Whether the outcome met now is said whole (true: the first, or the first after a quiet
    // window), or summed up in a line for n outcomes over seconds (*n > 0), or held back
    // (false, *n 0).
    bool admit(Kind kind, Clock::time_point now, uint64_t *n, long *seconds) noexcept {
        std::lock_guard guard(mutex_);
        Count &c = counts_[kind];
        *n = 0;
        if (!c.any) {
            c = Count{true, now, 0};
            return true;
        }
        if (now - c.said < kWindow) {
            ++c.held;
            return false;
        }
        if (c.held == 0) {
            c.said = now;
            return true; // after a quiet window, said whole again
        }
        *n = c.held + 1;
        *seconds = seconds_since(c.said, now);
        c.said = now;
        c.held = 0;
        return false;
    }

    // Calls said(kind, n, seconds) for each kind with outcomes held back, and starts afresh.
    template <class Said> void flush(Clock::time_point now, Said &&said) noexcept {
        std::array<Count, kKinds> was;
        {
            std::lock_guard guard(mutex_);
            was = counts_;
            counts_ = {};
        }
        for (int k = 0; k < kKinds; ++k) {
            if (was[k].held > 0) {
                said(static_cast<Kind>(k), was[k].held, seconds_since(was[k].said, now));
            }
        }
    }

  private:
    static long seconds_since(Clock::time_point then, Clock::time_point now) {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
    }
    struct Count {
        bool any = false;
        Clock::time_point said{};
        uint64_t held = 0;
    };
    std::mutex mutex_;
    std::array<Count, kKinds> counts_{};
};

// "N reports kept in the spool": what a summary line says of a kind.
const char *summed_up(Tally::Kind kind) {
    switch (kind) {
    case Tally::Kept:
        return " kept in the spool";
    case Tally::NotKept:
        return " not kept in the spool";
    case Tally::Delivered:
        return " delivered from the spool";
    case Tally::Dead:
        return " kept as dead letters";
    case Tally::kKinds:
        break;
    }
    return "";
}

} // namespace

// The spool of one folder in this process: its database, the live providers that keep their
// spool there, and the thread that delivers what waits to them.
struct SpoolFolder {
    std::string folder;
    std::string path;
    uint64_t limit = kDefaultLimit;
    std::string me = new_holder_id(); // holder of the claims of this folder in this process
    int lock_fd = -1; // the lock on holder_file(folder, me), once the database is open
    std::map<std::string, Seen> seen; // other holders' renewals; only the deliverer's
    Clock::time_point renewed;        // the last renewal of this holder's claims

    // The database once opened or made; it stays until the folder goes.
    std::mutex open_mutex;
    std::unique_ptr<sql::Db> db;
    // Made from *db and declared after it, so that it is destroyed before the database it works
    // on.
    std::unique_ptr<sql::Committer> committer;
    // Set last in open_db, with release. Whoever loads true with acquire may use db, committer and
    // opened_at without open_mutex; before that they must not be touched.
    std::atomic<bool> ready{false};
    Clock::time_point opened_at;
    std::string last_open_error; // the deliverer's, said once

    // Never held while the committer runs.
    std::mutex mutex; // guards the rest
    std::condition_variable changed;
    std::vector<const Outlet *> providers;
    // Set by take_provider and cleared by deliver_all after the delivery, both under mutex. The
    // destructor of a Spool waits until this is no longer its outlet, so that the outlet is not
    // destroyed during a call into it.
    const Outlet *in_use = nullptr; // the provider a delivery goes through now
    // Set when a server has answered: it ends the wait and also drops every backoff.
    bool kicked = false;
    // Ends the deliverer's wait for a fresh look at the totals but leaves the backoffs as they
    // are.
    bool poked = false;
    std::atomic<bool> stop{false};
    std::thread deliverer;

    Tally tally;                  // the lines of outcomes
    std::atomic<long> waiting{0}; // for a server the live providers list
    std::atomic<long> dead{0};
    std::atomic<int64_t> last_kick{0};
    uint64_t reads = 0;   // totals read so far; only in committer work
    uint64_t counted = 0; // under mutex: the read the counts are of

    // An outcome's line: said whole (whole() makes it), or summed up once a window.
    template <class Whole> void say(Tally::Kind kind, int level, Whole &&whole) noexcept {
        uint64_t n = 0;
        long seconds = 0;
        try {
            if (tally.admit(kind, said_now(), &n, &seconds)) {
                log_line(level, whole());
            } else if (n > 0) {
                log_line(level, summary(kind, n, seconds, ""));
            }
        } catch (...) {
            // A line that cannot be made is lost; the outcome stands.
        }
    }
    std::string summary(Tally::Kind kind, uint64_t n, long seconds, const std::string &then) {
        return path + ": " + std::to_string(n) + (n == 1 ? " report" : " reports") +
               summed_up(kind) + " in the last " + std::to_string(seconds) + " s (" +
               (kind == Tally::Dead ? std::to_string(dead.load()) + " dead letters"
                                    : std::to_string(waiting.load()) + " waiting") +
               ")" + then;
    }
    // What the outcomes' lines held back, said with when.
    void say_held_back(const char *when) noexcept {
        tally.flush(said_now(), [&](Tally::Kind kind, uint64_t n, long seconds) {
            try {
                log_line(kind == Tally::NotKept || kind == Tally::Dead ? OSPTK_LOG_ERROR
                         : kind == Tally::Kept                         ? OSPTK_LOG_WARNING
                                                                       : OSPTK_LOG_INFO,
                         summary(kind, n, seconds, std::string(", ") + when));
            } catch (...) {
                // As above.
            }
        });
    }

    // Under mutex: whether a live provider lists url among its servers.
    bool serves(const std::string &url) const {
        for (const Outlet *p : providers) {
            if (lists(*p, url)) {
                return true;
            }
        }
        return false;
    }

    // The counts of the newest totals read (works of one commit return in any order).
    void recount(const Totals &t) {
        std::lock_guard guard(mutex);
        // Two runs may reach this point in the reverse order of their reads. If read 7 is counted
        // already, read 6 is dropped here, or it would bring back older figures.
        if (t.read < counted) {
            return;
        }
        counted = t.read;
        long w = 0;
        for (const auto &[issuer, records] : t.waiting) {
            // Records of an issuer that no live provider lists are left out, so the count can
            // change without any record moving, just because a provider came or went.
            w += serves(issuer) ? static_cast<long>(records) : 0;
        }
        // exchange hands back the folder's former count, so just the difference reaches the sum:
        // going from 5 to 3 adds -2.
        g_waiting.fetch_add(w - waiting.exchange(w));
        const long d = static_cast<long>(t.dead);
        g_dead.fetch_add(d - dead.exchange(d));
    }

    // The lock that tells other holders this one lives, held while the folder is open here.
    // Without it (a line says why) this holder claims nothing, since another would take what it
    // claimed at once.
    void hold_lock() {
        const std::string file = holder_file(folder, me);
        // Another holder may remove a file it finds unlocked between its making and its lock:
        // the lock counts once the name still leads to the file locked.
        for (int attempt = 0; attempt < 3 && lock_fd < 0; ++attempt) {
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                log_line(OSPTK_LOG_ERROR, file +
                                              ": cannot make or lock the file that tells others " +
                                              "this process holds claims (" + reason(errno) +
                                              "): it delivers nothing from " + path);
                if (fd >= 0) {
                    ::close(fd);
                }
                return;
            }
            struct stat held {};
            struct stat named {};
            if (::fstat(fd, &held) == 0 && ::stat(file.c_str(), &named) == 0 &&
                held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
                lock_fd = fd;
            } else {
                ::close(fd);
            }
        }
        remove_dead_holder_files();
    }

    // The files of holders whose processes are gone without a claim, which nobody else
    // removes.
    void remove_dead_holder_files() {
        DIR *dir = ::opendir(folder.c_str());
        if (dir == nullptr) {
            return;
        }
        const std::string lead = std::string(kFileName) + "-holder-";
        const std::string mine = holder_file(folder, me);
        std::vector<std::string> files;
        while (const dirent *e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name.starts_with(lead) && folder + "/" + name != mine) {
                files.push_back(folder + "/" + name);
            }
        }
        ::closedir(dir);
        for (const std::string &file : files) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                ::unlink(file.c_str());
            }
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    SpoolFolder() = default;
    SpoolFolder(const SpoolFolder &) = delete;
    SpoolFolder &operator=(const SpoolFolder &) = delete;
    ~SpoolFolder() {
        if (lock_fd >= 0) {
            ::unlink(holder_file(folder, me).c_str());
            ::close(lock_fd);
        }
    }

    // Opens the database, or makes it (and the folder) when make; false with *why, or with an
    // empty *why when there is none and make is false.
    bool open_db(bool make, std::string *why) {
        std::lock_guard guard(open_mutex);
        if (ready.load(std::memory_order_acquire)) {
            return true;
        }
        why->clear();
        if (make && !make_folders(folder, why)) {
            return false;
        }
        bool missing = false;
        if (!fit_folder(folder, &missing, why)) {
            return false;
        }
        struct stat st {};
        if (missing || (!make && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT)) {
            return false;
        }
        if (int e = injected()) {
            *why = path + ": cannot open: " + reason(e);
            return false;
        }
        sql::OpenOptions o;
        o.make = make;
        o.owner_only = true;
        // A spool deleted or replaced under this process starts anew at its path.
        o.reopen_lost = true;
        sql::Opened how = sql::Opened::Existing;
        std::string aside;
        std::unique_ptr<sql::Db> opened = sql::Db::open(path, kSchema, o, &how, why, &aside);
        if (!opened && !aside.empty()) {
            // What was there is kept beside it; a new one takes its place.
            opened = sql::Db::open(path, kSchema, o, &how, why);
        }
        if (!opened) {
            if (!make && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
                why->clear();
            }
            return false;
        }
        db = std::move(opened);
        hold_lock();
        committer = std::make_unique<sql::Committer>(*db);
        opened_at = Clock::now();
        ready.store(true, std::memory_order_release);
        return true;
    }

    // Runs work with the totals read after it: the counts follow what was committed.
    bool run(const std::function<bool(sql::Db &, std::string *)> &work, std::string *why,
             Totals *totals = nullptr) {
        Totals mine;
        Totals &t = totals != nullptr ? *totals : mine;
        const bool ok = committer->run(
            [&](sql::Db &d, std::string *w) {
                if (int e = injected()) {
                    *w = path + ": cannot write: " + reason(e);
                    return false;
                }
                // The totals are read in the same piece of work, after its changes, so they
                // already include them. If reading them fails, the whole work fails.
                if (!work(d, w) || !read_totals(d, &t, w)) {
                    return false;
                }
                t.read = ++reads;
                return true;
            },
            why);
        // Done once the committer has returned, because recount takes mutex, which must not be
        // held while the committer runs. A failed work leaves the counts alone.
        if (ok) {
            recount(t);
        }
        return ok;
    }

    // This holder's renewal: another holder sees its claims stand.
    bool renew(sql::Db &d, std::string *why) {
        sql::Stmt beat(d, "INSERT INTO holders (holder, beat) VALUES (?1, 1) ON CONFLICT (holder) "
                          "DO UPDATE SET beat = beat + 1");
        if (!beat.bind(1, me).run()) {
            *why = d.error();
            return false;
        }
        return true;
    }

    // Commits outcomes, each only while this holder's claim on its record stands; one whose
    // record went to another holder changes nothing and is said (*lost, after the commit).
    bool settle(sql::Db &d, const std::vector<Settled> &done, std::vector<const Settled *> *lost,
                std::string *why) {
        lost->clear();
        if (done.empty()) {
            return true;
        }
        constexpr const char *kMine =
            " WHERE id = ?1 AND message_id = ?2 AND component_id = ?3 AND lease_by = ?4";
        sql::Stmt remove(d, (std::string("DELETE FROM waiting") + kMine).c_str());
        sql::Stmt bury(d, (std::string("INSERT INTO dead_letters (issuer, issuer_store, "
                                       "transaction_id, message_id, component_id, body, "
                                       "spooled_at, dead_at, reason) SELECT issuer, "
                                       "issuer_store, transaction_id, message_id, component_id, "
                                       "body, spooled_at, ?5, ?6 FROM waiting") +
                           kMine)
                              .c_str());
        sql::Stmt release(d, (std::string("UPDATE waiting SET lease_by = ''") + kMine).c_str());
        const int64_t now = wall_ms() / 1000;
        for (const Settled &s : done) {
            auto mine = [&](sql::Stmt &st) -> sql::Stmt & {
                return st.bind(1, s.id).bind(2, s.ids.message).bind(3, s.ids.component).bind(4, me);
            };
            bool ok = true;
            int64_t affected = 1;
            switch (s.what) {
            case Settled::What::Bury:
                ok = mine(bury).bind(5, now).bind(6, s.reason).run();
                affected = d.changes();
                [[fallthrough]];
            case Settled::What::Remove:
                ok = ok && mine(remove).run();
                affected = std::min(affected, d.changes());
                break;
            case Settled::What::Release:
                ok = mine(release).run();
                break;
            }
            if (!ok) {
                *why = d.error();
                return false;
            }
            if (affected == 0) {
                lost->push_back(&s);
            }
        }
        return true;
    }

    // Says, once committed, each outcome whose record another holder had taken meanwhile.
    void say_lost(const std::vector<const Settled *> &lost) {
        for (const Settled *s : lost) {
            log_line(OSPTK_LOG_WARNING,
                     "transaction " + std::to_string(s->transaction_id) + ": " + path +
                         ": its record went to another holder while this one delivered it, so "
                         "this outcome changes nothing (it may be delivered twice: the server "
                         "keeps one)");
        }
    }

    // Settles done and renews this holder's claims in one transaction: false with *why.
    bool commit_outcomes(std::vector<Settled> *done, std::string *why, Totals *t = nullptr) {
        std::vector<const Settled *> lost;
        if (!run(
                [&](sql::Db &d, std::string *w) {
                    // An idle holder holds no claim: nothing to renew.
                    return settle(d, *done, &lost, w) && (done->empty() || renew(d, w));
                },
                why, t)) {
            return false;
        }
        renewed = Clock::now();
        say_lost(lost);
        done->clear();
        return true;
    }

    // Whether another holder's claims lapsed: its process is gone (its lock free), or its
    // renewals stood still for a lease on this process's clock.
    bool lapsed(sql::Db &d, const std::string &holder, bool *gone) {
        *gone = holder_gone(folder, holder);
        if (*gone) {
            return true;
        }
        sql::Stmt beat(d, "SELECT beat FROM holders WHERE holder = ?1");
        beat.bind(1, holder);
        const int64_t now_beat = beat.step() == SQLITE_ROW ? beat.int64(0) : -1;
        beat.reset();
        const Clock::time_point now = Clock::now();
        auto [it, fresh] = seen.try_emplace(holder, Seen{now_beat, now});
        if (!fresh && it->second.beat != now_beat) {
            it->second = {now_beat, now};
        }
        return now - it->second.since >= lease();
    }

    bool claim(sql::Db &d, const std::string &issuer, std::vector<Claimed> *out, std::string *why) {
        if (lock_fd < 0) {
            return true; // said when the lock was not had
        }
        sql::Stmt take(d, "UPDATE waiting SET lease_by = ?1 WHERE id IN "
                          "(SELECT id FROM waiting WHERE issuer = ?2 AND "
                          "(lease_by = '' OR lease_by = ?1) ORDER BY id LIMIT ?3) "
                          "RETURNING id, transaction_id, message_id, component_id, body, "
                          "issuer_store");
        auto run_take = [&] {
            take.bind(1, me).bind(2, issuer).bind(3, kBatch);
            int rc = SQLITE_ROW;
            while ((rc = take.step()) == SQLITE_ROW) {
                out->push_back({take.int64(0),
                                static_cast<OSPTUINT64>(take.int64(1)),
                                {std::string(take.text(2)), std::string(take.text(3))},
                                std::string(take.blob(4)),
                                std::string(take.text(5))});
            }
            take.reset();
            if (rc != SQLITE_DONE) {
                *why = d.error();
                return false;
            }
            return true;
        };
        if (!run_take()) {
            return false;
        }
        if (out->empty()) {
            // Everything is claimed: the claims of a holder that is gone or stands still lapse.
            sql::Stmt holders(d, "SELECT DISTINCT lease_by FROM waiting WHERE issuer = ?1 AND "
                                 "lease_by NOT IN ('', ?2)");
            holders.bind(1, issuer).bind(2, me);
            std::vector<std::string> others;
            while (holders.step() == SQLITE_ROW) {
                others.emplace_back(holders.text(0));
            }
            holders.reset();
            sql::Stmt lapse(d, "UPDATE waiting SET lease_by = '' WHERE lease_by = ?1");
            sql::Stmt forget(d, "DELETE FROM holders WHERE holder = ?1");
            bool any = false;
            for (const std::string &h : others) {
                bool gone = false;
                if (!lapsed(d, h, &gone)) {
                    continue;
                }
                any = true;
                if (!lapse.bind(1, h).run() || (gone && !forget.bind(1, h).run())) {
                    *why = d.error();
                    return false;
                }
                if (gone) {
                    seen.erase(h);
                }
            }
            if (any && !run_take()) {
                return false;
            }
        }
        std::sort(out->begin(), out->end(),
                  [](const Claimed &a, const Claimed &b) { return a.id < b.id; });
        return true;
    }

    // Of the records of a batch, the ids still claimed by this holder (another may have taken
    // some while this one stood still).
    bool still_mine(sql::Db &d, const std::vector<Claimed> &batch, size_t from,
                    std::vector<bool> *mine, std::string *why) {
        sql::Stmt is(d, "SELECT 1 FROM waiting WHERE id = ?1 AND lease_by = ?2");
        mine->assign(batch.size(), false);
        for (size_t i = from; i < batch.size(); ++i) {
            const int rc = is.bind(1, batch[i].id).bind(2, me).step();
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                *why = d.error();
                return false;
            }
            (*mine)[i] = rc == SQLITE_ROW;
            is.reset();
        }
        return true;
    }

    // Under mutex: a live provider whose transport runs and that lists the issuer, now in use.
    const Outlet *take_provider(const std::string &issuer) {
        // The first match in order of attachment. in_use is set under the same lock as the search,
        // so a provider cannot leave the list unnoticed between being chosen and being used.
        for (const Outlet *p : providers) {
            if (p->running() && lists(*p, issuer)) {
                in_use = p;
                return p;
            }
        }
        return nullptr;
    }

    void name_orphans(const Totals &t) {
        std::vector<std::pair<std::string, int64_t>> orphans;
        {
            // The lock covers only the look at the providers; the lines are written to the log
            // after it is released.
            std::lock_guard guard(mutex);
            for (const auto &[issuer, records] : t.waiting) {
                if (records > 0 && !serves(issuer)) {
                    orphans.emplace_back(issuer, records);
                }
            }
        }
        for (const auto &[issuer, records] : orphans) {
            log_line(OSPTK_LOG_WARNING, path + ": " + std::to_string(records) +
                                            " usage indications waiting for " + shown_url(issuer) +
                                            ", which no provider lists");
        }
    }

    // What one delivery came to, said and settled. A record is deleted only once a server took
    // it; a final refusal keeps it as a dead letter, since a server may refuse what it took
    // before (a store made anew, a route table reloaded).
    void settle_delivery(const Claimed &r, const Delivery &d, std::vector<Settled> *pending,
                         long *removed, long *buried) {
        const std::string tx = "transaction " + std::to_string(r.transaction_id);
        auto bury = [&](const std::string &why) {
            pending->push_back({r.id, r.transaction_id, r.ids, Settled::What::Bury, why});
            ++*removed;
            const long dead_now = dead.load() + ++*buried;
            say(Tally::Dead, OSPTK_LOG_ERROR, [&] {
                return tx + ": usage kept as a dead letter in " + path +
                       ", never sent again: " + why + " (" + std::to_string(dead_now) +
                       " dead letters)";
            });
        };
        switch (d.outcome) {
        case Delivery::Outcome::Delivered:
            pending->push_back({r.id, r.transaction_id, r.ids, Settled::What::Remove, {}});
            ++*removed;
            say(Tally::Delivered, OSPTK_LOG_INFO, [&] {
                return tx + ": usage delivered from the spool to " + shown_url(d.by) + " (" +
                       std::to_string(std::max(0L, waiting.load() - *removed)) + " waiting)";
            });
            break;
        case Delivery::Outcome::Refused:
            bury(shown_url(d.by) + " refused it with error " + zelkor::error_words(d.result));
            break;
        case Delivery::Outcome::Dead:
            bury(d.by.empty() ? d.why : shown_url(d.by) + ": " + d.why);
            break;
        case Delivery::Outcome::Kept:
            pending->push_back({r.id, r.transaction_id, r.ids, Settled::What::Release, {}});
            break;
        }
    }

    void deliver_all() {
        struct Backoff {
            Clock::time_point next;
            Clock::duration delay;
        };
        std::map<std::string, Backoff> backoff; // issuers whose servers took nothing lately
        std::vector<Settled> pending;           // outcomes not yet committed
        auto storage_wait = std::chrono::duration_cast<Clock::duration>(kFirstStorageRetry);
        bool orphans_named = false;
        while (!stop.load()) {
            if (!ready.load(std::memory_order_acquire)) {
                std::string why;
                if (!open_db(false, &why) && !why.empty() && why != last_open_error) {
                    log_line(OSPTK_LOG_ERROR, "usage spool not opened: " + why);
                }
                last_open_error = why;
                if (!ready.load(std::memory_order_acquire)) {
                    std::unique_lock guard(mutex);
                    changed.wait_for(guard, kIdlePoll, [&] { return stop.load() || poked; });
                    poked = false;
                    continue;
                }
            }
            {
                std::lock_guard guard(mutex);
                if (kicked) {
                    backoff.clear();
                    kicked = false;
                }
                poked = false;
            }
            // What waits, and for whom; the outcomes of the last pass committed on the way.
            Totals t;
            std::string why;
            auto storage_failed = [&] {
                log_line(OSPTK_LOG_ERROR, "usage spool: " + why);
                std::unique_lock guard(mutex);
                changed.wait_for(guard, storage_wait, [&] { return stop.load(); });
                storage_wait = std::min<Clock::duration>(storage_wait * 2, kMaxBackoff);
            };
            if (!commit_outcomes(&pending, &why, &t)) {
                storage_failed();
                continue;
            }
            storage_wait = kFirstStorageRetry;
            if (!orphans_named && Clock::now() - opened_at >= kOrphanGrace) {
                orphans_named = true;
                name_orphans(t);
            }
            std::vector<std::string> due;
            {
                const Clock::time_point now = Clock::now();
                std::lock_guard guard(mutex);
                for (const auto &[issuer, records] : t.waiting) {
                    auto b = backoff.find(issuer);
                    if (records > 0 && serves(issuer) &&
                        (b == backoff.end() || b->second.next <= now)) {
                        due.push_back(issuer);
                    }
                }
            }
            bool progress = false;
            bool failed = false;
            for (const std::string &issuer : due) {
                while (!stop.load() && !failed) {
                    std::vector<Claimed> batch;
                    std::vector<const Settled *> lost;
                    if (!run(
                            [&](sql::Db &d, std::string *w) {
                                return settle(d, pending, &lost, w) && renew(d, w) &&
                                       claim(d, issuer, &batch, w);
                            },
                            &why)) {
                        failed = true;
                        break;
                    }
                    renewed = Clock::now();
                    say_lost(lost);
                    pending.clear();
                    bool kept = false;
                    long removed = 0;
                    long buried = 0;
                    size_t since_renewal = 0;
                    std::vector<bool> mine(batch.size(), true);
                    for (size_t i = 0; i < batch.size(); ++i) {
                        const Claimed &r = batch[i];
                        // The claim renewed as delivery goes, so that no batch outlives it; what
                        // another holder took meanwhile is left to it.
                        if (!kept && !stop.load() &&
                            (since_renewal >= kRenewEvery ||
                             Clock::now() - renewed >= lease() / 3)) {
                            if (!run(
                                    [&](sql::Db &d, std::string *w) {
                                        return settle(d, pending, &lost, w) && renew(d, w) &&
                                               still_mine(d, batch, i, &mine, w);
                                    },
                                    &why)) {
                                failed = true;
                                kept = true;
                            } else {
                                renewed = Clock::now();
                                say_lost(lost);
                                pending.clear();
                                since_renewal = 0;
                            }
                        }
                        if (!mine[i]) {
                            continue;
                        }
                        const Outlet *p = nullptr;
                        if (!kept && !stop.load()) {
                            std::lock_guard guard(mutex);
                            p = take_provider(issuer);
                        }
                        if (p == nullptr) {
                            kept = true;
                            pending.push_back(
                                {r.id, r.transaction_id, r.ids, Settled::What::Release, {}});
                            continue;
                        }
                        Delivery d;
                        try {
                            d = p->deliver(issuer, r.issuer_store, r.transaction_id,
                                           Outbox{true, r.ids, r.body});
                        } catch (...) {
                            d = Delivery{};
                        }
                        {
                            std::lock_guard guard(mutex);
                            in_use = nullptr;
                        }
                        changed.notify_all();
                        settle_delivery(r, d, &pending, &removed, &buried);
                        ++since_renewal;
                        kept = d.outcome == Delivery::Outcome::Kept;
                    }
                    if (failed) {
                        break;
                    }
                    if (kept) {
                        auto b = backoff.find(issuer);
                        const Clock::duration delay =
                            b == backoff.end()
                                ? std::chrono::duration_cast<Clock::duration>(kFirstBackoff)
                                : std::min<Clock::duration>(b->second.delay * 2, kMaxBackoff);
                        backoff[issuer] = {Clock::now() + delay, delay};
                        break;
                    }
                    backoff.erase(issuer);
                    progress = progress || !batch.empty();
                    if (static_cast<int64_t>(batch.size()) < kBatch) {
                        break;
                    }
                }
            }
            if (failed) {
                storage_failed();
                continue;
            }
            if (progress || !pending.empty()) {
                continue; // settle, and look again at once
            }
            Clock::time_point until = Clock::now() + kIdlePoll;
            for (const auto &[issuer, b] : backoff) {
                until = std::min(until, b.next);
            }
            if (!orphans_named) {
                until = std::min(until, opened_at + kOrphanGrace);
            }
            std::unique_lock guard(mutex);
            changed.wait_until(guard, until, [&] { return stop.load() || kicked || poked; });
        }
        if (!pending.empty() && ready.load()) {
            std::string why;
            if (!commit_outcomes(&pending, &why)) {
                log_line(OSPTK_LOG_WARNING,
                         "usage spool: " + why + " (what was delivered may be delivered again)");
            }
        }
    }

    void poke() {
        {
            // The flag is set under mutex so that the deliverer cannot miss it between testing its
            // condition and falling asleep.
            std::lock_guard guard(mutex);
            poked = true;
        }
        changed.notify_all();
    }

    int put(const std::string &issuer, const std::string &issuer_store, OSPTUINT64 transaction_id,
            const wire::Ids &ids, const std::string &body) {
        const std::string tx = "transaction " + std::to_string(transaction_id);
        std::string why;
        if (!open_db(true, &why)) {
            say(Tally::NotKept, OSPTK_LOG_ERROR,
                [&] { return tx + ": usage not spooled: " + why; });
            return OSPTK_ERR_SPOOL_NOT_KEPT;
        }
        bool at_limit = false;
        const int64_t now = wall_ms() / 1000;
        const bool ok = run(
            [&](sql::Db &d, std::string *w) {
                sql::Stmt total(d, "SELECT (SELECT coalesce(sum(bytes), 0) FROM waiting_totals) "
                                   "+ (SELECT bytes FROM dead_totals)");
                if (total.step() != SQLITE_ROW) {
                    *w = d.error();
                    return false;
                }
                if (static_cast<uint64_t>(total.int64(0)) + body.size() > limit) {
                    at_limit = true;
                    *w = "at its limit";
                    return false;
                }
                sql::Stmt insert(d, "INSERT INTO waiting (issuer, transaction_id, message_id, "
                                    "component_id, body, spooled_at, issuer_store) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
                insert.bind(1, issuer)
                    .bind(2, static_cast<int64_t>(transaction_id))
                    .bind(3, ids.message)
                    .bind(4, ids.component)
                    .bind_blob(5, body)
                    .bind(6, now)
                    .bind(7, issuer_store);
                if (!insert.run()) {
                    *w = d.error();
                    return false;
                }
                return true;
            },
            &why);
        if (!ok) {
            say(Tally::NotKept, OSPTK_LOG_ERROR, [&] {
                if (at_limit) {
                    return tx + ": usage not spooled: " + path + " is at its limit of " +
                           std::to_string(limit) + " bytes (" + std::to_string(waiting.load()) +
                           " waiting)";
                }
                return tx + ": usage not spooled: " + why;
            });
            return OSPTK_ERR_SPOOL_NOT_KEPT;
        }
        say(Tally::Kept, OSPTK_LOG_WARNING, [&] {
            return tx + ": usage spooled to " + path + " (" + std::to_string(waiting.load()) +
                   " waiting)";
        });
        poke();
        return 0;
    }

    // What the spool file of the toolkit before this database kept for p's servers moves in,
    // for p's first server (where that toolkit delivered it); the file stays, renamed.
    void import_old(const Outlet &p) {
        // Order and the newline after each URL count: "a" and "b" hash as "a\nb\n". A provider
        // with the same servers in another order looks for another file.
        std::string servers;
        for (const std::string &url : p.servers()) {
            servers += url + "\n";
        }
        const std::string first = p.servers().empty() ? std::string() : p.servers().front();
        const std::string old = folder + "/provider-" + hex16(fnv1a(servers)) + ".spool";
        struct stat st {};
        // Ordinarily there is no such file, and nothing is said. A link or a folder of that name
        // is left alone as well.
        if (::lstat(old.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return;
        }
        std::vector<OldRecord> records;
        long long cut_at = -1;
        std::string why;
        // The database is made only if there is something to move. A file without records skips
        // the insert too but is still renamed below, so it is not read again.
        if (!read_old_spool(old, &records, &cut_at, &why) ||
            (!records.empty() && !open_db(true, &why))) {
            log_line(OSPTK_LOG_ERROR,
                     old + ": what waits there not moved into " + path + ": " + why);
            return;
        }
        const int64_t now = wall_ms() / 1000;
        if (!records.empty() &&
            !run(
                [&](sql::Db &d, std::string *w) {
                    sql::Stmt insert(d, "INSERT INTO waiting (issuer, transaction_id, "
                                        "message_id, component_id, body, spooled_at) "
                                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
                    // All records go in with one piece of work, so that a failure does not leave
                    // some of them moved while the file stays to be read again.
                    for (const OldRecord &r : records) {
                        insert.bind(1, first)
                            .bind(2, static_cast<int64_t>(r.transaction_id))
                            .bind(3, r.ids.message)
                            .bind(4, r.ids.component)
                            .bind_blob(5, r.body)
                            .bind(6, now);
                        if (!insert.run()) {
                            *w = d.error();
                            return false;
                        }
                        insert.reset();
                    }
                    return true;
                },
                &why)) {
            log_line(OSPTK_LOG_ERROR,
                     old + ": what waits there not moved into " + path + ": " + why);
            // Leaves before the renaming, so the file is found and tried again the next time a
            // Spool is opened for these servers.
            return;
        }
        (void)::rename((old + ".done").c_str(), (old + ".done.imported").c_str());
        // The new name keeps the next opening from moving the same records a second time, which is
        // why a failure here is logged.
        if (::rename(old.c_str(), (old + ".imported").c_str()) != 0) {
            log_line(OSPTK_LOG_ERROR, old + ": cannot rename it after moving what waits there (" +
                                          reason(errno) + "): it may be moved again");
        }
        log_line(OSPTK_LOG_WARNING,
                 old + ": " + std::to_string(records.size()) + " usage indications moved into " +
                     path +
                     (cut_at >= 0 ? ", a broken record at byte " + std::to_string(cut_at) +
                                        " and what follows it left in " + old + ".imported"
                                  : std::string()));
        poke();
    }

    void put_aside(const std::string &issuer, const std::string &issuer_store,
                   OSPTUINT64 transaction_id, const wire::Ids &ids, const std::string &body,
                   const std::string &why_dead) {
        const std::string tx = "transaction " + std::to_string(transaction_id);
        std::string why;
        const int64_t now = wall_ms() / 1000;
        const bool ok =
            open_db(true, &why) &&
            run(
                [&](sql::Db &d, std::string *w) {
                    sql::Stmt insert(d, "INSERT INTO dead_letters (issuer, transaction_id, "
                                        "message_id, component_id, body, spooled_at, dead_at, "
                                        "reason, issuer_store) "
                                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8)");
                    insert.bind(1, issuer)
                        .bind(2, static_cast<int64_t>(transaction_id))
                        .bind(3, ids.message)
                        .bind(4, ids.component)
                        .bind_blob(5, body)
                        .bind(6, now)
                        .bind(7, why_dead)
                        .bind(8, issuer_store);
                    if (!insert.run()) {
                        *w = d.error();
                        return false;
                    }
                    return true;
                },
                &why);
        if (!ok) {
            log_line(OSPTK_LOG_ERROR, tx + ": usage refused as a message (" + why_dead +
                                          ") and not kept as a dead letter: " + why);
            return;
        }
        say(Tally::Dead, OSPTK_LOG_ERROR, [&] {
            return tx + ": usage kept as a dead letter in " + path +
                   ", never sent again: " + why_dead + " (" + std::to_string(dead.load()) +
                   " dead letters)";
        });
    }
};

namespace {

// Guards g_folders and is also held while a folder is set up or a Spool detaches. Where both are
// needed it is taken before SpoolFolder::mutex; the other order could deadlock.
std::mutex g_folders_mutex;
// Weak pointers, so that the map does not keep a folder alive: it lives as long as some Spool
// holds it.
std::map<std::string, std::weak_ptr<SpoolFolder>> g_folders;

} // namespace

// The first setting that applies wins. OSPTK_SPOOL_DIR is taken as it stands, while the two others
// count only as absolute paths. With just HOME=/srv/app set, the result is
// /srv/app/.local/state/osptk/spool.
std::string spool_folder() {
    if (const char *dir = std::getenv("OSPTK_SPOOL_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    if (const char *state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
        return std::string(state) + "/osptk/spool";
    }
    if (const char *home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return std::string(home) + "/.local/state/osptk/spool";
    }
    return "/var/spool/osptk";
}

bool spool_folder_usable(const std::string &folder, bool *missing, std::string *why,
                         std::string *parent) {
    if (!fit_folder(folder, missing, why)) {
        return false;
    }
    return !*missing || makeable_folder(folder, why, parent);
}

long spool_records_waiting() {
    return g_waiting.load();
}

long spool_dead_letters() {
    return g_dead.load();
}

Spool::Spool(std::shared_ptr<SpoolFolder> folder, std::unique_ptr<Outlet> outlet)
    : folder_(std::move(folder)), outlet_(std::move(outlet)) {}

std::unique_ptr<Spool> Spool::open(std::unique_ptr<Outlet> outlet) {
    std::string folder = spool_folder();
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    std::shared_ptr<SpoolFolder> f;
    {
        std::lock_guard files(g_folders_mutex);
        f = g_folders[folder].lock();
        if (!f) {
            std::string why;
            bool missing = false;
            if (!fit_folder(folder, &missing, &why)) {
                log_line(OSPTK_LOG_ERROR,
                         "usage spool not opened, so reports no server takes fail: " + why);
                g_folders.erase(folder);
                return nullptr;
            }
            // Made by the first report to keep; one that cannot be made is said now, while the
            // operator is watching the start, rather than at that report.
            if (missing && !makeable_folder(folder, &why)) {
                log_line(OSPTK_LOG_WARNING,
                         "usage spool folder " + why + ", so reports no server takes will fail");
            }
            f = std::make_shared<SpoolFolder>();
            f->folder = folder;
            f->path = folder + "/" + kFileName;
            f->limit = limit_of_environment();
            g_folders[folder] = f;
        }
    }
    std::string why;
    if (!f->open_db(false, &why) && !why.empty()) {
        log_line(OSPTK_LOG_ERROR, "usage spool not opened: " + why);
    }
    f->import_old(*outlet);
    return std::unique_ptr<Spool>(new Spool(f, std::move(outlet)));
}

void Spool::start() {
    SpoolFolder *f = folder_.get();
    const Outlet &p = *outlet_;
    std::string why;
    // What waits for servers that no provider here listed before is "from before".
    std::vector<std::string> mine = p.servers();
    {
        std::lock_guard guard(f->mutex);
        // Has to come before this provider joins the list, or all its servers would count as
        // served. What remains in mine are servers new to this folder, so that no record is
        // announced twice.
        std::erase_if(mine, [&](const std::string &url) { return f->serves(url); });
        f->providers.push_back(&p);
        // The first provider started brings up the one thread for the folder. It holds a plain
        // pointer, which is good because the last Spool joins it before letting go of the folder.
        if (!f->deliverer.joinable()) {
            f->deliverer = std::thread([f] { f->deliver_all(); });
        }
    }
    f->changed.notify_all();
    if (f->ready.load(std::memory_order_acquire)) {
        Totals t;
        // The work does nothing; it is run for the totals and the recount, since the servers now
        // listed have changed what counts as waiting.
        if (f->run([](sql::Db &, std::string *) { return true; }, &why, &t)) {
            int64_t before = 0;
            for (const std::string &url : mine) {
                auto it = t.waiting.find(url);
                before += it != t.waiting.end() ? it->second : 0;
            }
            if (before > 0) {
                log_line(OSPTK_LOG_WARNING, f->path + ": " + std::to_string(before) +
                                                " usage indications waiting from before");
            }
        }
    }
}

Spool::~Spool() {
    folder_->say_held_back("before its provider was deleted");
    std::thread ending;
    {
        std::lock_guard files(g_folders_mutex);
        std::unique_lock guard(folder_->mutex);
        const auto &attached = folder_->providers;
        if (std::find(attached.begin(), attached.end(), outlet_.get()) == attached.end()) {
            return; // never started
        }
        if (folder_->providers.size() > 1) {
            std::erase(folder_->providers, outlet_.get());
            folder_->poked = true; // the counts change with the servers listed
            folder_->changed.notify_all();
            folder_->changed.wait(guard, [&] { return folder_->in_use != outlet_.get(); });
            return;
        }
        // The last: delivery ends (the transport was abandoned, so an exchange in flight ends
        // at once), and the next provider of this folder opens the database afresh.
        folder_->stop.store(true);
        ending = std::move(folder_->deliverer);
        auto it = g_folders.find(folder_->folder);
        if (it != g_folders.end() && it->second.lock() == folder_) {
            g_folders.erase(it);
        }
    }
    folder_->changed.notify_all();
    if (ending.joinable()) {
        ending.join();
    }
    std::string why;
    // This holder ends: its claims and renewals go with it, so another takes what it left at once.
    const std::string &me = folder_->me;
    if (folder_->ready.load(std::memory_order_acquire) &&
        folder_->run(
            [&](sql::Db &d, std::string *w) {
                sql::Stmt release(d, "UPDATE waiting SET lease_by = '' WHERE lease_by = ?1");
                sql::Stmt forget(d, "DELETE FROM holders WHERE holder = ?1");
                if (!release.bind(1, me).run() || !forget.bind(1, me).run()) {
                    *w = d.error();
                    return false;
                }
                return true;
            },
            &why)) {
        const long waiting = folder_->waiting.load();
        if (waiting > 0) {
            log_line(OSPTK_LOG_WARNING, folder_->path + ": " + std::to_string(waiting) +
                                            " usage indications waiting for a server");
        }
    }
    {
        std::lock_guard guard(folder_->mutex);
        folder_->providers.clear();
    }
    g_waiting.fetch_sub(folder_->waiting.exchange(0));
    g_dead.fetch_sub(folder_->dead.exchange(0));
}

int Spool::put(const std::string &issuer, const std::string &issuer_store,
               OSPTUINT64 transaction_id, const wire::Ids &ids, const std::string &body) {
    return folder_->put(issuer, issuer_store, transaction_id, ids, body);
}

void Spool::put_aside(const std::string &issuer, const std::string &issuer_store,
                      OSPTUINT64 transaction_id, const wire::Ids &ids, const std::string &body,
                      const std::string &reason) {
    folder_->put_aside(issuer, issuer_store, transaction_id, ids, body, reason);
}

namespace {

struct CloseDb {
    void operator()(sqlite3 *db) const noexcept { sqlite3_close(db); }
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;
struct Finalize {
    void operator()(sqlite3_stmt *stmt) const noexcept { sqlite3_finalize(stmt); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, Finalize>;

// A connection of its own to the spool's database, for an operator's read: *missing when there
// is no database yet; null with *why when it cannot be opened.
DbPtr open_reader(const std::string &path, bool *missing, std::string *why) {
    *missing = false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        *missing = true; // made by the first record to keep
        return nullptr;
    }
    // Not read-only: a reader of a WAL database may have to make its shared-memory file.
    sqlite3 *raw = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    DbPtr db(raw);
    if (opened != SQLITE_OK) {
        *why = path + ": cannot open: " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(opened));
        return nullptr;
    }
    sqlite3_busy_timeout(db.get(), 2000);
    if (sqlite3_exec(db.get(), "PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
        *why = path + ": cannot read: " + sqlite3_errmsg(db.get());
        return nullptr;
    }
    return db;
}

StmtPtr prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    return StmtPtr(stmt);
}

} // namespace

bool Spool::read_issuers(const std::vector<std::string> &issuers, std::vector<IssuerCounts> *out,
                         std::string *why) const {
    out->assign(issuers.size(), IssuerCounts{});
    const std::string &path = folder_->path;
    bool missing = false;
    DbPtr db = open_reader(path, &missing, why);
    if (!db) {
        return missing;
    }
    auto failed = [&](const char *doing) {
        *why = path + ": " + doing + ": " + sqlite3_errmsg(db.get());
        return false;
    };
    StmtPtr waiting =
        prepare(db.get(), "SELECT count(*), min(spooled_at) FROM waiting WHERE issuer = ?1");
    StmtPtr dead = prepare(db.get(), "SELECT count(*) FROM dead_letters WHERE issuer = ?1");
    if (!waiting || !dead) {
        return failed("cannot read");
    }
    const int64_t now_s = wall_ms() / 1000;
    for (size_t i = 0; i < issuers.size(); ++i) {
        for (sqlite3_stmt *stmt : {waiting.get(), dead.get()}) {
            sqlite3_reset(stmt);
            sqlite3_bind_text(stmt, 1, issuers[i].data(), static_cast<int>(issuers[i].size()),
                              SQLITE_STATIC);
            if (sqlite3_step(stmt) != SQLITE_ROW) {
                return failed("cannot read");
            }
        }
        IssuerCounts &c = (*out)[i];
        c.waiting = static_cast<long>(sqlite3_column_int64(waiting.get(), 0));
        if (c.waiting > 0 && sqlite3_column_type(waiting.get(), 1) != SQLITE_NULL) {
            c.oldest_age_s = std::max<int64_t>(0, now_s - sqlite3_column_int64(waiting.get(), 1));
        }
        c.dead_letters = static_cast<long>(sqlite3_column_int64(dead.get(), 0));
    }
    return true;
}

bool Spool::read_orphans(std::vector<Orphan> *out, std::string *why) const {
    out->clear();
    const std::string &path = folder_->path;
    bool missing = false;
    DbPtr db = open_reader(path, &missing, why);
    if (!db) {
        return missing;
    }
    StmtPtr waiting = prepare(db.get(), "SELECT issuer, count(*), min(spooled_at) FROM waiting "
                                        "GROUP BY issuer ORDER BY issuer");
    if (!waiting) {
        *why = path + ": cannot read: " + sqlite3_errmsg(db.get());
        return false;
    }
    const int64_t now_s = wall_ms() / 1000;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(waiting.get())) == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(waiting.get(), 0);
        Orphan o;
        o.issuer = text != nullptr ? reinterpret_cast<const char *>(text) : "";
        o.counts.waiting = static_cast<long>(sqlite3_column_int64(waiting.get(), 1));
        o.counts.oldest_age_s =
            std::max<int64_t>(0, now_s - sqlite3_column_int64(waiting.get(), 2));
        out->push_back(std::move(o));
    }
    if (rc != SQLITE_DONE) {
        *why = path + ": cannot read: " + sqlite3_errmsg(db.get());
        return false;
    }
    std::lock_guard guard(folder_->mutex);
    std::erase_if(*out, [&](const Orphan &o) { return folder_->serves(o.issuer); });
    return true;
}

void Spool::kick() noexcept {
    // Keeps the usual case cheap: with nothing waiting for a listed server there is nobody to wake
    // and no lock to take.
    if (folder_->waiting.load(std::memory_order_relaxed) == 0) {
        return;
    }
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count();
    int64_t last = folder_->last_kick.load(std::memory_order_relaxed);
    // The exchange lets one of several threads through. With last at 5000, a call at 5400 returns;
    // of two at 6000, the first stores 6000 and the second finds the value changed and returns.
    if (now - last < std::chrono::milliseconds(kKickInterval).count() ||
        !folder_->last_kick.compare_exchange_strong(last, now)) {
        return;
    }
    {
        std::lock_guard guard(folder_->mutex);
        folder_->kicked = true;
    }
    folder_->changed.notify_all();
}

} // namespace osptk
