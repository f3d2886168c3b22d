// The module's lines of the call path under collapse-repeats: off, one line a call, as they have
// always been; on, a line that repeats said the first time and then once a window with the
// count held back, and what is held back said at the unload.
#include <chrono>
#include <map>
#include <memory>

#include "held_back.h"
#include "osp_log.h"
#include "routing_fixture.h"

namespace {

constexpr int kCalls = 200;
constexpr int kRefused = 13020;

class ModuleLogTest : public RoutingTest {
  protected:
    // The lines at level, each without the count of a collapsed line: the text and that count.
    struct Said {
        std::string text;
        uint64_t more;
    };
    static std::vector<Said> said(qorix_log_level_t level) {
        std::vector<Said> out;
        for (const std::string &l : lines(level)) {
            Said s;
            split_held_back(l, &s.text, &s.more);
            out.push_back(s);
        }
        return out;
    }

    // kCalls lookups of one profile whose request the toolkit refuses, each call from a number
    // of its own: the refusal's line differs from call to call only by the call's values.
    // Returns the seconds they took, the most windows they can have spanned.
    double refused_calls(const char *profile) {
        osptk_test_fail("OSPPTransactionRequestAuthorisation", kRefused);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; i++) {
            TestCall call("mod_lirrel", "10.0.0.7:5060", calling(i).c_str());
            osp_lookup_function(call.session, profile);
            EXPECT_EQ(call.get("osp_lookup_status"), "1");
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    static std::string calling(int i) { return std::to_string(4045551000 + i); }
    static std::string refusal(int i) {
        return "osp_request_auth: Unable to request routing for '" + calling(i) +
               "/4045552000', error '" + std::to_string(kRefused) + "'\n";
    }
};

// Off (the default): every call says its own line, byte for byte what it always said.
TEST_F(ModuleLogTest, OffSaysEveryLine) {
    EXPECT_FALSE(osp_global.collapse);
    ASSERT_NE(osp_find_setting("collapse-repeats"), nullptr);
    load_with(std::string(kAllEndpoints) + R"(<param name="collapse-repeats" value="no"/>)");
    ASSERT_FALSE(osp_global.collapse);
    refused_calls("default");
    shutdown();
    std::vector<std::string> expected;
    for (int i = 0; i < kCalls; i++) {
        expected.push_back(refusal(i));
    }
    EXPECT_EQ(lines(QORIX_LOG_WARNING), expected);
    const std::vector<std::string> debug = lines(QORIX_LOG_DEBUG);
    EXPECT_EQ(
        std::count_if(debug.begin(), debug.end(),
                      [](const std::string &l) { return l.starts_with("osp_log_authreq: "); }),
        kCalls);
}

// On: the first call's line, then at most one a window, and what was held back at the unload,
// said as its last line with the count of the others; every call is accounted for.
TEST_F(ModuleLogTest, OnCollapsesRepeats) {
    load_with(std::string(kAllEndpoints) + R"(<param name="collapse-repeats" value="yes"/>)");
    ASSERT_TRUE(osp_global.collapse);
    const double took = refused_calls("default");
    const auto windows = static_cast<size_t>(took / 10);

    std::vector<Said> before = said(QORIX_LOG_WARNING);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before[0].text, refusal(0));
    EXPECT_EQ(before[0].more, 0u);
    EXPECT_LE(before.size(), 1 + windows);

    qorix_test_log_capture(true);
    shutdown();
    std::vector<Said> after = said(QORIX_LOG_WARNING);
    // The unload says the last call's line, standing for those held back with it.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].text, refusal(kCalls - 1));

    uint64_t accounted = 0;
    for (const Said &s : before) {
        accounted += 1 + s.more;
    }
    accounted += 1 + after[0].more;
    EXPECT_EQ(accounted, static_cast<uint64_t>(kCalls));

    // A call that meets the module after that has no later unload to say its count: said.
    qorix_test_log_capture(true);
    for (int i = 0; i < 3; i++) {
        TestCall call;
        osp_lookup_function(call.session, "default");
    }
    EXPECT_EQ(lines(QORIX_LOG_WARNING),
              std::vector<std::string>(3, "osp_lookup_function: OSP application unavailable\n"));
}

// Lines of one site with values that are not the call's own (a profile's name, an error number)
// are kinds of their own: each is said.
TEST_F(ModuleLogTest, KindsAreSaidApart) {
    load_with(std::string(kAllEndpoints) + R"(<param name="collapse-repeats" value="yes"/>)");
    const std::string nosuch = "osp_do_lookup: Failed to find profile 'nosuch'\n";
    const std::string other = "osp_do_lookup: Failed to find profile 'other'\n";
    for (int i = 0; i < 20; i++) {
        TestCall call;
        osp_lookup_function(call.session, i % 2 == 0 ? "nosuch" : "other");
    }
    std::vector<Said> all = said(QORIX_LOG_ERROR);
    // Each kind's first line is said as it is.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0].text, nosuch);
    EXPECT_EQ(all[0].more, 0u);
    EXPECT_EQ(all[1].text, other);
    EXPECT_EQ(all[1].more, 0u);
    qorix_test_log_capture(true);
    shutdown();
    const std::vector<Said> held = said(QORIX_LOG_ERROR);
    ASSERT_EQ(held.size(), 2u);
    all.insert(all.end(), held.begin(), held.end());
    std::map<std::string, uint64_t> accounted;
    for (const Said &s : all) {
        accounted[s.text] += 1 + s.more;
    }
    EXPECT_EQ(accounted, (std::map<std::string, uint64_t>{{nosuch, 10}, {other, 10}}));
}

// The table itself, on a clock of the test's own.
TEST(ModuleRepeats, WindowsEvictionAndTheUnload) {
    auto table = std::make_unique<osp_repeats_t>();
    auto evicted = std::make_unique<osp_repeats_t::held_t>();
    uint64_t held = 0;
    long seconds = 0;
    const auto admit = [&](int line, uint64_t kind, int s, const std::string &text) {
        return table->admit("a.cpp", line, kind, QORIX_LOG_WARNING, text.data(), text.size(),
                            s * 1000LL, &held, &seconds, evicted.get());
    };
    const auto text_of = [](const osp_repeats_t::held_t &h) {
        return std::string(h.text, h.length);
    };

    // First said, the rest of the window held, the next window's first said with their count.
    const struct {
        int second;
        bool said;
        uint64_t held;
        long seconds;
    } steps[] = {
        {0, true, 0, 0},   {1, false, 0, 0},  {5, false, 0, 0},  {9, false, 0, 0},
        {10, true, 3, 10}, {19, false, 0, 0}, {35, true, 1, 25}, {36, false, 0, 0},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.second);
        held = 99;
        seconds = 99;
        ASSERT_EQ(admit(1, 0, s.second, "line at " + std::to_string(s.second)), s.said);
        EXPECT_EQ(evicted->count, 0u);
        if (s.said) {
            EXPECT_EQ(held, s.held);
            EXPECT_EQ(seconds, s.seconds);
        }
    }
    // Another kind of the same site, and another site, are not held back by it.
    EXPECT_TRUE(admit(1, 7, 36, "kind 7"));
    EXPECT_TRUE(admit(2, 0, 36, "line 2"));

    // A table full of newer sites pushes the oldest out, handing over what it held back.
    for (int line = 3; line < 3 + static_cast<int>(osp_repeats_t::slots) - 3; line++) {
        ASSERT_TRUE(admit(line, 0, 40, "line"));
        ASSERT_EQ(evicted->count, 0u) << line;
    }
    EXPECT_TRUE(admit(100, 0, 41, "line 100"));
    EXPECT_EQ(evicted->count, 1u);
    EXPECT_EQ(text_of(*evicted), "line at 36");
    EXPECT_EQ(evicted->seconds, 6);
    EXPECT_FALSE(admit(100, 0, 42, "line 100 again"));
    // A line longer than what is kept of it is cut.
    const std::string longer(osp_repeats_t::text_size + 10, 'x');
    EXPECT_FALSE(admit(100, 0, 43, longer));

    // The unload: what each kind holds back, the last of it; then the table is empty.
    std::vector<osp_repeats_t::held_t> left;
    const auto take = [&](int s) {
        left.clear();
        table->take_held(s * 1000LL, [&](const osp_repeats_t::held_t &h) { left.push_back(h); });
    };
    take(50);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(text_of(left[0]), longer.substr(0, osp_repeats_t::text_size - 4) + "...");
    EXPECT_EQ(left[0].count, 2u);
    EXPECT_EQ(left[0].seconds, 9);
    take(51);
    EXPECT_TRUE(left.empty());
    // Closed by the unload: every line is said, until the next load opens it.
    EXPECT_TRUE(admit(100, 0, 52, "after the unload"));
    EXPECT_TRUE(admit(100, 0, 53, "after the unload"));
    table->open();
    EXPECT_TRUE(admit(100, 0, 54, "afresh"));
    EXPECT_FALSE(admit(100, 0, 55, "afresh"));
    EXPECT_EQ(evicted->count, 0u);
}

TEST(ModuleRepeats, GroupedCounts) {
    const struct {
        uint64_t n;
        const char *text;
    } cases[] = {{0, "0"},
                 {7, "7"},
                 {999, "999"},
                 {1000, "1,000"},
                 {4999, "4,999"},
                 {123456, "123,456"},
                 {1234567, "1,234,567"},
                 {18446744073709551615ull, "18,446,744,073,709,551,615"}};
    for (const auto &c : cases) {
        char out[32];
        EXPECT_STREQ(osp_grouped(c.n, out), c.text);
    }
}

} // namespace
