// The host runtime: pools, text helpers, configuration documents, logging, console, causes.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "channel.h"
#include "dialstring.h"
#include "held_back.h"
#include "log.h"
#include "pool.h"
#include "program_output.h"
#include "qorix_test.h"
#include "scratch_dir.h"
#include "xml_config.h"

// Calls the host runtime directly and checks what it returns, logs and keeps. Tests that create a
// pool, an XML tree or a session free it themselves at the end. The log level, capture and sink,
// the XML directory and the pool's failure switch are set by calls that take no handle, so they
// are shared by the tests; the log tests put capture and sink back before they check the results.
// The parsers are driven by tables that pair a text with its expected parts.
TEST(HostPool, ZeroFilledAndFailureSwitch) {
    // The second pool is likely given the memory the first one dirtied and freed. The sizes
    // fill the small first block and pass on to a full one, start with a full one, and take
    // blocks of their own.
    const std::vector<std::vector<size_t>> orders = {
        {1, 100, 5000, 20000}, {500, 400, 300, 2000, 16000}, {2000, 8, 1000}};
    // The second round lets every order, the first one included, follow a pool that was filled
    // with 0xab and freed.
    for (int round = 0; round < 2; ++round) {
        for (const std::vector<size_t> &sizes : orders) {
            qorix_memory_pool_t *dirtied = qorix_pool_create();
            ASSERT_NE(dirtied, nullptr);
            size_t taken = 0;
            for (size_t size : sizes) {
                auto *p = static_cast<unsigned char *>(qorix_core_alloc(dirtied, size));
                ASSERT_NE(p, nullptr) << size;
                ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
                for (size_t i = 0; i < size; i++) {
                    ASSERT_EQ(p[i], 0) << "round " << round << ", " << size << " at " << i;
                }
                memset(p, 0xab, size);
                // Use is counted in steps of 16 bytes: sizes 1, 100, 5000 and 20000 count as 16,
                // 112, 5008 and 20000, together 25136.
                taken += (size + 15) / 16 * 16;
            }
            EXPECT_EQ(qorix_pool_used(dirtied), taken);
            qorix_pool_destroy(dirtied);
        }
    }
    qorix_memory_pool_t *pool = qorix_pool_create();
    ASSERT_NE(pool, nullptr);
    // The count starts here: the first allocation succeeds, the second, made by the strdup, fails,
    // and the third succeeds again. The fired flag turns true only once the failure has happened.
    qorix_test_pool_fail_at(2);
    EXPECT_NE(qorix_core_alloc(pool, 8), nullptr);
    EXPECT_FALSE(qorix_test_pool_fault_fired());
    EXPECT_EQ(qorix_core_strdup(pool, "x"), nullptr);
    EXPECT_TRUE(qorix_test_pool_fault_fired());
    char *copy = qorix_core_strdup(pool, "only the second failed");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "only the second failed");
    qorix_pool_destroy(pool);
}

TEST(HostText, SeparateString) {
    // A space is treated apart from the semicolon: runs of spaces count as one and those at the
    // ends are dropped, while "a;;b" keeps its empty middle part. When max is reached the last
    // part takes the rest unsplit, so "a;b;c" with 2 gives "a" and "b;c".
    const struct {
        const char *text;
        char delim;
        size_t max;
        std::vector<std::string> parts;
    } cases[] = {
        {"status", ' ', 2, {"status"}},
        {"  STATUS   extra more  ", ' ', 2, {"STATUS", "extra more"}},
        {"   ", ' ', 2, {}},
        {"", ' ', 2, {}},
        {"a b c", ' ', 3, {"a", "b", "c"}},
        {"a;;b", ';', 4, {"a", "", "b"}},
        {"a;b;c", ';', 2, {"a", "b;c"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        // Each case is split in a copy, because the function takes a writable buffer. The parts
        // are plain pointers, so buf stays alive until they are compared.
        std::string buf = c.text;
        std::vector<char *> parts(c.max);
        unsigned n = qorix_separate_string(buf.data(), c.delim, parts.data(), c.max);
        // Stops on a wrong count, since the loop would index c.parts past its end if n were
        // larger.
        ASSERT_EQ(n, c.parts.size());
        for (unsigned i = 0; i < n; i++) {
            EXPECT_EQ(parts[i], c.parts[i]);
        }
    }
}

TEST(HostText, CopyPrintNumberTruth) {
    char buf[5];
    EXPECT_STREQ(qorix_copy_string(buf, "abcdefgh", sizeof(buf)), "abcd");
    EXPECT_STREQ(qorix_copy_string(buf, nullptr, sizeof(buf)), "");
    // The return value is the length of the full text, 6, although only four digits and the
    // terminator fit.
    EXPECT_EQ(qorix_snprintf(buf, sizeof(buf), "%d", 123456), 6);
    EXPECT_STREQ(buf, "1234");

    // A number is judged by its integer part, so "0.9" is false and "1.5" is true. 4294967296 is
    // 2^32, whose low 32 bits are 0, so it is false as well. Text that is no number is true only
    // for certain words, and "12abc" is neither.
    const struct {
        const char *text;
        bool number;
        bool truth;
    } cases[] = {
        {"0", true, false},      {"7", true, true},    {"-12", true, true},
        {"+0", true, false},     {"1.5", true, true},  {"0.9", true, false},
        {"1.2.3", false, false}, {"", false, false},   {"-", false, false},
        {"12abc", false, false}, {"yes", false, true}, {"ALLOW", false, true},
        {"t", false, true},      {"no", false, false}, {"4294967296", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qorix_is_number(c.text) != 0, c.number);
        EXPECT_EQ(qorix_true(c.text) != 0, c.truth);
    }
    // The integer part as a 32-bit int, past a long long's range its nearest bound.
    const std::pair<const char *, bool> integer_parts[] = {
        {"4294967297", true}, {"-4294967297", true},
        {".5", false},        {"+7.", true},
        {"007", true},        {"99999999999999999999", true},
        {"-0", false},        {"-99999999999999999999", false},
    };
    for (const auto &[text, truth] : integer_parts) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(qorix_is_number(text));
        // 4294967297 leaves 1 in the low 32 bits and is true. The long positive number becomes the
        // largest long long, whose low 32 bits are all ones, hence true; the long negative one
        // becomes the smallest, whose low 32 bits are all zero, hence false.
        EXPECT_EQ(qorix_true(text) != 0, truth);
    }
    EXPECT_FALSE(qorix_is_number(nullptr));
    EXPECT_FALSE(qorix_true(nullptr));
}

TEST(HostXml, ChildNextAndAttributes) {
    const char doc[] = "<configuration name=\"osp.conf\">\n"
                       "  <settings><param name=\"a\" value=\"1\"/><other/>"
                       "<param name=\"b\"/></settings>\n"
                       "  <profiles/>\n"
                       "</configuration>\n";
    std::string error;
    qorix_xml_t root = qorix_xml_parse_text(doc, strlen(doc), "mem", &error);
    ASSERT_NE(root, nullptr) << error;
    EXPECT_STREQ(qorix_xml_attr_soft(root, "name"), "osp.conf");
    // A missing attribute reads as an empty string, not as null, so the result can be compared
    // without a check.
    EXPECT_STREQ(qorix_xml_attr_soft(root, "missing"), "");
    qorix_xml_t settings = qorix_xml_child(root, "settings");
    ASSERT_NE(settings, nullptr);
    qorix_xml_t a = qorix_xml_child(settings, "param");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(qorix_xml_attr_soft(a, "value"), "1");
    // next leads to the following element of the same name, so the one called "other" between the
    // two is skipped.
    ASSERT_NE(a->next, nullptr);
    EXPECT_STREQ(qorix_xml_attr_soft(a->next, "name"), "b");
    EXPECT_EQ(a->next->next, nullptr);
    EXPECT_EQ(a->line, 2);
    EXPECT_NE(qorix_xml_child(root, "profiles"), nullptr);
    EXPECT_EQ(qorix_xml_child(root, "nothing"), nullptr);
    qorix_xml_free(root);

    const char bad[] = "<a>\n<b>\n</a>";
    EXPECT_EQ(qorix_xml_parse_text(bad, strlen(bad), "bad.xml", &error), nullptr);
    EXPECT_EQ(error, "bad.xml:3: mismatched tag");
}

// An element's attribute names in document order, and the file its document was read from.
TEST(HostXml, AttributeNamesAndTheDocumentsPath) {
    const ScratchDir scratch("zelkor-xml-path");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is opened below.
    std::ofstream(scratch / "osp.conf")
        << "<configuration name=\"osp.conf\"><settings><param name=\"sip\" modul=\"sipep\" "
           "profile=\"x\"/><param/></settings></configuration>";
    qorix_xml_set_conf_dir(scratch.string().c_str());
    qorix_xml_t cfg = nullptr;
    // The call hands back two pointers: cfg, where the search for the settings starts, and root,
    // which is the one to free.
    qorix_xml_t root = qorix_xml_open_cfg("osp.conf", &cfg, nullptr);
    ASSERT_NE(root, nullptr);
    qorix_xml_t param = qorix_xml_child(qorix_xml_child(cfg, "settings"), "param");
    ASSERT_NE(param, nullptr);
    std::vector<std::string> names;
    // Null ends the loop: with three attributes, index 3 is the first without a name.
    for (int i = 0; const char *name = qorix_xml_attr_name(param, i); i++) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"name", "modul", "profile"}));
    EXPECT_EQ(qorix_xml_attr_name(param, -1), nullptr);
    EXPECT_EQ(qorix_xml_attr_name(param->next, 0), nullptr);
    EXPECT_EQ(qorix_xml_attr_name(nullptr, 0), nullptr);
    const std::string path = (scratch / "osp.conf").string();
    EXPECT_EQ(qorix_xml_file_path(param), path);
    EXPECT_EQ(qorix_xml_file_path(root), path);
    EXPECT_STREQ(qorix_xml_file_path(nullptr), "");
    qorix_xml_free(root);

    const char doc[] = "<a b=\"1\"/>";
    std::string error;
    qorix_xml_t text = qorix_xml_parse_text(doc, strlen(doc), "mem", &error);
    ASSERT_NE(text, nullptr) << error;
    // The name "mem" is no path: a document parsed from memory has no file and gives an empty
    // string.
    EXPECT_STREQ(qorix_xml_file_path(text), "");
    EXPECT_STREQ(qorix_xml_attr_name(text, 0), "b");
    qorix_xml_free(text);
}

TEST(HostLog, LevelFilterAndCapture) {
    qorix_test_log_capture(true);
    // WARNING lets through itself and what is more severe, so the INFO line is dropped and three
    // of the four remain.
    qorix_log_set_level(QORIX_LOG_WARNING);
    qorix_log_printf(QORIX_CHANNEL_LOG, QORIX_LOG_ERROR, "%s: %d\n", "kept", 1);
    qorix_log_printf(QORIX_CHANNEL_LOG, QORIX_LOG_WARNING, "%s\n", "kept too");
    qorix_log_printf(QORIX_CHANNEL_LOG, QORIX_LOG_INFO, "%s\n", "dropped");
    std::string big(5000, 'x');
    qorix_log_printf(QORIX_CHANNEL_LOG, QORIX_LOG_CRIT, "%s", big.c_str());
    // The level outlasts this test, so it is opened up again before the checks; the next log test
    // writes at NOTICE, which WARNING would drop.
    qorix_log_set_level(QORIX_LOG_DEBUG);
    auto lines = qorix_test_log_lines();
    qorix_test_log_capture(false);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, QORIX_LOG_ERROR);
    EXPECT_EQ(lines[0].text, "kept: 1\n");
    EXPECT_EQ(lines[1].text, "kept too\n");
    EXPECT_EQ(lines[2].text, big);

    qorix_log_level_t level = QORIX_LOG_DEBUG;
    EXPECT_TRUE(qorix_log_level_from_word("Notice", &level));
    EXPECT_EQ(level, QORIX_LOG_NOTICE);
    EXPECT_FALSE(qorix_log_level_from_word("loud", &level));
    EXPECT_STREQ(qorix_log_level_name(QORIX_LOG_CRIT), "CRIT");
}

// Whatever a value holds, the message it is logged in stays one line on standard error: a CR or
// LF in a call id cannot start a forged "[ERROR]" line, nor can other control bytes or bytes
// that are not UTF-8 reach the log as they are.
TEST(HostLog, EveryMessageIsOneLine) {
    // The value is a std::string so that one case can hold a NUL; c_str() passes it on and the
    // text ends there. Some literals are split after a hex escape because a following "b" would be
    // read as part of it. Valid printable UTF-8 stays as it is, whereas malformed bytes, control
    // characters and the line separator are written as escapes.
    const struct {
        const char *name;
        std::string value;
        const char *shown;
    } cases[] = {
        {"plain", "3848276298@10.0.0.8", "3848276298@10.0.0.8"},
        {"LF and a forged line", "x\n[ERROR] osp_report_usage: forged",
         "x\\n[ERROR] osp_report_usage: forged"},
        {"CR", "x\r[ERROR] forged", "x\\r[ERROR] forged"},
        {"CRLF at the end", "x\r\n", "x\\r\\n"},
        {"tab", "a\tb", "a\\tb"},
        {"NUL is where the text ends", std::string("a\0b", 3), "a"},
        {"escape sequence", "\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
        {"BEL, BS, VT, FF, DEL", "\a\b\v\f\x7f", "\\x07\\x08\\x0b\\x0c\\x7f"},
        {"UTF-8",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x93\x9e",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x93\x9e"},
        {"a lone continuation byte",
         "a\x80"
         "b",
         "a\\x80b"},
        {"a truncated sequence", "a\xe2\x82", "a\\xe2\\x82"},
        {"an overlong form", "\xc0\xaf", "\\xc0\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a C1 control (NEL)",
         "a\xc2\x85"
         "b",
         "a\\xc2\\x85b"},
        {"the line separator",
         "a\xe2\x80\xa8"
         "b",
         "a\\xe2\\x80\\xa8b"},
        {"backslashes as they are", "a\\nb", "a\\nb"},
        {"a long value", std::string(3000, 'v') + "\n[ERROR] forged",
         nullptr}, // shown: the 3000 v and the escaped rest
    };
    const ScratchDir scratch("zelkor-hostlog");
    const std::string path = scratch.string() + "/log";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    // Sends out what is buffered before the descriptor is redirected, so earlier output does not
    // land in the file.
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    // From here until the saved descriptor is put back there is no check that returns early; one
    // would leave standard error pointing at the file.
    ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);
    for (const auto &c : cases) {
        qorix_log_printf(QORIX_CHANNEL_LOG, QORIX_LOG_NOTICE, "%s: sip_call_id '%s'\n", "osp_test",
                         c.value.c_str());
    }
    // And through a sink of the host's own: it gets the escaped text too.
    std::vector<std::string> sunk;
    // The lambda captures nothing, so it can convert to a plain function pointer, and the vector
    // reaches it through ctx. While the sink is set the message goes to it and not to standard
    // error, which the line count below relies on.
    qorix_log_set_sink(
        [](void *ctx, qorix_log_level_t, const char *text, qorix_size_t len) {
            static_cast<std::vector<std::string> *>(ctx)->emplace_back(text, len);
        },
        &sunk);
    qorix_log_printf(QORIX_CHANNEL_LOG, QORIX_LOG_ERROR, "%s\n", "a\nb\r");
    // The sink is removed before sunk goes out of scope, or later messages would be written to a
    // dead vector.
    qorix_log_set_sink(nullptr, nullptr);
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string written;
    char buf[4096];
    // The redirected standard error shares its file offset with fd, so the writes left it at the
    // end and reading has to go back to the start.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        written.append(buf, static_cast<size_t>(n));
    }
    close(fd);

    std::vector<std::string> lines;
    for (size_t at = 0; at < written.size();) {
        size_t end = written.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "an unterminated line";
        lines.push_back(written.substr(at, end - at));
        at = end + 1;
    }
    // One line for each case: a value that broke its message in two would raise the count. The
    // match also makes it valid to index cases by line.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); i++) {
        const auto &c = cases[i];
        const std::string shown =
            c.shown != nullptr ? c.shown : std::string(3000, 'v') + "\\n[ERROR] forged";
        EXPECT_TRUE(has_log_time(lines[i])) << lines[i];
        EXPECT_EQ(without_log_times(lines[i]), "[NOTICE] osp_test: sip_call_id '" + shown + "'")
            << c.name;
    }
    // The line feed that ends the message is kept, while the one inside it and the CR before the
    // end are escaped.
    EXPECT_EQ(sunk, std::vector<std::string>{"a\\nb\\r\n"});
}

// A variable holds at most QORIX_VARIABLE_MAX_LEN bytes: a longer value is refused, logged, and
// the variable keeps what it had.
TEST(HostChannel, VariablesHaveAMaximumLength) {
    qorix_core_session_t *session = qorix_core_session_create(QORIX_CALL_DIRECTION_INBOUND, "a");
    ASSERT_NE(session, nullptr);
    qorix_channel_t *channel = qorix_core_session_get_channel(session);
    const std::string longest(QORIX_VARIABLE_MAX_LEN, 'x');
    const std::string over(QORIX_VARIABLE_MAX_LEN + 1, 'y');
    qorix_test_log_capture(true);
    EXPECT_EQ(qorix_channel_set_variable_var_check(channel, "v", longest.c_str(), QORIX_FALSE),
              QORIX_STATUS_SUCCESS);
    EXPECT_EQ(qorix_channel_set_variable_var_check(channel, "v", over.c_str(), QORIX_FALSE),
              QORIX_STATUS_FALSE);
    EXPECT_EQ(qorix_channel_set_variable_var_check(channel, "w", over.c_str(), QORIX_FALSE),
              QORIX_STATUS_FALSE);
    const auto lines = qorix_test_log_lines();
    qorix_test_log_capture(false);
    EXPECT_EQ(qorix_channel_get_variable(channel, "v"), longest);
    EXPECT_EQ(qorix_channel_get_variable(channel, "w"), nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, QORIX_LOG_ERROR);
    EXPECT_EQ(lines[0].text,
              "qorix_channel_set_variable: channel a: v: a value of 65537 bytes is over the "
              "65536 a channel variable holds; the variable is left as it was\n");
    EXPECT_EQ(lines[1].text,
              "qorix_channel_set_variable: channel a: w: a value of 65537 bytes is over the "
              "65536 a channel variable holds; the variable is left as it was\n");
    qorix_core_session_destroy(session);
}

// The host's own line that every call of a load run meets is said the first time, then at most
// once a window with the count held back, and the rest when a module unloads: each line names
// its call's channel, and every call is accounted for.
TEST(HostLog, RepeatedLinesCollapse) {
    constexpr int kCalls = 200;
    const std::string over(QORIX_VARIABLE_MAX_LEN + 1, 'y');
    const auto line_of = [](const std::string &channel, const char *variable) {
        return "qorix_channel_set_variable: channel " + channel + ": " + variable +
               ": a value of 65537 bytes is over the 65536 a channel variable holds; the "
               "variable is left as it was";
    };
    const auto set_over = [&](const std::string &channel, const char *variable) {
        qorix_core_session_t *session =
            qorix_core_session_create(QORIX_CALL_DIRECTION_INBOUND, channel.c_str());
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(qorix_channel_set_variable_var_check(qorix_core_session_get_channel(session),
                                                       variable, over.c_str(), QORIX_FALSE),
                  QORIX_STATUS_FALSE);
        qorix_core_session_destroy(session);
    };
    // What an earlier test of this process held back is not this one's.
    qorix_test_log_capture(true);
    qorix_log_say_held();
    qorix_test_log_capture(true);

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; i++) {
        set_over("inbound/call-" + std::to_string(i), "v");
    }
    set_over("inbound/other", "w");
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<qorix_log_line> during = qorix_test_log_lines();
    qorix_test_log_capture(true);
    qorix_log_say_held();
    std::vector<qorix_log_line> held = qorix_test_log_lines();
    qorix_test_log_capture(false);

    uint64_t accounted = 0;
    size_t v_lines = 0;
    for (const auto &l : during) {
        std::string text;
        uint64_t more = 0;
        split_held_back(l.text, &text, &more);
        if (text.find(": v: ") != std::string::npos) {
            accounted += 1 + more;
            v_lines++;
        }
    }
    ASSERT_GE(during.size(), 2u);
    EXPECT_EQ(during[0].text, line_of("inbound/call-0", "v") + "\n");
    EXPECT_EQ(during.back().text, line_of("inbound/other", "w") + "\n");
    EXPECT_LE(v_lines, 1 + static_cast<size_t>(took / 10));
    // The unload's line is the last call's, standing for the others held back with it.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].level, QORIX_LOG_ERROR);
    std::string text;
    uint64_t more = 0;
    split_held_back(held[0].text, &text, &more);
    EXPECT_EQ(text, line_of("inbound/call-" + std::to_string(kCalls - 1), "v") + "\n");
    EXPECT_GT(more, 0u) << held[0].text;
    accounted += 1 + more;
    EXPECT_EQ(accounted, static_cast<uint64_t>(kCalls));
}

// Names short and long, some alike but for their last byte: each is found by its whole name,
// listed in the order it was added, and a removal leaves the others as they were.
TEST(HostChannel, VariablesOfEveryNameLength) {
    // The pairs of 28 and 29 characters differ in the last one only, so a lookup that compared
    // just the length or a prefix would confuse them.
    const std::vector<std::string> names = {
        "a",
        std::string(15, 'n'),
        std::string(16, 'n'),
        std::string(27, 'n') + "1",
        std::string(27, 'n') + "2",
        std::string(28, 'n') + "1",
        std::string(28, 'n') + "2",
        std::string(200, 'n'),
    };
    qorix_core_session_t *session = qorix_core_session_create(QORIX_CALL_DIRECTION_INBOUND, "a");
    ASSERT_NE(session, nullptr);
    qorix_channel_t *channel = qorix_core_session_get_channel(session);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(qorix_channel_set_variable_var_check(channel, names[i].c_str(),
                                                       ("value " + std::to_string(i)).c_str(),
                                                       QORIX_FALSE),
                  QORIX_STATUS_SUCCESS)
            << names[i];
    }
    EXPECT_EQ(qorix_channel_variable_names(channel), names);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_STREQ(qorix_channel_get_variable(channel, names[i].c_str()),
                     ("value " + std::to_string(i)).c_str())
            << names[i];
    }
    // Near misses: a stored name with another last character, and a prefix of the 200-character
    // name.
    EXPECT_EQ(qorix_channel_get_variable(channel, (std::string(28, 'n') + "3").c_str()), nullptr);
    EXPECT_EQ(qorix_channel_get_variable(channel, std::string(199, 'n').c_str()), nullptr);

    // One removed, one changed: the rest keep their values and their places.
    qorix_channel_set_variable_var_check(channel, names[3].c_str(), nullptr, QORIX_TRUE);
    // Setting an existing name replaces its value where it stands, so the name is neither listed
    // twice nor moved.
    qorix_channel_set_variable_var_check(channel, names[7].c_str(), "changed", QORIX_FALSE);
    std::vector<std::string> left = names;
    left.erase(left.begin() + 3);
    EXPECT_EQ(qorix_channel_variable_names(channel), left);
    EXPECT_EQ(qorix_channel_get_variable(channel, names[3].c_str()), nullptr);
    EXPECT_STREQ(qorix_channel_get_variable(channel, names[4].c_str()), "value 4");
    EXPECT_STREQ(qorix_channel_get_variable(channel, names[6].c_str()), "value 6");
    EXPECT_STREQ(qorix_channel_get_variable(channel, names[7].c_str()), "changed");
    qorix_core_session_destroy(session);
}

TEST(HostChannel, VariablesCausesAndProfiles) {
    qorix_core_session_t *session = qorix_core_session_create(QORIX_CALL_DIRECTION_INBOUND, "a");
    ASSERT_NE(session, nullptr);
    // The count takes no session or channel, so it is 1 only if earlier tests destroyed theirs.
    EXPECT_EQ(qorix_core_session_count(), 1u);
    qorix_channel_t *channel = qorix_core_session_get_channel(session);
    EXPECT_EQ(qorix_channel_get_variable_dup(channel, "v", QORIX_TRUE, -1), nullptr);
    qorix_channel_set_variable_var_check(channel, "v", "one", QORIX_FALSE);
    const char *copy = qorix_channel_get_variable_dup(channel, "v", QORIX_TRUE, -1);
    qorix_channel_set_variable_var_check(channel, "v", "two", QORIX_FALSE);
    EXPECT_STREQ(copy, "one"); // a copy outlives a change of the variable
    EXPECT_STREQ(qorix_channel_get_variable(channel, "v"), "two");
    // A null value removes the variable; the count of 0 below tells this apart from storing an
    // empty one.
    qorix_channel_set_variable_var_check(channel, "v", nullptr, QORIX_TRUE);
    EXPECT_EQ(qorix_channel_get_variable(channel, "v"), nullptr);
    EXPECT_EQ(qorix_channel_variable_count(channel), 0u);

    qorix_caller_profile_t *profile =
        qorix_caller_profile_new(session, "10.0.0.7:5060", "mod_lirrel", "1001", nullptr);
    ASSERT_NE(profile, nullptr);
    qorix_channel_set_caller_profile(channel, profile);
    EXPECT_STREQ(qorix_channel_get_caller_profile(channel)->network_addr, "10.0.0.7:5060");
    EXPECT_EQ(qorix_channel_get_caller_profile(channel)->destination_number, nullptr);
    ASSERT_NE(qorix_channel_get_timetable(channel), nullptr);
    EXPECT_EQ(qorix_channel_get_timetable(channel)->created, 0);
    EXPECT_EQ(qorix_channel_direction(channel), QORIX_CALL_DIRECTION_INBOUND);

    // Names match exactly, case included: "user_busy" gives NONE, as an unknown name does.
    const struct {
        const char *name;
        qorix_call_cause_t cause;
    } causes[] = {{"UNALLOCATED_NUMBER", QORIX_CAUSE_UNALLOCATED_NUMBER},
                  {"NORMAL_CLEARING", QORIX_CAUSE_NORMAL_CLEARING},
                  {"USER_BUSY", QORIX_CAUSE_USER_BUSY},
                  {"NO_ANSWER", QORIX_CAUSE_NO_ANSWER},
                  {"NORMAL_CIRCUIT_CONGESTION", QORIX_CAUSE_NORMAL_CIRCUIT_CONGESTION},
                  {"PROTOCOL_ERROR", QORIX_CAUSE_PROTOCOL_ERROR},
                  {"INTERWORKING", QORIX_CAUSE_INTERWORKING},
                  {"user_busy", QORIX_CAUSE_NONE},
                  {"NO_SUCH_CAUSE", QORIX_CAUSE_NONE}};
    for (const auto &c : causes) {
        EXPECT_EQ(qorix_channel_str2cause(c.name), c.cause) << c.name;
    }
    EXPECT_STREQ(qorix_channel_cause2str(QORIX_CAUSE_USER_BUSY), "USER_BUSY");
    qorix_core_session_destroy(session);
    EXPECT_EQ(qorix_core_session_count(), 0u);
}

TEST(HostDialString, Reader) {
    using Vars = std::vector<std::pair<std::string, std::string>>;
    // The form is optional bracketed variables, then module, profile and the rest, which may hold
    // more slashes; none of the three may be empty. A backslash takes the next character
    // literally: in a=1\\,b=\=2 the first pair is a backslash, so the comma still separates, while
    // in a=1\,b=2 the comma belongs to the value and there is one variable.
    const struct {
        const char *text;
        bool ok;
        Vars variables;
        const char *module, *profile, *rest;
    } cases[] = {
        {"[a=1,b=x=y]sipep/external/1001@10.0.0.1:5060",
         true,
         {{"a", "1"}, {"b", "x=y"}},
         "sipep",
         "external",
         "1001@10.0.0.1:5060"},
        {"sipep/external/1001@h", true, {}, "sipep", "external", "1001@h"},
        {"[]iaxep/default/10.0.0.1/1", true, {}, "iaxep", "default", "10.0.0.1/1"},
        {"[a=1\\\\,b=\\=2]m/p/d", true, {{"a", "1\\"}, {"b", "=2"}}, "m", "p", "d"},
        {"[a=1\\,b=2]m/p/d", true, {{"a", "1,b=2"}}, "m", "p", "d"},
        {"[a=x\\]y]m/p/d", true, {{"a", "x]y"}}, "m", "p", "d"},
        {"[a=1", false, {}, "", "", ""},
        {"[a=1\\]m/p/d", false, {}, "", "", ""},
        {"[noequals]m/p/d", false, {}, "", "", ""},
        {"[=1]m/p/d", false, {}, "", "", ""},
        {"[a=[b]]m/p/d", false, {}, "", "", ""},
        {"[a=1]m/p", false, {}, "", "", ""},
        {"m//d", false, {}, "", "", ""},
        {"m/p/", false, {}, "", "", ""},
        {"", false, {}, "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        qorix_dialstring d;
        std::string error;
        ASSERT_EQ(qorix_dialstring_parse(c.text, &d, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(d.variables, c.variables);
            EXPECT_EQ(d.module, c.module);
            EXPECT_EQ(d.profile, c.profile);
            EXPECT_EQ(d.rest, c.rest);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

// Whom a bridge calls: the number and the address come back from their escapes.
TEST(HostDialString, Target) {
    // The rest is cut before it is decoded: in 1%40x%2fy%20z@h%3B1;a=b the last real at sign
    // divides number from address and the real semicolon ends the address, and only then does %3B
    // become a semicolon. An escape without two hex digits stays as written. With no at sign the
    // number is what follows the last slash, decoded, and the address is the whole rest,
    // undecoded.
    const struct {
        const char *text;
        const char *number, *address;
    } cases[] = {
        {"sipep/external/1001@10.0.0.1:5060", "1001", "10.0.0.1:5060"},
        {"sipep/external/1001;npdi@10.0.0.1:5060;qorix_path=sip:p", "1001;npdi", "10.0.0.1:5060"},
        {"sipep/external/1%40x%2fy%20z@h%3B1;a=b", "1@x/y z", "h;1"},
        {"m/p/a@b@c", "a@b", "c"}, // a hand-written one: the last '@'
        {"m/p/100%4", "100%4", "100%4"},
        {"m/p/1%zz%%41", "1%zz%A", "1%zz%%41"},
        {"iaxep/default/10.0.0.1:4569/1%2F2", "1/2", "10.0.0.1:4569/1%2F2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        qorix_dialstring d;
        std::string error, number, address;
        ASSERT_TRUE(qorix_dialstring_parse(c.text, &d, &error)) << error;
        qorix_dialstring_target(d, &number, &address);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(address, c.address);
    }
}
