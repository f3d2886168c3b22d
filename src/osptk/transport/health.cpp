/*
 * Moves one service point between up and down: admit() is asked before an attempt, and succeeded()
 * or failed() records how it ended. While the server is up, admit() and succeeded() return on an
 * atomic read without the mutex; changes of state are made under it. The probe flag stands apart,
 * held from Admit::Probe until an outcome or release() clears it.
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
        // Looked at again, since a success may have marked the server up while this thread waited
        // for the mutex.
        if (up_.load(std::memory_order_relaxed)) {
            return Admit::Up;
        }
        if (now < retry_at_) {
            return Admit::Shut;
        }
    }
    // Of several callers past the retry time, the one that turns the flag from false to true
    // probes.
    bool expected = false;
    return probing_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)
               ? Admit::Probe
               : Admit::Shut;
}

bool Health::succeeded(const std::string &url) noexcept {
    // Cleared before the early returns, so a probe ends even when another request has already
    // marked the server up.
    probing_.store(false, std::memory_order_release);
    if (up_.load(std::memory_order_relaxed)) {
        return false;
    }
    long seconds = 0;
    {
        std::lock_guard guard(mutex_);
        if (up_.load(std::memory_order_relaxed)) {
            return false;
        }
        up_.store(true, std::memory_order_relaxed);
        ejections_ = 0;
        seconds = static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - down_since_).count());
    }
    try {
        log_line(OSPTK_LOG_INFO, "service point " + shown_url(url) + " is up again after " +
                                     std::to_string(seconds) + " s");
    } catch (...) {
        // A line that cannot be made is lost; the state changed all the same.
    }
    return true;
}

void Health::failed(const std::string &url, const std::string &why, int error) noexcept {
    last_error_.store(error, std::memory_order_relaxed);
    bool went_down = false;
    {
        std::lock_guard guard(mutex_);
        const Clock::time_point now = Clock::now();
        // Further failures while down keep down_since_ and add to the count.
        if (up_.load(std::memory_order_relaxed)) {
            up_.store(false, std::memory_order_relaxed);
            down_since_ = now;
            ejections_ = 0;
            went_down = true;
        }
        // As Envoy's ejection time: the base times the ejections so far, capped.
        ejections_ = std::min(ejections_ + 1, 1000u);
        reason_size_ = std::min(why.size(), reason_.size());
        std::copy_n(why.data(), reason_size_, reason_.data());
        // The first failure waits 2000 ms, the third 6000 ms, the fifteenth and later 30000 ms.
        retry_at_ =
            now + std::min<std::chrono::milliseconds>(kBaseCoolDown * ejections_, kMaxCoolDown);
    }
    // Cleared after retry_at_ has moved; earlier, a new caller could find the old time passed and
    // probe at once.
    probing_.store(false, std::memory_order_release);
    if (went_down) {
        try {
            log_line(OSPTK_LOG_WARNING, "service point " + shown_url(url) + " is down: " + why);
        } catch (...) {
            // As above.
        }
    }
}

Health::View Health::view() const {
    View v;
    std::lock_guard guard(mutex_);
    v.up = up_.load(std::memory_order_relaxed);
    v.down_since = down_since_;
    v.retry_at = retry_at_;
    v.last_error = last_error_.load(std::memory_order_relaxed);
    // The stored reason has no terminating null, so its size bounds the copy.
    v.reason.assign(reason_.data(), reason_size_);
    return v;
}

void Health::release() noexcept {
    probing_.store(false, std::memory_order_release);
}

} // namespace osptk
