// A writer of one compact JSON text into a string, just enough for the usage record: objects,
// arrays, strings, integers, booleans and null. Keys come out in the order they are written.
#ifndef OSPTK_JSON_WRITER_H
#define OSPTK_JSON_WRITER_H

#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "entry.h"

namespace osptk {

class JsonWriter {
  public:
    explicit JsonWriter(std::string &out) : out_(out) {}

    // The whole text as one object.
    template <class Body> void object(Body &&body) {
        separate();
        open('{');
        body();
        close('}');
    }
    // A member of the object open now.
    template <class Body> void object(std::string_view name, Body &&body) {
        key(name);
        open('{');
        body();
        close('}');
    }
    template <class Body> void array(std::string_view name, Body &&body) {
        key(name);
        open('[');
        body();
        close(']');
    }
    template <class V> void field(std::string_view name, const V &v) {
        key(name);
        value(v);
    }
    // An element of the array open now.
    template <class V> void item(const V &v) {
        separate();
        value(v);
    }

    // Per RFC 8259: quote, backslash and control characters escaped, the last as \u00XX; UTF-8
    // goes out as it is. A byte that is not part of well-formed UTF-8 would make the line no JSON
    // to a strict reader: each maximal subpart of an ill-formed sequence (a lone or unexpected
    // byte, or a truncated sequence) becomes one \ufffd, as Unicode and WHATWG decoders do.
    static void append_string(std::string &out, std::string_view text) {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto *p = reinterpret_cast<const unsigned char *>(text.data());
        out += '"';
        size_t run = 0; // start of the bytes not yet copied
        for (size_t i = 0; i < text.size(); ++i) {
            const unsigned char c = p[i];
            // 0x20 to 0x7f in one comparison.
            if (static_cast<unsigned char>(c - 0x20) < 0x60 && c != '"' && c != '\\') {
                continue;
            }
            if (c >= 0x80) {
                bool whole = false;
                const size_t n = utf8_run(p + i, text.size() - i, &whole);
                if (!whole) {
                    out.append(text, run, i - run);
                    out += "\\ufffd";
                    run = i + n;
                }
                i += n - 1;
                continue;
            }
            out.append(text, run, i - run);
            run = i + 1;
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
            }
        }
        out.append(text, run, std::string_view::npos);
        out += '"';
    }

  private:
    // The sequence that starts with the byte p[0] >= 0x80, of left bytes at most: a well-formed
    // one (2 to 4 bytes, *whole true), or its maximal subpart (1 to 3 bytes, *whole false): the
    // longest start of it that some well-formed sequence starts with, or the lone byte.
    // Overlong forms, surrogates and code points past U+10FFFF are not well-formed.
    static size_t utf8_run(const unsigned char *p, size_t left, bool *whole) {
        const unsigned char c = p[0];
        size_t n;
        unsigned char lo = 0x80, hi = 0xbf; // the range of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            n = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 3;
            lo = c == 0xe0 ? 0xa0 : 0x80;
            hi = c == 0xed ? 0x9f : 0xbf;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 4;
            lo = c == 0xf0 ? 0x90 : 0x80;
            hi = c == 0xf4 ? 0x8f : 0xbf;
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

    static constexpr size_t kMaxDepth = 8;

    template <class V> void value(const V &v) {
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
            out_ += "null";
        } else if constexpr (std::is_same_v<V, bool>) {
            out_ += v ? "true" : "false";
        } else if constexpr (std::is_enum_v<V>) {
            number(number_of(v));
        } else if constexpr (std::is_integral_v<V>) {
            number(v);
        } else if constexpr (std::is_convertible_v<const V &, std::string_view>) {
            append_string(out_, std::string_view(v));
        } else {
            // std::optional of any of the above: absent is null.
            if (v) {
                value(*v);
            } else {
                out_ += "null";
            }
        }
    }

    template <class N> void number(N n) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
        (void)ec; // 24 digits hold any 64-bit integer
        out_.append(digits, end);
    }

    void key(std::string_view name) {
        separate();
        append_string(out_, name);
        out_ += ':';
    }

    void separate() {
        if (depth_ == 0) {
            return;
        }
        if (!first_[depth_ - 1]) {
            out_ += ',';
        }
        first_[depth_ - 1] = false;
    }

    void open(char bracket) {
        out_ += bracket;
        first_[depth_++] = true;
    }

    void close(char bracket) {
        out_ += bracket;
        --depth_;
    }

    std::string &out_;
    std::array<bool, kMaxDepth> first_{};
    size_t depth_ = 0;
};

} // namespace osptk

#endif
