// One line of text out of any input: what the host's log, the qorix transcript and the programs'
// messages print of a value. A CR, LF or other control character in a value could otherwise end
// the line and start a forged one; bytes that are not UTF-8 could upset whatever reads the log.
//
// "\r" "\n" "\t" for those three; "\xNN" for every other C0 control byte, DEL, the bytes of a C1
// control (U+0080 to U+009F), of the line and paragraph separators (U+2028, U+2029) and every
// byte that is not part of well-formed UTF-8. Everything else, backslashes included, as it is,
// so that escaping an escaped text changes nothing.
#ifndef ZELKOR_LOG_ESCAPE_H
#define ZELKOR_LOG_ESCAPE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace zelkor {

namespace detail {

// The sequence that starts with the byte p[0] >= 0x80, of left bytes at most: a well-formed one
// (2 to 4 bytes, *whole true), or its maximal subpart (1 to 3 bytes, *whole false): the longest
// start of it that some well-formed sequence starts with, or the lone byte. Overlong forms,
// surrogates and code points past U+10FFFF are not well-formed.
inline size_t utf8_run(const unsigned char *p, size_t left, bool *whole) {
    const unsigned char c = p[0];
    size_t n;
    unsigned char lo = 0x80, hi = 0xbf; // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        lo = c == 0xe0 ? 0xa0 : 0x80; // no overlong forms
        hi = c == 0xed ? 0x9f : 0xbf; // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        lo = c == 0xf0 ? 0x90 : 0x80;
        hi = c == 0xf4 ? 0x8f : 0xbf; // nothing past U+10FFFF
    } else {
        *whole = false;
        return 1;
    }
    size_t i = 1;
    if (left > 1 && p[1] >= lo && p[1] <= hi) {
        for (i = 2; i < n && i < left && p[i] >= 0x80 && p[i] <= 0xbf; ++i) {
        }
    }
    *whole = i == n;
    return i;
}

// The length of the well-formed UTF-8 sequence at p (2 to 4 bytes), or 0.
inline size_t utf8_sequence(const unsigned char *p, size_t left) {
    bool whole = false;
    const size_t n = utf8_run(p, left, &whole);
    return whole ? n : 0;
}

inline void append_hex(std::string *out, unsigned char c) {
    static const char kDigits[] = "0123456789abcdef";
    const char escaped[4] = {'\\', 'x', kDigits[c >> 4], kDigits[c & 0xf]};
    out->append(escaped, sizeof escaped);
}

} // namespace detail

// The length of the longest start of text that escape leaves as it is.
inline size_t clean_prefix(std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const size_t len = text.size();
    size_t at = 0;
    while (at < len) {
        const unsigned char c = p[at];
        if (c >= 0x20 && c < 0x7f) {
            at++;
            continue;
        }
        const size_t n = c >= 0x80 ? detail::utf8_sequence(p + at, len - at) : 0;
        const bool control = n == 2 && c == 0xc2 && p[at + 1] < 0xa0;
        const bool separator =
            n == 3 && c == 0xe2 && p[at + 1] == 0x80 && (p[at + 2] == 0xa8 || p[at + 2] == 0xa9);
        if (n == 0 || control || separator) {
            break;
        }
        at += n;
    }
    return at;
}

inline void escape_append(std::string *out, std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t at = 0; at < text.size();) {
        const size_t clean = clean_prefix(text.substr(at));
        out->append(text.data() + at, clean);
        at += clean;
        if (at == text.size()) {
            break;
        }
        const unsigned char c = p[at];
        if (c == '\r') {
            out->append("\\r");
            at++;
        } else if (c == '\n') {
            out->append("\\n");
            at++;
        } else if (c == '\t') {
            out->append("\\t");
            at++;
        } else {
            // A control or separator sequence is escaped whole, anything else a byte at a time.
            const size_t n = c >= 0x80 ? detail::utf8_sequence(p + at, text.size() - at) : 0;
            for (size_t i = 0; i < (n == 0 ? 1 : n); i++) {
                detail::append_hex(out, p[at + i]);
            }
            at += n == 0 ? 1 : n;
        }
    }
}

inline std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    escape_append(&out, text);
    return out;
}

} // namespace zelkor

#endif
