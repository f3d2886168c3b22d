// The OSP toolkit's usage report: its setters, the report, and the usage file the file:
// transport keeps beside a route table. Each test copies its tables into a folder of its own, so
// the usage files land there.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "comm_errors.h"
#include "osptk_test.h"
#include "scratch_dir.h"
#include "toolkit_log.h"
#include "whole_number.h"

namespace {

// What the toolkit said since the log was last forgotten, a line each as the host shows it.
std::string toolkit_said() {
    std::string out;
    for (const ToolkitLine &l : ToolkitLog::get().lines()) {
        out += "osptk: " + l.text + "\n";
    }
    // Dropping the lines once they are read makes successive calls return separate stretches of
    // the log. A test that wants the output of a single step calls forget() just before it and
    // this function just after.
    ToolkitLog::get().forget();
    return out;
}

namespace fs = std::filesystem;

// Handles are preset to this before a call that should fill them in. A call that returns without
// writing its out-parameter then leaves a number the tests can tell from a handle, instead of
// whatever was on the stack.
constexpr int32_t kSentinel = -12345;
// Preset of the detail log size. The tests read it back to tell a report that wrote 0 from one
// that was turned away and left the caller's variable alone.
constexpr unsigned kUnset = 0xDEADBEEF;

// ---- A JSON reader, just enough to take the usage record apart ------------------------------

struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object };
    // Null is the default kind, and the reader relies on it: for the word null it consumes the
    // letters and sets nothing. A Json handed to the reader must therefore be freshly made.
    Kind kind = Null;
    bool boolean = false;
    // Numbers stay as written instead of being converted, so 9223372036854775807 and 64-bit
    // transaction ids compare exactly, without rounding or overflow.
    std::string text; // a number's digits, a string's bytes
    std::vector<Json> items;
    // A vector of pairs rather than a map, because the tests check the order of the groups through
    // keys(). A lookup walks the list, which is fine for the few members of a record.
    std::vector<std::pair<std::string, Json>> members; // in the order written

    // The member at a path of keys, or null when one is missing.
    const Json *at(std::initializer_list<const char *> path) const {
        // An empty path returns this value itself. A value that is not an object has no members,
        // so a path that tries to go through a number, text or null ends in a null pointer rather
        // than a failure here.
        const Json *j = this;
        for (const char *key : path) {
            const Json *next = nullptr;
            for (const auto &[name, value] : j->members) {
                if (name == key) {
                    next = &value;
                    break;
                }
            }
            if (next == nullptr) {
                return nullptr;
            }
            j = next;
        }
        return j;
    }

    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto &m : members) {
            out.push_back(m.first);
        }
        return out;
    }

    // Compact text again, strings shown with their bytes as they are: for messages and for
    // comparing a member with what a case expects.
    std::string show() const {
        // Strings are put between quotes without escaping them again, so the result is meant for
        // comparison and messages and need not be valid JSON. An object with a null and a text
        // shows as {"host":null,"folder":"qorix"}, with no spaces, which is the form the expected
        // values in the tables below are written in.
        switch (kind) {
        case Null:
            return "null";
        case Bool:
            return boolean ? "true" : "false";
        case Number:
            return text;
        case String:
            return "\"" + text + "\"";
        case Array: {
            std::string out = "[";
            for (const Json &i : items) {
                // The text starts as the bracket alone, so a size above 1 means an item is already
                // there and a comma is due. Items 3 and 0 give "[", then "[3", then "[3,0", and
                // the bracket is closed after the loop.
                out += (out.size() > 1 ? "," : "") + i.show();
            }
            return out + "]";
        }
        case Object: {
            std::string out = "{";
            for (const auto &[name, value] : members) {
                // The separator carries the opening quote of the key as well: a bare quote for the
                // first member, a comma and a quote for those that follow.
                out += (out.size() > 1 ? ",\"" : "\"") + name + "\":" + value.show();
            }
            return out + "}";
        }
        }
        // Reached just when kind holds a value outside the enumeration, since each enumerator
        // returns inside the switch.
        return "?";
    }
};

// ---- UTF-8 as the Unicode Standard's table of well-formed byte sequences has it --------------

// Each row: the ranges of the bytes of one form of sequence.
struct Utf8Form {
    // Number of bytes in the form. The arrays below have four places in each row, and places past
    // this size are filled with zeros that mean nothing, so they must not be compared; fits()
    // refuses a count above the size for that reason.
    size_t size;
    unsigned char lo[4];
    unsigned char hi[4];
};
// A byte that no row admits in first place cannot start a sequence: 0xc0 lies above 0x7f and below
// 0xc2, so no row takes it. The ranges of first bytes do not overlap, hence at most one row can
// match a given text and the order of the rows does not matter. The narrower second-byte ranges of
// some rows are what refuse overlong forms and surrogates.
constexpr Utf8Form kUtf8Forms[] = {
    {1, {0x00}, {0x7f}},
    {2, {0xc2, 0x80}, {0xdf, 0xbf}},
    {3, {0xe0, 0xa0, 0x80}, {0xe0, 0xbf, 0xbf}},
    {3, {0xe1, 0x80, 0x80}, {0xec, 0xbf, 0xbf}},
    {3, {0xed, 0x80, 0x80}, {0xed, 0x9f, 0xbf}},
    {3, {0xee, 0x80, 0x80}, {0xef, 0xbf, 0xbf}},
    {4, {0xf0, 0x90, 0x80, 0x80}, {0xf0, 0xbf, 0xbf, 0xbf}},
    {4, {0xf1, 0x80, 0x80, 0x80}, {0xf3, 0xbf, 0xbf, 0xbf}},
    {4, {0xf4, 0x80, 0x80, 0x80}, {0xf4, 0x8f, 0xbf, 0xbf}},
};

// Whether the first `count` bytes of s are those of a sequence of form f.
bool fits(const Utf8Form &f, std::string_view s, size_t count) {
    // The count may be smaller than the form, which asks whether s begins like such a sequence
    // without being complete. A text shorter than the count is a plain no, so a sequence cut off
    // by the end of the text is not taken for a whole one, and s[k] below stays in bounds.
    if (count > f.size || count > s.size()) {
        return false;
    }
    for (size_t k = 0; k < count; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if (b < f.lo[k] || b > f.hi[k]) {
            return false;
        }
    }
    return true;
}

// The length of the well-formed sequence s starts with, or 0.
size_t well_formed_utf8(std::string_view s) {
    // The full size of each row is asked for, so a truncated sequence gives 0 just as a wrong byte
    // does. An empty text gives 0 too.
    for (const Utf8Form &f : kUtf8Forms) {
        if (fits(f, s, f.size)) {
            return f.size;
        }
    }
    return 0;
}

// What a decoder that replaces each maximal subpart of an ill-formed sequence with U+FFFD
// reads of the bytes s.
std::string replaced_utf8(std::string_view s) {
    // This is the reference the toolkit's output is measured against, written independently of the
    // JSON reader's unescaping. Each pass removes at least one byte, so the loop ends for whatever
    // bytes come in. Well-formed sequences are copied unchanged, including a U+FFFD that was
    // already in the input.
    std::string out;
    while (!s.empty()) {
        if (size_t n = well_formed_utf8(s); n != 0) {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
            continue;
        }
        // The longest start that some well-formed sequence begins with, else the one byte.
        size_t part = 1;
        for (const Utf8Form &f : kUtf8Forms) {
            // Starts one byte below the full size, since a complete sequence was ruled out above,
            // and stops at the longest start found so far. For e2 82 followed by z, the row
            // beginning at e1 fits two bytes, so both go for one replacement and z survives. For
            // ed a0 80 the second byte exceeds 9f, part stays 1, and the three bytes give three
            // replacements.
            for (size_t k = f.size - 1; k > part; --k) {
                if (fits(f, s, k)) {
                    part = k;
                }
            }
        }
        // One U+FFFD in its UTF-8 form for the whole part removed below, whether that part is one,
        // two or three bytes long.
        out += "\xef\xbf\xbd";
        s.remove_prefix(part);
    }
    return out;
}

// Strict enough to catch a torn or interleaved line: one value, nothing after it; no repeated
// keys; numbers integers.
class JsonReader {
  public:
    static std::optional<Json> read(std::string_view text, std::string *why) {
        JsonReader r(text);
        Json value;
        // The comma expression skips trailing whitespace before checking that the text is used up.
        // Two records run together on one line therefore fail here even though the first parses:
        // for {}{} the value ends at byte 2 and that is the position reported. The reason is
        // written on failure alone.
        if (!r.value(&value) || (r.skip_space(), r.pos_ != text.size())) {
            *why = "bad JSON at byte " + std::to_string(r.pos_);
            return std::nullopt;
        }
        return value;
    }

  private:
    explicit JsonReader(std::string_view text) : s_(text) {}

    // Takes the four whitespace characters of JSON and no others, so a stray form feed or a zero
    // byte between tokens is an error and not passed over.
    void skip_space() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
            ++pos_;
        }
    }
    // Whitespace before the character is consumed even when the character does not match. That is
    // harmless, because what is tried next at this place skips whitespace too or reports an error.
    bool eat(char c) {
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool word(std::string_view w) {
        // Near the end of the text substr returns fewer characters, so a word cut short compares
        // unequal instead of reading past the end. What follows the word is not looked at here:
        // nullx passes, and the x then fails in the caller, which expects a comma, a bracket or
        // the end.
        if (s_.substr(pos_, w.size()) != w) {
            return false;
        }
        pos_ += w.size();
        return true;
    }

    // Reads one value starting at pos_ and leaves pos_ just behind it, calling itself for members
    // and items. On failure pos_ stays near the offending byte, which read() puts in its message,
    // and out may be partly filled, so callers drop it.
    bool value(Json *out) {
        skip_space();
        if (pos_ >= s_.size()) {
            return false;
        }
        char c = s_[pos_];
        if (c == '{') {
            ++pos_;
            out->kind = Json::Object;
            if (eat('}')) {
                return true;
            }
            // The empty object was handled above, so a key is required here and again after each
            // comma. That refuses a trailing comma: in {"a":1,} the string reader meets the brace
            // where it wants a quote.
            do {
                std::string key;
                skip_space();
                Json v;
                if (!string(&key) || !eat(':') || !value(&v)) {
                    return false;
                }
                // A linear search is enough for objects this small. Without it a repeated key
                // would be kept twice and at() would quietly answer with the first of them.
                for (const auto &m : out->members) {
                    if (m.first == key) {
                        return false;
                    }
                }
                out->members.emplace_back(std::move(key), std::move(v));
            } while (eat(','));
            return eat('}');
        }
        if (c == '[') {
            ++pos_;
            out->kind = Json::Array;
            if (eat(']')) {
                return true;
            }
            // As with objects, the empty array is dealt with first, so [1,] fails because value()
            // finds the closing bracket where a value should start.
            do {
                Json v;
                if (!value(&v)) {
                    return false;
                }
                out->items.push_back(std::move(v));
            } while (eat(','));
            return eat(']');
        }
        if (c == '"') {
            out->kind = Json::String;
            return string(&out->text);
        }
        if (c == 't' || c == 'f') {
            out->kind = Json::Bool;
            out->boolean = c == 't';
            return word(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            return word("null");
        }
        // Whatever started with none of the characters above is tried as a number. A character
        // that is neither a minus nor a digit leaves the digit run empty, and the return below
        // turns that into a failure.
        out->kind = Json::Number;
        size_t start = pos_;
        if (pos_ < s_.size() && s_[pos_] == '-') {
            ++pos_;
        }
        size_t digits = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            ++pos_;
        }
        out->text = std::string(s_.substr(start, pos_ - start));
        // At least one digit is needed, and a leading zero must stand alone: 0 and -0 pass, 012
        // does not. The length check comes first so that s_[digits] is read just when a digit is
        // there. A fraction is not consumed, so 1.5 stops after the 1 and the caller fails on the
        // point.
        return pos_ > digits && (s_[digits] != '0' || pos_ == digits + 1);
    }

    // Expects pos_ on the opening quote and does not skip whitespace itself; the callers do that.
    // Decoded bytes are appended, so the target must start empty. Running out of text before the
    // closing quote is a failure, which is how a string cut off in the middle shows up.
    bool string(std::string *out) {
        if (pos_ >= s_.size() || s_[pos_] != '"') {
            return false;
        }
        ++pos_;
        while (pos_ < s_.size()) {
            auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) {
                return false; // raw control characters are not JSON
            }
            if (c >= 0x80) {
                // JSON text is UTF-8: a byte outside a well-formed sequence makes it none.
                const size_t n = well_formed_utf8(s_.substr(pos_));
                if (n == 0) {
                    return false;
                }
                out->append(s_.substr(pos_, n));
                pos_ += n;
                continue;
            }
            ++pos_;
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            if (pos_ >= s_.size()) {
                return false;
            }
            char e = s_[pos_++];
            // Walked two characters at a time: the first of a pair is the letter after the
            // backslash, the second the byte it stands for. The quote, backslash and slash stand
            // for themselves, hence their doubling. New escapes must be added as whole pairs, or
            // the walk would step over the terminating zero.
            const char *simple = "\"\"\\\\//b\bf\fn\nr\rt\t"; // pairs: escape, byte
            bool found = false;
            for (const char *q = simple; *q != '\0'; q += 2) {
                if (*q == e) {
                    *out += q[1];
                    found = true;
                    break;
                }
            }
            if (found) {
                continue;
            }
            unsigned code = 0;
            // Past the simple escapes u alone is legal, and it takes four hex digits; something
            // like \x41 is refused here without trying to read digits.
            if (e != 'u' || !hex4(&code)) {
                return false;
            }
            if (code >= 0xd800 && code <= 0xdbff) {
                // A high surrogate stands only with the low one after it.
                unsigned low = 0;
                if (s_.substr(pos_, 2) != "\\u" || (pos_ += 2, !hex4(&low)) || low < 0xdc00 ||
                    low > 0xdfff) {
                    return false;
                }
                code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
            } else if (code >= 0xdc00 && code <= 0xdfff) {
                // A low surrogate with no high one before it has no code point of its own, and
                // encoding it would put bytes into the text that are not UTF-8.
                return false;
            }
            append_utf8(out, code);
        }
        return false;
    }

    // Reads exactly four digits of either case and moves pos_ past them. The bounds check up front
    // lets the loop index without checking again. On a bad digit pos_ is already behind it, which
    // affects the reported position and nothing else, because the whole read fails.
    bool hex4(unsigned *code) {
        if (pos_ + 4 > s_.size()) {
            return false;
        }
        *code = 0;
        for (int k = 0; k < 4; ++k) {
            char h = s_[pos_++];
            int d = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
            if (d < 0) {
                return false;
            }
            *code = *code * 16 + static_cast<unsigned>(d);
        }
        return true;
    }

    static void append_utf8(std::string *out, unsigned code) {
        // Picks the shortest form that holds the code: 0xe9 gives c3 a9, from 0xc0 | 3 and 0x80 |
        // 0x29. Surrogates are not checked here; string() has joined or refused them before
        // calling.
        if (code < 0x80) {
            *out += static_cast<char>(code);
        } else if (code < 0x800) {
            *out += static_cast<char>(0xc0 | (code >> 6));
            *out += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            *out += static_cast<char>(0xe0 | (code >> 12));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            *out += static_cast<char>(0xf0 | (code >> 18));
            *out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (code & 0x3f));
        }
    }

    // A view, not a copy: the text must outlive the reader. That holds because a reader lives just
    // for the duration of read(), and the Json it fills owns its strings.
    std::string_view s_;
    // Stays at or below the size of the text. substr throws for a position past the end, so code
    // that moves this forward has to check the remaining length first, as hex4 does.
    size_t pos_ = 0;
};

// ---- Calls ----------------------------------------------------------------------------------

std::string fixture(const char *name) {
    // The fixture folder comes from a macro given by the build, so tests do not depend on the
    // directory they are started from. The files there are shared, which is why the tests copy a
    // table before using it.
    return std::string(ZELKOR_FIXTURES) + "/osptk/" + name;
}

// The pointers refer into the strings of urls, which stay alive and unchanged for the length of
// the call. The order of the list is passed on as it is, and matters: a later test shows the
// earlier table answering. The return value is the toolkit's own result, so callers can test
// failures as well.
int make_provider(const std::vector<std::string> &urls, OSPTPROVHANDLE *out) {
    std::vector<const char *> ptrs;
    for (const std::string &u : urls) {
        ptrs.push_back(u.c_str());
    }
    return OSPPProviderNew(static_cast<unsigned>(ptrs.size()), ptrs.data(), nullptr, nullptr,
                           nullptr, nullptr, 0, nullptr, 1, 300, 20, 60, 0, 2, 10000, nullptr,
                           nullptr, out);
}

// Everything but the called number is fixed, because the called number is what picks the route in
// the table: 100 and 1005550000 are authorised, 999 is refused, 200 is authorised but has its
// report refused. The fixed addresses, calling number and user turn up again in the expected
// record, so a change here must be made there too.
int request(OSPTTRANHANDLE t, const char *called, unsigned *numdest) {
    return OSPPTransactionRequestAuthorisation(
        t, "[10.0.0.1]", "[10.0.0.7]:5060", "4045551000", OSPC_NFORMAT_E164, called,
        OSPC_NFORMAT_E164, "alice", 0, nullptr, nullptr, numdest, nullptr, nullptr);
}

// Moves the transaction to its first destination and discards the details: the output buffers are
// null with size 0. The tests see the effect through the record and through describe().
int first(OSPTTRANHANDLE t) {
    return OSPPTransactionGetFirstDestination(t, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                              nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr,
                                              nullptr);
}

// The reason given is stored for the destination being left, not for the one moved to. After
// first() and next(t, 31) the record shows failure_reasons as [31,null] with the second of two
// destinations current.
int next(OSPTTRANHANDLE t, OSPEFAILREASON reason) {
    return OSPPTransactionGetNextDestination(t, reason, 0, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                             nullptr, nullptr, nullptr);
}

// The 16 arguments of OSPPTransactionReportUsage.
struct Report {
    // The defaults are consistent with one another: connect at 1700000005 plus 60 seconds gives
    // the end at 1700000065. The expected record and the expected call list spell these numbers
    // out, so changing a default means changing both.
    OSPTTIME duration = 60;
    OSPTTIME start = 1700000000;
    OSPTTIME end = 1700000065;
    OSPTTIME alert = 1700000003;
    OSPTTIME connect = 1700000005;
    OSPTBOOL pdd_present = 1;
    OSPTTIME pdd = 3000;
    OSPE_RELEASE release = OSPC_RELEASE_SOURCE;
    // An absent value is passed on as a null pointer, which differs from an empty string: the
    // record shows null for the first and an empty text for the second.
    std::optional<std::string> confid{"conf-1"};
    int loss_packets_sent = 3;
    int loss_fraction_sent = 1;
    // The value -1 means not given and comes out as null in the record. Other negative numbers are
    // written as they are, for example -2.
    int loss_packets_received = -1;
    int loss_fraction_received = 0;
    bool null_detaillogsize = false;
    // Written by the toolkit during call(), so it belongs to this one report. A test that checks
    // whether it was touched needs a Report whose size still holds the preset.
    unsigned detaillogsize = kUnset;

    // Most of these arguments are integers that convert to one another without complaint, so two
    // swapped ones would still compile. The test that gives a different value to nearly every
    // field is what pins the order.
    int call(OSPTTRANHANDLE t) {
        return OSPPTransactionReportUsage(t, duration, start, end, alert, connect, pdd_present, pdd,
                                          release, confid ? confid->c_str() : nullptr,
                                          loss_packets_sent, loss_fraction_sent,
                                          loss_packets_received, loss_fraction_received,
                                          null_detaillogsize ? nullptr : &detaillogsize, nullptr);
    }
};

std::string text_or_absent(const std::optional<std::string> &t) {
    // Quotes around a present text keep an empty one, shown as '', apart from an absent one, shown
    // as a dash. Without them a setter that turned null into an empty text could slip through a
    // comparison.
    return t ? "'" + *t + "'" : "-";
}
template <class T> std::string number_or_absent(const std::optional<T> &n) {
    return n ? std::to_string(*n) : "-";
}

// The whole usage read-back as text, to compare before and after a call that must change
// nothing.
std::string describe(OSPTTRANHANDLE t) {
    osptk_test_transaction i{};
    // A handle without a transaction yields a fixed text instead of a test failure, so the before
    // and after comparison also works in the cases that pass deleted or foreign handles on
    // purpose.
    if (!osptk_test_transaction_info(t, &i)) {
        return "(no transaction)";
    }
    const osptk_test_usage &u = i.usage;
    std::ostringstream o;
    // The tests that demand that nothing changed compare nothing but this text. A usage field
    // added to the toolkit has to be added here too, or a refused call could alter it unnoticed;
    // likewise a setter whose field is missing would fail the tests that expect a change.
    o << "role "
      << (u.role ? std::to_string(u.role->state) + "/" + std::to_string(u.role->format) + "/" +
                       std::to_string(u.role->vendor)
                 : "-")
      << " failure " << number_or_absent(u.failure_reason) << " ppdd "
      << number_or_absent(u.provider_pdd) << " audio " << text_or_absent(u.src_audio) << ' '
      << text_or_absent(u.dest_audio) << " proxy " << text_or_absent(u.proxy_ingress) << ' '
      << text_or_absent(u.proxy_egress) << " cdr " << text_or_absent(u.cdr_host) << ' '
      << text_or_absent(u.cdr_folder) << ' ' << text_or_absent(u.cdr_subfolder) << " codecs "
      << text_or_absent(u.codecs[0]) << ' ' << text_or_absent(u.codecs[1]) << " counts";
    // The first index is the metric and the second the direction, as in the toolkit's read-back.
    // Each pair is written as octets, a slash, then packets, with a dash for a count that was not
    // set.
    for (int m = 0; m < 2; ++m) {
        for (int d = 0; d < 2; ++d) {
            o << ' ' << number_or_absent(u.octets[m][d]) << '/'
              << number_or_absent(u.packets[m][d]);
        }
    }
    o << " reported " << u.reported << " result " << u.report_result << " times " << u.duration
      << ',' << u.start << ',' << u.end << ',' << u.alert << ',' << u.connect << " pdd "
      << u.pdd_present << ',' << u.pdd << " release " << u.release << " conf "
      << text_or_absent(u.conference_id) << " loss " << u.loss_packets_sent << ','
      << u.loss_fraction_sent << ',' << u.loss_packets_received << ',' << u.loss_fraction_received
      << " request " << i.requested << " current " << i.current_destination;
    return o.str();
}

// Uses EXPECT since a function that returns a value cannot use the fatal form. With a bad handle
// the test is marked failed and the caller goes on with an untouched, default usage.
osptk_test_usage usage_of(OSPTTRANHANDLE t) {
    osptk_test_transaction i{};
    EXPECT_TRUE(osptk_test_transaction_info(t, &i)) << "transaction " << t;
    return i.usage;
}

// Read in binary and split at newlines alone, so a carriage return inside a line would stay
// visible. A file that cannot be opened reads as no lines, the same as an empty one; tests that
// care about the difference ask whether the file exists.
std::vector<std::string> lines_of(const fs::path &path) {
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < all.size()) {
        size_t nl = all.find('\n', start);
        if (nl == std::string::npos) {
            // The mark makes an unfinished last line impossible to mistake for a whole one: it
            // counts as a line, but the added text makes the JSON reader refuse it, even where the
            // record itself is complete and just its newline is missing.
            out.push_back(all.substr(start) + "(no newline)");
            break;
        }
        out.push_back(all.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Empties a usage file in place. Removing it would not do: the toolkit keeps appending to the
// file its descriptor is open on.
void empty(const fs::path &path) {
    // A usage file appears with the first report, so there may be nothing to empty yet, and
    // resizing a missing file would throw.
    if (fs::exists(path)) {
        fs::resize_file(path, 0);
    }
}

// This process's descriptors open on path.
std::vector<int> descriptors_on(const fs::path &path) {
    // Each entry of this folder is a link to what the descriptor is open on. The link holds the
    // kernel's resolved path, so the path asked for must be written the same way: absolute,
    // without dots or symbolic links. The descriptor used for the listing itself points at a
    // folder and does not match a usage file.
    std::vector<int> out;
    for (const fs::directory_entry &e : fs::directory_iterator("/proc/self/fd")) {
        // The error code form keeps a descriptor that is closed between the listing and this read
        // from throwing; such an entry is skipped.
        std::error_code ec;
        fs::path target = fs::read_symlink(e.path(), ec);
        if (!ec && target == path) {
            out.push_back(whole_number<int>(e.path().filename().string()));
        }
    }
    return out;
}

// Every usage setter, by name, so tables of cases can run each of them.
struct Setter {
    // The part of the toolkit function's name after OSPPTransaction. The forced-failure test puts
    // the two together to name the operation to fail, so a spelling that differs from the
    // function's would make that test arm nothing.
    const char *name;
    // Each call uses valid values that change a fresh transaction. The tests depend on that: where
    // a setter is accepted they require describe() to differ afterwards, so a value equal to the
    // initial state would look like a setter that did nothing.
    std::function<int(OSPTTRANHANDLE)> call;
};
const std::vector<Setter> &setters() {
    // Built once and kept for the life of the program. The forced-failure test stores references
    // to these entries inside its own cases, which is sound because the list is neither copied nor
    // changed.
    static const std::vector<Setter> all = {
        {"SetRoleInfo",
         [](OSPTTRANHANDLE t) {
             return OSPPTransactionSetRoleInfo(t, OSPC_RSTATE_STOP, OSPC_RFORMAT_OSP,
                                               OSPC_RVENDOR_QORIX);
         }},
        {"RecordFailure", [](OSPTTRANHANDLE t) { return OSPPTransactionRecordFailure(t, 17); }},
        {"SetProviderPDD", [](OSPTTRANHANDLE t) { return OSPPTransactionSetProviderPDD(t, 900); }},
        {"SetSrcAudioAddr",
         [](OSPTTRANHANDLE t) { return OSPPTransactionSetSrcAudioAddr(t, "[10.0.0.1]:4000"); }},
        {"SetDestAudioAddr",
         [](OSPTTRANHANDLE t) { return OSPPTransactionSetDestAudioAddr(t, "[10.0.0.2]:4000"); }},
        {"SetProxyIngressAddr",
         [](OSPTTRANHANDLE t) { return OSPPTransactionSetProxyIngressAddr(t, "[10.0.0.3]"); }},
        {"SetProxyEgressAddr",
         [](OSPTTRANHANDLE t) { return OSPPTransactionSetProxyEgressAddr(t, "[10.0.0.4]"); }},
        {"SetCDRProxy",
         [](OSPTTRANHANDLE t) { return OSPPTransactionSetCDRProxy(t, "h", "f", "s"); }},
        {"SetCodec",
         [](OSPTTRANHANDLE t) { return OSPPTransactionSetCodec(t, OSPC_CODEC_SOURCE, "PCMA"); }},
        {"SetOctets",
         [](OSPTTRANHANDLE t) {
             return OSPPTransactionSetOctets(t, OSPC_SMETRIC_RTCP, OSPC_SDIR_DESTREP, 5);
         }},
        {"SetPackets",
         [](OSPTTRANHANDLE t) {
             return OSPPTransactionSetPackets(t, OSPC_SMETRIC_RTP, OSPC_SDIR_SRCREP, 6);
         }},
    };
    return all;
}

// Starts and ends with the toolkit reset, initialised, QORIX_CONF_DIR unset, and a folder of its
// own holding a copy of usage.xml.
class Usage : public ::testing::Test {
  protected:
    void SetUp() override {
        // Resets the test state first, then closes and opens the toolkit, so a test inherits no
        // switches, call records, open usage files or providers from the one before. The asserts
        // stop the test here if the toolkit does not come up.
        reset_toolkit();
        ASSERT_EQ(OSPPCleanup(), 0);
        ASSERT_EQ(OSPPInit(0), 0);
        if (const char *dir = getenv("QORIX_CONF_DIR")) {
            // Copied into a string before the variable is unset, since the pointer from getenv
            // need not stay valid once the environment changes.
            saved_conf_dir_ = dir;
        }
        // Relative table names are looked up through this variable. Unset, a value in the
        // developer's environment cannot send a test to another folder.
        unsetenv("QORIX_CONF_DIR");
        dir_ = make_scratch_dir(std::string("osptk-usage-") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        table_ = dir_ / "routes.xml";
        fs::copy_file(fixture("usage.xml"), table_);
        // The name the toolkit is expected to derive from the table: the last extension is
        // replaced, so routes.xml gives routes.usage.jsonl in the same folder. The file does not
        // exist yet at this point.
        usage_file_ = dir_ / "routes.usage.jsonl";
    }
    void TearDown() override {
        reset_toolkit();
        // Cleanup closes the usage file before its folder is removed below. The result is not
        // checked, because a test may have shut the toolkit down already.
        OSPPCleanup();
        if (saved_conf_dir_) {
            setenv("QORIX_CONF_DIR", saved_conf_dir_->c_str(), 1);
        } else {
            unsetenv("QORIX_CONF_DIR");
        }
        fs::remove_all(dir_);
    }

    OSPTPROVHANDLE provider(const fs::path &table) {
        OSPTPROVHANDLE p = kSentinel;
        // On failure the message carries the reason the toolkit gave for refusing the table, and
        // the handle returned is whatever the call left, so the steps after it fail as well
        // instead of crashing.
        EXPECT_EQ(make_provider({"file:" + table.string()}, &p), 0)
            << table << ": " << last_route_table_error();
        return p;
    }
    OSPTPROVHANDLE provider() { return provider(table_); }

    OSPTTRANHANDLE transaction(OSPTPROVHANDLE p) {
        OSPTTRANHANDLE t = kSentinel;
        EXPECT_EQ(OSPPTransactionNew(p, &t), 0);
        return t;
    }

    // A transaction whose request to `called` was authorised.
    OSPTTRANHANDLE authorised(OSPTPROVHANDLE p, const char *called = "1005550000") {
        // The returned transaction is at the point most tests need: authorised, with no
        // destination taken yet and no usage set. The caller owns it; those that do not delete it
        // leave that to the cleanup in TearDown.
        OSPTTRANHANDLE t = transaction(p);
        unsigned numdest = 5;
        EXPECT_EQ(request(t, called, &numdest), 0) << called;
        return t;
    }

    // Takes the id from the transaction's context, independently of the record, so the tests can
    // check the written id against it. A missing context fails the test and gives 0 instead of
    // following a null pointer.
    static OSPTUINT64 id_of(OSPTTRANHANDLE t) {
        OSPTTRANS *context = OSPPTransactionGetContext(t, nullptr);
        EXPECT_NE(context, nullptr) << "transaction " << t;
        return context != nullptr ? context->TransactionID : 0;
    }

    // The only record of the usage file, read back; fails the test when there is not exactly
    // one or it is not JSON.
    Json only_record() {
        // Failures here are not fatal, because a value has to be returned. A caller then gets an
        // empty Json of kind null, whose at() answers with a null pointer for a named key, so
        // callers check the pointer before using it when the record may be bad.
        std::vector<std::string> lines = lines_of(usage_file_);
        EXPECT_EQ(lines.size(), 1u) << usage_file_;
        if (lines.empty()) {
            return Json{};
        }
        std::string why;
        std::optional<Json> j = JsonReader::read(lines.front(), &why);
        EXPECT_TRUE(j) << why << ": " << lines.front();
        return j.value_or(Json{});
    }

    std::optional<std::string> saved_conf_dir_;
    fs::path dir_;
    fs::path table_;
    fs::path usage_file_;
};

// ---- Setters --------------------------------------------------------------------------------

TEST_F(Usage, SettersKeepCopies) {
    OSPTTRANHANDLE t = transaction(provider());
    // Kept in named strings rather than literals so that their bytes can be overwritten after the
    // setters return. That is what separates a toolkit that copied the text from one that kept the
    // pointer.
    std::string src = "[10.0.0.1]:4000", dest = "[192.0.2.20]:5000", in = "[10.0.0.5]",
                out = "[10.0.0.6]", host = "cdr.example.net", folder = "qorix", sub = "lab",
                pcmu = "PCMU", g729 = "G729";
    ASSERT_EQ(
        OSPPTransactionSetRoleInfo(t, OSPC_RSTATE_START, OSPC_RFORMAT_OSP, OSPC_RVENDOR_QORIX), 0);
    // Each setter again: the later call replaces the earlier one.
    ASSERT_EQ(OSPPTransactionSetRoleInfo(t, OSPC_RSTATE_STOP, OSPC_RFORMAT_OSP,
                                         static_cast<OSPE_ROLE_VENDOR>(3)),
              0);
    ASSERT_EQ(OSPPTransactionRecordFailure(t, 31), 0);
    // Zero is a reason like any other. The read-back further down expects 0 rather than an absent
    // value, so the later call has replaced 31 instead of clearing it.
    ASSERT_EQ(OSPPTransactionRecordFailure(t, 0), 0);
    ASSERT_EQ(OSPPTransactionSetProviderPDD(t, 2500), 0);
    ASSERT_EQ(OSPPTransactionSetSrcAudioAddr(t, src.c_str()), 0);
    ASSERT_EQ(OSPPTransactionSetDestAudioAddr(t, dest.c_str()), 0);
    ASSERT_EQ(OSPPTransactionSetProxyIngressAddr(t, in.c_str()), 0);
    ASSERT_EQ(OSPPTransactionSetProxyEgressAddr(t, out.c_str()), 0);
    ASSERT_EQ(OSPPTransactionSetCDRProxy(t, host.c_str(), folder.c_str(), sub.c_str()), 0);
    ASSERT_EQ(OSPPTransactionSetCodec(t, OSPC_CODEC_SOURCE, "old"), 0);
    ASSERT_EQ(OSPPTransactionSetCodec(t, OSPC_CODEC_SOURCE, pcmu.c_str()), 0);
    ASSERT_EQ(OSPPTransactionSetCodec(t, OSPC_CODEC_DESTINATION, g729.c_str()), 0);
    // One value per metric and direction, each its own.
    int n = 0;
    // The counter goes up in the octets line and is used again for the packets, giving 1001 and
    // 2001 for RTP with SRCREP, up to 1004 and 2004 for RTCP with DESTREP. The check below walks
    // the indexes 0 and 1 in the same order, so a value stored under a swapped metric or direction
    // shows up as a wrong number. The 9999 must be replaced.
    for (OSPE_STATS_METRIC m : {OSPC_SMETRIC_RTP, OSPC_SMETRIC_RTCP}) {
        for (OSPE_STATS_DIRECTION d : {OSPC_SDIR_SRCREP, OSPC_SDIR_DESTREP}) {
            ASSERT_EQ(OSPPTransactionSetOctets(t, m, d, 9999), 0) << m << '/' << d;
            ASSERT_EQ(OSPPTransactionSetOctets(t, m, d, 1000 + ++n), 0) << m << '/' << d;
            ASSERT_EQ(OSPPTransactionSetPackets(t, m, d, 2000 + n), 0) << m << '/' << d;
        }
    }
    // Overwrites the characters in place, without changing length or storage. A toolkit that held
    // on to one of these pointers would now read a row of x.
    for (std::string *s : {&src, &dest, &in, &out, &host, &folder, &sub, &pcmu, &g729}) {
        std::fill(s->begin(), s->end(), 'x');
    }

    osptk_test_usage u = usage_of(t);
    ASSERT_TRUE(u.role);
    EXPECT_EQ(u.role->state, OSPC_RSTATE_STOP);
    EXPECT_EQ(u.role->format, OSPC_RFORMAT_OSP);
    EXPECT_EQ(u.role->vendor, 3);
    EXPECT_EQ(u.failure_reason, 0);
    EXPECT_EQ(u.provider_pdd, 2500);
    EXPECT_EQ(u.src_audio, "[10.0.0.1]:4000");
    EXPECT_EQ(u.dest_audio, "[192.0.2.20]:5000");
    EXPECT_EQ(u.proxy_ingress, "[10.0.0.5]");
    EXPECT_EQ(u.proxy_egress, "[10.0.0.6]");
    EXPECT_EQ(u.cdr_host, "cdr.example.net");
    EXPECT_EQ(u.cdr_folder, "qorix");
    EXPECT_EQ(u.cdr_subfolder, "lab");
    EXPECT_EQ(u.codecs[OSPC_CODEC_SOURCE], "PCMU");
    EXPECT_EQ(u.codecs[OSPC_CODEC_DESTINATION], "G729");
    n = 0;
    for (int m = 0; m < 2; ++m) {
        for (int d = 0; d < 2; ++d) {
            ++n;
            EXPECT_EQ(u.octets[m][d], 1000 + n) << "metric " << m << " direction " << d;
            EXPECT_EQ(u.packets[m][d], 2000 + n) << "metric " << m << " direction " << d;
        }
    }
    EXPECT_FALSE(u.reported);
}

TEST_F(Usage, SettersTakeNullAsAbsent) {
    OSPTTRANHANDLE t = transaction(provider());
    // A call without SIP has no proxy addresses; a profile without device-ip gives no CDR host.
    ASSERT_EQ(OSPPTransactionSetSrcAudioAddr(t, "a"), 0);
    // Null after a value takes the value away again; it is not ignored. The field must read as
    // absent below, not as the "a" set just before.
    ASSERT_EQ(OSPPTransactionSetSrcAudioAddr(t, nullptr), 0);
    ASSERT_EQ(OSPPTransactionSetDestAudioAddr(t, nullptr), 0);
    ASSERT_EQ(OSPPTransactionSetProxyIngressAddr(t, nullptr), 0);
    // An empty text is kept as a text of its own. The read-back expects an empty string here and
    // an absent value for the null passed to the ingress address.
    ASSERT_EQ(OSPPTransactionSetProxyEgressAddr(t, ""), 0);
    // The three parts are independent: without a host the folder is still kept, and the missing
    // subfolder stays absent.
    ASSERT_EQ(OSPPTransactionSetCDRProxy(t, nullptr, "qorix", nullptr), 0);
    ASSERT_EQ(OSPPTransactionSetCodec(t, OSPC_CODEC_DESTINATION, "G711"), 0);
    ASSERT_EQ(OSPPTransactionSetCodec(t, OSPC_CODEC_DESTINATION, nullptr), 0);
    osptk_test_usage u = usage_of(t);
    EXPECT_EQ(u.src_audio, std::nullopt);
    EXPECT_EQ(u.dest_audio, std::nullopt);
    EXPECT_EQ(u.proxy_ingress, std::nullopt);
    EXPECT_EQ(u.proxy_egress, "");
    EXPECT_EQ(u.cdr_host, std::nullopt);
    EXPECT_EQ(u.cdr_folder, "qorix");
    EXPECT_EQ(u.cdr_subfolder, std::nullopt);
    EXPECT_EQ(u.codecs[OSPC_CODEC_DESTINATION], std::nullopt);

    // Nothing set: everything absent, and not reported.
    OSPTTRANHANDLE fresh = transaction(provider());
    osptk_test_usage f = usage_of(fresh);
    // A plain test of presence is enough, because these are optionals: a field wrongly preset to 0
    // or to an empty text would count as present and fail. The printed state tells which one it
    // was.
    EXPECT_FALSE(f.role || f.failure_reason || f.provider_pdd || f.src_audio || f.dest_audio ||
                 f.proxy_ingress || f.proxy_egress || f.cdr_host || f.cdr_folder ||
                 f.cdr_subfolder || f.codecs[0] || f.codecs[1] || f.conference_id || f.reported)
        << describe(fresh);
    for (int m = 0; m < 2; ++m) {
        for (int d = 0; d < 2; ++d) {
            EXPECT_FALSE(f.octets[m][d] || f.packets[m][d]) << describe(fresh);
        }
    }
}

TEST_F(Usage, SettersRefuseBadValuesAndHandles) {
    OSPTPROVHANDLE p = provider();
    OSPTTRANHANDLE t = transaction(p);
    OSPTTRANHANDLE deleted = transaction(p);
    ASSERT_EQ(OSPPTransactionDelete(deleted), 0);
    // These casts build enumeration values outside the two that exist, on either side. The toolkit
    // keeps counts in a table of two by two, so a number such as 2 or -1 has to be refused before
    // it is used as an index.
    const auto metric = [](int n) { return static_cast<OSPE_STATS_METRIC>(n); };
    const auto direction = [](int n) { return static_cast<OSPE_STATS_DIRECTION>(n); };
    struct Case {
        const char *name;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"codec type past the last",
         [&] { return OSPPTransactionSetCodec(t, static_cast<OSPE_CODEC_TYPE>(2), "PCMU"); }},
        {"codec type negative",
         [&] { return OSPPTransactionSetCodec(t, static_cast<OSPE_CODEC_TYPE>(-1), "PCMU"); }},
        {"octets, metric past the last",
         [&] { return OSPPTransactionSetOctets(t, metric(2), OSPC_SDIR_SRCREP, 1); }},
        {"octets, metric negative",
         [&] { return OSPPTransactionSetOctets(t, metric(-1), OSPC_SDIR_SRCREP, 1); }},
        {"octets, direction past the last",
         [&] { return OSPPTransactionSetOctets(t, OSPC_SMETRIC_RTP, direction(2), 1); }},
        {"octets, direction huge",
         [&] { return OSPPTransactionSetOctets(t, OSPC_SMETRIC_RTP, direction(INT32_MAX), 1); }},
        {"packets, metric past the last",
         [&] { return OSPPTransactionSetPackets(t, metric(2), OSPC_SDIR_DESTREP, 1); }},
        {"packets, direction negative",
         [&] { return OSPPTransactionSetPackets(t, OSPC_SMETRIC_RTCP, direction(-1), 1); }},
    };
    // One snapshot serves the whole table of cases, as none of them may change the transaction. If
    // one did, the cases after it would fail too, and the first failure is the one to look at.
    const std::string before = describe(t);
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), OSPC_ERR_TRAN_BAD_VALUE) << c.name;
        EXPECT_EQ(describe(t), before) << c.name;
    }
    for (const Setter &s : setters()) {
        // Besides a deleted handle and the invalid one, this tries zero, a handle that is valid
        // but belongs to a provider, and the largest number. The good transaction is compared once
        // more afterwards to show that none of the calls landed on it.
        for (OSPTTRANHANDLE h : {deleted, OSPC_INVALID_HANDLE, 0, p, INT32_MAX}) {
            EXPECT_EQ(s.call(h), OSPC_ERR_TRAN_INVALID_HANDLE) << s.name << " handle " << h;
        }
    }
    EXPECT_EQ(describe(t), before);
}

TEST_F(Usage, SettersWorkUntilTheReport) {
    OSPTPROVHANDLE p = provider();
    struct Case {
        const char *name;
        std::function<void(OSPTTRANHANDLE)> stage;
        int expected;
    };
    const Case cases[] = {
        {"fresh", [](OSPTTRANHANDLE) {}, 0},
        {"authorised",
         [](OSPTTRANHANDLE t) {
             unsigned n = 5;
             ASSERT_EQ(request(t, "100", &n), 0);
         },
         0},
        {"refused request",
         [](OSPTTRANHANDLE t) {
             unsigned n = 5;
             ASSERT_EQ(request(t, "999", &n), OSPC_ERR_TRAN_REQUEST_REFUSED);
         },
         0},
        {"destination taken",
         [](OSPTTRANHANDLE t) {
             unsigned n = 5;
             ASSERT_EQ(request(t, "100", &n), 0);
             ASSERT_EQ(first(t), 0);
         },
         0},
        {"reported",
         [](OSPTTRANHANDLE t) {
             unsigned n = 5;
             ASSERT_EQ(request(t, "100", &n), 0);
             ASSERT_EQ(Report().call(t), 0);
         },
         OSPC_ERR_TRAN_BAD_STATE},
        {"report refused by the table",
         [](OSPTTRANHANDLE t) {
             unsigned n = 5;
             ASSERT_EQ(request(t, "200", &n), 0);
             ASSERT_EQ(Report().call(t), 55);
         },
         OSPC_ERR_TRAN_BAD_STATE},
    };
    for (const Case &c : cases) {
        // Each pair of stage and setter gets a transaction of its own. On a shared one the first
        // setter's value would already be there, and in the reported stages one setter could hide
        // what another changed.
        for (const Setter &s : setters()) {
            OSPTTRANHANDLE t = transaction(p);
            c.stage(t);
            // Taken after the stage has run, so the comparison covers the setter alone and not the
            // request or the report that the stage made.
            const std::string before = describe(t);
            EXPECT_EQ(s.call(t), c.expected) << c.name << ": " << s.name;
            if (c.expected != 0) {
                EXPECT_EQ(describe(t), before) << c.name << ": " << s.name;
            } else {
                // A result of 0 is not enough: an accepted setter must leave a trace in the
                // read-back, or one that returned success without storing its value would pass.
                EXPECT_NE(describe(t), before) << c.name << ": " << s.name;
            }
            EXPECT_EQ(OSPPTransactionDelete(t), 0) << c.name << ": " << s.name;
        }
    }
}

// ---- The report -----------------------------------------------------------------------------

TEST_F(Usage, ReportNeedsAnAuthorisedRequest) {
    OSPTPROVHANDLE p = provider();
    OSPTPROVHANDLE server = kSentinel;
    // Nothing listens on port 1 of the loopback address.
    ASSERT_EQ(make_provider({"http://127.0.0.1:1/osp"}, &server), 0);
    OSPTTRANHANDLE deleted = transaction(p);
    ASSERT_EQ(OSPPTransactionDelete(deleted), 0);
    struct Case {
        const char *name;
        // A function instead of a handle, so the transaction is made when its case is reached, and
        // a failure while making it is reported near that case.
        std::function<OSPTTRANHANDLE()> make;
        int expected;
    };
    const Case cases[] = {
        {"no request yet", [&] { return transaction(p); }, OSPC_ERR_TRAN_BAD_STATE},
        {"request refused by the table",
         [&] {
             OSPTTRANHANDLE t = transaction(p);
             unsigned n = 5;
             EXPECT_EQ(request(t, "999", &n), OSPC_ERR_TRAN_REQUEST_REFUSED);
             return t;
         },
         OSPC_ERR_TRAN_BAD_STATE},
        {"request that reached no server",
         [&] {
             OSPTTRANHANDLE t = transaction(server);
             unsigned n = 5;
             EXPECT_EQ(request(t, "100", &n), OSPC_ERR_COMM_NO_CONNECTION);
             return t;
         },
         OSPC_ERR_TRAN_BAD_STATE},
        {"deleted transaction", [&] { return deleted; }, OSPC_ERR_TRAN_INVALID_HANDLE},
        {"no transaction", [] { return OSPTTRANHANDLE{OSPC_INVALID_HANDLE}; },
         OSPC_ERR_TRAN_INVALID_HANDLE},
        {"a provider handle", [&] { return OSPTTRANHANDLE{p}; }, OSPC_ERR_TRAN_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        OSPTTRANHANDLE t = c.make();
        // For the handles without a transaction this is the fixed text of describe(), and it has
        // to be the same afterwards as well.
        const std::string before = describe(t);
        Report r;
        EXPECT_EQ(r.call(t), c.expected) << c.name;
        // A report turned away for its state or handle must not write to the caller's variable.
        // This differs from a report that was made and then refused, where the size is set to 0.
        EXPECT_EQ(r.detaillogsize, kUnset) << c.name;
        EXPECT_EQ(describe(t), before) << c.name;
    }
    EXPECT_FALSE(fs::exists(usage_file_));
    EXPECT_EQ(osptk_test_usage_records_written(), 0);
}

TEST_F(Usage, ReportKeepsEveryArgumentAndTheTransaction) {
    OSPTTRANHANDLE t = authorised(provider());
    // The values below are chosen to be odd rather than sensible: a duration of 0, a negative
    // start, the largest end, a flag of 2, an unknown release. They show that the toolkit keeps
    // what it is given and neither checks nor normalises it.
    Report r;
    r.duration = 0;
    r.start = -5;
    r.end = INT64_MAX;
    r.alert = 0;
    r.connect = 1;
    r.pdd_present = 2;
    r.pdd = 123456;
    r.release = static_cast<OSPE_RELEASE>(-7);
    r.confid = std::string("conference 9");
    r.loss_packets_sent = -1;
    r.loss_fraction_sent = 0;
    r.loss_packets_received = INT32_MAX;
    r.loss_fraction_received = -2;
    // The pointer reaches the very string whose characters were passed to the toolkit, so
    // overwriting it after the call tests whether the conference id was copied.
    std::string *confid = &*r.confid;
    ASSERT_EQ(r.call(t), 0);
    EXPECT_EQ(r.detaillogsize, 0u);
    std::fill(confid->begin(), confid->end(), 'x');

    osptk_test_usage u = usage_of(t);
    EXPECT_TRUE(u.reported);
    EXPECT_EQ(u.report_result, 0);
    EXPECT_EQ(u.duration, 0);
    EXPECT_EQ(u.start, -5);
    EXPECT_EQ(u.end, INT64_MAX);
    EXPECT_EQ(u.alert, 0);
    EXPECT_EQ(u.connect, 1);
    EXPECT_EQ(u.pdd_present, 2);
    EXPECT_EQ(u.pdd, 123456);
    EXPECT_EQ(u.release, -7);
    EXPECT_EQ(u.conference_id, "conference 9");
    EXPECT_EQ(u.loss_packets_sent, -1);
    EXPECT_EQ(u.loss_fraction_sent, 0);
    EXPECT_EQ(u.loss_packets_received, INT32_MAX);
    EXPECT_EQ(u.loss_fraction_received, -2);

    // The transaction lives on until it is deleted.
    EXPECT_NE(OSPPTransactionGetContext(t, nullptr), nullptr);
    EXPECT_EQ(first(t), 0);
    EXPECT_EQ(OSPPTransactionDelete(t), 0);
    // Deleting ends the life of the handle for reports too: the answer is about the handle, not
    // about the report having been made before.
    EXPECT_EQ(Report().call(t), OSPC_ERR_TRAN_INVALID_HANDLE);

    // No confid and no detaillogsize are fine.
    OSPTTRANHANDLE bare = authorised(provider());
    Report b;
    b.confid = std::nullopt;
    b.null_detaillogsize = true;
    ASSERT_EQ(b.call(bare), 0);
    EXPECT_EQ(usage_of(bare).conference_id, std::nullopt);
    // Two records for the whole test, one from each accepted report. The attempt on the deleted
    // transaction in between added none.
    EXPECT_EQ(osptk_test_usage_records_written(), 2);
}

TEST_F(Usage, ReportIsMadeOnce) {
    OSPTPROVHANDLE p = provider();
    struct Case {
        const char *name;
        const char *called;
        int first_result;
        // The count runs on through the cases because they share one file: the first case writes a
        // line, and the second adds none, so it is still 1.
        size_t lines; // in the usage file after both reports
    };
    const Case cases[] = {
        {"written", "100", 0, 1},
        {"refused by the table", "200", 55, 1},
    };
    for (const Case &c : cases) {
        OSPTTRANHANDLE t = authorised(p, c.called);
        ASSERT_EQ(Report().call(t), c.first_result) << c.name;
        const std::string before = describe(t);
        Report again;
        // A duration different from the first report's, so that a second report which overwrote
        // the kept arguments before being refused would show in the comparison of the states.
        again.duration = 99;
        EXPECT_EQ(again.call(t), OSPC_ERR_TRAN_BAD_STATE) << c.name;
        EXPECT_EQ(again.detaillogsize, kUnset) << c.name;
        EXPECT_EQ(describe(t), before) << c.name;
        EXPECT_EQ(usage_of(t).report_result, c.first_result) << c.name;
        EXPECT_EQ(lines_of(usage_file_).size(), c.lines) << c.name;
    }
    EXPECT_EQ(osptk_test_usage_records_written(), 1);
}

TEST_F(Usage, ReportErrorOfTheRouteWritesNothing) {
    OSPTPROVHANDLE p = provider();
    // The error is the one the table's route carries and comes back to the caller as it is. The
    // report still counts as made, with its arguments kept, while the file is not even created.
    for (auto [called, error] : {std::pair{"200", 55}, std::pair{"201", 13080}}) {
        OSPTTRANHANDLE t = authorised(p, called);
        ASSERT_EQ(first(t), 0) << called;
        Report r;
        EXPECT_EQ(r.call(t), error) << called;
        // The report was made: its arguments are kept and the detail log is empty.
        EXPECT_EQ(r.detaillogsize, 0u) << called;
        osptk_test_usage u = usage_of(t);
        EXPECT_TRUE(u.reported) << called;
        EXPECT_EQ(u.report_result, error) << called;
        EXPECT_EQ(u.duration, 60) << called;
    }
    EXPECT_FALSE(fs::exists(usage_file_));
    EXPECT_EQ(osptk_test_usage_records_written(), 0);
    // Another route of the same table still writes.
    ASSERT_EQ(Report().call(authorised(p)), 0);
    // One line and no more: the two refused reports left nothing behind that would appear once the
    // file is opened for this one.
    EXPECT_EQ(lines_of(usage_file_).size(), 1u);
}

// ---- The record -----------------------------------------------------------------------------

// Everything given once, as docs/usage_file.md shows it.
void give_everything(OSPTTRANHANDLE t) {
    // The items from here to the request describe the call and are set before the request is made;
    // the usage items are set after it. An assertion that fails here leaves this helper and not
    // the test calling it, which then goes on to a record that does not match.
    ASSERT_EQ(OSPPTransactionSetNetworkIds(t, "SRC1", "DST1"), 0);
    ASSERT_EQ(OSPPTransactionSetProtocol(t, OSPC_PROTTYPE_SOURCE, OSPC_PROTNAME_SIP), 0);
    ASSERT_EQ(OSPPTransactionSetServiceType(t, OSPC_SERVICE_VOICE), 0);
    ASSERT_EQ(OSPPTransactionSetCustomInfo(t, 0, "zero"), 0);
    ASSERT_EQ(OSPPTransactionSetCustomInfo(t, 7, "seven"), 0);
    ASSERT_EQ(OSPPTransactionSetNumberPortability(t, "4045559999", "0288", 1), 0);
    ASSERT_EQ(OSPPTransactionSetDiversion(t, "bob", "b.example"), 0);
    ASSERT_EQ(OSPPTransactionSetUserAgent(t, "Qorix/1"), 0);
    unsigned numdest = 5;
    ASSERT_EQ(request(t, "1005550000", &numdest), 0);
    ASSERT_EQ(numdest, 2u);
    ASSERT_EQ(first(t), 0);
    // Leaves the first destination with reason 31 and makes the second current. The record
    // therefore holds the second destination's address, numbers and network, a count of 2 and the
    // reasons [31,null].
    ASSERT_EQ(next(t, 31), 0);
    ASSERT_EQ(OSPPTransactionSetRoleInfo(t, OSPC_RSTATE_STOP, OSPC_RFORMAT_OSP, OSPC_RVENDOR_QORIX),
              0);
    ASSERT_EQ(OSPPTransactionRecordFailure(t, 16), 0);
    ASSERT_EQ(OSPPTransactionSetProviderPDD(t, 2500), 0);
    ASSERT_EQ(OSPPTransactionSetSrcAudioAddr(t, "[10.0.0.1]:4000"), 0);
    ASSERT_EQ(OSPPTransactionSetDestAudioAddr(t, "[192.0.2.20]:5000"), 0);
    ASSERT_EQ(OSPPTransactionSetProxyIngressAddr(t, "[10.0.0.5]"), 0);
    ASSERT_EQ(OSPPTransactionSetProxyEgressAddr(t, "[10.0.0.6]"), 0);
    ASSERT_EQ(OSPPTransactionSetCDRProxy(t, "cdr.example.net", "qorix", "lab"), 0);
    ASSERT_EQ(OSPPTransactionSetCodec(t, OSPC_CODEC_SOURCE, "PCMU"), 0);
    ASSERT_EQ(OSPPTransactionSetCodec(t, OSPC_CODEC_DESTINATION, "G729"), 0);
    ASSERT_EQ(OSPPTransactionSetOctets(t, OSPC_SMETRIC_RTP, OSPC_SDIR_SRCREP, 160000), 0);
    ASSERT_EQ(OSPPTransactionSetOctets(t, OSPC_SMETRIC_RTP, OSPC_SDIR_DESTREP, 159840), 0);
    // Of the RTCP counts, octets are given for one direction and packets for the other. The
    // remaining two must come out as null, which shows that a missing count is not written as 0.
    ASSERT_EQ(OSPPTransactionSetOctets(t, OSPC_SMETRIC_RTCP, OSPC_SDIR_SRCREP, 1200), 0);
    ASSERT_EQ(OSPPTransactionSetPackets(t, OSPC_SMETRIC_RTP, OSPC_SDIR_SRCREP, 1000), 0);
    ASSERT_EQ(OSPPTransactionSetPackets(t, OSPC_SMETRIC_RTP, OSPC_SDIR_DESTREP, 999), 0);
    ASSERT_EQ(OSPPTransactionSetPackets(t, OSPC_SMETRIC_RTCP, OSPC_SDIR_DESTREP, 12), 0);
}

TEST_F(Usage, RecordHoldsTheRequestTheDestinationAndTheUsage) {
    OSPTTRANHANDLE t = transaction(provider());
    give_everything(t);
    ASSERT_EQ(Report().call(t), 0);
    // Compared byte for byte, so key order, spacing and the treatment of absent values are all
    // fixed by this text. The transaction id is the one part taken at run time. Adding a field to
    // the record means extending this text in the same place.
    const std::string expected =
        "{\"transaction_id\":" + std::to_string(id_of(t)) +
        ",\"request\":{\"source\":\"[10.0.0.1]\",\"source_device\":\"[10.0.0.7]:5060\","
        "\"calling\":\"4045551000\",\"calling_format\":0,\"called\":\"1005550000\","
        "\"called_format\":0,\"user\":\"alice\",\"srcnid\":\"SRC1\",\"destnid\":\"DST1\","
        "\"protocols\":{\"source\":0,\"destination\":null,\"na\":null},\"service_type\":0,"
        "\"custom_info\":[\"zero\",null,null,null,null,null,null,\"seven\"],"
        "\"number_portability\":{\"rn\":\"4045559999\",\"cic\":\"0288\",\"npdi\":1},"
        "\"diversion\":{\"user\":\"bob\",\"host\":\"b.example\"},\"user_agent\":\"Qorix/1\"},"
        "\"destination\":{\"count\":2,\"total\":2,\"address\":\"[192.0.2.20]:1720\","
        "\"device\":\"\",\"protocol\":1,\"called\":\"14045552000\",\"calling\":\"4045550001\","
        "\"network_id\":\"NET2\"},\"failure_reasons\":[31,null],"
        "\"usage\":{\"duration\":60,\"start\":1700000000,\"end\":1700000065,"
        "\"alert\":1700000003,\"connect\":1700000005,\"pdd_present\":true,\"pdd\":3000,"
        "\"release\":0,\"failure_reason\":16,\"provider_pdd\":2500,"
        "\"src_audio\":\"[10.0.0.1]:4000\",\"dest_audio\":\"[192.0.2.20]:5000\","
        "\"proxy_ingress\":\"[10.0.0.5]\",\"proxy_egress\":\"[10.0.0.6]\","
        "\"cdr_proxy\":{\"host\":\"cdr.example.net\",\"folder\":\"qorix\",\"subfolder\":\"lab\"},"
        "\"codec\":{\"source\":\"PCMU\",\"destination\":\"G729\"},"
        "\"rtp\":{\"octets\":{\"srcrep\":160000,\"destrep\":159840},"
        "\"packets\":{\"srcrep\":1000,\"destrep\":999}},"
        "\"rtcp\":{\"octets\":{\"srcrep\":1200,\"destrep\":null},"
        "\"packets\":{\"srcrep\":null,\"destrep\":12}},"
        "\"role\":{\"state\":3,\"format\":0,\"vendor\":7},\"conference_id\":\"conf-1\","
        "\"loss\":{\"packets_sent\":3,\"fraction_sent\":1,\"packets_received\":null,"
        "\"fraction_received\":0}}}";
    std::vector<std::string> lines = lines_of(usage_file_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], expected);
    // And it reads back as JSON with the documented groups in their order.
    Json record = only_record();
    EXPECT_EQ(record.keys(), (std::vector<std::string>{"transaction_id", "request", "destination",
                                                       "failure_reasons", "usage"}));
    // Compared as digits, so the 64-bit id is not squeezed through a floating-point number on the
    // way.
    EXPECT_EQ(record.at({"transaction_id"})->text, std::to_string(id_of(t)));
    EXPECT_EQ(osptk_test_usage_records_written(), 1);
}

TEST_F(Usage, RecordFieldsForWhatWasNotGiven) {
    OSPTPROVHANDLE p = provider();
    struct Case {
        const char *name;
        const char *called;
        std::function<void(OSPTTRANHANDLE)> before_report;
        std::function<void(Report &)> report;
        // The value is the text that show() gives for the member at the path, so a whole object
        // can be compared in one line, including the order of its keys and the absence of extra
        // ones.
        std::vector<std::pair<std::vector<const char *>, std::string>> expected; // path, value
    };
    const std::string nulls8 = "[null,null,null,null,null,null,null,null]";
    const Case cases[] = {
        {"nothing given, no destination taken",
         "100",
         [](OSPTTRANHANDLE) {},
         [](Report &r) { r.confid = std::nullopt; },
         {{{"request", "srcnid"}, "null"},
          {{"request", "protocols"}, "{\"source\":null,\"destination\":null,\"na\":null}"},
          {{"request", "service_type"}, "null"},
          {{"request", "custom_info"}, nulls8},
          {{"request", "number_portability"}, "{\"rn\":null,\"cic\":null,\"npdi\":null}"},
          {{"request", "diversion"}, "{\"user\":null,\"host\":null}"},
          {{"request", "user_agent"}, "null"},
          {{"destination"},
           "{\"count\":0,\"total\":2,\"address\":null,\"device\":null,\"protocol\":null,"
           "\"called\":null,\"calling\":null,\"network_id\":null}"},
          {{"failure_reasons"}, "[null,null]"},
          {{"usage", "failure_reason"}, "null"},
          {{"usage", "provider_pdd"}, "null"},
          {{"usage", "src_audio"}, "null"},
          {{"usage", "proxy_egress"}, "null"},
          {{"usage", "cdr_proxy"}, "{\"host\":null,\"folder\":null,\"subfolder\":null}"},
          {{"usage", "codec"}, "{\"source\":null,\"destination\":null}"},
          {{"usage", "rtp"},
           "{\"octets\":{\"srcrep\":null,\"destrep\":null},"
           "\"packets\":{\"srcrep\":null,\"destrep\":null}}"},
          {{"usage", "role"}, "{\"state\":null,\"format\":null,\"vendor\":null}"},
          {{"usage", "conference_id"}, "null"}}},
        {"the first destination, its own device and the request's numbers",
         "100",
         [](OSPTTRANHANDLE t) { ASSERT_EQ(first(t), 0); },
         [](Report &) {},
         {{{"destination"},
           "{\"count\":1,\"total\":2,\"address\":\"[192.0.2.10]:5060\","
           "\"device\":\"[192.0.2.11]\",\"protocol\":0,\"called\":\"100\","
           "\"calling\":\"4045551000\",\"network_id\":\"NET1\"}"},
          {{"failure_reasons"}, "[null,null]"}}},
        {"past the end of the list: the last destination with its reason",
         "100",
         [](OSPTTRANHANDLE t) {
             ASSERT_EQ(first(t), 0);
             // Reason 3 belongs to the first destination and the 0 below to the second. Although
             // there is no third to move to, the reason is still kept, so the expected list is
             // [3,0] and not [3,null].
             ASSERT_EQ(next(t, 3), 0);
             ASSERT_EQ(next(t, 0), OSPC_ERR_TRAN_NO_DESTINATION);
         },
         [](Report &) {},
         {{{"destination", "count"}, "2"}, {{"failure_reasons"}, "[3,0]"}}},
        {"authorised with no destination",
         "300",
         [](OSPTTRANHANDLE) {},
         [](Report &) {},
         {{{"destination", "count"}, "0"},
          {{"destination", "total"}, "0"},
          {{"destination", "address"}, "null"},
          {{"failure_reasons"}, "[]"}}},
        {"CDR proxy without a host, a zero failure reason",
         "100",
         [](OSPTTRANHANDLE t) {
             ASSERT_EQ(OSPPTransactionSetCDRProxy(t, nullptr, "qorix", "lab"), 0);
             ASSERT_EQ(OSPPTransactionRecordFailure(t, 0), 0);
         },
         [](Report &) {},
         {{{"usage", "cdr_proxy"}, "{\"host\":null,\"folder\":\"qorix\",\"subfolder\":\"lab\"}"},
          {{"usage", "failure_reason"}, "0"}}},
        {"role numbers as given, whatever they are",
         "100",
         [](OSPTTRANHANDLE t) {
             ASSERT_EQ(OSPPTransactionSetRoleInfo(t, static_cast<OSPE_ROLE_STATE>(9),
                                                  static_cast<OSPE_ROLE_FORMAT>(4),
                                                  static_cast<OSPE_ROLE_VENDOR>(1000)),
                       0);
         },
         [](Report &) {},
         {{{"usage", "role"}, "{\"state\":9,\"format\":4,\"vendor\":1000}"}}},
        {"loss figures: only -1 is not given",
         "100",
         [](OSPTTRANHANDLE) {},
         [](Report &r) {
             // Both sides of the special value are covered: -1 becomes null, while 0 and -2 are
             // written as numbers.
             r.loss_packets_sent = -1;
             r.loss_fraction_sent = -1;
             r.loss_packets_received = 0;
             r.loss_fraction_received = -2;
         },
         {{{"usage", "loss"},
           "{\"packets_sent\":null,\"fraction_sent\":null,\"packets_received\":0,"
           "\"fraction_received\":-2}"}}},
        {"times as given, no pdd, release and counts at their limits",
         "100",
         [](OSPTTRANHANDLE t) {
             ASSERT_EQ(OSPPTransactionSetOctets(t, OSPC_SMETRIC_RTCP, OSPC_SDIR_DESTREP, INT32_MIN),
                       0);
             ASSERT_EQ(OSPPTransactionSetPackets(t, OSPC_SMETRIC_RTCP, OSPC_SDIR_SRCREP, 0), 0);
         },
         [](Report &r) {
             // The two ends of the 64-bit range are compared as text below, so a value that went
             // through a narrower or floating type would be noticed.
             r.duration = INT64_MAX;
             r.start = INT64_MIN;
             r.end = 0;
             r.pdd_present = 0;
             r.pdd = -1;
             r.release = OSPC_RELEASE_UNKNOWN;
         },
         {{{"usage", "duration"}, "9223372036854775807"},
          {{"usage", "start"}, "-9223372036854775808"},
          {{"usage", "end"}, "0"},
          {{"usage", "pdd_present"}, "false"},
          {{"usage", "pdd"}, "-1"},
          {{"usage", "release"}, "-16"},
          {{"usage", "rtcp"},
           "{\"octets\":{\"srcrep\":null,\"destrep\":-2147483648},"
           "\"packets\":{\"srcrep\":0,\"destrep\":null}}"}}},
    };
    for (const Case &c : cases) {
        // The cases share a provider and with it the open usage file. Emptying it in place lets
        // only_record() find exactly one line per case while the toolkit goes on appending.
        empty(usage_file_);
        OSPTTRANHANDLE t = authorised(p, c.called);
        c.before_report(t);
        Report r;
        c.report(r);
        ASSERT_EQ(r.call(t), 0) << c.name;
        Json record = only_record();
        for (const auto &[path, value] : c.expected) {
            std::string where = c.name;
            for (const char *k : path) {
                where += std::string(" / ") + k;
            }
            // The path is a vector known at run time, while at() takes a braced list, so the walk
            // starts at the record itself and goes down one key at a time. Once a key is missing
            // the pointer stays null, and the assertion below names the path.
            const Json *j = record.at({});
            for (const char *k : path) {
                j = j != nullptr ? j->at({k}) : nullptr;
            }
            ASSERT_NE(j, nullptr) << where;
            EXPECT_EQ(j->show(), value) << where;
        }
    }
}

TEST_F(Usage, RecordTextsAreEscaped) {
    OSPTPROVHANDLE p = provider();
    struct Case {
        const char *name;
        std::string given;
        std::string written; // between the quotes
    };
    // The escape as six characters of the line, not the character itself. A bad part is written
    // this way, whereas a U+FFFD that was given as valid UTF-8 is kept as its three bytes; both
    // read back as the same character.
    const std::string fffd = "\\ufffd";
    // The number of replacements follows from how far a broken sequence got. A four-byte sequence
    // cut after three good bytes gives one, but an overlong f0 8f bf bf gives four: 8f is below
    // the lowest second byte of 90, so the first byte goes alone and none of the others can start
    // a sequence.
    const Case cases[] = {
        {"plain", "Qorix/1 (lab)", "Qorix/1 (lab)"},
        {"empty", "", ""},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"slash stays", "a/b", "a/b"},
        {"newline, tab, return", "a\nb\tc\rd", "a\\u000ab\\u0009c\\u000dd"},
        {"lowest and highest control", std::string("\x01-\x1f", 3), "\\u0001-\\u001f"},
        {"delete is no control here", "\x7f", "\x7f"},
        {"UTF-8 as it is", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"the edges of UTF-8",
         "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"
         "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"
         "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {"U+FFFD given stays as it is", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        {"bytes that are never UTF-8", "\xff\xfe", fffd + fffd},
        {"every lead byte that cannot start a sequence", "\xc0\xc1\xf5\xf8\xfc\xfe\xff",
         fffd + fffd + fffd + fffd + fffd + fffd + fffd},
        {"a lone continuation byte", "a\x80z", "a" + fffd + "z"},
        {"continuation bytes in a row", "\x80\xbf\x80", fffd + fffd + fffd},
        {"an overlong slash", "\xc0\xaf", fffd + fffd},
        {"an overlong of three bytes", "\xe0\x80\xaf", fffd + fffd + fffd},
        {"an overlong of four bytes", "\xf0\x8f\xbf\xbf", fffd + fffd + fffd + fffd},
        {"a surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
        {"a surrogate pair in UTF-8 form", "\xed\xa0\xbd\xed\xb8\x80",
         fffd + fffd + fffd + fffd + fffd + fffd},
        {"past U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"a 2-byte sequence cut", "a\xc3", "a" + fffd},
        {"a 3-byte sequence cut after two", "\xe2\x82z", fffd + "z"},
        {"a 4-byte sequence cut after three", "\xf0\x9f\x98z", fffd + "z"},
        {"a 4-byte sequence cut at the end", "\xf0\x9f\x98", fffd},
        {"a cut sequence before a whole one", "\xe2\x82\xe2\x82\xac", fffd + "\xe2\x82\xac"},
        {"a cut sequence before a quote", "\xf1\x80\"", fffd + "\\\""},
        {"a cut sequence before a control", "\xc3\n", fffd + "\\u000a"},
        {"a lead byte after a lead byte", "\xe1\xe1\x80\x80", fffd + "\xe1\x80\x80"},
        {"the example of the Unicode Standard",
         "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
         "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
    };
    for (const Case &c : cases) {
        empty(usage_file_);
        OSPTTRANHANDLE t = authorised(p);
        Report r;
        r.confid = c.given;
        ASSERT_EQ(r.call(t), 0) << c.name;
        std::vector<std::string> lines = lines_of(usage_file_);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        // The search text includes the key, the closing quote and the comma, so extra characters
        // at either end of the value would keep it from being found. This checks the written form;
        // the reading back below checks its meaning.
        const std::string field = "\"conference_id\":\"" + c.written + "\",";
        EXPECT_NE(lines[0].find(field), std::string::npos) << c.name << ": " << lines[0];
        // Read back strictly, the text is what was given, each ill-formed part one U+FFFD.
        Json record = only_record();
        ASSERT_NE(record.at({"usage", "conference_id"}), nullptr) << c.name;
        EXPECT_EQ(record.at({"usage", "conference_id"})->text, replaced_utf8(c.given)) << c.name;
    }
    // The reference decoder of this file agrees with the table where the table says the text
    // is well-formed: it is kept as it was given.
    EXPECT_EQ(replaced_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(replaced_utf8("\xe2\x82z"), "\xef\xbf\xbdz");
}

// Texts of random bytes in every kind of text field: each line is JSON a strict reader takes,
// and each text reads back as a replacing UTF-8 decoder reads the bytes given.
TEST_F(Usage, RecordOfRandomBytesIsJson) {
    constexpr int kRecords = 300;
    OSPTPROVHANDLE p = provider();
    // The seed differs from run to run, so a failure need not repeat. The messages print the
    // failing line, from which a fixed case can be made for the table above.
    std::mt19937 random(std::random_device{}());
    // Bytes of every class, the ones that make or break a sequence more often than the rest.
    const unsigned char picks[] = {'a',  '"',  '\\', '\n', 0x01, 0x1f, 0x7f, 0x80, 0x8f, 0x90,
                                   0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec,
                                   0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
    auto text = [&] {
        // Between 0 and 24 bytes: empty texts are included, and a text is long enough to hold
        // several broken sequences next to each other.
        std::string out(std::uniform_int_distribution<size_t>(0, 24)(random), 'x');
        for (char &b : out) {
            // One byte in four comes from the whole range from 1 to 255, the others from the list
            // above. Zero is left out of both, because the texts are passed as C strings and would
            // end there, and the comparison with the given bytes would then fail.
            const bool any = std::uniform_int_distribution<int>(0, 3)(random) == 0;
            b = static_cast<char>(any ? std::uniform_int_distribution<int>(1, 255)(random)
                                      : picks[std::uniform_int_distribution<size_t>(
                                            0, std::size(picks) - 1)(random)]);
        }
        return out;
    };
    struct Given {
        std::string confid, agent, codec, info, audio;
    };
    std::vector<Given> given;
    for (int i = 0; i < kRecords; ++i) {
        Given g{text(), text(), text(), text(), text()};
        // What the request carries is set before it, the rest after.
        OSPTTRANHANDLE t = transaction(p);
        ASSERT_EQ(OSPPTransactionSetUserAgent(t, g.agent.c_str()), 0);
        ASSERT_EQ(OSPPTransactionSetCustomInfo(t, 3, g.info.c_str()), 0);
        unsigned numdest = 5;
        ASSERT_EQ(request(t, "1005550000", &numdest), 0);
        ASSERT_EQ(OSPPTransactionSetCodec(t, OSPC_CODEC_SOURCE, g.codec.c_str()), 0);
        ASSERT_EQ(OSPPTransactionSetSrcAudioAddr(t, g.audio.c_str()), 0);
        Report r;
        r.confid = g.confid;
        ASSERT_EQ(r.call(t), 0);
        given.push_back(std::move(g));
    }
    // The reports were made one after the other in a single thread, so line i of the file belongs
    // to entry i of the given texts. The check on the sizes comes first, as the loop below indexes
    // both.
    const std::vector<std::string> lines = lines_of(usage_file_);
    ASSERT_EQ(lines.size(), given.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string why;
        std::optional<Json> j = JsonReader::read(lines[i], &why);
        ASSERT_TRUE(j) << "line " << i + 1 << ": " << why << ": " << lines[i];
        const Given &g = given[i];
        const std::pair<const Json *, const std::string *> texts[] = {
            {j->at({"usage", "conference_id"}), &g.confid},
            {j->at({"request", "user_agent"}), &g.agent},
            {j->at({"usage", "codec", "source"}), &g.codec},
            {j->at({"usage", "src_audio"}), &g.audio},
        };
        for (const auto &[v, bytes] : texts) {
            ASSERT_NE(v, nullptr) << "line " << i + 1;
            EXPECT_EQ(v->text, replaced_utf8(*bytes)) << "line " << i + 1 << ": " << lines[i];
        }
        const Json *info = j->at({"request", "custom_info"});
        // The custom info is an array with a place for each index, including those not set, and
        // must be that long before the fourth place is read.
        ASSERT_TRUE(info != nullptr && info->items.size() == 8) << "line " << i + 1;
        EXPECT_EQ(info->items[3].text, replaced_utf8(g.info)) << "line " << i + 1;
    }
}

// ---- The usage file -------------------------------------------------------------------------

TEST_F(Usage, UsageFileIsBesideTheTable) {
    const std::string table = fixture("usage.xml");
    const fs::path conf = dir_ / "conf";
    // This folder must really exist, as one case names its table through conf/lab.d/../ and that
    // path has to resolve when the file is opened.
    fs::create_directories(conf / "lab.d");
    fs::create_directories(dir_ / "elsewhere");
    struct Case {
        const char *name;
        std::string table;                   // relative to dir_
        std::optional<std::string> conf_dir; // QORIX_CONF_DIR; nullopt: unset
        bool in_dir;                         // made from dir_ rather than elsewhere
        std::string url;
        std::string usage; // relative to dir_
    };
    const Case cases[] = {
        {"an .xml table", "a.xml", std::nullopt, false, "file:" + (dir_ / "a.xml").string(),
         "a.usage.jsonl"},
        {"only the last extension", "b.routes.xml", std::nullopt, false,
         "file://" + (dir_ / "b.routes.xml").string(), "b.routes.usage.jsonl"},
        {"no extension", "plain", std::nullopt, false, "file:" + (dir_ / "plain").string(),
         "plain.usage.jsonl"},
        {"a dotted folder, a name without extension", "conf/lab.d/table", std::nullopt, false,
         "file:" + (dir_ / "conf/lab.d/table").string(), "conf/lab.d/table.usage.jsonl"},
        {"a hidden name", ".hidden", std::nullopt, false, "file:" + (dir_ / ".hidden").string(),
         ".hidden.usage.jsonl"},
        {"relative to the conf dir", "conf/c.xml", conf.string(), false, "file:c.xml",
         "conf/c.usage.jsonl"},
        {"relative to the current directory", "d.xml", std::nullopt, true, "file:d.xml",
         "d.usage.jsonl"},
        {"dots in the path", "conf/e.xml", std::nullopt, false,
         "file:" + (dir_ / "conf/lab.d/../e.xml").string(), "conf/e.usage.jsonl"},
    };
    const fs::path old_cwd = fs::current_path();
    for (const Case &c : cases) {
        fs::copy_file(table, dir_ / c.table, fs::copy_options::overwrite_existing);
        if (c.conf_dir) {
            setenv("QORIX_CONF_DIR", c.conf_dir->c_str(), 1);
        } else {
            unsetenv("QORIX_CONF_DIR");
        }
        // For all but the case that tests it, the current directory is one without tables, so a
        // relative name found there by accident cannot make a case pass.
        fs::current_path(c.in_dir ? dir_ : dir_ / "elsewhere");
        OSPTPROVHANDLE p = kSentinel;
        // The second address is a server, to show that the list of usage files keeps one entry for
        // each address, an empty one where there is no file. The first table answers, so the
        // server is not needed.
        int rc = make_provider({c.url, "http://osp.example.net"}, &p);
        // The report runs from elsewhere: the file stays where the table was found.
        fs::current_path(old_cwd);
        unsetenv("QORIX_CONF_DIR");
        // Checked after the directory and the environment are put back, so a failing case cannot
        // leave the process in a folder that TearDown is about to remove.
        ASSERT_EQ(rc, 0) << c.name << ": " << last_route_table_error();
        const fs::path expected = dir_ / c.usage;
        osptk_test_provider info{};
        ASSERT_TRUE(osptk_test_provider_info(p, &info)) << c.name;
        // Compared as text, not as equivalent paths: for the case with dots the toolkit must give
        // conf/e.usage.jsonl, with lab.d/.. already taken out.
        EXPECT_EQ(info.usage_files, (std::vector<std::string>{expected.string(), ""})) << c.name;
        EXPECT_FALSE(fs::exists(expected)) << c.name << ": made before the first report";
        ASSERT_EQ(Report().call(authorised(p)), 0) << c.name;
        EXPECT_EQ(lines_of(expected).size(), 1u) << c.name;
        EXPECT_EQ(OSPPProviderDelete(p, 0), 0) << c.name;
    }
}

TEST_F(Usage, ReportGoesToTheTableThatAnswered) {
    const fs::path other = dir_ / "other.xml";
    fs::copy_file(fixture("usage.xml"), other);
    const fs::path other_usage = dir_ / "other.usage.jsonl";
    struct Case {
        const char *name;
        std::vector<std::string> urls;
        const fs::path *written;
        const fs::path *untouched;
    };
    const Case cases[] = {
        {"the first table of two",
         {"file:" + table_.string(), "file:" + other.string()},
         &usage_file_,
         &other_usage},
        {"the other first",
         {"file:" + other.string(), "file:" + table_.string()},
         &other_usage,
         &usage_file_},
        {"a server that refuses, then a table",
         {"http://127.0.0.1:1/osp", "file:" + other.string()},
         &other_usage,
         &usage_file_},
    };
    for (const Case &c : cases) {
        // Both files are emptied because either may hold a line from the case before, and the
        // check on the untouched one would then fail for the wrong reason.
        empty(usage_file_);
        empty(other_usage);
        OSPTPROVHANDLE p = kSentinel;
        ASSERT_EQ(make_provider(c.urls, &p), 0) << c.name;
        // The third case has a server first that cannot be reached. The table after it answers the
        // request, and its own usage file takes the report.
        ASSERT_EQ(Report().call(authorised(p)), 0) << c.name;
        EXPECT_EQ(lines_of(*c.written).size(), 1u) << c.name;
        EXPECT_TRUE(lines_of(*c.untouched).empty()) << c.name;
    }
}

// Lets the process's files grow to `limit` bytes at most; writes past it fail with EFBIG
// instead of raising SIGXFSZ.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // The signal has to be ignored before the limit is lowered; its default action ends the
        // process at the first write past the limit. Both settings hold for the whole process, so
        // the object should live just around the calls being tested.
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit r = saved_;
        // Just the soft limit is lowered. The hard one stays as it was, since an ordinary process
        // could not raise it again in the destructor.
        r.rlim_cur = limit;
        ok_ = setrlimit(RLIMIT_FSIZE, &r) == 0;
    }
    ~FileSizeLimit() {
        // The limit goes back up before the old handler returns, so there is no moment at which a
        // write could still meet the low limit with the signal active.
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }
    // A copy would run the destructor twice and could put the old settings back while the limit is
    // still wanted.
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    bool ok() const { return ok_; }

  private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
    bool ok_ = false;
};

TEST_F(Usage, UsageFileFailures) {
    const fs::path sub = dir_ / "sub";
    struct Case {
        const char *name;
        fs::path table;
        std::function<void(const fs::path &usage)> spoil; // after the provider is made
        std::function<void(const fs::path &usage)> mend;
        std::string reason; // after "USAGE-FILE: "
    };
    const Case cases[] = {
        {"a folder in its place", table_, [](const fs::path &u) { fs::create_directory(u); },
         [](const fs::path &u) { fs::remove(u); }, "cannot open: Is a directory"},
        {"its folder gone", sub / "routes.xml", [&](const fs::path &) { fs::remove_all(sub); },
         [&](const fs::path &) { fs::create_directory(sub); },
         "cannot open: No such file or directory"},
        {"a full device", table_, [](const fs::path &u) { fs::create_symlink("/dev/full", u); },
         [](const fs::path &u) { fs::remove(u); }, "cannot write: No space left on device"},
    };
    for (const Case &c : cases) {
        // Starting the toolkit again closes the file the last case wrote to and sets the count of
        // records back to zero, which the exact counts below need.
        reset_toolkit();
        ASSERT_EQ(OSPPCleanup(), 0) << c.name;
        ASSERT_EQ(OSPPInit(0), 0) << c.name;
        // Clears whatever the last case left under this name, be it a file, a folder or a link.
        // With a link the link itself is removed and not the device it points to.
        fs::remove_all(usage_file_);
        fs::create_directories(c.table.parent_path());
        fs::copy_file(fixture("usage.xml"), c.table, fs::copy_options::overwrite_existing);
        const fs::path usage = c.table.parent_path() / "routes.usage.jsonl";
        OSPTPROVHANDLE p = provider(c.table);
        // Done after the provider is made and before the first report. The file is opened at that
        // report, so this is when the damage is met; the folder of the table may even be gone,
        // because the table has been read by then.
        c.spoil(usage);
        OSPTTRANHANDLE t = authorised(p);
        Report r;
        // The failure to store the record is returned to the caller of the report as a refusal,
        // and the report still counts as made: the size of the detail log is set and the result is
        // kept with the transaction. The cause is available separately through last_usage_error().
        EXPECT_EQ(r.call(t), OSPC_ERR_TRAN_REQUEST_REFUSED) << c.name;
        EXPECT_EQ(r.detaillogsize, 0u) << c.name;
        EXPECT_EQ(usage_of(t).report_result, OSPC_ERR_TRAN_REQUEST_REFUSED) << c.name;
        EXPECT_EQ(last_usage_error(), usage.string() + ": " + c.reason) << c.name;
        EXPECT_EQ(osptk_test_usage_records_written(), 0) << c.name;
        // Mended, the next report opens the file afresh and writes.
        c.mend(usage);
        // Uses the same provider and a new transaction, since the failed report cannot be repeated
        // on the old one. Success shows that a failed open or write does not disable the file for
        // good.
        EXPECT_EQ(Report().call(authorised(p)), 0) << c.name;
        EXPECT_EQ(lines_of(usage).size(), 1u) << c.name;
        EXPECT_EQ(osptk_test_usage_records_written(), 1) << c.name;
    }
}

// The files beside a usage file that hold its cut-off last lines, in name order.
std::vector<fs::path> set_aside(const fs::path &usage) {
    // A missing folder would throw, but a folder without such files gives an empty list. The
    // prefix includes the full name of the usage file, so parts that belong to another table in
    // the same folder are not counted.
    std::vector<fs::path> out;
    const std::string prefix = usage.filename().string() + ".torn-";
    for (const auto &e : fs::directory_iterator(usage.parent_path())) {
        if (e.path().filename().string().starts_with(prefix)) {
            out.push_back(e.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// "routes.usage.jsonl.torn-" and a UTC time such as 20261221T060112Z.
bool is_aside_name(const std::string &name) {
    // The stamp has 16 characters: eight digits, a T at index 8, six digits and a Z at index 15.
    // The length is checked first, so those indexes exist and nothing may follow. The form alone
    // is tested, not whether the digits make a real date.
    const std::string prefix = "routes.usage.jsonl.torn-";
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 16) {
        return false;
    }
    const std::string stamp = name.substr(prefix.size());
    for (size_t i = 0; i < stamp.size(); ++i) {
        const bool ok = i == 8    ? stamp[i] == 'T'
                        : i == 15 ? stamp[i] == 'Z'
                                  : std::isdigit(static_cast<unsigned char>(stamp[i])) != 0;
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string contents(const fs::path &path) {
    // The bytes as they are, with no splitting, so a part without a newline can be compared
    // exactly. A file that cannot be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(Usage, RecordCutShortIsSetAsideAtTheNextOpen) {
    OSPTPROVHANDLE p = provider();
    ASSERT_EQ(Report().call(authorised(p)), 0);
    // Measured after one good record, so the limit and the later cut can be counted from the end
    // of a whole line.
    const uintmax_t whole = fs::file_size(usage_file_);
    {
        // Room for a part of the next record only: one write is cut short, the one after fails.
        FileSizeLimit limit(whole + 100);
        ASSERT_TRUE(limit.ok());
        // The first 100 bytes of the record reach the file and the rest does not, so the report
        // must be refused. The limit is lifted at the end of this block, before the next report is
        // made.
        EXPECT_EQ(Report().call(authorised(p)), OSPC_ERR_TRAN_REQUEST_REFUSED);
    }
    EXPECT_EQ(fs::file_size(usage_file_), whole + 100);
    EXPECT_EQ(last_usage_error(), usage_file_.string() + ": cannot write: File too large");
    // The 100 bytes past the first record. They are saved now, because the next report takes them
    // out of the usage file, and compared later with the file they were moved to.
    const std::string cut = contents(usage_file_).substr(whole);
    // The file is opened again for the next record, and its cut part moved aside first.
    ToolkitLog::get().forget();
    ASSERT_EQ(Report().call(authorised(p)), 0);
    const std::string said = toolkit_said();
    std::vector<std::string> lines = lines_of(usage_file_);
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string &line : lines) {
        std::string why;
        EXPECT_TRUE(JsonReader::read(line, &why)) << why << ": " << line;
    }
    const std::vector<fs::path> aside = set_aside(usage_file_);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(contents(aside[0]), cut);
    EXPECT_EQ(said, "osptk: usage file " + usage_file_.string() +
                        ": its last line was cut short; moved 100 bytes to " + aside[0].string() +
                        "\n");
    // The first and the third report. The one cut short is not counted, even though part of it was
    // stored.
    EXPECT_EQ(osptk_test_usage_records_written(), 2);
}

TEST_F(Usage, OneDescriptorPerFileUntilCleanup) {
    // Two providers on the same table, a third naming it another way.
    fs::create_directory(dir_ / "sub");
    // The third path goes through a folder and back to the same table. It must lead to the same
    // open file, so the sharing cannot rest on the text of the address alone.
    const OSPTPROVHANDLE providers[] = {provider(), provider(),
                                        provider(dir_ / "sub/../routes.xml")};
    // Making providers opens no usage file; that waits for the first report.
    EXPECT_TRUE(descriptors_on(usage_file_).empty());
    for (OSPTPROVHANDLE p : providers) {
        ASSERT_EQ(Report().call(authorised(p)), 0) << "provider " << p;
    }
    std::vector<int> fds = descriptors_on(usage_file_);
    ASSERT_EQ(fds.size(), 1u);
    // Without this flag a program started by the host would inherit the usage file and keep it
    // open after cleanup.
    EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    // Append mode makes the system place each write at the current end of the file, which matters
    // when another process writes to it as well.
    EXPECT_EQ(fcntl(fds[0], F_GETFL) & (O_ACCMODE | O_APPEND), O_WRONLY | O_APPEND);
    // The mask can be read just by setting it, so it is set to 0 and put back at once. The
    // expected mode below is then right under whatever mask the tests run with: with 022 it is
    // 0644, with 077 it is 0600.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat(usage_file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
    // Deleting the providers keeps it; cleanup closes it.
    ASSERT_EQ(OSPPProviderDelete(providers[0], 0), 0);
    EXPECT_EQ(descriptors_on(usage_file_).size(), 1u);
    ASSERT_EQ(OSPPCleanup(), 0);
    EXPECT_TRUE(descriptors_on(usage_file_).empty());

    // Back again, the next report appends to the same file through one new descriptor.
    ASSERT_EQ(OSPPInit(0), 0);
    ASSERT_EQ(Report().call(authorised(provider())), 0);
    EXPECT_EQ(descriptors_on(usage_file_).size(), 1u);
    std::vector<std::string> lines = lines_of(usage_file_);
    // Three from the providers before the cleanup and one after it, so reopening the file neither
    // emptied nor replaced it. Their four different ids show that the restart did not begin the
    // ids again at an old value.
    ASSERT_EQ(lines.size(), 4u);
    std::set<std::string> ids;
    for (const std::string &line : lines) {
        std::string why;
        std::optional<Json> j = JsonReader::read(line, &why);
        ASSERT_TRUE(j) << why << ": " << line;
        ids.insert(j->at({"transaction_id"})->text);
    }
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(osptk_test_usage_records_written(), 4);
    ASSERT_EQ(OSPPCleanup(), 0);
    EXPECT_TRUE(descriptors_on(usage_file_).empty());
}

// ---- Test switches --------------------------------------------------------------------------

TEST_F(Usage, ForcedFailuresOfTheUsageOperations) {
    OSPTPROVHANDLE p = provider();
    struct Case {
        std::string operation;
        std::function<int(OSPTTRANHANDLE, Report &)> call;
    };
    std::vector<Case> cases;
    for (const Setter &s : setters()) {
        // Captures a reference to the entry in the static list, not to a copy, so it is still good
        // when the cases run after this loop has ended.
        cases.push_back({std::string("OSPPTransaction") + s.name,
                         [&s](OSPTTRANHANDLE t, Report &) { return s.call(t); }});
    }
    cases.push_back(
        {"OSPPTransactionReportUsage", [](OSPTTRANHANDLE t, Report &r) { return r.call(t); }});
    // Raised by one for each case, so every operation fails with a number of its own and an error
    // left over from another operation cannot be mistaken for the right one.
    int error = 40000;
    for (const Case &c : cases) {
        ++error;
        reset_toolkit();
        // Authorised before the failure is armed, since the report needs that state to succeed
        // once the failure has been cleared.
        OSPTTRANHANDLE t = authorised(p);
        osptk_test_fail(c.operation.c_str(), error);
        const std::string before = describe(t);
        Report r;
        EXPECT_EQ(c.call(t, r), error) << c.operation;
        // A forced failure comes before the operation does anything: the state, the caller's size
        // variable and the count of records are all as before. That is what lets the same
        // transaction be used again for the successful call.
        EXPECT_EQ(describe(t), before) << c.operation;
        EXPECT_EQ(r.detaillogsize, kUnset) << c.operation;
        EXPECT_EQ(osptk_test_usage_records_written(), 0) << c.operation;
        // Cleared, the same call works.
        osptk_test_fail(c.operation.c_str(), 0);
        EXPECT_EQ(c.call(t, r), 0) << c.operation;
        EXPECT_NE(describe(t), before) << c.operation;
        EXPECT_EQ(OSPPTransactionDelete(t), 0) << c.operation;
    }
}

TEST_F(Usage, CallRecordOfTheUsageOperations) {
    OSPTTRANHANDLE t = authorised(provider());
    const std::string h = std::to_string(t);
    // Switched on after the transaction is authorised, so the calls that prepared it are not in
    // the list compared at the end.
    osptk_test_record(true);
    std::vector<std::string> expected;
    OSPPTransactionSetRoleInfo(t, OSPC_RSTATE_INTERIM, OSPC_RFORMAT_OSP, OSPC_RVENDOR_QORIX);
    expected.push_back("OSPPTransactionSetRoleInfo(" + h + ",1,0,7)");
    OSPPTransactionRecordFailure(t, 102);
    expected.push_back("OSPPTransactionRecordFailure(" + h + ",102)");
    OSPPTransactionSetProviderPDD(t, -4);
    expected.push_back("OSPPTransactionSetProviderPDD(" + h + ",-4)");
    OSPPTransactionSetSrcAudioAddr(t, "a");
    // Text arguments are left out of the record; it holds the handle and the numbers. A call with
    // a null text is therefore recorded the same way as one with a value.
    expected.push_back("OSPPTransactionSetSrcAudioAddr(" + h + ")");
    OSPPTransactionSetDestAudioAddr(t, nullptr);
    expected.push_back("OSPPTransactionSetDestAudioAddr(" + h + ")");
    OSPPTransactionSetProxyIngressAddr(t, "i");
    expected.push_back("OSPPTransactionSetProxyIngressAddr(" + h + ")");
    OSPPTransactionSetProxyEgressAddr(t, "e");
    expected.push_back("OSPPTransactionSetProxyEgressAddr(" + h + ")");
    OSPPTransactionSetCDRProxy(t, nullptr, "f", "s");
    expected.push_back("OSPPTransactionSetCDRProxy(" + h + ")");
    OSPPTransactionSetCodec(t, OSPC_CODEC_DESTINATION, "G729");
    expected.push_back("OSPPTransactionSetCodec(" + h + ",1)");
    OSPPTransactionSetOctets(t, OSPC_SMETRIC_RTCP, OSPC_SDIR_SRCREP, 77);
    expected.push_back("OSPPTransactionSetOctets(" + h + ",1,0,77)");
    OSPPTransactionSetPackets(t, OSPC_SMETRIC_RTP, static_cast<OSPE_STATS_DIRECTION>(9), 5);
    expected.push_back("OSPPTransactionSetPackets(" + h + ",0,9,5)"); // refused, still recorded
    Report r;
    r.release = OSPC_RELEASE_INTERNAL;
    ASSERT_EQ(r.call(t), 0);
    expected.push_back("OSPPTransactionReportUsage(" + h +
                       ",60,1700000000,1700000065,1700000003,1700000005,1,3000,2,3,1,-1,0)");
    // The second report is refused and still appears in the list, with its own release of 0 where
    // the first has 2. Calls are recorded as made, whatever they return.
    EXPECT_EQ(Report().call(t), OSPC_ERR_TRAN_BAD_STATE);
    expected.push_back("OSPPTransactionReportUsage(" + h +
                       ",60,1700000000,1700000065,1700000003,1700000005,1,3000,0,3,1,-1,0)");
    EXPECT_EQ(osptk_test_calls(), expected);
}

// ---- Concurrency ----------------------------------------------------------------------------

TEST_F(Usage, ConcurrentReportsKeepEveryRecordWhole) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    constexpr size_t kLongText = 6000; // past PIPE_BUF: no size of write is atomic by itself
    // Several providers on the one table, and one on a table of its own alongside.
    const fs::path other = dir_ / "other.xml";
    fs::copy_file(table_, other);
    // Three providers share a table and so one usage file, and the fourth writes to a file of its
    // own. That puts threads in competition for one file while another file is in use beside it.
    const OSPTPROVHANDLE providers[] = {provider(), provider(), provider(), provider(other)};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // A bound on the whole run. A thread that finds it passed counts a failure and leaves, so slow
    // progress ends in a failed test and not in an endless one; a call that blocks for good is not
    // covered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // A letter for each thread, repeated: thread 0 fills with a, thread 7 with h. Bytes
            // from one record that ended up in another would then be visible as a foreign letter.
            const std::string filler(kLongText, static_cast<char>('a' + i));
            for (int round = 0; round < kRounds; ++round) {
                if (std::chrono::steady_clock::now() > deadline) {
                    failures.fetch_add(1);
                    return;
                }
                const std::string tag = std::to_string(i) + "-" + std::to_string(round);
                OSPTTRANHANDLE t = kSentinel;
                unsigned numdest = 5;
                // Threads move through the providers from different starting points, so at a given
                // round several of them use different providers on the same file. One round in
                // four goes to the other table.
                const OSPTPROVHANDLE p = providers[(i + round) % std::size(providers)];
                bool ok = OSPPTransactionNew(p, &t) == 0 &&
                          OSPPTransactionSetUserAgent(t, (tag + filler).c_str()) == 0 &&
                          request(t, "100", &numdest) == 0 && first(t) == 0 &&
                          OSPPTransactionSetCodec(t, OSPC_CODEC_SOURCE, tag.c_str()) == 0;
                Report r;
                r.confid = tag;
                ok = ok && r.call(t) == 0;
                // The deletion stands first in the expression so that it runs even when an earlier
                // step failed. The check on live transactions at the end depends on that.
                ok = OSPPTransactionDelete(t) == 0 && ok;
                if (!ok) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    // The threads report through a counter, and the test stops here if one failed, since the exact
    // totals below would then be wrong as well.
    ASSERT_EQ(failures.load(), 0);
    EXPECT_EQ(osptk_test_usage_records_written(), kThreads * kRounds);

    // Every record whole: each line is one JSON object whose texts belong together.
    std::set<std::string> tags;
    std::set<std::string> ids;
    size_t total = 0;
    for (const fs::path &file : {usage_file_, dir_ / "other.usage.jsonl"}) {
        std::vector<std::string> lines = lines_of(file);
        total += lines.size();
        for (size_t k = 0; k < lines.size(); ++k) {
            std::string why;
            std::optional<Json> j = JsonReader::read(lines[k], &why);
            ASSERT_TRUE(j) << file << " line " << k + 1 << ": " << why;
            const Json *tag = j->at({"usage", "conference_id"});
            const Json *codec = j->at({"usage", "codec", "source"});
            const Json *ua = j->at({"request", "user_agent"});
            ASSERT_TRUE(tag && codec && ua) << file << " line " << k + 1;
            // The codec, the conference id and the user agent of one record were made from the
            // same tag, so a record mixed from two transactions gives texts that do not match.
            EXPECT_EQ(codec->text, tag->text) << file << " line " << k + 1;
            // The tag is THREAD-ROUND; the thread's letter fills.
            const char fill = static_cast<char>(
                'a' + whole_number<int>(tag->text.substr(0, tag->text.find('-'))));
            EXPECT_EQ(ua->text, tag->text + std::string(kLongText, fill))
                << file << " line " << k + 1;
            // The insertion fails for a tag seen before, in this file or the other. Together with
            // the totals below, 8 times 150 or 1200 records, this shows that none was lost and
            // none written twice.
            EXPECT_TRUE(tags.insert(tag->text).second) << file << " line " << k + 1;
            ids.insert(j->at({"transaction_id"})->text);
        }
    }
    EXPECT_EQ(total, static_cast<size_t>(kThreads * kRounds));
    EXPECT_EQ(tags.size(), static_cast<size_t>(kThreads * kRounds));
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kRounds));
    EXPECT_EQ(descriptors_on(usage_file_).size(), 1u);
    EXPECT_EQ(osptk_live_transactions(), 0);
}

// ---- Crash safety -----------------------------------------------------------------------------

// A folder made for the run, with the usage table in it.
class CrashSafeUsage : public ::testing::Test {
  protected:
    void SetUp() override {
        osptk_test_reset();
        ASSERT_EQ(OSPPCleanup(), 0);
        ASSERT_EQ(OSPPInit(0), 0);
        std::string name = (fs::temp_directory_path() / "osptk-crash-XXXXXX").string();
        // Replaces the six X in the string itself with a unique ending, which is why it needs a
        // buffer it may write to. The new folder belongs to this run alone, so tests running at
        // the same time do not meet.
        ASSERT_NE(mkdtemp(name.data()), nullptr) << strerror(errno);
        dir_ = name;
        table_ = dir_ / "routes.xml";
        fs::copy_file(fixture("usage.xml"), table_);
        usage_file_ = dir_ / "routes.usage.jsonl";
    }
    void TearDown() override {
        osptk_test_reset();
        OSPPCleanup();
        // Still empty when SetUp stopped before the folder was made, and then there is nothing to
        // remove.
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }

    // The toolkit started again, with no usage file and no set-aside part: a case of its own.
    void start_afresh() {
        // The toolkit must let go of the file before it is deleted below. With the descriptor
        // still open, later records would go to a file that no longer has a name. Callers wrap
        // this in ASSERT_NO_FATAL_FAILURE, because an assertion failing here does not stop them by
        // itself.
        ASSERT_EQ(OSPPCleanup(), 0);
        ASSERT_EQ(OSPPInit(0), 0);
        for (const fs::path &f : set_aside(usage_file_)) {
            fs::remove(f);
        }
        fs::remove(usage_file_);
    }

    // One report through a new provider on the table: 0 or its error.
    int report_one() {
        OSPTPROVHANDLE p = kSentinel;
        // A provider that could not be made gives -1, to keep it apart from the toolkit's own
        // error numbers. The provider is new each time, but the usage file opened for its table
        // stays open after it is deleted, until cleanup.
        if (make_provider({"file:" + table_.string()}, &p) != 0) {
            return -1;
        }
        OSPTTRANHANDLE t = kSentinel;
        unsigned numdest = 5;
        int result = OSPPTransactionNew(p, &t);
        // The result is replaced by that of the request while the condition is evaluated, so the
        // first step that fails is the one returned, and later steps are skipped.
        if (result == 0 && (result = request(t, "1005550000", &numdest)) == 0) {
            result = Report().call(t);
        }
        OSPPTransactionDelete(t);
        OSPPProviderDelete(p, 0);
        return result;
    }

    fs::path dir_;
    fs::path table_;
    fs::path usage_file_;
};

TEST_F(CrashSafeUsage, CutLastLineIsSetAsideWhenTheFileIsOpened) {
    const std::string whole = "{\"a\":1}\n{\"b\":2}\n";
    struct Case {
        const char *name;
        std::optional<std::string> before; // the file before the first record; none: no file
        // The file's contents before the report split here: the first size minus cut bytes must
        // stay, the last cut bytes go aside. With the two whole lines of 16 bytes and a tail of 5,
        // 16 stay and 5 are moved. Zero means that no file may be set aside and nothing logged.
        size_t cut;                        // how many bytes at its end go aside
    };
    const Case cases[] = {
        {"no file", std::nullopt, 0},
        {"empty", "", 0},
        {"whole lines", whole, 0},
        {"cut inside a record", whole + "{\"c\":", 5},
        {"only the newline missing", whole + "{\"c\":3}", 7},
        {"one line without its newline", "{\"c\":3", 6},
        {"a cut part longer than a read", whole + std::string(20000, 'x'), 20000},
        {"a cut part of one read", whole + std::string(8192, 'x'), 8192},
        {"a cut part one byte past a read", whole + std::string(8193, 'x'), 8193},
        {"a newline just before a read's start", std::string(8191, 'y') + "\n" + "tail", 4},
        {"only a newline", "\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_afresh());
        if (c.before) {
            // The temporary stream is closed at the end of this statement, so the bytes are in the
            // file before the report opens it. Writing an empty text still creates the file, which
            // sets that case apart from the one without a file.
            std::ofstream(usage_file_, std::ios::binary) << *c.before;
        }
        ToolkitLog::get().forget();
        ASSERT_EQ(report_one(), 0);
        const std::string said = toolkit_said();
        const std::string before = c.before.value_or("");
        const std::string after = contents(usage_file_);
        // What stays, then the new record on a line of its own.
        ASSERT_GE(after.size(), before.size() - c.cut);
        EXPECT_EQ(after.substr(0, before.size() - c.cut), before.substr(0, before.size() - c.cut));
        const std::string added = after.substr(before.size() - c.cut);
        ASSERT_FALSE(added.empty());
        // The one newline is the last byte, so exactly one record was added and it begins right
        // where the kept part ends.
        EXPECT_EQ(added.find('\n'), added.size() - 1);
        std::string why;
        EXPECT_TRUE(JsonReader::read(added.substr(0, added.size() - 1), &why)) << why;
        const std::vector<fs::path> aside = set_aside(usage_file_);
        if (c.cut == 0) {
            EXPECT_TRUE(aside.empty());
            // Opening a file that is whole, empty or new must be silent, so an operator sees a
            // line just when something was moved.
            EXPECT_EQ(said, "");
            continue;
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(contents(aside[0]), before.substr(before.size() - c.cut));
        // Named for the file and the time, so an operator finds it beside the file.
        const std::string name = aside[0].filename().string();
        EXPECT_TRUE(is_aside_name(name)) << name;
        EXPECT_EQ(said, "osptk: usage file " + usage_file_.string() +
                            ": its last line was cut short; moved " + std::to_string(c.cut) +
                            " bytes to " + aside[0].string() + "\n");
    }
}

TEST_F(CrashSafeUsage, EachCutPartGetsAFileOfItsOwn) {
    for (int i = 0; i < 3; ++i) {
        // A cut tail is looked for when the file is opened, so the toolkit has to close it between
        // passes. The part is then appended behind the whole record of the pass before and becomes
        // an unfinished last line.
        ASSERT_EQ(OSPPCleanup(), 0);
        ASSERT_EQ(OSPPInit(0), 0);
        std::ofstream(usage_file_, std::ios::binary | std::ios::app) << "part " << i;
        ToolkitLog::get().forget();
        ASSERT_EQ(report_one(), 0) << i;
        toolkit_said();
    }
    std::vector<std::string> parts;
    for (const fs::path &f : set_aside(usage_file_)) {
        parts.push_back(contents(f));
    }
    // Sorted by content, so the check does not depend on how the files are named. The three passes
    // may well fall within the same second, and a later part must still not overwrite or join an
    // earlier one.
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(parts, (std::vector<std::string>{"part 0", "part 1", "part 2"}));
    for (const std::string &line : lines_of(usage_file_)) {
        std::string why;
        EXPECT_TRUE(JsonReader::read(line, &why)) << why << ": " << line;
    }
    EXPECT_EQ(lines_of(usage_file_).size(), 3u);
}

// The line names the file whatever its name holds: a newline in it cannot start another line.
TEST_F(CrashSafeUsage, TheLineAboutACutPartStaysOneLine) {
    // If the path were logged raw, the line would break in the middle of the folder's name and its
    // second half would begin like a message of the toolkit itself.
    const fs::path odd = dir_ / "a\nosptk: forged";
    fs::create_directory(odd);
    table_ = odd / "routes.xml";
    fs::copy_file(fixture("usage.xml"), table_);
    usage_file_ = odd / "routes.usage.jsonl";
    std::ofstream(usage_file_, std::ios::binary) << "{\"a\":1}\n{\"b\"";
    ToolkitLog::get().forget();
    ASSERT_EQ(report_one(), 0);
    const std::string said = toolkit_said();
    const std::vector<fs::path> aside = set_aside(usage_file_);
    ASSERT_EQ(aside.size(), 1u);
    // The newline is expected as a backslash and an n, two characters, in both places where the
    // path appears. The 4 bytes moved are the unfinished {"b" behind the first line.
    const std::string shown = (dir_ / "a\\nosptk: forged").string();
    EXPECT_EQ(said, "osptk: usage file " + shown +
                        "/routes.usage.jsonl: its last line was cut short; moved 4 bytes to " +
                        shown + "/" + aside[0].filename().string() + "\n");
}

// Another process (tests/usage_writer) writes to the usage file while this one has it open: a
// part it leaves when it dies halfway through a record is set aside before this process's next
// record, which gets a line of its own; a record it is still writing is waited for, and kept.
TEST_F(CrashSafeUsage, PartLeftByAnotherProcessIsSetAsideWhileTheFileIsOpen) {
    struct Case {
        const char *name;
        std::string part;                // what the other process writes first
        std::optional<std::string> rest; // then, once told; none: it dies after the part
        bool set_aside;
    };
    const Case cases[] = {
        {"a process killed halfway through a record",
         "{\"transaction_id\":7,\"request\":{\"source\":\"[10.0", std::nullopt, true},
        {"a process killed halfway through a record of a line and a half",
         "{\"other\":1}\n{\"transaction_id\":8,\"req", std::nullopt, true},
        {"a process killed after a whole record", "{\"other\":1}\n", std::nullopt, false},
        {"a process still writing its record", "{\"other\":", std::string("2}\n"), false},
    };
    const std::string program = std::string(ZELKOR_BUILD_DIR) + "/tests/usage_writer";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_afresh());
        OSPTPROVHANDLE p = kSentinel;
        ASSERT_EQ(make_provider({"file:" + table_.string()}, &p), 0);
        // One report: 0 when it failed, else its transaction id.
        auto report = [&]() -> OSPTUINT64 {
            OSPTTRANHANDLE t = kSentinel;
            unsigned numdest = 5;
            OSPTUINT64 id = 0;
            if (OSPPTransactionNew(p, &t) == 0 && request(t, "1005550000", &numdest) == 0 &&
                Report().call(t) == 0) {
                OSPTTRANS *context = OSPPTransactionGetContext(t, nullptr);
                id = context != nullptr ? context->TransactionID : 0;
            }
            OSPPTransactionDelete(t);
            return id;
        };
        // This first report makes the toolkit open the file. From here on a cut part can no longer
        // be found at opening time, so the toolkit has to notice it before its next write.
        const OSPTUINT64 before = report();
        ASSERT_NE(before, 0u);
        ASSERT_EQ(descriptors_on(usage_file_).size(), 1u); // this process holds the file open

        int to_writer[2];
        int from_writer[2];
        // Closed on exec, so the child keeps just the two ends that are copied onto its standard
        // input and output below. A stray copy of a pipe end in the child would keep the other
        // side from seeing the end of the stream.
        ASSERT_EQ(pipe2(to_writer, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(from_writer, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_writer[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_writer[1], STDOUT_FILENO);
        std::vector<std::string> args = {program, usage_file_.string(), c.part};
        if (c.rest) {
            args.push_back(*c.rest);
        }
        // Holds pointers into the strings of args, so args must not change after this. The rest of
        // the record was added above for that reason, and its absence tells the writer to die
        // after the first part.
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t writer = -1;
        const int spawned =
            posix_spawn(&writer, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // This process gives up the child's ends. Otherwise reading from the writer would not come
        // to an end when it dies, and the loop below would wait until its deadline.
        close(to_writer[0]);
        close(from_writer[1]);
        ASSERT_EQ(spawned, 0) << program << ": " << strerror(spawned);
        // "locked", within a bound: the part is written and the lock held.
        std::string heard;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (heard.find("locked\n") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            // Waits at most 100 ms at a time, so the deadline is looked at regularly. On a timeout
            // n stays 0 and nothing is appended; the end of the stream or a read error leaves the
            // loop.
            pollfd in{from_writer[0], POLLIN, 0};
            char buffer[64];
            ssize_t n = 0;
            if (poll(&in, 1, 100) == 1 && (n = read(from_writer[0], buffer, sizeof buffer)) <= 0) {
                break;
            }
            heard.append(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        }
        // Compared in full, so a writer that said something else before or after counts as not
        // ready, and the message further down shows what it said.
        const bool locked = heard == "locked\n";
        if (!locked) {
            // Without this the wait for the process below could hang. The failure itself is
            // asserted after the pipes are closed and the process is collected.
            kill(writer, SIGKILL); // it cannot take the lock, or went quiet
        }
        OSPTUINT64 after = 0;
        bool waited = false;
        if (locked && c.rest) {
            // The record goes after the other's, not inside it: the report waits for it.
            std::atomic<bool> done{false};
            std::thread reporter([&] {
                after = report();
                done = true;
            });
            // Long enough for a report that does not wait to finish, since the writer holds its
            // lock the whole time. Reading the flag before "go" is sent is what proves the
            // waiting: afterwards the report is free to complete.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            waited = !done;
            EXPECT_EQ(write(to_writer[1], "go\n", 3), 3);
            // After the join the id stored by the thread can be read without further
            // synchronisation.
            reporter.join();
        }
        close(to_writer[1]);
        close(from_writer[0]);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(locked) << "the writer said: " << heard << " (status " << status << ")";
        if (c.rest) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_TRUE(waited) << "the report did not wait for the other process's write";
        } else {
            // The writer is expected to have killed itself, not to have exited in an orderly way,
            // so no clean-up code of its own ran to finish or remove its part.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            ToolkitLog::get().forget();
            after = report();
        }
        const std::string said = toolkit_said();
        ASSERT_NE(after, 0u);

        // Every line of the file is JSON: this process's two records, and what the other wrote
        // whole, in the order written; a cut part is beside the file, alone.
        const std::string written = c.part + c.rest.value_or("");
        // For a part that is to go aside, everything after the last newline is cut. With a whole
        // line of 12 bytes in front this gives 12; with no newline at all rfind gives the largest
        // size_t, and adding 1 wraps to 0, so the whole text is the cut part.
        const size_t whole = c.set_aside ? written.rfind('\n') + 1 : written.size();
        const std::vector<std::string> lines = lines_of(usage_file_);
        std::vector<std::string> ids;
        for (const std::string &line : lines) {
            std::string why;
            std::optional<Json> j = JsonReader::read(line, &why);
            ASSERT_TRUE(j) << why << ": " << line;
            const Json *id = j->at({"transaction_id"});
            // This process's records are named by their transaction id, the other's by their
            // compact text, as those have no id in the whole lines. One list of names then shows
            // both which lines are there and in what order.
            ids.push_back(id != nullptr ? id->text : j->show());
        }
        std::vector<std::string> expected = {std::to_string(before)};
        // Splits what the other process wrote into its finished lines. A tail without a newline
        // ends the loop and is left out, which is right, because such a tail must not be in the
        // file.
        for (size_t at = 0, nl; (nl = written.find('\n', at)) != std::string::npos; at = nl + 1) {
            expected.push_back(written.substr(at, nl - at));
        }
        expected.push_back(std::to_string(after));
        EXPECT_EQ(ids, expected);
        const std::vector<fs::path> aside = set_aside(usage_file_);
        if (!c.set_aside) {
            EXPECT_TRUE(aside.empty());
            EXPECT_EQ(said, "");
        } else {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(contents(aside[0]), written.substr(whole));
            EXPECT_EQ(said, "osptk: usage file " + usage_file_.string() +
                                ": its last line was cut short; moved " +
                                std::to_string(written.size() - whole) + " bytes to " +
                                aside[0].string() + "\n");
        }
        ASSERT_EQ(OSPPProviderDelete(p, 0), 0);
    }
}

// A process reporting on several threads, killed at random instants, again and again: every
// line of the file is then a whole record and every report that returned success is there.
TEST_F(CrashSafeUsage, KilledWhileReportingLosesNoReportedRecord) {
    constexpr int kKills = 60;
    constexpr int kThreads = 4;
    // The run ends at 60 kills or after 60 seconds, whichever comes first. The check near the end
    // asks for at least 10, so a slow machine does not pass with hardly anything tested.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::mt19937 random(std::random_device{}());
    std::set<OSPTUINT64> sent;
    int kills = 0;
    int cut = 0;
    // A part left by one kill is moved aside when the next child opens the file, so new records
    // begin at this offset again. Starting there, the check after a kill reads just what was added
    // and does not go over the old lines.
    size_t checked = 0; // the file's bytes up to here are whole lines, each checked
    for (; kills < kKills && std::chrono::steady_clock::now() < deadline; ++kills) {
        int ids[2];
        ASSERT_EQ(pipe(ids), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child is a copy of the whole test process. It leaves through _exit in every
            // branch, so it does not run the fixture's TearDown, which would delete the folder, or
            // print test results of its own.
            close(ids[0]);
            // Records long enough to take several pages, so that a kill can land in a write.
            const std::string filler(5000, 'z');
            OSPTPROVHANDLE p = kSentinel;
            if (make_provider({"file:" + table_.string()}, &p) != 0) {
                _exit(2);
            }
            // Limits the child's life in case the parent stops at a failed assertion before
            // killing it.
            const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&] {
                    while (std::chrono::steady_clock::now() < stop) {
                        OSPTTRANHANDLE t = kSentinel;
                        unsigned numdest = 5;
                        if (OSPPTransactionNew(p, &t) != 0) {
                            continue;
                        }
                        if (OSPPTransactionSetUserAgent(t, filler.c_str()) == 0 &&
                            request(t, "1005550000", &numdest) == 0 && Report().call(t) == 0) {
                            // The id is sent after the report has returned success, so an id in
                            // the pipe is a promise that the record is in the file. A child killed
                            // between the two leaves a record that was not announced, and that is
                            // allowed.
                            OSPTTRANS *context = OSPPTransactionGetContext(t, nullptr);
                            const OSPTUINT64 id = context != nullptr ? context->TransactionID : 0;
                            // Eight bytes fit well inside what a pipe takes in one piece, so ids
                            // from several threads do not mix and a kill does not leave half of
                            // one.
                            if (write(ids[1], &id, sizeof id) != sizeof id) {
                                _exit(3);
                            }
                        }
                        OSPPTransactionDelete(t);
                    }
                });
            }
            for (std::thread &t : threads) {
                t.join();
            }
            _exit(0);
        }
        // The parent's copy of the writing end must go, or the loop that empties the pipe after
        // the child's death would wait forever for more.
        close(ids[1]);
        // Killed once it has reported, after a random while.
        OSPTUINT64 id = 0;
        // Blocks until the first report has succeeded, which makes sure that the kill meets a
        // child that is writing. If the child ends without reporting, the read returns 0 and the
        // assertion below shows its exit status.
        const bool started = read(ids[0], &id, sizeof id) == sizeof id;
        if (started) {
            sent.insert(id);
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(random)));
        }
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Ids the child sent before it died are still held by the pipe and count as reported, so
        // they are collected before the pipe is closed.
        while (read(ids[0], &id, sizeof id) == sizeof id) {
            sent.insert(id);
        }
        close(ids[0]);
        ASSERT_TRUE(started) << "the child did not report: status " << status;
        // Every line written since the last kill whole, but for a last one this kill cut.
        std::ifstream in(usage_file_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(checked));
        const std::string added((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        size_t at = 0;
        // Looks at finished lines alone. A bad line in the middle fails here with the number of
        // the kill and its place in the file, close to the moment it arose.
        for (size_t nl; (nl = added.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string why;
            ASSERT_TRUE(JsonReader::read(std::string_view(added).substr(at, nl - at), &why))
                << "after kill " << kills + 1 << ", at byte " << checked + at << ": " << why;
        }
        // Moves up to just after the last newline. If 12000 bytes were added and the last newline
        // is at 10999, 11000 are counted as checked and the 1000 left over make this kill one that
        // cut a record.
        checked += at;
        cut += at < added.size() ? 1 : 0;
    }
    // Opened once more, the file loses its cut part; then every record is whole.
    ToolkitLog::get().forget();
    // The last kill may have left a cut part that no child has opened the file to find. This
    // report from the parent does so, and adds a whole record of its own.
    ASSERT_EQ(report_one(), 0);
    toolkit_said();
    std::set<OSPTUINT64> kept;
    for (const std::string &line : lines_of(usage_file_)) {
        std::string why;
        std::optional<Json> j = JsonReader::read(line, &why);
        ASSERT_TRUE(j) << why << ": " << line.substr(0, 200);
        // The set may hold more ids than were reported: the parent's last record, and those whose
        // child died before it could send the id. The test therefore asks that the reported ones
        // are among them, and not that the two sets are equal.
        kept.insert(whole_number<OSPTUINT64>(j->at({"transaction_id"})->text));
    }
    for (OSPTUINT64 id : sent) {
        EXPECT_TRUE(kept.count(id)) << "reported record " << id << " is missing";
    }
    // Each part counted after a kill has one file beside the usage file: none was dropped, joined
    // with another or overwritten, however quickly the kills followed one another.
    EXPECT_EQ(set_aside(usage_file_).size(), static_cast<size_t>(cut));
    EXPECT_GE(kills, 10);
    RecordProperty("kills", kills);
    RecordProperty("cut_lines", cut);
    RecordProperty("records_reported", static_cast<int>(sent.size()));
    std::cout << kills << " kills, " << sent.size() << " reports returned success, all "
              << kept.size() << " lines of the file whole, " << cut << " cut parts set aside\n";
}

} // namespace
