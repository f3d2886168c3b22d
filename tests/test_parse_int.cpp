// The one reader of whole numbers (src/common/parse_int.h), and the places whose accepted forms
// a file or a peer fixes: the old spool file's record lines and cursor, and ospd's
// Content-Length.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "http_request.h"
#include "parse_int.h"
#include "usage/old_spool.h"

namespace {

using zelkor::IntForm;
using zelkor::parse_int;

// A form starts from nothing allowed beyond digits and a leading minus, and each flag adds one
// liberty. kSaturate also sets plus, so that "+99999999999" can be clamped rather than refused for
// its sign.
constexpr IntForm kPlain{};
constexpr IntForm kPlus{.plus = true};
constexpr IntForm kBlanks{.blanks = true};
constexpr IntForm kSaturate{.plus = true, .saturate = true};

// Names the form in a failure's trace, as several texts occur under more than one form: "+7" is
// refused under kPlain and kBlanks but is 7 under kPlus. kPlain comes out as an empty name,
// kSaturate as "+saturate".
std::string form_name(const IntForm &f) {
    return std::string(f.plus ? "+" : "") + (f.blanks ? "blanks " : "") +
           (f.saturate ? "saturate" : "");
}

// Each row goes through both shapes of parse_int, the one returning an optional and the one
// filling a pointer, so the two cannot drift apart. The rows sit in pairs on either side of a
// limit, such as 2147483647 taken and 2147483648 refused. Saturation forgives size only:
// "99999999999x" is still refused.
TEST(ParseInt, IntFormsTakenAndRefused) {
    const struct {
        const char *text;
        IntForm form;
        // No value means that the text must be refused.
        std::optional<int> value;
    } cases[] = {
        {"0", kPlain, 0},
        {"7", kPlain, 7},
        {"-7", kPlain, -7},
        {"007", kPlain, 7},
        {"2147483647", kPlain, 2147483647},
        {"-2147483648", kPlain, -2147483647 - 1},
        {"2147483648", kPlain, std::nullopt},
        {"-2147483649", kPlain, std::nullopt},
        {"", kPlain, std::nullopt},
        {"-", kPlain, std::nullopt},
        {"+7", kPlain, std::nullopt},
        {" 7", kPlain, std::nullopt},
        {"7 ", kPlain, std::nullopt},
        {"7x", kPlain, std::nullopt},
        {"x7", kPlain, std::nullopt},
        {"0x10", kPlain, std::nullopt},
        {"1e3", kPlain, std::nullopt},
        {"1.0", kPlain, std::nullopt},
        {"--7", kPlain, std::nullopt},
        {"+7", kPlus, 7},
        {"+", kPlus, std::nullopt},
        {"++7", kPlus, std::nullopt},
        {"+-7", kPlus, std::nullopt},
        {"-7", kPlus, -7},
        {" \t7\r\n", kBlanks, 7},
        {" -7 ", kBlanks, -7},
        {" ", kBlanks, std::nullopt},
        {"7 7", kBlanks, std::nullopt},
        {"+7", kBlanks, std::nullopt},
        {"99999999999", kSaturate, 2147483647},
        {"-99999999999", kSaturate, -2147483647 - 1},
        {"+99999999999", kSaturate, 2147483647},
        {"99999999999x", kSaturate, std::nullopt},
        {"x", kSaturate, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' " + form_name(c.form));
        EXPECT_EQ(parse_int<int>(c.text, c.form), c.value);
        // No row expects 42, so finding it afterwards proves that a refusal left the caller's
        // variable alone. A new row whose value is 42 would blunt this check.
        int out = 42;
        EXPECT_EQ(parse_int(c.text, &out, c.form), c.value.has_value());
        EXPECT_EQ(out, c.value.value_or(42)) << "untouched when refused";
    }
}

// An unsigned type refuses the minus sign itself, whatever follows: "-0" fails although zero would
// fit, and "-1" is not clamped to 0 even under kSaturate. Saturation on these types therefore
// works at the upper end only.
TEST(ParseInt, UnsignedAndWideTypes) {
    EXPECT_EQ(parse_int<unsigned>("4294967295"), 4294967295u);
    EXPECT_EQ(parse_int<unsigned>("4294967296"), std::nullopt);
    EXPECT_EQ(parse_int<unsigned>("-1"), std::nullopt) << "no wrap-around";
    EXPECT_EQ(parse_int<unsigned>("-0"), std::nullopt);
    EXPECT_EQ(parse_int<unsigned>("-1", kSaturate), std::nullopt);
    EXPECT_EQ(parse_int<uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_int<uint64_t>("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_int<uint64_t>("99999999999999999999", kSaturate), UINT64_MAX);
    EXPECT_EQ(parse_int<long long>("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_int<long long>("-9223372036854775809", kSaturate), INT64_MIN);
    EXPECT_EQ(parse_int<unsigned char>("255"), 255);
    EXPECT_EQ(parse_int<unsigned char>("256"), std::nullopt);
    // The view covers "123" of a longer literal. A reader that looked for the terminating zero
    // instead of the view's length would return 123456.
    EXPECT_EQ(parse_int<size_t>(std::string_view("123456", 3)), 123u) << "the view, not past it";
}

// The spool file of the toolkit before the database: a record's line reads as the sscanf of
// then read it, but for what only a fault could hold.
TEST(OldSpool, RecordLinesTakenAndRefused) {
    // Sixteen characters are the longest hash a line may hold: the row with one more digit is
    // refused, while the shorter "abc" is read.
    const std::string hash = "0123456789abcdef";
    // The message and the component may each have 64 characters. The row with both at 64 is taken,
    // and the two rows that add a 65th to one of them are refused rather than cut short.
    const std::string word64(64, 'm');
    const struct {
        std::string line;
        // In refused rows the remaining columns are fillers that the loop does not look at.
        bool taken;
        unsigned long long id, length;
        std::string message, component;
    } cases[] = {
        {"U 12 345 " + hash + " msg comp", true, 12, 345, "msg", "comp"},
        {"U 18446744073709551615 0 " + hash + " m c", true, UINT64_MAX, 0, "m", "c"},
        {"U  12\t345  " + hash + " \tmsg   comp", true, 12, 345, "msg", "comp"},
        {"U +12 +345 " + hash + " msg comp", true, 12, 345, "msg", "comp"},
        {"U 012 0345 " + hash + " msg comp", true, 12, 345, "msg", "comp"},
        {"U 12 345 " + hash + " msg comp and more", true, 12, 345, "msg", "comp"},
        {"U 1 2 " + hash + " " + word64 + " " + word64, true, 1, 2, word64, word64},
        {"U 1 2 abc m c", true, 1, 2, "m", "c"}, // a short hash reads; it does not match
        {"U12 345 " + hash + " msg comp", true, 12, 345, "msg", "comp"},
        {"U 12 345 " + hash + " msg", false, 0, 0, "", ""},
        {"U 12 345", false, 0, 0, "", ""},
        {"U", false, 0, 0, "", ""},
        {"", false, 0, 0, "", ""},
        {"X 12 345 " + hash + " msg comp", false, 0, 0, "", ""},
        {" U 12 345 " + hash + " msg comp", false, 0, 0, "", ""},
        {"U -12 345 " + hash + " msg comp", false, 0, 0, "", ""},
        {"U 12 -345 " + hash + " msg comp", false, 0, 0, "", ""},
        {"U 12x 345 " + hash + " msg comp", false, 0, 0, "", ""},
        {"U 18446744073709551616 345 " + hash + " msg comp", false, 0, 0, "", ""},
        {"U 12 345 " + hash + "0 msg comp", false, 0, 0, "", ""},
        {"U 12 345 " + hash + " " + word64 + "m comp", false, 0, 0, "", ""},
        {"U 12 345 " + hash + " msg " + word64 + "c", false, 0, 0, "", ""},
    };
    // The taken rows fix the leniency of the old format: runs of blanks and tabs, a plus sign,
    // leading zeros read as decimal (0345 is 345), no blank after the U, and words after the
    // component ignored. A blank before the U, a minus sign or an id over 64 bits is refused.
    for (const auto &c : cases) {
        SCOPED_TRACE("'" + c.line + "'");
        osptk::OldSpoolLine got;
        // The assertion ends the whole test at the first row that is taken or refused wrongly, so
        // got is compared only after a read that went as expected.
        ASSERT_EQ(osptk::read_old_spool_line(c.line, &got), c.taken);
        if (c.taken) {
            EXPECT_EQ(got.transaction_id, c.id);
            EXPECT_EQ(got.length, c.length);
            EXPECT_EQ(got.message, c.message);
            EXPECT_EQ(got.component, c.component);
        }
    }
    // The table has no column for the hash, so one line checks that it arrives whole.
    const std::string line = "U 1 2 " + hash + " m c";
    osptk::OldSpoolLine got;
    ASSERT_TRUE(osptk::read_old_spool_line(line, &got));
    EXPECT_EQ(got.hash, hash);
}

// The number ends at the first character that is not a digit, and what follows does not matter:
// "12 34" gives 12 and "1234x" gives 1234. That is what lets a short cursor written over a longer
// one be read, as "99\n4\n" gives 99. Without a digit after the optional plus there is no cursor.
TEST(OldSpool, CursorsTakenAndRefused) {
    const struct {
        const char *done;
        std::optional<size_t> at;
    } cases[] = {
        {"1234\n", 1234},       {"1234", 1234},          {"0\n", 0},
        {"  1234 \r\n", 1234},  {"\t+1234\n", 1234},     {"99\n4\n", 99}, // 99 written over 1234
        {"12 34\n", 12},        {"1234x\n", 1234},       {"", std::nullopt},
        {"\n", std::nullopt},   {"+\n", std::nullopt},   {"x1234\n", std::nullopt},
        {"-1\n", std::nullopt}, {"+-1\n", std::nullopt}, {"99999999999999999999\n", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.done + "'");
        // No row expects 7, so it shows that a refused cursor leaves the caller's offset as it
        // was.
        size_t at = 7;
        EXPECT_EQ(osptk::read_old_spool_cursor(c.done, &at), c.at.has_value());
        EXPECT_EQ(at, c.at.value_or(7));
    }
}

// ospd's Content-Length: its digits alone, 18 at most, blanks around it being the field's.
TEST(OspdRequest, ContentLengthsTakenAndRefused) {
    // The limit is on the value's digits: eighteen nines are taken, and a 1 with eighteen zeros,
    // being nineteen digits, is refused although a 64-bit size_t could hold it.
    const struct {
        std::string value;
        std::optional<size_t> length; // nothing: refused with 400
    } cases[] = {
        {"5", 5},
        {"0005", 5},
        {" \t5 \t", 5},
        {"999999999999999999", 999999999999999999u},
        {"1000000000000000000", std::nullopt},
        {"", std::nullopt},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {"5x", std::nullopt},
        {"5 5", std::nullopt},
        {"0x5", std::nullopt},
        {"5.0", std::nullopt},
    };
    ospd::http::Limits limits;
    // With the body limit out of the way, the eighteen-digit length cannot be refused for its
    // size, and a refusal can only come from the form of the number.
    limits.max_body_bytes = std::numeric_limits<size_t>::max();
    for (const auto &c : cases) {
        SCOPED_TRACE("'" + c.value + "'");
        ospd::http::RequestReader reader(limits);
        // The value follows the colon directly, so a row's own blanks are the only ones in the
        // field, and the empty row sends a field with no value at all.
        const std::string head = "POST /osp HTTP/1.1\r\nContent-Length:" + c.value + "\r\n\r\n";
        reader.append(head.data(), head.size());
        const auto step = reader.read();
        // No body is ever appended: the length is known as soon as read() reports the headers, and
        // the reader need not go further.
        if (c.length) {
            ASSERT_EQ(step, ospd::http::RequestReader::Step::Headers);
            EXPECT_EQ(reader.content_length(), *c.length);
        } else {
            ASSERT_EQ(step, ospd::http::RequestReader::Step::Refused);
            EXPECT_EQ(reader.refusal().status, 400);
            // The reason is compared as well as the status, since 400 alone could come from
            // another fault in the head.
            EXPECT_EQ(reader.refusal().why, "a Content-Length that is not a number");
        }
    }
}

} // namespace
