// ospd's kinds of lines, and its lines said through the shared table of repeats.
#include "log_repeats.h"

namespace ospd {

std::string LogRepeats::kind_of(std::string_view text) {
    std::string kind;
    kind.reserve(text.size());
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'') {
            if (!quoted) {
                // Written at the opening quote, so a quote that never closes still gives '*' and
                // drops the rest of the text: "bad 'x1" becomes "bad '*'".
                kind += "'*'";
            }
            quoted = !quoted;
        } else if (quoted) {
            continue;
        } else if (c >= '0' && c <= '9') {
            // Looks at the output, not the input, so "305" adds one '#' and "1.25" becomes "#.#".
            if (kind.empty() || kind.back() != '#') {
                kind += '#';
            }
        } else {
            kind += c;
        }
    }
    return kind;
}

void LogRepeats::say(const std::vector<zelkor::LineRepeats::Line> &lines) const {
    for (const zelkor::LineRepeats::Line &l : lines) {
        say_(l.text);
    }
}

void LogRepeats::log(std::string_view kind_text, const std::string &line, unsigned burst) {
    // Bypasses the table, so such a line is neither counted nor held back.
    if (kind_text.empty()) {
        say_(line);
        return;
    }
    say(table_.log(kind_of(kind_text), {0, line}, Clock::now(), burst));
}

// The caller supplies the time here, whereas log reads the clock itself.
void LogRepeats::tick(Clock::time_point now) {
    say(table_.tick(now));
}

void LogRepeats::flush(Clock::time_point now) {
    say(table_.flush(now));
}

} // namespace ospd
