/*
 * Keeps one server's up or down state and decides who may try it and which changes are logged.
 * Callers ask admit first and then report the attempt through succeeded or failed, or give an
 * unused probe back with release. The up and probing flags are atomics, so the path of a healthy
 * server takes no lock; cool-down, reason and log bookkeeping are under the mutex. Log lines are
 * built under the mutex but written after it is dropped, so a slow log does not hold up other
 * callers.
 */
#include "transport/health.h"

#include <algorithm>

#include "base/log.h"
#include "osptk_extensions.h"

namespace osptk {

Health::Admit Health::admit(Clock::time_point now) noexcept {
    if (up_.load(std::memory_order_relaxed)) {
        return Admit::Up;
    }
    {
        std::lock_guard guard(mutex_);
        // Looked at again because another thread may have marked the server up while this one
        // waited for the mutex.
        if (up_.load(std::memory_order_relaxed)) {
            return Admit::Up;
        }
        if (now < retry_at_) {
            return Admit::Shut;
        }
    }
    bool expected = false;
    // Of several callers arriving once the cool-down is over, one turns the flag and gets the
    // probe; the others are shut out until an outcome or release clears it.
    return probing_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)
               ? Admit::Probe
               : Admit::Shut;
}

namespace {

// Whole seconds, cut off: 2.9 s gives 2.
long seconds_between(Health::Clock::time_point from, Health::Clock::time_point to) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// "service point URL went down and up again N times in the last S s".
std::string flapped(const std::string &url, uint64_t times, long seconds) {
    return "service point " + shown_url(url) + " went down and up again " + std::to_string(times) +
           (times == 1 ? " time" : " times") + " in the last " + std::to_string(seconds) + " s";
}

void say(int level, const std::string &line) noexcept {
    // An empty line means nothing is due, or that building it threw.
    if (!line.empty()) {
        log_line(level, line);
    }
}

} // namespace

bool Health::succeeded(const std::string &url, SaidClock said_clock) noexcept {
    // Ends the probe on each path, also when the server is already up.
    probing_.store(false, std::memory_order_release);
    if (up_.load(std::memory_order_relaxed)) {
        return false;
    }
    std::string line;
    try {
        std::lock_guard guard(mutex_);
        // When two successes arrive together, only the first returns true and counts the change.
        if (up_.load(std::memory_order_relaxed)) {
            return false;
        }
        up_.store(true, std::memory_order_relaxed);
        ejections_ = 0;
        if (down_said_) {
            // Said with the down before it, as one change: the window goes on from that.
            line = "service point " + shown_url(url) + " is up again after " +
                   std::to_string(seconds_between(down_since_, Clock::now())) + " s";
        } else {
            // The down was not logged, so it is counted with this up as one flap. Say a down is
            // logged at 0 s and its up at 3 s, then the server is down at 4, up at 6, down at 8
            // and up at 12: the last up logs "2 times in the last 12 s".
            ++flaps_;
            const Clock::time_point said_now = said_clock();
            if (said_now - said_at_ >= kSayWindow) {
                line = flapped(url, flaps_, seconds_between(said_at_, said_now));
                said_at_ = said_now;
                flaps_ = 0;
            }
        }
        down_said_ = false;
    } catch (...) {
        // A line that cannot be made is lost; the state changed all the same.
    }
    say(OSPTK_LOG_INFO, line);
    return true;
}

void Health::failed(const std::string &url, const std::string &why, int error,
                    SaidClock said_clock) noexcept {
    last_error_.store(error, std::memory_order_relaxed);
    std::string line;
    {
        std::lock_guard guard(mutex_);
        const Clock::time_point now = Clock::now();
        // Only the step from up to down sets down_since_ and may log; a further failure while down
        // just renews the reason and the cool-down.
        if (up_.load(std::memory_order_relaxed)) {
            up_.store(false, std::memory_order_relaxed);
            down_since_ = now;
            ejections_ = 0;
            const Clock::time_point said_now = said_clock();
            // The first down is logged whatever the clock says, as said_at_ holds no real time
            // yet.
            down_said_ = !said_any_ || said_now - said_at_ >= kSayWindow;
            if (down_said_) {
                // Caught here, so that a failed allocation still leaves the cool-down below to be
                // set.
                try {
                    line = flaps_ > 0 ? flapped(url, flaps_, seconds_between(said_at_, said_now)) +
                                            ", and is down: " + why
                                      : "service point " + shown_url(url) + " is down: " + why;
                } catch (...) {
                    // As above.
                }
                said_any_ = true;
                said_at_ = said_now;
                flaps_ = 0;
            }
        }
        // As Envoy's ejection time: the base times the ejections so far, capped.
        ejections_ = std::min(ejections_ + 1, 1000u);
        // Cut to the array's size and stored without a terminator, so reason_ is read only with
        // reason_size_.
        reason_size_ = std::min(why.size(), reason_.size());
        std::copy_n(why.data(), reason_size_, reason_.data());
        // The first failure waits 2000 ms, the second 4000, the fifteenth 30000, and later ones
        // stay there.
        retry_at_ =
            now + std::min<std::chrono::milliseconds>(kBaseCoolDown * ejections_, kMaxCoolDown);
    }
    // Cleared only after retry_at_ has moved on; earlier, another caller could pass the old time
    // and probe again at once.
    probing_.store(false, std::memory_order_release);
    say(OSPTK_LOG_WARNING, line);
}

void Health::say_held_back(const std::string &url, Clock::time_point said_now,
                           const char *when) noexcept {
    std::string line;
    try {
        std::lock_guard guard(mutex_);
        const bool down_unsaid = !up_.load(std::memory_order_relaxed) && !down_said_;
        // Nothing is held back: each change so far has had its line.
        if (flaps_ == 0 && !down_unsaid) {
            return;
        }
        const std::string reason(reason_.data(), reason_size_);
        line = flaps_ > 0 ? flapped(url, flaps_, seconds_between(said_at_, said_now))
                          : "service point " + shown_url(url) + " went down";
        if (down_unsaid) {
            line += (flaps_ > 0 ? ", and is down: " : ": ") + reason;
        }
        line += std::string(", ") + when;
        flaps_ = 0;
        said_at_ = said_now;
        // A server still down has now been reported as such, so its next up is logged directly
        // instead of counted as a flap.
        down_said_ = !up_.load(std::memory_order_relaxed);
    } catch (...) {
        // As above.
    }
    say(OSPTK_LOG_WARNING, line);
}

// up_ changes only under the mutex, so it matches the times read here. The reason and times of the
// last failure remain after the server is up again.
Health::View Health::view() const {
    View v;
    std::lock_guard guard(mutex_);
    v.up = up_.load(std::memory_order_relaxed);
    v.down_since = down_since_;
    v.retry_at = retry_at_;
    v.last_error = last_error_.load(std::memory_order_relaxed);
    v.reason.assign(reason_.data(), reason_size_);
    return v;
}

// Leaves the state and cool-down alone, so the next caller of admit can claim the probe straight
// away.
void Health::release() noexcept {
    probing_.store(false, std::memory_order_release);
}

} // namespace osptk
