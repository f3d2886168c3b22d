// Whether a service point is worth an attempt. A server whose attempt failed is down: the
// exchange layer skips it while another service point of its provider is up, so that a dead or
// hung server costs one http-timeout per cool-down rather than one per call. Once the cool-down
// has passed, one request at a time probes it; a success marks it up again. Modelled on Envoy's
// outlier detection (docs/wire.md says where ours differs).
#ifndef OSPTK_HEALTH_H
#define OSPTK_HEALTH_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace osptk {

class Health {
  public:
    using Clock = std::chrono::steady_clock;

    // The first cool-down, what each further failure adds, and the most it grows to.
    static constexpr std::chrono::milliseconds kBaseCoolDown{2000};
    static constexpr std::chrono::milliseconds kMaxCoolDown{30000};

    // Whether an attempt may be made: the server is up, or it is due for a probe that this
    // caller now holds (and must end with an outcome below, or release), or neither.
    enum class Admit { Up, Probe, Shut };
    Admit admit(Clock::time_point now) noexcept;
    bool up() const noexcept { return up_.load(std::memory_order_relaxed); }

    // The outcome of an attempt; a change of state is logged with url and the reason, once per
    // window (kSayWindow on the clock said_now): a server that flaps within it is said
    // once more when the window is over, with the count of its downs and ups meanwhile.
    // succeeded says whether the server was down until now.
    // The clock is read only when a line may be said: never on a success while up.
    static constexpr std::chrono::seconds kSayWindow{10};
    using SaidClock = Clock::time_point (*)() noexcept;
    bool succeeded(const std::string &url, SaidClock said_now) noexcept;
    void failed(const std::string &url, const std::string &why, int error,
                SaidClock said_now) noexcept;
    // The provider goes: the downs and ups held back since the last line are said, with when.
    void say_held_back(const std::string &url, Clock::time_point said_now,
                       const char *when) noexcept;
    // A claimed probe that was not made after all.
    void release() noexcept;
    // The error number of the last failure, for an operation that made no attempt.
    int last_error() const noexcept { return last_error_.load(std::memory_order_relaxed); }

    // The state as an operator reads it: while down, since when, when the next probe is due,
    // and the reason of the last failure (cut to fit, without an allocation on the call path).
    struct View {
        bool up = true;
        Clock::time_point down_since{};
        Clock::time_point retry_at{};
        int last_error = 0;
        std::string reason;
    };
    View view() const;

  private:
    std::atomic<bool> up_{true};
    std::atomic<bool> probing_{false};
    std::atomic<int> last_error_{0};
    mutable std::mutex mutex_; // guards the rest; taken only on a failure, a change of state,
                               // a probe or a read of the state
    Clock::time_point down_since_{};
    std::array<char, 512> reason_{};
    size_t reason_size_ = 0;
    Clock::time_point retry_at_{};
    unsigned ejections_ = 0;
    // The lines of its changes: when the last was said, whether the server's present down was,
    // and the downs and ups held back since.
    bool said_any_ = false;
    Clock::time_point said_at_{};
    bool down_said_ = false;
    uint64_t flaps_ = 0;
};

// A probe admitted: released when it goes unless its outcome was noted, so that an attempt
// that throws does not leave its server unprobed for ever.
class ProbeClaim {
  public:
    ProbeClaim() = default;
    explicit ProbeClaim(Health *health) noexcept : health_(health) {}
    ProbeClaim(const ProbeClaim &) = delete;
    ProbeClaim &operator=(const ProbeClaim &) = delete;
    ProbeClaim &operator=(ProbeClaim &&other) noexcept {
        std::swap(health_, other.health_);
        return *this;
    }
    ~ProbeClaim() {
        if (health_ != nullptr) {
            health_->release();
        }
    }
    // The outcome went to the server's health, which ended the probe.
    void noted() noexcept { health_ = nullptr; }

  private:
    Health *health_ = nullptr;
};

} // namespace osptk

#endif
