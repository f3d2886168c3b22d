/*
 * Runs a command line by splitting it into a name and arguments, calling the registered command
 * through the loader and returning what it wrote. The command writes to a stream whose buffer
 * grows with each formatted write. A stream has to be initialised before use and freed after it,
 * and its text must be copied out before the free.
 */
#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loader.h"

namespace {

qorix_status_t stream_write(qorix_stream_handle_t *stream, const char *fmt, ...) {
    if (stream == nullptr || fmt == nullptr) {
        return QORIX_STATUS_FALSE;
    }
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    // The measuring vsnprintf uses up ap, so the real write needs its own copy, which every return
    // below has to end.
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(again);
        return QORIX_STATUS_FALSE;
    }
    // The extra byte is for the NUL. With 1000 bytes held and 100 to add, need is 1101, so a
    // 1024-byte buffer doubles to 2048.
    size_t need = stream->data_len + static_cast<size_t>(n) + 1;
    if (need > stream->data_size) {
        size_t size = stream->data_size == 0 ? 1024 : stream->data_size;
        while (size < need) {
            size *= 2;
        }
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // alive, and the stream keeps its earlier text.
        void *grown = realloc(stream->data, size);
        if (grown == nullptr) {
            va_end(again);
            return QORIX_STATUS_MEMERR;
        }
        stream->data = grown;
        stream->data_size = size;
    }
    vsnprintf(static_cast<char *>(stream->data) + stream->data_len,
              stream->data_size - stream->data_len, fmt, again);
    va_end(again);
    // The NUL is not counted, so the next write starts on top of it and the text stays one string.
    stream->data_len += static_cast<size_t>(n);
    return QORIX_STATUS_SUCCESS;
}

} // namespace

void qorix_stream_init(qorix_stream_handle_t *stream) noexcept {
    *stream = qorix_stream_handle_t{};
    stream->write_function = stream_write;
}

void qorix_stream_free(qorix_stream_handle_t *stream) noexcept {
    free(stream->data);
    // Resets the pointer and sizes, so a second free is harmless and the stream can be written to
    // again.
    qorix_stream_init(stream);
}

const char *qorix_stream_text(const qorix_stream_handle_t *stream) noexcept {
    return stream->data != nullptr ? static_cast<const char *>(stream->data) : "";
}

qorix_status_t qorix_console_execute(const char *line, qorix_core_session_t *session,
                                     std::string *reply) noexcept {
    try {
        reply->clear();
        std::string text = line != nullptr ? line : "";
        size_t start = text.find_first_not_of(' ');
        if (start == std::string::npos) {
            *reply = "-ERR no command\n";
            return QORIX_STATUS_NOTIMPL;
        }
        size_t end = text.find(' ', start);
        std::string name = text.substr(start, end == std::string::npos ? end : end - start);
        std::string args;
        // Exactly one blank is dropped after the name: "show" and "show " both pass NULL, while
        // "show  x" passes " x".
        bool has_args = end != std::string::npos && end + 1 < text.size();
        if (has_args) {
            args = text.substr(end + 1);
        }
        qorix_stream_handle_t stream;
        qorix_stream_init(&stream);
        qorix_status_t status = QORIX_STATUS_NOTIMPL;
        // Through the loader, which keeps the command's module mapped while it runs.
        bool found = qorix_api_call(name.c_str(), has_args ? args.c_str() : nullptr, session,
                                    &stream, &status);
        // Found is kept apart from the status, since a registered command may itself return
        // QORIX_STATUS_NOTIMPL and its reply must then be kept.
        if (!found) {
            qorix_stream_free(&stream);
            *reply = "-ERR " + name + " Command not found!\n";
            return QORIX_STATUS_NOTIMPL;
        }
        *reply = qorix_stream_text(&stream);
        qorix_stream_free(&stream);
        return status;
    } catch (...) {
        return QORIX_STATUS_MEMERR;
    }
}
