// Whole numbers out of text, the one way the tree reads them: std::from_chars over the whole
// text, in range of the type asked for. Decimal digits, with a '-' for a signed type; no blanks,
// no '+', nothing after the digits, unless the form asked for says so (where an older reader
// took such text and a file or a peer may hold it).
#ifndef ZELKOR_PARSE_INT_H
#define ZELKOR_PARSE_INT_H

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace zelkor {

struct IntForm {
    bool plus = false;     // a '+' before the digits is taken
    bool blanks = false;   // spaces, tabs, CRs and LFs around the number are layout
    bool saturate = false; // a number past the type's range reads as its nearest bound
};

// The number the whole of text is, or false (and *out untouched).
template <class T> bool parse_int(std::string_view text, T *out, IntForm form = {}) noexcept {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if (form.blanks) {
        const size_t b = text.find_first_not_of(" \t\r\n");
        text = b == std::string_view::npos
                   ? std::string_view()
                   : text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
    }
    if (form.plus && !text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return false; // "+-1" is no number
        }
    }
    const char *end = text.data() + text.size();
    T value{};
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ptr != end) {
        return false;
    }
    if (ec == std::errc::result_out_of_range && form.saturate) {
        value = text.front() == '-' ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    } else if (ec != std::errc()) {
        return false;
    }
    *out = value;
    return true;
}

// The same as a value: parse_int<int>("12") is 12, parse_int<int>("12a") nothing.
template <class T> std::optional<T> parse_int(std::string_view text, IntForm form = {}) noexcept {
    T value{};
    if (!parse_int(text, &value, form)) {
        return std::nullopt;
    }
    return value;
}

} // namespace zelkor

#endif
