// Logging: each line with its level goes through the host's level filter to one sink (standard
// error by default, as "2026-12-21T09:00:00.123Z [LEVEL] message": the time in UTC). A message is
// always one line: control characters and bytes that are not UTF-8 in it are escaped
// (src/common/log_escape.h), its own line end kept.
#ifndef QORIX_LOG_H
#define QORIX_LOG_H

#include "platform/qorix.h"

/* Lines above this level are dropped before they are formatted. */
QORIX_API void qorix_log_set_level(qorix_log_level_t level) noexcept;
QORIX_API qorix_log_level_t qorix_log_get_level() noexcept;

/* "CONSOLE" ... "DEBUG". */
QORIX_API const char *qorix_log_level_name(qorix_log_level_t level) noexcept;
/* Reads a level word as the configuration writes it ("console" ... "debug", any case). */
QORIX_API bool qorix_log_level_from_word(const char *word, qorix_log_level_t *level) noexcept;

/* A sink receives each message as formatted, escaped as above. NULL restores the standard error
 * sink. */
typedef void (*qorix_log_sink_t)(void *ctx, qorix_log_level_t level, const char *text,
                                 qorix_size_t len);
QORIX_API void qorix_log_set_sink(qorix_log_sink_t sink, void *ctx) noexcept;

/* The host's own lines: a line that repeats, the same call site and kind (what sets its lines
 * apart besides the call's own values: a variable's name), is said the first time, then at most
 * once every 10 s with the count held back since ("... (N more like this in the last S s)"); the
 * rest is said by qorix_log_say_held, which the host calls when it unloads a module. kind may be
 * NULL. */
QORIX_API void qorix_log_repeating(const char *file, int line, const char *kind,
                                   qorix_log_level_t level, const char *fmt, ...) noexcept
    QORIX_PRINTF(5, 6);
QORIX_API void qorix_log_say_held() noexcept;
#define QORIX_HOST_LOG(level, kind, ...)                                                           \
    qorix_log_repeating(__FILE__, __LINE__, (kind), (level), __VA_ARGS__)

/* qorix_log_count (platform/qorix.h): messages delivered at a level since the program started. */

#endif
