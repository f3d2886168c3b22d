#include "log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>

#include "log_escape.h"
#include "qorix_test.h"

namespace {

const char *const kLevelNames[] = {"CONSOLE", "ALERT",  "CRIT", "ERROR",
                                   "WARNING", "NOTICE", "INFO", "DEBUG"};

std::atomic<int> g_level{QORIX_LOG_DEBUG};

std::mutex g_sink_mutex;
qorix_log_sink_t g_sink = nullptr;
void *g_sink_ctx = nullptr;

// Messages delivered at each level since the program started.
std::atomic<unsigned long> g_counts[QORIX_LOG_DEBUG + 1];

std::atomic<bool> g_capturing{false};
std::mutex g_capture_mutex;
std::vector<qorix_log_line> g_captured;

// "2026-12-21T09:00:00.123Z ": the time a line is written, in UTC, as ospd's lines begin.
constexpr size_t kStampLength = 25;

void stamp(char *out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
             static_cast<int>(now.tv_nsec / 1000000));
    // A year past 9999 would not fit: the stamp keeps its width.
    memcpy(out, text, kStampLength);
    out[kStampLength - 1] = ' ';
}

// One write per line keeps lines from different threads whole without a lock.
void stderr_sink(qorix_log_level_t level, const char *text, size_t len) {
    char stackbuf[2048];
    std::string heapbuf;
    const char *name = qorix_log_level_name(level);
    size_t namelen = strlen(name);
    bool newline = len == 0 || text[len - 1] != '\n';
    size_t total = kStampLength + namelen + 3 + len + (newline ? 1 : 0);
    char *out = stackbuf;
    if (total > sizeof(stackbuf)) {
        heapbuf.resize(total);
        out = heapbuf.data();
    }
    size_t at = 0;
    stamp(out);
    at += kStampLength;
    out[at++] = '[';
    memcpy(out + at, name, namelen);
    at += namelen;
    out[at++] = ']';
    out[at++] = ' ';
    memcpy(out + at, text, len);
    at += len;
    if (newline) {
        out[at++] = '\n';
    }
    for (size_t done = 0; done < at;) {
        ssize_t n = write(STDERR_FILENO, out + done, at - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
}

void deliver(qorix_log_level_t level, const char *text, size_t len) {
    if (level <= QORIX_LOG_DEBUG) {
        g_counts[level].fetch_add(1, std::memory_order_relaxed);
    }
    if (g_capturing.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_capture_mutex);
        g_captured.push_back({level, std::string(text, len)});
        return;
    }
    qorix_log_sink_t sink;
    void *ctx;
    {
        std::lock_guard<std::mutex> lock(g_sink_mutex);
        sink = g_sink;
        ctx = g_sink_ctx;
    }
    if (sink != nullptr) {
        sink(ctx, level, text, len);
    } else {
        stderr_sink(level, text, len);
    }
}

// A message is one line whatever its values hold: its own line end is kept, and everything
// before it is escaped, so a value cannot end the line early and start a forged one.
void deliver_line(qorix_log_level_t level, const char *text, size_t len) {
    size_t body = len > 0 && text[len - 1] == '\n' ? len - 1 : len;
    if (zelkor::clean_prefix(std::string_view(text, body)) == body) {
        deliver(level, text, len);
        return;
    }
    std::string line;
    zelkor::escape_append(&line, std::string_view(text, body));
    line.append(text + body, len - body);
    deliver(level, line.data(), line.size());
}

// The host's own lines that repeat, one slot a call site and kind: a fixed table, the slot
// said longest ago giving way to a new site once it is full (what it held back said first).
class Repeats {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{10};

    struct Held {
        qorix_log_level_t level = QORIX_LOG_DEBUG;
        std::string text; // the last line held back, without its line end
        uint64_t count = 0;
        long seconds = 0;
    };

    // Whether the line is said now; when it is, *held and *seconds say what it stands for.
    bool admit(const char *file, int line, std::string_view kind, qorix_log_level_t level,
               std::string_view text, Clock::time_point now, uint64_t *held, long *seconds,
               Held *evicted) {
        std::lock_guard<std::mutex> lock(mutex_);
        *held = 0;
        *seconds = 0;
        Slot *slot = nullptr;
        for (Slot &s : slots_) {
            if (s.used && s.line == line && s.kind == kind &&
                (s.file == file || strcmp(s.file, file) == 0)) {
                slot = &s;
                break;
            }
        }
        if (slot == nullptr) {
            slot = &slots_[0];
            for (Slot &s : slots_) {
                if (!s.used || s.said < slot->said) {
                    slot = &s;
                    if (!s.used) {
                        break;
                    }
                }
            }
            if (slot->used && slot->held.count > 0) {
                slot->held.seconds = since(slot->said, now);
                *evicted = std::move(slot->held);
            }
            slot->used = true;
            slot->file = file;
            slot->line = line;
            slot->kind.assign(kind);
            slot->said = now;
            slot->held = Held{};
            return true;
        }
        if (now - slot->said < kWindow) {
            slot->held.level = level;
            slot->held.text.assign(text);
            slot->held.count++;
            return false;
        }
        *held = slot->held.count;
        *seconds = since(slot->said, now);
        slot->said = now;
        slot->held.count = 0;
        return true;
    }

    std::vector<Held> take_held(Clock::time_point now) {
        std::vector<Held> out;
        std::lock_guard<std::mutex> lock(mutex_);
        for (Slot &s : slots_) {
            if (s.used && s.held.count > 0) {
                s.held.seconds = since(s.said, now);
                out.push_back(std::move(s.held));
            }
            s = Slot{};
        }
        return out;
    }

  private:
    static long since(Clock::time_point then, Clock::time_point now) {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
    }
    struct Slot {
        bool used = false;
        const char *file = "";
        int line = 0;
        std::string kind;
        Clock::time_point said{};
        Held held;
    };
    std::mutex mutex_;
    std::array<Slot, 16> slots_{};
};

Repeats g_repeats;

// 4999 as "4,999".
std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    for (size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, 1, ',');
    }
    return digits;
}

void say_repeated(qorix_log_level_t level, const std::string &text, uint64_t held, long seconds) {
    std::string line = text;
    if (held > 0) {
        line +=
            " (" + grouped(held) + " more like this in the last " + std::to_string(seconds) + " s)";
    }
    line += '\n';
    deliver_line(level, line.data(), line.size());
}

// The last line held back stands for them all, with the count of the others.
void say_held(const Repeats::Held &h) {
    if (h.count > 0) {
        say_repeated(h.level, h.text, h.count - 1, h.seconds);
    }
}

} // namespace

void qorix_log_repeating(const char *file, int line, const char *kind, qorix_log_level_t level,
                         const char *fmt, ...) noexcept {
    if (fmt == nullptr || level < QORIX_LOG_CONSOLE ||
        static_cast<int>(level) > g_level.load(std::memory_order_relaxed)) {
        return;
    }
    try {
        va_list ap;
        va_start(ap, fmt);
        va_list again;
        va_copy(again, ap);
        int n = vsnprintf(nullptr, 0, fmt, ap);
        va_end(ap);
        if (n < 0) {
            va_end(again);
            return;
        }
        std::string text(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(text.data(), text.size(), fmt, again);
        va_end(again);
        text.resize(static_cast<size_t>(n));
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        uint64_t held = 0;
        long seconds = 0;
        Repeats::Held evicted;
        bool said = g_repeats.admit(file != nullptr ? file : "", line, kind != nullptr ? kind : "",
                                    level, text, Repeats::Clock::now(), &held, &seconds, &evicted);
        say_held(evicted);
        if (said) {
            say_repeated(level, text, held, seconds);
        }
    } catch (...) {
        // Out of memory for the line: it is lost.
    }
}

void qorix_log_say_held() noexcept {
    try {
        for (const Repeats::Held &h : g_repeats.take_held(Repeats::Clock::now())) {
            say_held(h);
        }
    } catch (...) {
        // Out of memory: what was held back is not said.
    }
}

unsigned long qorix_log_count(qorix_log_level_t level) noexcept {
    if (level < QORIX_LOG_CONSOLE || level > QORIX_LOG_DEBUG) {
        return 0;
    }
    return g_counts[level].load(std::memory_order_relaxed);
}

void qorix_log_set_level(qorix_log_level_t level) noexcept {
    g_level.store(level, std::memory_order_relaxed);
}

qorix_log_level_t qorix_log_get_level() noexcept {
    return static_cast<qorix_log_level_t>(g_level.load(std::memory_order_relaxed));
}

const char *qorix_log_level_name(qorix_log_level_t level) noexcept {
    if (level < QORIX_LOG_CONSOLE || level > QORIX_LOG_DEBUG) {
        return "DEBUG";
    }
    return kLevelNames[level];
}

bool qorix_log_level_from_word(const char *word, qorix_log_level_t *level) noexcept {
    if (word == nullptr) {
        return false;
    }
    for (int i = QORIX_LOG_CONSOLE; i <= QORIX_LOG_DEBUG; i++) {
        if (strcasecmp(word, kLevelNames[i]) == 0) {
            *level = static_cast<qorix_log_level_t>(i);
            return true;
        }
    }
    return false;
}

void qorix_log_set_sink(qorix_log_sink_t sink, void *ctx) noexcept {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    g_sink = sink;
    g_sink_ctx = ctx;
}

extern "C" void qorix_log_printf(qorix_text_channel_t, const char *, const char *, int,
                                 const char *, qorix_log_level_t level, const char *fmt,
                                 ...) noexcept {
    if (fmt == nullptr || level < QORIX_LOG_CONSOLE ||
        static_cast<int>(level) > g_level.load(std::memory_order_relaxed)) {
        return;
    }
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    try {
        if (static_cast<size_t>(n) < sizeof(buf)) {
            deliver_line(level, buf, static_cast<size_t>(n));
            return;
        }
        std::string big(static_cast<size_t>(n) + 1, '\0');
        va_start(ap, fmt);
        vsnprintf(big.data(), big.size(), fmt, ap);
        va_end(ap);
        deliver_line(level, big.data(), static_cast<size_t>(n));
    } catch (...) {
        // Out of memory for the escaped copy: what can be shown plainly, cut before the first
        // byte that would need an escape.
        size_t shown = std::min(static_cast<size_t>(n), sizeof(buf) - 1);
        deliver(level, buf, zelkor::clean_prefix(std::string_view(buf, shown)));
    }
}

void qorix_test_log_capture(bool on) {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    if (on) {
        g_captured.clear();
    }
    g_capturing.store(on, std::memory_order_release);
}

std::vector<qorix_log_line> qorix_test_log_lines() {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    return g_captured;
}
