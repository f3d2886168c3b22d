// The scope-exit helper: its callable runs once, when the scope ends, however the scope ends.
#include <gtest/gtest.h>
#include <stdexcept>

#include "scope_exit.h"

namespace {

TEST(ScopeExit, RunsOnceHoweverTheScopeEnds) {
    enum class Way { FallsOff, Returns, Throws };
    const struct {
        Way way;
        const char *name;
    } cases[] = {{Way::FallsOff, "falls off its end"},
                 {Way::Returns, "returns early"},
                 {Way::Throws, "throws"}};
    for (const auto &c : cases) {
        int runs = 0;
        // Starts at -1, which no count can be, so a block that never reads runs fails the check
        // for 0.
        int seen_inside = -1;
        // A lambda, so an early return leaves only this scope and the checks below still run.
        auto block = [&] {
            // The guard needs a name: a temporary would die at this semicolon and seen_inside
            // would read 1.
            const zelkor::ScopeExit count([&runs]() noexcept { runs++; });
            seen_inside = runs;
            if (c.way == Way::Returns) {
                return;
            }
            if (c.way == Way::Throws) {
                throw std::runtime_error("leaving by an exception");
            }
        };
        // The throwing case must be caught here, or the checks after it would be skipped.
        try {
            block();
        } catch (const std::runtime_error &) {
        }
        EXPECT_EQ(seen_inside, 0) << c.name << ": ran before the scope ended";
        EXPECT_EQ(runs, 1) << c.name;
    }
}

} // namespace
