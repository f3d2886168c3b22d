// The usage files of the file: transport and their registry.
#include "usage_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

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

} // namespace

UsageFile::~UsageFile() {
    close();
}

namespace {

// A waiter's turn comes when one batch of records has been written, a few microseconds: it spins
// that long before it sleeps, rather than paying a sleep and a wake-up per record.
constexpr int kSpins = BriefMutex::kSpins;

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
    {
        std::lock_guard guard(mutex_);
        queue_.push_back(&me);
        if (!writing_) {
            writing_ = true;
            me.state.store(Waiting::kWrite, std::memory_order_relaxed);
        }
    }
    if (wait_turn(me) == Waiting::kDone) {
        return;
    }
    // This thread writes everything queued by now, its own entry among them.
    {
        std::lock_guard guard(mutex_);
        batch_entries_.swap(queue_);
    }
    write_batch(batch_entries_);
    {
        std::lock_guard guard(mutex_);
        for (Waiting *w : batch_entries_) {
            records_ += !w->close && w->what == nullptr ? 1 : 0;
        }
        // Once done, an entry's thread may return at once: nothing here touches it after.
        for (Waiting *w : batch_entries_) {
            w->state.store(Waiting::kDone, std::memory_order_release);
        }
        batch_entries_.clear();
        // What arrived meanwhile is written by the first of its threads, which waits anyway.
        if (queue_.empty()) {
            writing_ = false;
        } else {
            queue_.front()->state.store(Waiting::kWrite, std::memory_order_release);
        }
    }
    batches_.fetch_add(1, std::memory_order_release);
    batches_.notify_all();
}

int UsageFile::wait_turn(const Waiting &me) {
    for (int i = 0; i < kSpins; ++i) {
        int state = me.state.load(std::memory_order_acquire);
        if (state != Waiting::kQueued) {
            return state;
        }
        relax();
    }
    for (;;) {
        // The writer changes the state before it counts the batch, so a sleeper either sees
        // the state or wakes for the count.
        unsigned seen = batches_.load(std::memory_order_acquire);
        int state = me.state.load(std::memory_order_acquire);
        if (state != Waiting::kQueued) {
            return state;
        }
        batches_.wait(seen, std::memory_order_acquire);
    }
}

void UsageFile::write_batch(const std::vector<Waiting *> &batch) {
    size_t next = 0; // the first entry without its outcome
    while (next < batch.size()) {
        if (batch[next]->close) {
            if (fd_ >= 0) {
                ::close(fd_);
                fd_ = -1;
            }
            ++next;
            continue;
        }
        if (fd_ < 0) {
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd_ < 0) {
                batch[next]->what = "cannot open";
                batch[next]->error = errno;
                ++next;
                continue;
            }
        }
        size_t written = 0;
        int error = 0;
        // A record cut short before ends on a line of its own, so the next one stays readable.
        if (torn_) {
            iovec newline = {const_cast<char *>("\n"), 1};
            if ((error = write_all(fd_, &newline, 1, &written)) == 0) {
                torn_ = false;
            }
        }
        // The records up to the next close go in one write, each from its appender's buffer.
        size_t count = 0;
        while (next + count < batch.size() && !batch[next + count]->close) {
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
        for (size_t i = 0; i < count; ++i) {
            const std::string_view line = batch[next + i]->line;
            parts[i] = {const_cast<char *>(line.data()), line.size()};
        }
        if (error == 0) {
            error = write_all(fd_, parts, count, &written);
        } else {
            written = 0;
        }
        // The records that went out whole before a failure stay written.
        size_t end = 0;
        while (count > 0 && end + batch[next]->line.size() <= written) {
            end += batch[next]->line.size();
            ++next;
            --count;
        }
        if (error != 0) {
            torn_ = torn_ || written > end;
            batch[next]->what = "cannot write";
            batch[next]->error = error;
            ++next;
            // The file may be replaced or mended before the next record: open it again then.
            ::close(fd_);
            fd_ = -1;
        }
    }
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

std::string usage_path_of(const std::string &table_path) {
    namespace fs = std::filesystem;
    fs::path path(table_path);
    std::error_code ignored;
    fs::path absolute = fs::absolute(path, ignored);
    if (!absolute.empty()) {
        path = absolute.lexically_normal();
    }
    path.replace_extension(".usage.jsonl");
    return path.string();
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
