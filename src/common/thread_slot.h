// A small number for each thread, for spreading what threads write over slots of their own (the
// toolkit's transaction table gives each thread a stripe of its own this way).
#ifndef ZELKOR_THREAD_SLOT_H
#define ZELKOR_THREAD_SLOT_H

#include <atomic>

namespace zelkor {

inline constexpr unsigned kThreadSlots = 64;

// This thread's slot: threads take them in turn, so up to kThreadSlots threads share none.
inline unsigned thread_slot() noexcept {
    static std::atomic<unsigned> next{0};
    thread_local const unsigned slot = next.fetch_add(1, std::memory_order_relaxed) % kThreadSlots;
    return slot;
}

} // namespace zelkor

#endif
