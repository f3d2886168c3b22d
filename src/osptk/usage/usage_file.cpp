// The usage files of the file: transport and their registry.
#include "usage/usage_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <linux/futex.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

#include "base/log.h"
#include "platform/osptk.h"

namespace osptk {

namespace {

// The toolkit has no number of its own for an I/O failure; to the caller, a record that could
// not be kept is a usage indication the server did not take.
constexpr int kWriteFailed = OSPC_ERR_TRAN_REQUEST_REFUSED;

std::mutex g_registry_mutex;
// Never shrinks: one entry per usage file the process has named, so a file keeps one object,
// and so one descriptor, across OSPPCleanup and providers coming and going.
std::map<std::string, std::shared_ptr<UsageFile>, std::less<>> g_registry;

// The usage file's lines about a cut-off record: warnings, since what was accepted is kept.
void report_torn(const std::string &line) {
    log_line(OSPTK_LOG_WARNING, line);
}

std::string why(const char *what, const std::string &path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

// Syncs the folder that holds path, so that a file just made in it keeps its name across a power
// cut: 0, or the errno of what failed, with *folder the folder's path.
int sync_folder(const std::string &path, std::string *folder) {
    const size_t slash = path.find_last_of('/');
    *folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// A new file beside the usage file for its cut-off tail: "<usage file>.torn-<UTC time>", with
// "-2", "-3", ... after it when that name is taken. -1 and errno when none can be made.
int make_aside(const std::string &path, std::string *aside) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path + ".torn-" + stamp;
    for (int n = 1; n <= 100; ++n) {
        *aside = n == 1 ? base : base + "-" + std::to_string(n);
        int fd = ::open(aside->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// Copies [from, to) of in to out: 0, or the errno of what failed.
int copy_range(int in, int out, off_t from, off_t to) {
    char buf[8192];
    while (from < to) {
        const auto want = static_cast<size_t>(std::min<off_t>(to - from, sizeof buf));
        ssize_t n = ::pread(in, buf, want, from);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n < 0 ? errno : EIO;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w <= 0) {
                if (w < 0 && errno == EINTR) {
                    continue;
                }
                return w < 0 ? errno : EIO;
            }
            done += w;
        }
        from += n;
    }
    return 0;
}

// The usage file ends inside a line when a process was killed while writing a record, or a
// write was cut short: that part is no record that a report returned success for. It is moved
// to a file beside the usage file and cut off, so that every line of the file is one record and
// the next one starts a line of its own. fd is the file's append descriptor, st what fstat says
// of it now, under the exclusive lock that every writer of the file holds for its writes: so no
// live writer is halfway through the part.
void set_aside_cut_line(int fd, const std::string &path, const struct stat &st) {
    if (!S_ISREG(st.st_mode) || st.st_size == 0) {
        return;
    }
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        report_torn("usage file: cannot check the last line: " + why("cannot read", path, errno));
        return;
    }
    struct stat same {};
    char last = '\n';
    if (::fstat(in, &same) != 0 || same.st_ino != st.st_ino || same.st_dev != st.st_dev ||
        ::pread(in, &last, 1, st.st_size - 1) != 1 || last == '\n') {
        ::close(in);
        return;
    }
    // Back to the last newline: what follows it is the cut part.
    off_t keep = 0;
    char buf[8192];
    for (off_t end = st.st_size; end > 0 && keep == 0;) {
        const off_t start = std::max<off_t>(0, end - static_cast<off_t>(sizeof buf));
        const auto size = static_cast<size_t>(end - start);
        if (::pread(in, buf, size, start) != static_cast<ssize_t>(size)) {
            report_torn("usage file: cannot check the last line: " +
                        why("cannot read", path, errno != 0 ? errno : EIO));
            ::close(in);
            return;
        }
        if (const void *nl = ::memrchr(buf, '\n', size)) {
            keep = start + (static_cast<const char *>(nl) - buf) + 1;
        }
        end = start;
    }
    const off_t cut = st.st_size - keep;
    std::string aside;
    int error = 0;
    const int out = make_aside(path, &aside);
    if (out < 0) {
        error = errno;
    } else {
        error = copy_range(in, out, keep, st.st_size);
        // Kept on disk, and under its name, before the usage file loses them.
        if (error == 0 && ::fdatasync(out) != 0) {
            error = errno;
        }
        ::close(out);
    }
    ::close(in);
    std::string folder;
    const int sync_error = error == 0 ? sync_folder(aside, &folder) : 0;
    if (::ftruncate(fd, keep) != 0) {
        // The part stays; a newline at least starts the next record on a line of its own.
        const int cut_error = errno;
        [[maybe_unused]] ssize_t ignored = ::write(fd, "\n", 1);
        report_torn(
            "usage file " + path + ": its last line was cut short (" + std::to_string(cut) +
            " bytes without a newline), left in place: " + why("cannot truncate", path, cut_error));
        return;
    }
    if (error != 0) {
        report_torn("usage file " + path + ": its last line was cut short; " + std::to_string(cut) +
                    " bytes dropped: " + why("cannot write", aside, error));
        return;
    }
    if (sync_error != 0) {
        report_torn("usage file " + path + ": its last line was cut short; moved " +
                    std::to_string(cut) + " bytes to " + aside +
                    ", which a power cut may lose: " + why("cannot sync", folder, sync_error));
        return;
    }
    report_torn("usage file " + path + ": its last line was cut short; moved " +
                std::to_string(cut) + " bytes to " + aside);
}

// Opens the usage file for appending; -1 and errno when it cannot be. A file made here has its
// folder synced, so that the records written to it are not lost with its name at a power cut.
int open_for_append(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) {
        return fd;
    }
    const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (made < 0) {
        return -1;
    }
    std::string folder;
    if (const int error = sync_folder(path, &folder); error != 0) {
        log_line(OSPTK_LOG_WARNING, "usage file " + path + ": made, but a power cut may lose it: " +
                                        why("cannot sync", folder, error));
    }
    return made;
}

} // namespace

UsageFile::~UsageFile() {
    close();
}

namespace {

// How many batches a writer writes, while more records keep arriving, before it hands the file
// to the first thread still waiting: going on spares the file a thread's wake-up between
// batches, stopping bounds how long the writer's own call waits.
constexpr int kBatchesPerWriter = 4;

// How many threads of records already written a thread wakes while its own record waits (each
// wake-up costs its waker some microseconds on a VM).
constexpr int kWakesPerArrival = 2;

// A futex on the word at that address. The waker names only the address: the entry it woke may
// be gone by then, and the kernel neither reads nor writes the word to wake a sleeper.
void futex_wait(const std::atomic<int> *word, int expected) {
    ::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(const void *word) {
    ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace

int UsageFile::append(std::string_view line, std::string *why) {
    Waiting me;
    me.line = line;
    run(me);
    if (me.what != nullptr) {
        if (why != nullptr) {
            *why = path_ + ": " + me.what + ": " + std::generic_category().message(me.error);
        }
        return kWriteFailed;
    }
    return 0;
}

void UsageFile::close() {
    Waiting me;
    me.close = true;
    run(me);
}

void UsageFile::run(Waiting &me) {
    bool write = false;
    Waiting *to_wake = nullptr;
    {
        std::lock_guard guard(mutex_);
        (tail_ != nullptr ? tail_->next : head_) = &me;
        tail_ = &me;
        write = !writing_;
        writing_ = true;
        if (!write) {
            to_wake = take_written(kWakesPerArrival);
        }
    }
    if (!write) {
        // While its own record waits, this thread tells a few of those written that they are.
        wake(to_wake);
        if (wait_turn(me) != Waiting::kWrite) {
            return;
        }
    }
    // This thread writes everything queued by now, its own entry first among them.
    for (int round = 1;; ++round) {
        Waiting *batch = nullptr;
        {
            std::lock_guard guard(mutex_);
            batch = head_;
            head_ = tail_ = nullptr;
        }
        const int written = write_batch(batch);
        if (batch == &me) {
            batch = me.next; // this thread's own entry needs no waking
        }
        Waiting *last = batch;
        while (last != nullptr && last->next != nullptr) {
            last = last->next;
        }
        Waiting *heir = nullptr;
        Waiting *left = nullptr;
        bool more = false;
        {
            std::lock_guard guard(mutex_);
            records_ += written;
            // Their threads sleep on: woken by those who arrive while this one writes on, so
            // that no wake-up stands between two batches, or else below.
            if (batch != nullptr) {
                last->next = written_;
                written_ = batch;
            }
            if (head_ == nullptr) {
                writing_ = false;
            } else if (round < kBatchesPerWriter) {
                more = true;
            } else {
                heir = head_; // stays queued: the entries after it are its batch
            }
            if (!more) {
                left = take_written(-1);
            }
        }
        if (heir != nullptr) {
            release(heir, Waiting::kWrite);
        }
        wake(left);
        if (!more) {
            return;
        }
    }
}

UsageFile::Waiting *UsageFile::take_written(int most) {
    Waiting *taken = written_;
    Waiting *last = nullptr;
    for (Waiting *w = written_; w != nullptr && most != 0; w = w->next, --most) {
        last = w;
    }
    if (last == nullptr) {
        return nullptr;
    }
    written_ = last->next;
    last->next = nullptr;
    return taken;
}

void UsageFile::wake(Waiting *list) {
    // Each next is read before its entry is done: its thread may return at once.
    for (Waiting *w = list; w != nullptr;) {
        Waiting *after = w->next;
        release(w, Waiting::kDone);
        w = after;
    }
}

int UsageFile::wait_turn(Waiting &me) {
    for (;;) {
        int state = me.state.load(std::memory_order_acquire);
        if (state == Waiting::kQueued &&
            me.state.compare_exchange_strong(state, Waiting::kAsleep, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            state = Waiting::kAsleep;
        }
        if (state != Waiting::kQueued && state != Waiting::kAsleep) {
            return state;
        }
        // Also woken by nothing at all, or by a waker of an entry once at this address: the
        // state says which.
        futex_wait(&me.state, Waiting::kAsleep);
    }
}

void UsageFile::release(Waiting *w, int state) {
    const void *word = &w->state;
    if (w->state.exchange(state, std::memory_order_acq_rel) == Waiting::kAsleep) {
        futex_wake(word);
    }
}

int UsageFile::write_batch(Waiting *batch) {
    int records = 0;
    Waiting *next = batch; // the first entry without its outcome
    while (next != nullptr) {
        if (next->close) {
            if (fd_ >= 0) {
                ::close(fd_);
                fd_ = -1;
                end_ = -1;
            }
            next = next->next;
            continue;
        }
        if (fd_ < 0) {
            fd_ = open_for_append(path_);
            if (fd_ < 0) {
                next->what = "cannot open";
                next->error = errno;
                next = next->next;
                continue;
            }
        }
        // The records up to the next close go in one write, each from its appender's buffer.
        size_t count = 0;
        for (Waiting *w = next; w != nullptr && !w->close; w = w->next) {
            ++count;
        }
        iovec one;
        iovec *parts = &one;
        if (count > 1) {
            try {
                batch_parts_.resize(count);
                parts = batch_parts_.data();
            } catch (...) {
                count = 1; // without room to list them, one write each
            }
        }
        {
            Waiting *w = next;
            for (size_t i = 0; i < count; ++i, w = w->next) {
                parts[i] = {const_cast<char *>(w->line.data()), w->line.size()};
            }
        }
        take_for_write();
        size_t written = 0;
        const int error = write_all(fd_, parts, count, &written);
        end_ = error == 0 && end_ >= 0 ? end_ + static_cast<off_t>(written) : -1;
        ::flock(fd_, LOCK_UN);
        // The records that went out whole before a failure stay written.
        size_t end = 0;
        while (count > 0 && end + next->line.size() <= written) {
            end += next->line.size();
            next = next->next;
            --count;
            ++records;
        }
        if (error != 0) {
            // A part of a record written stays until the next write, which sets it aside
            // (take_for_write).
            next->what = "cannot write";
            next->error = error;
            next = next->next;
            // The file may be replaced or mended before the next record: open it again then.
            ::close(fd_);
            fd_ = -1;
        }
    }
    return records;
}

void UsageFile::take_for_write() {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    // Without locks (a file system that has none) the file is checked all the same.
    // Where this process's last write left the file, its newline ends the file: nobody wrote
    // since. Otherwise another process did, or the file was cut or replaced: its last line is
    // checked. (The size from lseek: a third of the cost of fstat, on every write.)
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    if (size >= 0 && size == end_) {
        return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
        set_aside_cut_line(fd_, path_, st);
    }
    end_ = ::lseek(fd_, 0, SEEK_END);
}

int UsageFile::write_all(int fd, iovec *parts, size_t count, size_t *written) {
    // One write for the whole of it, so a record of another descriptor on the file (another
    // process) cannot land inside it either; a short write goes on where it stopped.
    *written = 0;
    int error = 0;
    while (count > 0) {
        ssize_t n = ::writev(fd, parts, static_cast<int>(std::min<size_t>(count, IOV_MAX)));
        if (n <= 0) {
            // A write of nothing would repeat for ever; take it as the device failing.
            error = n < 0 ? errno : EIO;
            if (error == EINTR) {
                error = 0;
                continue;
            }
            break;
        }
        *written += static_cast<size_t>(n);
        for (auto left = static_cast<size_t>(n); left > 0;) {
            size_t taken = std::min(left, parts->iov_len);
            parts->iov_base = static_cast<char *>(parts->iov_base) + taken;
            parts->iov_len -= taken;
            left -= taken;
            if (parts->iov_len == 0) {
                ++parts;
                --count;
            }
        }
    }
    return error;
}

int UsageFile::records_written() {
    std::lock_guard guard(mutex_);
    return records_;
}

void UsageFile::forget_records_written() {
    std::lock_guard guard(mutex_);
    records_ = 0;
}

std::string path_beside_table(const std::string &table_path, const char *extension) {
    namespace fs = std::filesystem;
    fs::path path(table_path);
    std::error_code ignored;
    fs::path absolute = fs::absolute(path, ignored);
    if (!absolute.empty()) {
        path = absolute.lexically_normal();
    }
    path.replace_extension(extension);
    return path.string();
}

std::string usage_path_of(const std::string &table_path) {
    return path_beside_table(table_path, ".usage.jsonl");
}

std::shared_ptr<UsageFile> usage_file_for(const std::string &usage_path) {
    std::lock_guard guard(g_registry_mutex);
    auto it = g_registry.find(usage_path);
    if (it == g_registry.end()) {
        it = g_registry.emplace(usage_path, std::make_shared<UsageFile>(usage_path)).first;
    }
    return it->second;
}

void close_usage_files() {
    std::lock_guard guard(g_registry_mutex);
    for (auto &[path, file] : g_registry) {
        file->close();
    }
}

int usage_records_written() {
    std::lock_guard guard(g_registry_mutex);
    int total = 0;
    for (auto &[path, file] : g_registry) {
        total += file->records_written();
    }
    return total;
}

void forget_usage_records_written() {
    std::lock_guard guard(g_registry_mutex);
    for (auto &[path, file] : g_registry) {
        file->forget_records_written();
    }
}

} // namespace osptk
