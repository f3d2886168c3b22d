// A service point's failure lines collapsed when they repeat: the first failure of a kind (its
// error number) is said, then at most one line per window for that kind, carrying the count of
// those held back meanwhile. A dead server under load would otherwise say the same line for
// every call, and a flapping one at each recovery. Changes of state (down, up again) are said
// by its health, which collapses its own.
#ifndef OSPTK_REPEATS_H
#define OSPTK_REPEATS_H

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace osptk {

class Repeats {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{10};

    // Whether a failure of kind met at now is said. When it is, *held is the count held back
    // since the last line of its kind and *seconds the time since that line.
    bool admit(int kind, Clock::time_point now, uint64_t *held, long *seconds) noexcept {
        std::lock_guard guard(mutex_);
        Slot *slot = nullptr;
        for (Slot &s : slots_) {
            if (s.used && s.kind == kind) {
                slot = &s;
                break;
            }
        }
        if (slot == nullptr) {
            // A new kind takes a free slot, else the one said longest ago.
            slot = &slots_[0];
            for (Slot &s : slots_) {
                if (!s.used || s.said < slot->said) {
                    slot = &s;
                    if (!s.used) {
                        break;
                    }
                }
            }
            *slot = Slot{true, kind, now, 0};
            *held = 0;
            *seconds = 0;
            return true;
        }
        if (now - slot->said < kWindow) {
            ++slot->held;
            return false;
        }
        *held = slot->held;
        *seconds = static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(now - slot->said).count());
        slot->said = now;
        slot->held = 0;
        return true;
    }

    // The service point is up again: a kind whose window is over starts afresh, said(kind,
    // held, seconds) called first when failures of it were held back; the others go on counting,
    // so that a server that flaps says its failures once per window, not at each recovery.
    template <class Said> void recovered(Clock::time_point now, Said &&said) noexcept {
        std::array<Slot, kSlots> over{};
        size_t n = 0;
        {
            std::lock_guard guard(mutex_);
            for (Slot &s : slots_) {
                if (s.used && now - s.said >= kWindow) {
                    over[n++] = s;
                    s = Slot{};
                }
            }
        }
        say(over, n, now, said);
    }

    // The provider goes: what every kind held back is said, and all start afresh.
    template <class Said> void clear(Clock::time_point now, Said &&said) noexcept {
        std::array<Slot, kSlots> was;
        {
            std::lock_guard guard(mutex_);
            was = slots_;
            slots_ = {};
        }
        say(was, was.size(), now, said);
    }

  private:
    static constexpr size_t kSlots = 8;
    struct Slot {
        bool used = false;
        int kind = 0;
        Clock::time_point said{};
        uint64_t held = 0;
    };
    template <class Said>
    static void say(const std::array<Slot, kSlots> &slots, size_t n, Clock::time_point now,
                    Said &&said) noexcept {
        for (size_t i = 0; i < n; ++i) {
            const Slot &s = slots[i];
            if (s.used && s.held > 0) {
                said(s.kind, s.held,
                     static_cast<long>(
                         std::chrono::duration_cast<std::chrono::seconds>(now - s.said).count()));
            }
        }
    }
    std::mutex mutex_; // taken only on a failure, or when the service point is up again
    std::array<Slot, kSlots> slots_{};
};

} // namespace osptk

#endif
