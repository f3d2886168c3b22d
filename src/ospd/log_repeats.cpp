#include "log_repeats.h"

#include <algorithm>

namespace ospd {

std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    for (size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, 1, ',');
    }
    return digits;
}

std::string LogRepeats::kind_of(std::string_view text) {
    std::string kind;
    kind.reserve(text.size());
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'') {
            if (!quoted) {
                kind += "'*'";
            }
            quoted = !quoted;
        } else if (quoted) {
            continue;
        } else if (c >= '0' && c <= '9') {
            if (kind.empty() || kind.back() != '#') {
                kind += '#';
            }
        } else {
            kind += c;
        }
    }
    return kind;
}

std::string LogRepeats::summary(Slot &slot, Clock::time_point now, unsigned burst) {
    if (slot.held == 0) {
        return "";
    }
    const long seconds = std::max(
        0L, static_cast<long>(
                std::chrono::duration_cast<std::chrono::seconds>(now - slot.since).count()));
    std::string line = slot.last;
    if (slot.held > 1) {
        line += " (" + grouped(slot.held - 1) + " more like this in the last " +
                std::to_string(seconds) + " s)";
    }
    // The next window starts as full: under a steady flood, one line a window.
    slot.since = now;
    slot.said = burst;
    slot.held = 0;
    slot.last.clear();
    return line;
}

void LogRepeats::log(std::string_view kind_text, const std::string &line, unsigned burst) {
    if (kind_text.empty()) {
        say_(line);
        return;
    }
    const std::string kind = kind_of(kind_text);
    const Clock::time_point now = Clock::now();
    std::string earlier; // what an evicted kind held back
    std::string said = line;
    {
        std::lock_guard guard(mutex_);
        auto slot = std::find_if(slots_.begin(), slots_.end(),
                                 [&](const Slot &s) { return s.kind == kind; });
        if (slot == slots_.end()) {
            if (slots_.size() == kKinds) {
                slot = std::min_element(
                    slots_.begin(), slots_.end(),
                    [](const Slot &a, const Slot &b) { return a.since < b.since; });
                earlier = summary(*slot, now, burst);
                *slot = Slot{};
            } else {
                slot = slots_.insert(slots_.end(), Slot{});
            }
            slot->kind = kind;
            slot->since = now;
        } else if (now - slot->since >= kWindow) {
            if (slot->held > 0) {
                const long seconds = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::seconds>(now - slot->since).count());
                said += " (" + grouped(slot->held) + " more like this in the last " +
                        std::to_string(seconds) + " s)";
            }
            slot->since = now;
            slot->said = 0;
            slot->held = 0;
            slot->last.clear();
        }
        if (slot->said >= std::max(burst, 1u)) {
            ++slot->held;
            slot->last = line;
            said.clear();
        } else {
            ++slot->said;
        }
    }
    if (!earlier.empty()) {
        say_(earlier);
    }
    if (!said.empty()) {
        say_(said);
    }
}

void LogRepeats::tick(Clock::time_point now) {
    std::vector<std::string> lines;
    {
        std::lock_guard guard(mutex_);
        for (Slot &s : slots_) {
            if (s.held > 0 && now - s.since >= kWindow) {
                lines.push_back(summary(s, now, s.said));
            }
        }
        // A kind quiet for a whole window is forgotten: its next line is said at once.
        std::erase_if(slots_,
                      [&](const Slot &s) { return s.held == 0 && now - s.since >= kWindow; });
    }
    for (const std::string &l : lines) {
        say_(l);
    }
}

void LogRepeats::flush(Clock::time_point now) {
    std::vector<std::string> lines;
    {
        std::lock_guard guard(mutex_);
        for (Slot &s : slots_) {
            if (std::string l = summary(s, now, s.said); !l.empty()) {
                lines.push_back(std::move(l));
            }
        }
    }
    for (const std::string &l : lines) {
        say_(l);
    }
}

} // namespace ospd
