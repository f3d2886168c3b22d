// Console commands: "NAME ARGS" runs the command NAME with ARGS and collects its reply.
#ifndef QORIX_CONSOLE_H
#define QORIX_CONSOLE_H

#include <string>

#include "platform/qorix.h"

/* A stream whose write_function appends to a growing buffer. */
QORIX_API void qorix_stream_init(qorix_stream_handle_t *stream) noexcept;
QORIX_API void qorix_stream_free(qorix_stream_handle_t *stream) noexcept;
/* What was written so far; "" when nothing. */
QORIX_API const char *qorix_stream_text(const qorix_stream_handle_t *stream) noexcept;

/* Runs a command line. The command gets the text after the blank that follows its name, or
 * NULL when nothing follows. Returns the command's status; QORIX_STATUS_NOTIMPL, with an
 * "-ERR" reply, when no such command is registered. */
QORIX_API qorix_status_t qorix_console_execute(const char *line, qorix_core_session_t *session,
                                               std::string *reply) noexcept;

#endif
