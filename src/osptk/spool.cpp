/*
 * Keeps usage reports in a file until a server answers for them, so that they outlast an outage or
 * a restart. put appends a checksummed record and syncs it; a background thread per file reads
 * from the cursor, sends through a live provider and advances the cursor once a server answers,
 * whether it takes or refuses the report. A crash may therefore deliver a record twice. Providers
 * with the same servers share one SpoolFile through g_files: the first Spool opens it and starts
 * the thread, the last stops and joins it. Where both locks are held, g_files_mutex is taken
 * before the file's mutex.
 */
#include "spool.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "comm_errors.h"
#include "entry.h"
#include "exchange.h"
#include "fnv.h"
#include "http_transport.h"
#include "log.h"
#include "provider.h"
#include "transport.h"

namespace osptk {

namespace {

constexpr uint64_t kDefaultLimit = 64ull << 20; // bytes, per provider
// Must hold the longest header line with its newline, as read looks for the newline in this many
// bytes. With two numbers of 20 digits, a hash of 16 and two ids of 64 the line takes 191. Raising
// the id length in plain_id means checking this too.
constexpr size_t kMaxHeader = 256;
constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kMaxBackoff = std::chrono::seconds(30);

// Sum of waiting over the files now open in the process: load adds a file's count, put and
// delivery adjust it, and the last Spool of a file takes the remainder off.
std::atomic<long> g_waiting{0};

// The test variant fails chosen reads and writes of the spool; the product never does.
int injected() noexcept {
#ifdef OSPTK_TEST_HOOKS
    // 0 lets the call through; another value becomes the errno it fails with.
    return hooks::spool_fault();
#else
    return 0;
#endif
}

// The system calls of the spool, each of which the fault sweeps may fail.
ssize_t sys_pwrite(int fd, const char *data, size_t n, uint64_t at) {
    if (int e = injected()) {
        errno = e;
        return -1;
    }
    return ::pwrite(fd, data, n, static_cast<off_t>(at));
}
ssize_t sys_pread(int fd, char *data, size_t n, uint64_t at) {
    if (int e = injected()) {
        errno = e;
        return -1;
    }
    return ::pread(fd, data, n, static_cast<off_t>(at));
}
int sys_sync(int fd) {
    if (int e = injected()) {
        errno = e;
        return -1;
    }
    return ::fdatasync(fd);
}
int sys_truncate(int fd, uint64_t size) {
    if (int e = injected()) {
        errno = e;
        return -1;
    }
    return ::ftruncate(fd, static_cast<off_t>(size));
}
// Files made here are readable and writable by this user only, and the descriptor does not pass to
// programs the process starts.
int sys_open(const std::string &path, int flags) {
    if (int e = injected()) {
        errno = e;
        return -1;
    }
    return ::open(path.c_str(), flags | O_CLOEXEC, 0600);
}

std::string reason(int error) {
    return std::strerror(error);
}

// Fixed width, zero padded: 16 digits and the terminator fill the buffer. read compares this text
// with the one in the header, so both sides must format alike.
std::string hex(uint64_t v) {
    char out[17];
    snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
    return out;
}

// An id must survive the header line, which read splits at blanks with %64s: hence 1 to 64
// printable ASCII characters and no space. Bytes above 127 fail whether char is signed (below ' ')
// or not (above '~').
bool plain_id(const std::string &id) {
    if (id.empty() || id.size() > 64) {
        return false;
    }
    for (char c : id) {
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

// Chains one hash over id, message ids and body, so that damage to one of them shows when the
// record is read back. The newlines keep fields apart: without them transaction 1 with message
// "2x" would hash as transaction 12 with message "x". Changing this makes records already on disk
// read as cut.
uint64_t record_hash(OSPTUINT64 transaction_id, const wire::Ids &ids, std::string_view body) {
    uint64_t h = fnv1a(std::to_string(transaction_id));
    h = fnv1a("\n" + ids.message + "\n" + ids.component + "\n", h);
    return fnv1a(body, h);
}

// Makes the folder and those above it that are missing, readable by this user only.
bool make_folder(const std::string &path, std::string *why) {
    // Tries each prefix that ends before a slash or at the end of the path: "/var/spool/osptk"
    // gives "/var", "/var/spool" and the whole. Starting at 1 skips the leading slash.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') {
            continue;
        }
        const std::string part = path.substr(0, at);
        // A folder already there keeps its mode. EEXIST is also what a plain file of that name
        // gives, hence the stat of the full path below.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = part + ": cannot make the folder: " + reason(errno);
            return false;
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = path + ": not a folder";
        return false;
    }
    return true;
}

uint64_t limit_of_environment() {
    const char *text = std::getenv("OSPTK_SPOOL_LIMIT");
    if (text == nullptr || *text == '\0') {
        return kDefaultLimit;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // The whole text must be a number: "64M" stops at the M and is refused, as are 0 and a value
    // that overflows. A bad setting falls back to the default and does not stop the spool from
    // opening.
    if (errno != 0 || *end != '\0' || v == 0) {
        log_line(OSPTK_LOG_WARNING, std::string("OSPTK_SPOOL_LIMIT '") + text +
                                        "' is not a number of bytes: the limit stays " +
                                        std::to_string(kDefaultLimit));
        return kDefaultLimit;
    }
    return v;
}

} // namespace

// One spool file, shared by the live providers of the process that have its servers.
struct SpoolFile {
    std::string path;
    std::string cursor_path; // how far delivery got: a decimal offset and a newline
    uint64_t limit = kDefaultLimit;

    std::mutex mutex; // guards the rest
    // One condition for two kinds of waiter, the deliverer and a Spool being destroyed, so it is
    // signalled with notify_all; notify_one could wake the wrong one.
    std::condition_variable changed;
    int fd = -1;
    uint64_t size = 0;   // the file's length as written whole
    uint64_t cursor = 0; // the first record not yet delivered
    // Changed under mutex once the file is shared, but atomic because kick reads it without the
    // lock.
    std::atomic<long> waiting{0};
    // Not owned. Each Spool adds its provider on opening and removes it before its destructor
    // ends, so an entry found under mutex is alive.
    std::vector<const Provider *> providers;
    // Set while the deliverer has released mutex to send. ~Spool waits until this is no longer its
    // own provider, which keeps the provider alive throughout the send.
    const Provider *in_use = nullptr; // the provider delivery goes through now
    bool kicked = false;
    bool stop = false;
    std::thread deliverer;

    // By now the last Spool has joined the deliverer, so nothing else uses the descriptor.
    ~SpoolFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    struct Record {
        OSPTUINT64 transaction_id = 0;
        wire::Ids ids;
        std::string body;
        uint64_t next = 0;
    };
    // Cut and Failed must stay apart: callers truncate the file at a Cut record, while after
    // Failed the data may be intact and is left alone.
    enum class Read { Whole, Cut, Failed };

    // The record at offset at: whole, cut short (or not a record at all), or unreadable.
    Read read(uint64_t at, Record *r, std::string *why) const {
        char head[kMaxHeader];
        // Needs at <= size, or the subtraction wraps. At the very end it gives 0 bytes, which
        // reads as Cut, so callers check for waiting records or at < size first.
        const uint64_t left = size - at;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, sizeof head));
        ssize_t got = sys_pread(fd, head, want, at);
        if (got < 0) {
            *why = path + ": cannot read: " + reason(errno);
            return Read::Failed;
        }
        const std::string_view text(head, static_cast<size_t>(got));
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            return Read::Cut;
        }
        char message[65] = {};
        char component[65] = {};
        unsigned long long id = 0;
        unsigned long long length = 0;
        char hash[17] = {};
        const std::string line(text.substr(0, end));
        // The widths match the buffers less their terminators. Refusing a length greater than what
        // is left comes before the resize, so a damaged number can neither ask for huge memory nor
        // wrap the sums below.
        if (sscanf(line.c_str(), "U %llu %llu %16s %64s %64s", &id, &length, hash, message,
                   component) != 5 ||
            length > left) {
            return Read::Cut;
        }
        r->transaction_id = id;
        r->ids = {message, component};
        // One byte more than the body, for the newline that ends the record. With a header of 100
        // bytes at offset 1000 and a body of 50, the body starts at 1100, its newline is at 1150
        // and next is 1151.
        r->body.resize(static_cast<size_t>(length) + 1);
        const uint64_t body_at = at + end + 1;
        if (body_at + length + 1 > size) {
            return Read::Cut;
        }
        got = sys_pread(fd, r->body.data(), r->body.size(), body_at);
        if (got < 0) {
            *why = path + ": cannot read: " + reason(errno);
            return Read::Failed;
        }
        if (static_cast<size_t>(got) != r->body.size() || r->body.back() != '\n') {
            return Read::Cut;
        }
        r->body.pop_back();
        // The lengths may fit by chance over stale or damaged bytes; the hash decides whether this
        // is the record put wrote.
        if (hex(record_hash(r->transaction_id, r->ids, r->body)) != hash) {
            return Read::Cut;
        }
        r->next = body_at + length + 1;
        return Read::Whole;
    }

    // Opens the file and counts what waits in it; a cut record at its end is removed.
    bool load(std::string *why) {
        fd = sys_open(path, O_RDWR | O_CREAT);
        if (fd < 0) {
            *why = path + ": cannot open: " + reason(errno);
            return false;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            *why = path + ": cannot read: " + reason(errno);
            return false;
        }
        size = static_cast<uint64_t>(st.st_size);
        cursor = 0;
        if (FILE *c = fopen(cursor_path.c_str(), "re")) {
            unsigned long long at = 0;
            // A cursor past the end does not belong to this content and is ignored, as is one that
            // does not parse: delivery then starts at 0, repeating records rather than losing
            // them.
            if (fscanf(c, "%llu", &at) == 1 && at <= size) {
                cursor = at;
            }
            fclose(c);
        }
        Record r;
        // Whole records are stepped over with continue; a cut one leaves the switch and then the
        // loop. Nothing after it can be found, since a record's start is known from the one
        // before, so the file is truncated there.
        for (uint64_t at = cursor; at < size;) {
            switch (read(at, &r, why)) {
            case Read::Failed:
                return false;
            case Read::Cut:
                log_line(OSPTK_LOG_WARNING, path + ": a record cut short at byte " +
                                                std::to_string(at) + " removed (" +
                                                std::to_string(size - at) + " bytes)");
                if (sys_truncate(fd, at) != 0) {
                    *why = path + ": cannot write: " + reason(errno);
                    return false;
                }
                size = at;
                break;
            case Read::Whole:
                ++waiting;
                at = r.next;
                continue;
            }
            break;
        }
        // Added at the end, so that a load that fails leaves the process total untouched.
        g_waiting.fetch_add(waiting.load());
        return true;
    }

    // Moves the cursor past a record delivered or dropped; the file is emptied once every
    // record in it is. Under mutex.
    void advance(uint64_t next) {
        cursor = next;
        --waiting;
        g_waiting.fetch_sub(1);
        // True when the last record has gone. A record put while this one was being sent has
        // already raised size, so the file is then kept and just the cursor moves.
        if (cursor == size) {
            // The cursor goes first: a crash between the two delivers the records again, which
            // a server recognises, rather than skipping records written after the truncation.
            ::unlink(cursor_path.c_str());
            if (sys_truncate(fd, 0) == 0) {
                size = 0;
                cursor = 0;
                return;
            }
        }
        // Written aside and renamed over the old one, so that a cursor file is replaced whole: a
        // failed write leaves the earlier offset, which repeats deliveries but skips none. This is
        // also reached when the truncation above fails.
        const std::string temporary = cursor_path + ".new";
        const std::string text = std::to_string(cursor) + "\n";
        const int c = sys_open(temporary, O_WRONLY | O_CREAT | O_TRUNC);
        bool written = c >= 0 && sys_pwrite(c, text.data(), text.size(), 0) ==
                                     static_cast<ssize_t>(text.size());
        // Saved here because close may change errno; a failed rename sets its own, hence the
        // choice in the message below.
        const int error = errno;
        if (c >= 0) {
            ::close(c);
        }
        if (!written || ::rename(temporary.c_str(), cursor_path.c_str()) != 0) {
            log_line(OSPTK_LOG_WARNING, cursor_path +
                                            ": cannot write: " + reason(written ? errno : error) +
                                            " (what was delivered may be delivered again)");
        }
    }

    // A live provider whose transport still runs, or null.
    const Provider *usable() const {
        for (const Provider *p : providers) {
            if (p->http_transport && !p->http_transport->abandoned()) {
                return p;
            }
        }
        return nullptr;
    }

    // Body of the deliverer thread. It holds mutex except while waiting or sending, and it alone
    // moves the cursor once the file is loaded, so the record read before a send is still the one
    // at the cursor after it.
    void deliver_all() {
        std::unique_lock guard(mutex);
        auto backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
        while (!stop) {
            const Provider *p = usable();
            // Slept without a time limit: put, a new Spool and a closing one all signal changed,
            // and the loop then tests everything again.
            if (waiting == 0 || p == nullptr) {
                changed.wait(guard);
                continue;
            }
            Record r;
            std::string why;
            const uint64_t at = cursor;
            const Read got = read(at, &r, &why);
            if (got != Read::Whole) {
                if (got == Read::Cut) {
                    // Only what another program wrote into the file reads so.
                    log_line(OSPTK_LOG_ERROR,
                             path + ": a broken record at byte " + std::to_string(at) + ": " +
                                 std::to_string(size - at) + " bytes from there are dropped");
                    // Records behind the broken one cannot be located, so the whole count goes,
                    // from the file and from the process total.
                    g_waiting.fetch_sub(waiting.exchange(0));
                    ::unlink(cursor_path.c_str());
                    if (sys_truncate(fd, at) == 0) {
                        size = at;
                    }
                    continue;
                }
                log_line(OSPTK_LOG_ERROR, why);
                // A read error is not cured by a server coming back, so a kick does not shorten
                // this wait; stop alone does.
                changed.wait_for(guard, backoff, [&] { return stop; });
                backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
                continue;
            }
            // Set before the lock is released, so that a Spool closing now sees its provider in
            // use and waits.
            in_use = p;
            // Cleared before the send, not after: a kick that arrives during a failing attempt
            // then still counts and the next try follows at once.
            kicked = false;
            // Sending may take long; put and kick must not block on it meanwhile. Appends are
            // harmless here, since they go after the record held in r.
            guard.unlock();
            Outbox outbox{true, r.ids, std::move(r.body)};
            Attempt a{false, 0, {}};
            try {
                a = deliver(*p, outbox);
            } catch (...) {
                // An exception leaving the thread's function would end the process; it is turned
                // into an unanswered attempt, so the record stays and is tried again.
                a = Attempt{false, OSPC_ERR_NO_MEMORY, "no memory"};
            }
            guard.lock();
            in_use = nullptr;
            // Wakes a Spool destructor waiting for in_use. It cannot proceed until mutex is
            // released, so p may still be used further down.
            changed.notify_all();
            const std::string tx = "transaction " + std::to_string(r.transaction_id);
            if (a.answered) {
                backoff = kFirstBackoff;
                if (a.result == 0) {
                    advance(r.next);
                    log_line(OSPTK_LOG_INFO, tx + ": usage delivered from the spool to " + a.why +
                                                 " (" + std::to_string(waiting.load()) +
                                                 " waiting)");
                } else {
                    // A refusal is an answer too: the record is dropped with an error in the log,
                    // since keeping it would hold up all those behind it.
                    advance(r.next);
                    log_line(OSPTK_LOG_ERROR, tx + ": usage dropped from the spool: " + a.why +
                                                  " refused it with error " +
                                                  std::to_string(a.result));
                }
                continue;
            }
            // No wait here: the loop picks another provider through usable, or sleeps until one
            // comes.
            if (p->http_transport->abandoned()) {
                continue;
            }
            // The predicate ignores other signals, so a new record from put does not cut the pause
            // short. Without kicks the pauses run 1, 2, 4, 8, 16 and then 30 seconds, until an
            // answer sets them back to 1.
            changed.wait_for(guard, backoff, [&] { return stop || kicked; });
            backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
        }
    }

    // Returns 0 once the record is written whole and synced; on any error return, size and the
    // counts are as before. Calls on one file run one at a time under mutex, which is held through
    // the sync, so a record becomes visible to the deliverer when it is complete.
    int put(OSPTUINT64 transaction_id, const wire::Ids &ids, const std::string &body) {
        const std::string tx = "transaction " + std::to_string(transaction_id);
        if (!plain_id(ids.message) || !plain_id(ids.component)) {
            log_line(OSPTK_LOG_ERROR, tx + ": usage not spooled: its message ids cannot be kept");
            return OSPC_ERR_TRAN_BAD_VALUE;
        }
        // The header is "U", transaction id, body length, hash, message id and component id,
        // parted by blanks and ended by a newline. The body follows by length, so it may hold
        // newlines itself. read parses exactly this order.
        std::string record = "U " + std::to_string(transaction_id) + " " +
                             std::to_string(body.size()) + " " +
                             hex(record_hash(transaction_id, ids, body)) + " " + ids.message + " " +
                             ids.component + "\n";
        record += body;
        record += '\n';
        std::lock_guard guard(mutex);
        // size counts delivered records too, as the file shrinks once all are delivered: one stuck
        // record can keep the space of those before it taken.
        if (size + record.size() > limit) {
            log_line(OSPTK_LOG_ERROR, tx + ": usage not spooled: " + path + " is at its limit of " +
                                          std::to_string(limit) + " bytes (" +
                                          std::to_string(waiting.load()) + " waiting)");
            return OSPC_ERR_COMM_BROKEN;
        }
        size_t done = 0;
        int error = 0;
        while (done < record.size()) {
            // Written at size + done, not at a file position: a short write goes on where it
            // stopped, and the next put overwrites whatever a failed one left.
            const ssize_t n =
                sys_pwrite(fd, record.data() + done, record.size() - done, size + done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (error == 0 && sys_sync(fd) != 0) {
            error = errno;
        }
        if (error != 0) {
            // What was written of it goes, so that the next record follows a whole one; a cut
            // part left by a failed truncation is removed when the file is next opened, and the
            // next record is written over it.
            (void)sys_truncate(fd, size);
            log_line(OSPTK_LOG_ERROR,
                     tx + ": usage not spooled: " + path + ": cannot write: " + reason(error));
            return OSPC_ERR_COMM_BROKEN;
        }
        // Moved after the sync, so that until then the new bytes lie past the end as read and
        // load's successors see it.
        size += record.size();
        ++waiting;
        g_waiting.fetch_add(1);
        log_line(OSPTK_LOG_WARNING, tx + ": usage spooled to " + path + " (" +
                                        std::to_string(waiting.load()) + " waiting)");
        changed.notify_all();
        return 0;
    }
};

namespace {

// Guards the map and the opening and closing of files, so that two providers of the same servers
// cannot load one file twice. The pointers are weak: the Spools own the file, and the last one
// erases its entry.
std::mutex g_files_mutex;
std::map<std::string, std::weak_ptr<SpoolFile>> g_files;

} // namespace

// The first setting that applies wins. XDG_STATE_HOME and HOME count only as absolute paths;
// OSPTK_SPOOL_DIR is taken as given, even relative.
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

long spool_records_waiting() {
    return g_waiting.load();
}

// Keeps a reference to the provider, which must outlive this object.
Spool::Spool(std::shared_ptr<SpoolFile> file, const Provider &p)
    : file_(std::move(file)), provider_(p) {}

// The file's name is a hash of the server URLs in their order, so a restart with the same servers
// finds its records again, while reordering them leads to another file. File service points do not
// count. Returns null, with the reason logged, when the folder or file cannot be used.
std::unique_ptr<Spool> Spool::open(const Provider &p) {
    std::string servers;
    for (const ServicePoint &sp : p.service_points) {
        if (sp.scheme != Scheme::File) {
            servers += sp.url;
            servers += '\n';
        }
    }
    std::string folder = spool_folder();
    // Makes "/a/b/" and "/a/b" the same key in g_files; the root alone keeps its slash.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    const std::string path = folder + "/provider-" + hex(fnv1a(servers)) + ".spool";
    std::lock_guard files(g_files_mutex);
    std::shared_ptr<SpoolFile> file = g_files[path].lock();
    if (!file) {
        std::string why;
        file = std::make_shared<SpoolFile>();
        file->path = path;
        file->cursor_path = path + ".done";
        // Read when the file is opened; a provider that joins an open file shares the limit
        // already set.
        file->limit = limit_of_environment();
        if (!make_folder(folder, &why) || !file->load(&why)) {
            log_line(OSPTK_LOG_ERROR,
                     "usage spool not opened, so reports no server takes fail: " + why);
            g_files.erase(path);
            return nullptr;
        }
        if (file->waiting > 0) {
            log_line(OSPTK_LOG_WARNING, path + ": " + std::to_string(file->waiting.load()) +
                                            " usage indications waiting from before");
        }
        g_files[path] = file;
    }
    std::unique_ptr<Spool> spool(new Spool(file, p));
    std::lock_guard guard(file->mutex);
    file->providers.push_back(&p);
    // Started by the first provider alone. The thread holds a raw pointer, which stays valid
    // because the last Spool joins it before giving up its share of the file.
    if (!file->deliverer.joinable()) {
        SpoolFile *raw = file.get();
        file->deliverer = std::thread([raw] { raw->deliver_all(); });
    }
    file->changed.notify_all();
    return spool;
}

// Blocks while a delivery through this provider is under way. The provider is removed first, so
// that the deliverer cannot choose it again after that send.
Spool::~Spool() {
    std::thread ending;
    long waiting = 0;
    {
        // Held until the entry is erased, so that no open can join the file between the check for
        // remaining providers and the stop.
        std::lock_guard files(g_files_mutex);
        std::unique_lock guard(file_->mutex);
        std::erase(file_->providers, &provider_);
        file_->changed.notify_all();
        file_->changed.wait(guard, [&] { return file_->in_use != &provider_; });
        if (file_->providers.empty()) {
            // The next provider of these servers opens the file afresh.
            file_->stop = true;
            file_->changed.notify_all();
            ending = std::move(file_->deliverer);
            g_files.erase(file_->path);
        }
        waiting = file_->waiting.load();
    }
    if (ending.joinable()) {
        // Joined after both locks are released, because the deliverer needs the file's mutex to
        // see stop and return.
        ending.join();
        // The records stay on disk but no longer belong to an open file; the next load counts them
        // again.
        g_waiting.fetch_sub(waiting);
        if (waiting > 0) {
            log_line(OSPTK_LOG_WARNING, file_->path + ": " + std::to_string(waiting) +
                                            " usage indications waiting for a server");
        }
    }
}

// The record does not name the provider: whichever live one shares the file may deliver it.
int Spool::put(OSPTUINT64 transaction_id, const wire::Ids &ids, const std::string &body) {
    return file_->put(transaction_id, ids, body);
}

void Spool::kick() noexcept {
    // With nothing waiting a kick costs one atomic load and no lock, and leaves no flag behind.
    if (file_->waiting.load(std::memory_order_relaxed) == 0) {
        return;
    }
    std::lock_guard guard(file_->mutex);
    file_->kicked = true;
    file_->changed.notify_all();
}

} // namespace osptk
