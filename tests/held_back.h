// The count a collapsed log line carries: "TEXT (4,999 more like this in the last 10 s)", its
// line end kept or not.
#ifndef ZELKOR_TESTS_HELD_BACK_H
#define ZELKOR_TESTS_HELD_BACK_H

#include <cstdint>
#include <string>

// Splits a line into its text and the count held back before it: 0, and the whole line, for a
// line without one. The line end, when there is one, stays after the text.
inline void split_held_back(const std::string &line, std::string *text, uint64_t *held) {
    *text = line;
    *held = 0;
    const bool newline = !line.empty() && line.back() == '\n';
    const std::string body = newline ? line.substr(0, line.size() - 1) : line;
    const std::string more = " more like this in the last ";
    const size_t open = body.rfind(" (");
    const size_t at = body.rfind(more);
    if (open == std::string::npos || at == std::string::npos || at < open ||
        !body.ends_with(" s)")) {
        return;
    }
    const std::string count = body.substr(open + 2, at - open - 2);
    const std::string seconds = body.substr(at + more.size(), body.size() - 3 - at - more.size());
    if (count.empty() || count.find_first_not_of("0123456789,") != std::string::npos ||
        seconds.empty() || seconds.find_first_not_of("0123456789") != std::string::npos) {
        return;
    }
    uint64_t n = 0;
    for (char c : count) {
        n = c == ',' ? n : n * 10 + static_cast<uint64_t>(c - '0');
    }
    // Digits in groups of three, as the lines write them: "4,999".
    std::string grouped = std::to_string(n);
    for (size_t i = grouped.size(); i > 3; i -= 3) {
        grouped.insert(i - 3, 1, ',');
    }
    if (grouped != count) {
        return;
    }
    *text = body.substr(0, open) + (newline ? "\n" : "");
    *held = n;
}

#endif
