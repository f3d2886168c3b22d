// The usage files of the file: transport and their registry.
#include "usage_file.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <map>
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

std::mutex g_last_error_mutex;
std::string g_last_error;

void remember_error(const std::string &path, const char *what, int error) {
    std::string why = path + ": " + what + ": " + std::generic_category().message(error);
    std::lock_guard guard(g_last_error_mutex);
    g_last_error = std::move(why);
}

} // namespace

UsageFile::~UsageFile() {
    close();
}

int UsageFile::append(std::string_view line) {
    int error = 0;
    const char *what = nullptr;
    {
        std::lock_guard guard(mutex_);
        if (fd_ < 0) {
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd_ < 0) {
                error = errno;
                what = "cannot open";
            }
        }
        if (what == nullptr) {
            // A record cut short before ends on a line of its own, so this one stays readable.
            error = torn_ ? write_all(fd_, "\n") : 0;
            if (error == 0) {
                torn_ = false;
                error = write_all(fd_, line);
            }
            if (error != 0) {
                what = "cannot write";
                // The file may be replaced or mended before the next record: open it again then.
                ::close(fd_);
                fd_ = -1;
            } else {
                ++records_;
            }
        }
    }
    if (what != nullptr) {
        remember_error(path_, what, error);
        return kWriteFailed;
    }
    return 0;
}

int UsageFile::write_all(int fd, std::string_view bytes) {
    // One write for the whole record, so a record of another descriptor on the file (another
    // process) cannot land inside it either; a short write goes on where it stopped.
    const char *p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) {
            // A write of nothing would repeat for ever; take it as the device failing.
            const int error = n < 0 ? errno : EIO;
            if (error == EINTR) {
                continue;
            }
            torn_ = torn_ || left < bytes.size();
            return error;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

void UsageFile::close() {
    std::lock_guard guard(mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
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

std::string last_usage_error() {
    std::lock_guard guard(g_last_error_mutex);
    return g_last_error;
}

void forget_usage_error() {
    std::lock_guard guard(g_last_error_mutex);
    g_last_error.clear();
}

} // namespace osptk
