// Whether a service point is worth an attempt. A server whose attempt failed is down: the
// exchange layer skips it while another service point of its provider is up, so that a dead or
// hung server costs one http-timeout per cool-down rather than one per call. Once the cool-down
// has passed, one request at a time probes it; a success marks it up again. Modelled on Envoy's
// outlier detection (docs/wire.md says where ours differs).
#ifndef OSPTK_HEALTH_H
#define OSPTK_HEALTH_H

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace osptk {

class Health {
  public:
    using Clock = std::chrono::steady_clock;

    // The first cool-down, what each further failure adds, and the most it grows to.
    static constexpr std::chrono::milliseconds kBaseCoolDown{2000};
    static constexpr std::chrono::milliseconds kMaxCoolDown{30000};

    // Up, or due for a probe that this caller now holds (and must end with a success or a
    // failure).
    bool claim(Clock::time_point now) noexcept;
    bool up() const noexcept { return up_.load(std::memory_order_relaxed); }

    // The outcome of an attempt; each change of state is logged once, with url and the reason.
    void succeeded(const std::string &url) noexcept;
    void failed(const std::string &url, const std::string &why) noexcept;
    // A claimed probe that was not made after all.
    void release() noexcept;

  private:
    std::atomic<bool> up_{true};
    std::atomic<bool> probing_{false};
    std::mutex mutex_; // guards the rest; taken only on a change of state or a probe
    Clock::time_point down_since_{};
    Clock::time_point retry_at_{};
    unsigned ejections_ = 0;
};

} // namespace osptk

#endif
