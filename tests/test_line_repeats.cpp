// The shared table of repeated log lines on a clock the tests move: its windows, bursts,
// eviction, the flush at the end and the count a line carries for the ones it stands for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "line_repeats.h"

namespace {

using zelkor::LineRepeats;
using Lines = std::vector<LineRepeats::Line>;
using std::chrono::milliseconds;
using std::chrono::seconds;

const LineRepeats::Clock::time_point t0 = LineRepeats::Clock::now();

LineRepeats::Line line(const std::string &text, int level = 3) {
    return {level, text};
}

// Within a window a kind says its burst and holds the rest back; the first line after the
// window carries the count held back, and the tick says the last line held for the others.
TEST(LineRepeats, SaysABurstPerWindowThenTheCountHeldBack) {
    for (unsigned burst : {1u, 3u}) {
        SCOPED_TRACE(burst);
        LineRepeats r(8);
        Lines said;
        for (unsigned i = 1; i <= burst + 4; ++i) {
            for (auto &l :
                 r.log("a", line("a " + std::to_string(i)), t0 + milliseconds(i), burst)) {
                said.push_back(l);
            }
        }
        Lines first;
        for (unsigned i = 1; i <= burst; ++i) {
            first.push_back(line("a " + std::to_string(i)));
        }
        EXPECT_EQ(said, first);
        EXPECT_EQ(r.log("b", line("b 1"), t0 + seconds(1), burst), Lines{line("b 1")});
        EXPECT_EQ(r.tick(t0 + seconds(9)), Lines{}); // the window is not over

        // The window is over: the next line is said with the 4 held back in the last one.
        EXPECT_EQ(r.log("a", line("a next"), t0 + seconds(12), burst),
                  Lines{line("a next (4 more like this in the last 11 s)")});
        for (unsigned i = 1; i < burst; ++i) {
            EXPECT_EQ(r.log("a", line("a again"), t0 + seconds(12), burst).size(), 1u);
        }
        EXPECT_EQ(r.log("a", line("a held 1"), t0 + seconds(13), burst), Lines{});
        EXPECT_EQ(r.log("a", line("a held 2", 4), t0 + seconds(14), burst), Lines{});
        // b was quiet for its whole window: forgotten, so its next line is said at once.
        EXPECT_EQ(r.tick(t0 + seconds(22)),
                  Lines{line("a held 2 (1 more like this in the last 10 s)", 4)});
        EXPECT_EQ(r.log("b", line("b 2"), t0 + seconds(22), burst), Lines{line("b 2")});
        // After the tick's line the window starts as full: under a flood, one line a window.
        EXPECT_EQ(r.log("a", line("a held 3"), t0 + seconds(23), burst), Lines{});
        EXPECT_EQ(r.tick(t0 + seconds(32)), Lines{line("a held 3")});
    }
}

// A full table gives the slot said longest ago to a new kind, saying what it held back first.
TEST(LineRepeats, ANewKindTakesTheSlotSaidLongestAgo) {
    LineRepeats r(2);
    EXPECT_EQ(r.log("a", line("a 1"), t0), Lines{line("a 1")});
    EXPECT_EQ(r.log("b", line("b 1"), t0 + seconds(1)), Lines{line("b 1")});
    EXPECT_EQ(r.log("a", line("a 2"), t0 + seconds(2)), Lines{});
    EXPECT_EQ(r.log("a", line("a 3", 2), t0 + seconds(3)), Lines{});
    EXPECT_EQ(r.log("b", line("b 2"), t0 + seconds(4)), Lines{});
    EXPECT_EQ(r.log("c", line("c 1"), t0 + seconds(5)),
              (Lines{line("a 3 (1 more like this in the last 5 s)", 2), line("c 1")}));
    // a is new again, and b is now the one said longest ago.
    EXPECT_EQ(r.log("a", line("a 4"), t0 + seconds(6)), (Lines{line("b 2"), line("a 4")}));
    EXPECT_EQ(r.log("d", line("d 1"), t0 + seconds(7)), Lines{line("d 1")});
    EXPECT_EQ(r.flush(t0 + seconds(8)), Lines{});
}

// The end says every kind's held line, window over or not, and the table starts afresh.
TEST(LineRepeats, FlushSaysWhatEveryKindHoldsAndForgetsThem) {
    LineRepeats r(4);
    for (const char *kind : {"a", "b", "c"}) {
        for (int i = 1; i <= 3; ++i) {
            r.log(kind, line(std::string(kind) + " " + std::to_string(i)), t0 + seconds(i));
        }
    }
    r.log("b", line("b 4"), t0 + seconds(4));
    EXPECT_EQ(r.flush(t0 + seconds(6)), (Lines{line("a 3 (1 more like this in the last 5 s)"),
                                               line("b 4 (2 more like this in the last 5 s)"),
                                               line("c 3 (1 more like this in the last 5 s)")}));
    EXPECT_EQ(r.flush(t0 + seconds(6)), Lines{});
    EXPECT_EQ(r.log("a", line("a 5"), t0 + seconds(7)), Lines{line("a 5")});
}

// The count of the others is grouped by thousands; a line held alone carries none.
TEST(LineRepeats, TheCountOfTheOthersIsGrouped) {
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
                 {UINT64_MAX, "18,446,744,073,709,551,615"}};
    for (const auto &c : cases) {
        EXPECT_EQ(zelkor::grouped(c.n), c.text);
    }
    LineRepeats r(1);
    r.log("a", line("a"), t0);
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(r.log("a", line("a " + std::to_string(i)), t0 + milliseconds(i)), Lines{});
    }
    EXPECT_EQ(r.tick(t0 + seconds(10)),
              Lines{line("a 4999 (4,999 more like this in the last 10 s)")});
    r.log("a", line("a alone"), t0 + seconds(11));
    EXPECT_EQ(r.flush(t0 + seconds(12)), Lines{line("a alone")});
}

} // namespace
