// The table that collapses log lines that repeat, shared by the host and ospd: the first lines
// of a kind (a burst) are said, the others of the window held back, and the last one held stands
// for them all with the count of the others once the window is over, its slot is taken by a new
// kind, or at the end. A caller says what it hands back, outside the table's lock.
#ifndef ZELKOR_LINE_REPEATS_H
#define ZELKOR_LINE_REPEATS_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grouped.h"

namespace zelkor {

class LineRepeats {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{10};

    // A line to say, with the level its caller gave it (ospd has a single one).
    struct Line {
        int level = 0;
        std::string text; // without a line end
        bool operator==(const Line &) const = default;
    };

    // capacity: the kinds followed at once; a new one takes the slot said longest ago.
    explicit LineRepeats(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

    // The lines to say now for line, of kind, in order: what an evicted kind held back, then
    // line itself (carrying the count held back in the window just over) unless burst lines of
    // its kind were said in this window already, and it is held back instead.
    std::vector<Line> log(std::string_view kind, Line line, Clock::time_point now,
                          unsigned burst = 1) {
        std::vector<Line> out;
        std::lock_guard guard(mutex_);
        auto slot = std::find_if(slots_.begin(), slots_.end(),
                                 [&](const Slot &s) { return s.kind == kind; });
        if (slot == slots_.end()) {
            if (slots_.size() >= capacity_) {
                slot = std::min_element(
                    slots_.begin(), slots_.end(),
                    [](const Slot &a, const Slot &b) { return a.since < b.since; });
                summarise(*slot, now, &out);
                *slot = Slot{};
            } else {
                slot = slots_.insert(slots_.end(), Slot{});
            }
            slot->kind.assign(kind);
            slot->since = now;
        } else if (now - slot->since >= kWindow) {
            if (slot->held > 0) {
                line.text += more_like_this(slot->held, seconds(slot->since, now));
            }
            slot->since = now;
            slot->said = 0;
            slot->held = 0;
            slot->last = Line{};
        }
        if (slot->said >= std::max(burst, 1u)) {
            ++slot->held;
            slot->last = std::move(line);
        } else {
            ++slot->said;
            out.push_back(std::move(line));
        }
        return out;
    }

    // The kinds whose window is over say the last line they held back, with the count; a kind
    // quiet for a whole window is forgotten, so that its next line is said at once.
    std::vector<Line> tick(Clock::time_point now) {
        std::vector<Line> out;
        std::lock_guard guard(mutex_);
        for (Slot &s : slots_) {
            if (s.held > 0 && now - s.since >= kWindow) {
                summarise(s, now, &out);
            }
        }
        std::erase_if(slots_,
                      [&](const Slot &s) { return s.held == 0 && now - s.since >= kWindow; });
        return out;
    }

    // Every kind says what it holds back, window over or not, and the table starts afresh.
    std::vector<Line> flush(Clock::time_point now) {
        std::vector<Line> out;
        std::lock_guard guard(mutex_);
        for (Slot &s : slots_) {
            summarise(s, now, &out);
        }
        slots_.clear();
        return out;
    }

  private:
    struct Slot {
        std::string kind;
        Clock::time_point since; // the window's start
        unsigned said = 0;       // in the window
        uint64_t held = 0;       // in the window
        Line last;               // the last line held back
    };

    static long seconds(Clock::time_point since, Clock::time_point now) {
        return std::max(0L,
                        static_cast<long>(
                            std::chrono::duration_cast<std::chrono::seconds>(now - since).count()));
    }

    static std::string more_like_this(uint64_t others, long seconds) {
        return " (" + grouped(others) + " more like this in the last " + std::to_string(seconds) +
               " s)";
    }

    // The held line of slot standing for the others, and a new window that starts as full:
    // under a steady flood, one line a window.
    static void summarise(Slot &slot, Clock::time_point now, std::vector<Line> *out) {
        if (slot.held == 0) {
            return;
        }
        Line line = std::move(slot.last);
        if (slot.held > 1) {
            line.text += more_like_this(slot.held - 1, seconds(slot.since, now));
        }
        out->push_back(std::move(line));
        slot.since = now;
        slot.held = 0;
        slot.last = Line{};
    }

    const size_t capacity_;
    std::mutex mutex_;
    std::vector<Slot> slots_;
};

} // namespace zelkor

#endif
