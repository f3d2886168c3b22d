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

#include "base/guard.h"
#include "log_escape.h"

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
                const size_t n = zelkor::detail::utf8_run(p + i, text.size() - i, &whole);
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
