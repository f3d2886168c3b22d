#include "base/log.h"

#include <atomic>
#include <mutex>
#include <string>

#include "log_escape.h"

namespace {

// Set before providers are made and read by every failure; a mutex keeps the sink and its
// context together while one is replaced.
std::mutex g_mutex;
osptk_log_sink_t g_sink = nullptr;
void *g_ctx = nullptr;
std::atomic<bool> g_set{false};

} // namespace

namespace osptk {

bool log_wanted() noexcept {
    return g_set.load(std::memory_order_acquire);
}

std::string shown_url(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return std::string(url);
    }
    const size_t authority = scheme + 3;
    size_t end = url.find_first_of("/?#", authority);
    if (end == std::string_view::npos) {
        end = url.size();
    }
    // The user information ends at the last '@'; its first ':' starts the password.
    const size_t at = url.rfind('@', end - 1);
    if (at == std::string_view::npos || at < authority) {
        return std::string(url);
    }
    const size_t colon = url.find(':', authority);
    if (colon == std::string_view::npos || colon > at) {
        return std::string(url);
    }
    std::string shown(url.substr(0, colon + 1));
    shown += "***";
    shown += url.substr(at);
    return shown;
}

void log_line(int level, std::string_view text) noexcept {
    if (!log_wanted()) {
        return;
    }
    try {
        std::string line = "osptk: ";
        zelkor::escape_append(&line, text);
        std::lock_guard guard(g_mutex);
        if (g_sink != nullptr) {
            g_sink(g_ctx, level, line.data(), line.size());
        }
    } catch (...) {
        // A line that cannot be made is lost; the failure it told of is still returned.
    }
}

} // namespace osptk

namespace osptk {

void set_log_sink(osptk_log_sink_t sink, void *ctx) noexcept {
    std::lock_guard guard(g_mutex);
    g_sink = sink;
    g_ctx = ctx;
    g_set.store(sink != nullptr, std::memory_order_release);
}

} // namespace osptk
