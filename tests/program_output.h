// Running a program from a test, as an operator would from a shell: its standard output and
// exit status. And reading a file whole.
#ifndef ZELKOR_TESTS_PROGRAM_OUTPUT_H
#define ZELKOR_TESTS_PROGRAM_OUTPUT_H

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/wait.h>

struct Output {
    int status; // the exit code, -1 when the program did not exit normally
    std::string out;
    std::string err; // filled by callers that send standard error to a file
};

inline Output run(const std::string &command) {
    Output r{-1, {}, {}};
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) {
        r.out.append(buffer, n);
    }
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The host's log lines begin with their time, "2026-12-21T09:00:00.123Z ": whether this one does.
inline bool has_log_time(std::string_view line) {
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ ";
    if (line.size() < kShape.size()) {
        return false;
    }
    for (size_t i = 0; i < kShape.size(); i++) {
        if (kShape[i] == 'd' ? line[i] < '0' || line[i] > '9' : line[i] != kShape[i]) {
            return false;
        }
    }
    return true;
}

// The text with the time taken off every line that begins with one: what the lines say, the
// same at every run.
inline std::string without_log_times(std::string_view text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(at, end - at);
        if (has_log_time(line)) {
            line.remove_prefix(25);
        }
        out += line;
        at = end;
    }
    return out;
}

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#endif
