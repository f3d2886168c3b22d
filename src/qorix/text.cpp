// The host's text helpers: bounded copies and prints, splitting, and the number and truth tests.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "parse_int.h"
#include "platform/qorix.h"

namespace {

// Only space and tab count as blank; a line end is treated as part of a word.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Runs of blanks act as one separator and leading or trailing blanks give no empty part. With room
// for two, " a  b c " becomes "a" and "b c".
unsigned int separate_blank(char *buf, char **array, qorix_size_t arraylen) {
    unsigned int count = 0;
    char *p = buf;
    while (count < arraylen) {
        while (is_blank(*p)) {
            p++;
        }
        if (*p == '\0') {
            break;
        }
        array[count++] = p;
        // This must be tested before the word is cut at its end, since the last slot takes
        // everything that remains, inner blanks included.
        if (count == arraylen) {
            // The last part keeps the rest of the text, less trailing blanks.
            char *end = p + strlen(p);
            while (end > p && is_blank(end[-1])) {
                *--end = '\0';
            }
            break;
        }
        while (*p != '\0' && !is_blank(*p)) {
            p++;
        }
        if (*p != '\0') {
            *p++ = '\0';
        }
    }
    return count;
}

// Unlike the blank splitter, this keeps empty parts: "a,,b" gives "a", "" and "b". When the array
// fills up, the last part keeps its delimiters, so "a,b,c" with room for two gives "a" and "b,c".
// The first slot is filled unchecked, which relies on the caller having ruled out an arraylen of
// 0.
unsigned int separate_char(char *buf, char delim, char **array, qorix_size_t arraylen) {
    unsigned int count = 0;
    char *p = buf;
    array[count++] = p;
    while (count < arraylen) {
        char *sep = strchr(p, delim);
        if (sep == nullptr) {
            break;
        }
        *sep = '\0';
        p = sep + 1;
        array[count++] = p;
    }
    return count;
}

} // namespace

extern "C" {

// Splits in place: delimiters in buf are overwritten with terminators and the array points into
// buf, so buf must be writable and outlive the parts. An empty buf gives 0 parts, not one empty
// part. A space as delimiter also splits at tabs.
unsigned int qorix_separate_string(char *buf, char delim, char **array,
                                   qorix_size_t arraylen) noexcept {
    if (buf == nullptr || array == nullptr || arraylen == 0 || *buf == '\0') {
        return 0;
    }
    return delim == ' ' ? separate_blank(buf, array, arraylen)
                        : separate_char(buf, delim, array, arraylen);
}

char *qorix_copy_string(char *dst, const char *src, qorix_size_t size) noexcept {
    if (dst == nullptr || size == 0) {
        return dst;
    }
    if (src == nullptr) {
        *dst = '\0';
        return dst;
    }
    // Looks at no more than size - 1 characters, leaving room for the terminator: with size 5,
    // "abcdefgh" is cut to "abcd".
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

// Returns what vsnprintf does: the length the whole text needs, so a result of len or more means
// it was cut.
int qorix_snprintf(char *buf, qorix_size_t len, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    int ret = vsnprintf(buf, len, fmt, ap);
    va_end(ap);
    return ret;
}

// Takes an optional sign, digits and at most one point, with at least one digit somewhere: "-5",
// "5." and ".5" pass, while "", "+", "." and "1e5" do not.
qorix_bool_t qorix_is_number(const char *str) noexcept {
    if (str == nullptr) {
        return QORIX_FALSE;
    }
    const char *p = str;
    if (*p == '-' || *p == '+') {
        p++;
    }
    bool digits = false;
    bool point = false;
    for (; *p != '\0'; p++) {
        if (*p >= '0' && *p <= '9') {
            digits = true;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            return QORIX_FALSE;
        }
    }
    return digits ? QORIX_TRUE : QORIX_FALSE;
}

qorix_bool_t qorix_true(const char *expr) noexcept {
    static const char *const words[] = {"yes", "on", "true", "t", "enabled", "active", "allow"};
    if (expr == nullptr) {
        return QORIX_FALSE;
    }
    for (const char *word : words) {
        if (strcasecmp(expr, word) == 0) {
            return QORIX_TRUE;
        }
    }
    if (!qorix_is_number(expr)) {
        return QORIX_FALSE;
    }
    // The integer part taken as a 32-bit int, past a long long its nearest bound: "+", "-" and
    // "" before the point are 0.
    const std::string_view text = expr;
    const std::string_view whole = text.substr(0, text.find('.'));
    long long number = 0;
    if (whole != "+" && whole != "-" && !whole.empty() &&
        !zelkor::parse_int(whole, &number, {.plus = true, .saturate = true})) {
        return QORIX_FALSE; // not reached: qorix_is_number took it
    }
    // Only the low 32 bits decide: "-1" is true, "0.5" is false as its whole part is 0, and
    // "4294967296" is false because those bits are all zero.
    auto value = static_cast<uint32_t>(static_cast<unsigned long long>(number));
    return value != 0 ? QORIX_TRUE : QORIX_FALSE;
}

} // extern "C"
