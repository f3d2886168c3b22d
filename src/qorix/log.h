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

/* qorix_log_count (platform/qorix.h): messages delivered at a level since the program started. */

#endif
