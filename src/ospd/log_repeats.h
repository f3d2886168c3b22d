// ospd's lines collapsed when they repeat: a client that sends a thousand refused requests, or a
// store that fails every write under load, would otherwise say the same line a thousand times.
// Lines are of a kind (what the line is about, without its numbers and quoted values): the
// first of a kind is said (the first few, for the line per message), then at most one line per
// window carrying the count held back meanwhile, and what is still held is said at the end.
#ifndef OSPD_LOG_REPEATS_H
#define OSPD_LOG_REPEATS_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "line_repeats.h"

namespace ospd {

class LogRepeats {
  public:
    using Clock = zelkor::LineRepeats::Clock;
    static constexpr std::chrono::seconds kWindow = zelkor::LineRepeats::kWindow;
    static constexpr size_t kKinds = 64; // kinds followed at once; a new one takes the oldest's

    // say gets every line that is said, one at a time.
    explicit LogRepeats(std::function<void(const std::string &)> say) : say_(std::move(say)) {}

    // Says line, unless burst lines of its kind were said in the window: then holds it back.
    // An empty kind is always said.
    void log(std::string_view kind, const std::string &line, unsigned burst = 1);
    // The kinds whose window is over say the last line they held back, with the count.
    void tick(Clock::time_point now);
    // Every kind says what it holds back, window over or not.
    void flush(Clock::time_point now);

    // The kind of a text: runs of digits as one '#', a value in single quotes as '*'.
    static std::string kind_of(std::string_view text);

  private:
    void say(const std::vector<zelkor::LineRepeats::Line> &lines) const;

    std::function<void(const std::string &)> say_;
    zelkor::LineRepeats table_{kKinds};
};

} // namespace ospd

#endif
