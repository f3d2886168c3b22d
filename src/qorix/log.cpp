// The host's log: levels, the sink lines go to, one line per message whatever it quotes, and
// the lines of a call site that repeat collapsed with their count.
#include "log.h"

#include <algorithm>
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
#include <vector>

#include "line_repeats.h"
#include "log_escape.h"
#include "qorix_test.h"

namespace {

// Indexed by the level's value, so the order here must follow the enum; qorix_log_level_from_word
// searches the same table and returns the index as the level.
const char *const kLevelNames[] = {"CONSOLE", "ALERT",  "CRIT", "ERROR",
                                   "WARNING", "NOTICE", "INFO", "DEBUG"};

std::atomic<int> g_level{QORIX_LOG_DEBUG};

// Guards the sink and its context as a pair, so that a line is not sent to a new function with the
// old context.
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
    // The 3 is for "[", "]" and the space: "hi" at INFO without a line end needs 25 + 4 + 3 + 2 +
    // 1 = 35 bytes.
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
    // A short write goes on from where it stopped; an error or a zero result gives up the rest of
    // the line.
    for (size_t done = 0; done < at;) {
        ssize_t n = write(STDERR_FILENO, out + done, at - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
}

void deliver(qorix_log_level_t level, const char *text, size_t len) {
    // Keeps the index inside g_counts. Levels below CONSOLE need no test here, since
    // qorix_log_printf has already refused them.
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
        // The pair is copied under the lock and called outside it, so a sink may itself log or
        // change the sink without deadlock. A call under way can therefore still use the old
        // context just after qorix_log_set_sink returns.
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
    // For "a\nb\n" the body is the first 3 bytes: the inner line end is escaped, and the last one
    // is put back as it was.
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
zelkor::LineRepeats g_repeats{16};

// A call site and kind as one key; neither a file name nor a kind holds a NUL.
std::string site_key(const char *file, int line, const char *kind) {
    std::string key = file;
    key += '\0';
    key += std::to_string(line);
    key += '\0';
    key += kind;
    return key;
}

void say_lines(const std::vector<zelkor::LineRepeats::Line> &lines) {
    for (const zelkor::LineRepeats::Line &l : lines) {
        std::string text = l.text + '\n';
        deliver_line(static_cast<qorix_log_level_t>(l.level), text.data(), text.size());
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
        say_lines(
            g_repeats.log(site_key(file != nullptr ? file : "", line, kind != nullptr ? kind : ""),
                          {level, std::move(text)}, zelkor::LineRepeats::Clock::now()));
    } catch (...) {
        // Out of memory for the line: it is lost.
    }
}

void qorix_log_say_held() noexcept {
    try {
        say_lines(g_repeats.flush(zelkor::LineRepeats::Clock::now()));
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
    // The level is tested before any formatting, so a dropped message costs one relaxed load and
    // is not counted.
    if (fmt == nullptr || level < QORIX_LOG_CONSOLE ||
        static_cast<int>(level) > g_level.load(std::memory_order_relaxed)) {
        return;
    }
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    // The result is the full length even when the text was cut: 2047 still fits with its
    // terminator, 2048 takes the heap path below.
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    // This function is noexcept, so an exception leaving it would end the program.
    try {
        if (static_cast<size_t>(n) < sizeof(buf)) {
            deliver_line(level, buf, static_cast<size_t>(n));
            return;
        }
        std::string big(static_cast<size_t>(n) + 1, '\0');
        // The first pass used up the argument list, so it has to be started again.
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
    // Switched while the mutex is held, after the clearing, so a thread that sees the flag on
    // finds the buffer already emptied.
    g_capturing.store(on, std::memory_order_release);
}

std::vector<qorix_log_line> qorix_test_log_lines() {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    return g_captured;
}
