#include "osp_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool osp_same_site(const char *a, const char *b) {
    return a == b || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
}

int64_t osp_now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void osp_keep(osp_repeats_t::held_t *held, qorix_log_level_t level, const char *text,
              size_t length) {
    held->level = level;
    if (length < sizeof(held->text)) {
        memcpy(held->text, text, length);
        held->length = length;
        return;
    }
    const size_t kept = sizeof(held->text) - 4;
    memcpy(held->text, text, kept);
    memcpy(held->text + kept, "...", 3);
    held->length = kept + 3;
}

osp_repeats_t osp_repeats;

/* A line as the host shows it: one line, with the count held back before it when there is one. */
void osp_say(qorix_log_level_t level, const char *text, size_t length, uint64_t held,
             long seconds) {
    if (held == 0) {
        qorix_log_printf(QORIX_CHANNEL_LOG, level, "%.*s\n", static_cast<int>(length), text);
        return;
    }
    char count[32];
    qorix_log_printf(QORIX_CHANNEL_LOG, level, "%.*s (%s more like this in the last %ld s)\n",
                     static_cast<int>(length), text, osp_grouped(held, count), seconds);
}

/* The last line held back stands for all of them: it is said, with the count of the others. */
void osp_say_held(const osp_repeats_t::held_t &h) {
    if (h.count > 0) {
        osp_say(h.level, h.text, h.length, h.count - 1, h.seconds);
    }
}

} // namespace

uint64_t osp_log_kind(const char *text) {
    // FNV-1a, with a bit above 32 set so that no text takes the kind of a number.
    uint64_t hash = 14695981039346656037ull;
    for (const char *p = text != nullptr ? text : ""; *p != '\0'; p++) {
        hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    }
    return hash | (1ull << 32);
}

const char *osp_grouped(uint64_t n, char *out) {
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    size_t at = 0;
    while (count > 0) {
        out[at++] = digits[--count];
        if (count > 0 && count % 3 == 0) {
            out[at++] = ',';
        }
    }
    out[at] = '\0';
    return out;
}

bool osp_repeats_t::admit(const char *file, int line, uint64_t kind, qorix_log_level_t level,
                          const char *text, size_t length, int64_t now_ms, uint64_t *held,
                          long *seconds, held_t *evicted) noexcept {
    pthread_mutex_lock(&mutex_);
    evicted->count = 0;
    *held = 0;
    *seconds = 0;
    if (closed_) {
        pthread_mutex_unlock(&mutex_);
        return true;
    }
    slot_t *slot = nullptr;
    for (slot_t &s : slots_) {
        if (s.used && s.line == line && s.kind == kind && osp_same_site(s.file, file)) {
            slot = &s;
            break;
        }
    }
    bool said = true;
    if (slot == nullptr) {
        // A new site takes a free slot, else the one said longest ago.
        slot = &slots_[0];
        for (slot_t &s : slots_) {
            if (!s.used || s.said < slot->said) {
                slot = &s;
                if (!s.used) {
                    break;
                }
            }
        }
        if (slot->used && slot->held.count > 0) {
            slot->held.seconds = static_cast<long>((now_ms - slot->said) / 1000);
            memcpy(evicted, &slot->held, sizeof(*evicted));
        }
        slot->used = true;
        slot->file = file;
        slot->line = line;
        slot->kind = kind;
        slot->said = now_ms;
        slot->held.count = 0;
    } else if (now_ms - slot->said < window_ms) {
        osp_keep(&slot->held, level, text, length);
        slot->held.count++;
        said = false;
    } else {
        *held = slot->held.count;
        *seconds = static_cast<long>((now_ms - slot->said) / 1000);
        slot->said = now_ms;
        slot->held.count = 0;
    }
    pthread_mutex_unlock(&mutex_);
    return said;
}

void osp_log_collapsed(const char *file, int line, uint64_t kind, qorix_log_level_t level,
                       const char *fmt, ...) noexcept {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    char *text = buf;
    if (static_cast<size_t>(n) >= sizeof(buf)) {
        // A line longer than the buffer (values of many kilobytes): on the heap, or cut when
        // there is none left.
        if (char *big = static_cast<char *>(malloc(static_cast<size_t>(n) + 1))) {
            va_start(ap, fmt);
            vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
            va_end(ap);
            text = big;
        } else {
            n = static_cast<int>(sizeof(buf) - 1);
        }
    }
    // The line end is the host's to add, after the count.
    size_t length = static_cast<size_t>(n);
    if (length > 0 && text[length - 1] == '\n') {
        length--;
    }
    uint64_t held = 0;
    long seconds = 0;
    osp_repeats_t::held_t evicted;
    const bool said = osp_repeats.admit(file, line, kind, level, text, length, osp_now_ms(), &held,
                                        &seconds, &evicted);
    // What the kind pushed out held back is older than this line: said before it.
    osp_say_held(evicted);
    if (said) {
        osp_say(level, text, length, held, seconds);
    }
    if (text != buf) {
        free(text);
    }
}

void osp_log_say_held() noexcept {
    osp_repeats.take_held(osp_now_ms(), osp_say_held);
}

void osp_log_open() noexcept {
    osp_repeats.open();
}
