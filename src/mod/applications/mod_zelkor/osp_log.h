/*
 * The module's lines of the call path, collapsed when they repeat (the `collapse-repeats`
 * setting): a line is known by its call site and its kind (an error number, a profile name),
 * never by the call's own values, so that a failure every call meets is said the first time,
 * then at most once a window with the count of those held back, and what is still held back
 * when the module unloads is said then. Off, every line is said as it comes.
 *
 * Plain buffers and the C library only: what the module allocates on a call is counted, and this
 * takes nothing from the heap but for a line longer than its buffer.
 */
#ifndef OSP_LOG_H
#define OSP_LOG_H

#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "platform/qorix.h"

/* The kind of a line whose site says it with different values that are not the call's own: a
 * number (an error) or a text (a profile's name). Lines of one site and kind collapse together. */
inline uint64_t osp_log_kind(int number) {
    return static_cast<uint32_t>(number);
}
uint64_t osp_log_kind(const char *text);

/* A line of the call path, said through the table below (collapse-repeats on). */
void osp_log_collapsed(const char *file, int line, uint64_t kind, qorix_log_level_t level,
                       const char *fmt, ...) noexcept QORIX_PRINTF(5, 6);
/* Says every line still held back, one line a kind, and empties the table: at the unload. From
 * then on, until osp_log_open at the next load, each line is said as it comes: a call that meets
 * the unloading module has no later unload to say its count. */
void osp_log_say_held() noexcept;
void osp_log_open() noexcept;

/* The table of the sites whose lines are held back: fixed in size, one slot a site and kind. A
 * site beyond its size takes the slot said longest ago, whose held-back lines are handed out to
 * be said first. Times are milliseconds of a monotonic clock. */
class osp_repeats_t {
  public:
    static constexpr int64_t window_ms = 10000;
    static constexpr size_t slots = 16;
    /* The last line held back is kept to this length: a longer one is cut, with "..." after. */
    static constexpr size_t text_size = 2048;

    /* Lines held back: the last of them (without its line end), how many, since when. */
    struct held_t {
        qorix_log_level_t level;
        size_t length;
        uint64_t count;
        long seconds;
        char text[text_size];
    };

    /* Whether a line of site (file, line) and kind met at now is said now. When it is, *held
     * and *seconds are the count held back since the last line of its kind and the time since
     * that line; when not, text is kept as the last held back. evicted->count is that of the
     * lines another kind pushed out of the table had held back (0 when none). */
    bool admit(const char *file, int line, uint64_t kind, qorix_log_level_t level, const char *text,
               size_t length, int64_t now_ms, uint64_t *held, long *seconds,
               held_t *evicted) noexcept;

    /* Hands what every kind holds back to said(const held_t &), empties the table and closes
     * it: every line is said until it is opened again. */
    template <class Said> void take_held(int64_t now_ms, Said &&said) noexcept {
        pthread_mutex_lock(&mutex_);
        closed_ = true;
        for (slot_t &s : slots_) {
            if (s.used && s.held.count > 0) {
                s.held.seconds = static_cast<long>((now_ms - s.said) / 1000);
                said(static_cast<const held_t &>(s.held));
            }
            s.used = false;
            s.held.count = 0;
        }
        pthread_mutex_unlock(&mutex_);
    }

    void open() noexcept {
        pthread_mutex_lock(&mutex_);
        closed_ = false;
        pthread_mutex_unlock(&mutex_);
    }

  private:
    struct slot_t {
        bool used;
        int line;
        const char *file;
        uint64_t kind;
        int64_t said;
        held_t held;
    };
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    bool closed_ = false;
    slot_t slots_[slots] = {};
};

/* n with a comma every three digits ("4,999") into out, which holds 32 bytes. */
const char *osp_grouped(uint64_t n, char *out);

#endif
