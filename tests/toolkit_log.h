// The toolkit's log lines in a test program: captured from the program's start through the
// toolkit's log sink, so that a test can read why a route table, a usage file or a service
// point failed. A module loaded through the host (qorix_module_load) connects the sink to the
// host's log instead, where the test's log capture finds the lines; reset_toolkit, or
// connect(), takes them back here.
#ifndef ZELKOR_TESTS_TOOLKIT_LOG_H
#define ZELKOR_TESTS_TOOLKIT_LOG_H

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "osptk_extensions.h"
#include "osptk_test.h"

struct ToolkitLine {
    int level;
    std::string text; // without "osptk: "
};

class ToolkitLog {
  public:
    static ToolkitLog &get() {
        static ToolkitLog log;
        return log;
    }

    std::vector<ToolkitLine> lines() {
        std::lock_guard guard(mutex_);
        return lines_;
    }
    void forget() {
        std::lock_guard guard(mutex_);
        lines_.clear();
    }
    // What follows lead in the last line that starts with it; "" when none since forget.
    std::string last(std::string_view lead) {
        std::lock_guard guard(mutex_);
        for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
            if (std::string_view(it->text).starts_with(lead)) {
                return it->text.substr(lead.size());
            }
        }
        return std::string();
    }
    // Connects the capture again, after a test or a load through the host connected a sink of
    // its own.
    void connect() { osptk_set_log_sink(on_line, this); }

  private:
    ToolkitLog() { connect(); }

    static void on_line(void *ctx, int level, const char *line, size_t length) {
        auto *self = static_cast<ToolkitLog *>(ctx);
        std::string_view text(line, length);
        if (text.starts_with("osptk: ")) {
            text.remove_prefix(7);
        }
        std::lock_guard guard(self->mutex_);
        self->lines_.push_back({level, std::string(text)});
    }

    std::mutex mutex_;
    std::vector<ToolkitLine> lines_;
};

// Made before main, so that lines of a test's very first provider are caught too.
inline ToolkitLog &g_toolkit_log = ToolkitLog::get();

// osptk_test_reset, and the lines logged so far forgotten; the capture connected again.
inline void reset_toolkit() {
    osptk_test_reset();
    ToolkitLog::get().connect();
    ToolkitLog::get().forget();
}

// Why the last route table was refused: "PATH:LINE: reason".
inline std::string last_route_table_error() {
    return ToolkitLog::get().last("route table refused: ");
}

// Why the last usage record could not be written: "PATH: cannot write: reason".
inline std::string last_usage_error() {
    std::string line = ToolkitLog::get().last("transaction ");
    const size_t at = line.find(": usage record not kept: ");
    return at == std::string::npos ? std::string() : line.substr(at + 25);
}

// Why the last attempt at a service point failed: "URL: reason (attempt ...)".
inline std::string last_transport_error() {
    std::vector<ToolkitLine> lines = ToolkitLog::get().lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->text.find(" (attempt ") != std::string::npos) {
            return it->text;
        }
    }
    return std::string();
}

#endif
