// A bounded table of objects named by handles. A handle is the slot index in the low bits and
// the slot's generation above it, so a deleted handle never names a later object in that slot.
#ifndef OSPTK_HANDLE_TABLE_H
#define OSPTK_HANDLE_TABLE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "thread_slot.h"

namespace osptk {

inline constexpr int32_t kNoHandle = -1;

// Each slot belongs to a stripe, a run of neighbouring slots with a lock, a ring of its free
// slots and a count of its own, on a cache line of its own. What changes the table (insert,
// erase) takes the lock of the one stripe it touches, so calls on transactions of different
// stripes share no lock and no written line. A thread makes its objects in a stripe of its own
// while that stripe has room, so that its calls keep finding the stripe's line in their own
// core's cache.
//
// A look-up takes no lock: it pins the slot, one compare-and-swap on the slot's word, which holds
// the slot's generation, whether it is live and how many pins it has. Why that is safe:
// - a pin is taken only on a live slot of the handle's generation, in the same atomic step that
//   checks them, so it never lands on a slot that was erased or reused;
// - the object of a slot is written only under its stripe's lock, at insert (before the slot is
//   made live, with release) and when the slot is finished (after its last pin is gone, which
//   the pin count's read-modify-writes order), so a pinned slot's object stays as it was;
// - erase clears the live bit in one atomic step that also reads the pins: with none, erase
//   finishes the slot itself; otherwise the thread whose unpin takes the count from 1 to 0 with
//   the live bit clear finishes it, under the stripe's lock. Exactly one of them sees the count
//   at 0 with the bit clear, so a slot is finished once.
// A slot erased while pinned goes back to its stripe's ring when its last pin goes.
template <class T, unsigned IndexBits> class HandleTable {
    static_assert(IndexBits >= 1 && IndexBits <= 24, "room is needed for the generation");

  public:
    static constexpr uint32_t kCapacity = uint32_t{1} << IndexBits;

    HandleTable()
        : slots_(std::make_unique<Slot[]>(kCapacity)),
          free_(std::make_unique<uint32_t[]>(kCapacity)),
          stripes_(std::make_unique<Stripe[]>(kStripes)) {
        for (uint32_t i = 0; i < kCapacity; ++i) {
            free_[i] = i;
        }
    }

    // A live object held in its slot while this lives; empty for a handle naming none.
    class Pin {
      public:
        Pin() = default;
        Pin(Pin &&other) noexcept
            : table_(std::exchange(other.table_, nullptr)), index_(other.index_),
              object_(other.object_) {}
        Pin &operator=(Pin &&) = delete;
        ~Pin() {
            if (table_ != nullptr) {
                table_->unpin(index_);
            }
        }
        explicit operator bool() const { return table_ != nullptr; }
        T *operator->() const { return object_; }
        T &operator*() const { return *object_; }

      private:
        friend class HandleTable;
        Pin(const HandleTable *table, uint32_t index, T *object)
            : table_(table), index_(index), object_(object) {}
        const HandleTable *table_ = nullptr;
        uint32_t index_ = 0;
        T *object_ = nullptr;
    };

    // The new handle, or kNoHandle when the table is full.
    int32_t insert(std::shared_ptr<T> object) noexcept {
        const uint32_t home = zelkor::thread_slot() % kStripes;
        for (uint32_t k = 0; k < kStripes; ++k) {
            const uint32_t stripe = (home + k) % kStripes;
            Stripe &st = stripes_[stripe];
            std::lock_guard guard(st.lock);
            if (st.free_count == 0) {
                continue;
            }
            uint32_t index = free_[stripe * kPerStripe + st.free_head];
            st.free_head = (st.free_head + 1) % kPerStripe;
            --st.free_count;
            Slot &slot = slots_[index];
            slot.object = std::move(object);
            // A free slot has no pins and is not live, so nothing else writes its word now.
            const uint64_t generation = slot.word.load(std::memory_order_relaxed) >> 32;
            slot.word.store(generation << 32 | kLive, std::memory_order_release);
            return static_cast<int32_t>((generation << IndexBits) | index);
        }
        return kNoHandle;
    }

    Pin pin(int32_t handle) const noexcept {
        if (handle < 0) {
            return Pin();
        }
        const auto bits = static_cast<uint32_t>(handle);
        const uint32_t index = bits & (kCapacity - 1);
        const uint64_t generation = bits >> IndexBits;
        Slot &slot = slots_[index];
        uint64_t word = slot.word.load(std::memory_order_acquire);
        do {
            if ((word >> 32) != generation || (word & kLive) == 0) {
                return Pin();
            }
        } while (!slot.word.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                                  std::memory_order_acquire));
        return Pin(this, index, slot.object.get());
    }

    // Valid while the caller keeps the object in the table (see get for a reference of its own).
    T *find(int32_t handle) const noexcept {
        Pin p = pin(handle);
        return p ? &*p : nullptr;
    }

    // A reference the caller may use after the look-up.
    std::shared_ptr<T> get(int32_t handle) const noexcept {
        Pin p = pin(handle);
        return p ? slots_[index_of(handle)].object : nullptr;
    }

    // For a caller holding a lock under which the table does not change at all (the providers
    // under the toolkit's lock, shared): no pin is needed then.
    std::shared_ptr<T> get_held(int32_t handle) const noexcept {
        if (handle < 0) {
            return nullptr;
        }
        const auto bits = static_cast<uint32_t>(handle);
        const Slot &slot = slots_[bits & (kCapacity - 1)];
        const uint64_t word = slot.word.load(std::memory_order_acquire);
        if ((word >> 32) != bits >> IndexBits || (word & kLive) == 0) {
            return nullptr;
        }
        return slot.object;
    }

    // Removes the object and hands it back, so the caller can destroy it outside the lock (a
    // reference of its own while the slot is still pinned); null for an unknown handle.
    std::shared_ptr<T> erase(int32_t handle) noexcept {
        if (handle < 0) {
            return nullptr;
        }
        const auto bits = static_cast<uint32_t>(handle);
        const uint32_t index = bits & (kCapacity - 1);
        Stripe &st = stripe_of(index);
        std::lock_guard guard(st.lock);
        Slot &slot = slots_[index];
        uint64_t word = slot.word.load(std::memory_order_relaxed);
        do {
            if ((word >> 32) != bits >> IndexBits || (word & kLive) == 0) {
                return nullptr;
            }
        } while (!slot.word.compare_exchange_weak(word, word & ~kLive, std::memory_order_acq_rel,
                                                  std::memory_order_relaxed));
        if ((word & kPins) != 0) {
            return slot.object; // its last unpin finishes the slot
        }
        return finish_held(st, index);
    }

    // One stripe at a time, so the predicate and the objects' destruction run under one stripe
    // lock only (an object still pinned goes when its last pin does).
    template <class Pred> void erase_if(Pred pred) noexcept {
        for (uint32_t stripe = 0; stripe < kStripes; ++stripe) {
            Stripe &st = stripes_[stripe];
            std::lock_guard guard(st.lock);
            for (uint32_t i = stripe * kPerStripe; i < (stripe + 1) * kPerStripe; ++i) {
                Slot &slot = slots_[i];
                if ((slot.word.load(std::memory_order_relaxed) & kLive) == 0 ||
                    !pred(*slot.object)) {
                    continue;
                }
                const uint64_t word = slot.word.fetch_and(~kLive, std::memory_order_acq_rel);
                if ((word & kPins) == 0) {
                    finish_held(st, i).reset();
                }
            }
        }
    }

    // Generations survive, so handles from before stay refused.
    void clear() noexcept {
        erase_if([](const T &) { return true; });
    }

    // Slots erased while pinned count until their last pin goes.
    uint32_t live() const noexcept {
        uint32_t free = 0;
        for (uint32_t stripe = 0; stripe < kStripes; ++stripe) {
            std::lock_guard guard(stripes_[stripe].lock);
            free += stripes_[stripe].free_count;
        }
        return kCapacity - free;
    }

  private:
    // Keeps every handle a positive int32, and never 0.
    static constexpr uint64_t kMaxGeneration = (uint64_t{1} << (31 - IndexBits)) - 1;
    // The slot's word: its generation in the high half, then whether it is live, then its pins.
    static constexpr uint64_t kLive = uint64_t{1} << 31;
    static constexpr uint64_t kPins = kLive - 1;

    struct Slot {
        std::shared_ptr<T> object;
        std::atomic<uint64_t> word{uint64_t{1} << 32}; // generation 1, not live, no pins
    };

    static constexpr uint32_t kStripes = kCapacity < 64 ? kCapacity : 64;
    static constexpr uint32_t kPerStripe = kCapacity / kStripes;

    // The stripe's slots are kPerStripe neighbours; its ring of free ones is its part of free_.
    struct alignas(64) Stripe {
        std::mutex lock;
        uint32_t free_head = 0;
        uint32_t free_count = kPerStripe;
    };

    static uint32_t index_of(int32_t handle) noexcept {
        return static_cast<uint32_t>(handle) & (kCapacity - 1);
    }

    Stripe &stripe_of(uint32_t index) const noexcept { return stripes_[index / kPerStripe]; }

    void unpin(uint32_t index) const noexcept {
        const uint64_t word = slots_[index].word.fetch_sub(1, std::memory_order_acq_rel);
        if ((word & kPins) == 1 && (word & kLive) == 0) [[unlikely]] {
            finish(index);
        }
    }

    // The last pin of an erased slot went: its object goes, outside the lock.
    [[gnu::noinline]] void finish(uint32_t index) const noexcept {
        std::shared_ptr<T> gone;
        {
            Stripe &st = stripe_of(index);
            std::lock_guard guard(st.lock);
            gone = finish_held(st, index);
        }
    }

    // An erased slot without pins: its object out, its generation on (so a handle of the old one
    // names nothing from here on), the slot back in its ring. Under the stripe's lock.
    std::shared_ptr<T> finish_held(Stripe &st, uint32_t index) const noexcept {
        Slot &slot = slots_[index];
        std::shared_ptr<T> object = std::move(slot.object);
        const uint64_t generation = slot.word.load(std::memory_order_relaxed) >> 32;
        const uint64_t next = generation == kMaxGeneration ? 1 : generation + 1;
        slot.word.store(next << 32, std::memory_order_relaxed);
        release(st, index);
        return object;
    }

    // Freed slots queue at the back of their stripe's ring and are reused oldest first, so a
    // stale handle could only come back after its own slot had been reused kMaxGeneration
    // times. Under the stripe's lock.
    void release(Stripe &st, uint32_t index) const noexcept {
        const uint32_t stripe = index / kPerStripe;
        free_[stripe * kPerStripe + (st.free_head + st.free_count) % kPerStripe] = index;
        ++st.free_count;
    }

    std::unique_ptr<Slot[]> slots_;
    std::unique_ptr<uint32_t[]> free_; // each stripe's ring of free indices, one after another
    std::unique_ptr<Stripe[]> stripes_;
};

} // namespace osptk

#endif
