// One log line from any text: control characters and bytes that are not UTF-8 are written as
// escapes (\r, \n, \t, \xNN), so that no text handed to a log can split its line or start one
// of its own. Shared by the host's log, the toolkit's and ospd's.
#ifndef ZELKOR_LOG_ESCAPE_H
#define ZELKOR_LOG_ESCAPE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace zelkor {

// The length of the well-formed UTF-8 sequence at p (at most end - p bytes), or 0 when none
// starts there. Overlong forms, surrogates and code points past U+10FFFF are not well formed.
inline size_t utf8_sequence(const unsigned char *p, const unsigned char *end) {
    const unsigned char c = p[0];
    size_t n = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        low = c == 0xe0 ? 0xa0 : 0x80;
        high = c == 0xed ? 0x9f : 0xbf;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        low = c == 0xf0 ? 0x90 : 0x80;
        high = c == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (static_cast<size_t>(end - p) < n || p[1] < low || p[1] > high) {
        return 0;
    }
    for (size_t i = 2; i < n; ++i) {
        if (p[i] < 0x80 || p[i] > 0xbf) {
            return 0;
        }
    }
    return n;
}

inline void append_escaped(std::string &out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            ++p;
            continue;
        }
        if (c >= 0x80) {
            if (size_t n = utf8_sequence(p, end); n != 0) {
                out.append(reinterpret_cast<const char *>(p), n);
                p += n;
                continue;
            }
        }
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
        ++p;
    }
}

inline std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

} // namespace zelkor

#endif
