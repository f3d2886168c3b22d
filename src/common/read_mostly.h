// For what every call reads and only a rare change writes: the host's registries, the toolkit's
// tables, counts of calls in progress. Each thread works on a slot of its own, on a cache line of
// its own, so that calls on different cores write no line in common; the rare writer visits
// every slot.
#ifndef ZELKOR_READ_MOSTLY_H
#define ZELKOR_READ_MOSTLY_H

#include <atomic>
#include <mutex>
#include <thread>

namespace zelkor {

inline constexpr unsigned kThreadSlots = 64;

// This thread's slot: threads take them in turn, so up to kThreadSlots threads share none.
inline unsigned thread_slot() noexcept {
    static std::atomic<unsigned> next{0};
    thread_local const unsigned slot = next.fetch_add(1, std::memory_order_relaxed) % kThreadSlots;
    return slot;
}

// A count spread over the slots, each thread on its own. Where a thread takes away only what it
// added, every slot stays at or above 0 and all of them read 0 only when nothing is counted;
// otherwise a slot may go below 0 and only the sum means something.
class SlotCounts {
  public:
    void add() noexcept { slots_[thread_slot()].n.fetch_add(1, std::memory_order_seq_cst); }
    void take() noexcept { slots_[thread_slot()].n.fetch_sub(1, std::memory_order_release); }
    bool zero() const noexcept {
        for (const Slot &s : slots_) {
            if (s.n.load(std::memory_order_seq_cst) != 0) {
                return false;
            }
        }
        return true;
    }
    long sum() const noexcept {
        long total = 0;
        for (const Slot &s : slots_) {
            total += s.n.load(std::memory_order_relaxed);
        }
        return total;
    }

  private:
    struct alignas(64) Slot {
        std::atomic<long> n{0};
    };
    Slot slots_[kThreadSlots];
};

// A reader-writer lock whose readers write only their own slot. A reader counts itself in, then
// looks for a writer; a writer announces itself, then waits for the readers to leave. Each sees
// the other (both steps are sequentially consistent), so they never hold it together. Not
// recursive: a thread must not take it again while it holds it.
class ReadMostlyLock {
  public:
    void lock_shared() noexcept {
        for (;;) {
            readers_.add();
            if (!writer_.load(std::memory_order_seq_cst)) {
                return;
            }
            readers_.take();
            writer_.wait(true, std::memory_order_acquire);
        }
    }
    void unlock_shared() noexcept { readers_.take(); }

    void lock() {
        writers_.lock();
        writer_.store(true, std::memory_order_seq_cst);
        while (!readers_.zero()) {
            std::this_thread::yield();
        }
    }
    void unlock() noexcept {
        writer_.store(false, std::memory_order_release);
        writer_.notify_all();
        writers_.unlock();
    }

  private:
    SlotCounts readers_;
    std::atomic<bool> writer_{false};
    std::mutex writers_; // one writer at a time
};

} // namespace zelkor

#endif
