// A bounded table of objects named by handles. A handle is the slot index in the low bits and
// the slot's generation above it, so a deleted handle never names a later object in that slot.
#ifndef OSPTK_HANDLE_TABLE_H
#define OSPTK_HANDLE_TABLE_H

#include <cstdint>
#include <memory>
#include <mutex>

#include "thread_slot.h"

namespace osptk {

inline constexpr int32_t kNoHandle = -1;

// Each slot belongs to a stripe, a run of neighbouring slots with a lock, a ring of its free
// slots and a count of its own, on a cache line of its own. Every operation takes the lock of
// the one stripe it touches, so calls on transactions of different stripes share no lock and no
// written line. A thread makes its objects in a stripe of its own while that stripe has room,
// so that its calls keep finding the stripe's line in their own core's cache.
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
            return static_cast<int32_t>((slot.generation << IndexBits) | index);
        }
        return kNoHandle;
    }

    // Valid while the caller keeps the object in the table (see get for a reference of its own).
    T *find(int32_t handle) const noexcept {
        if (handle < 0) {
            return nullptr;
        }
        std::lock_guard guard(stripe_of(index_of(handle)).lock);
        const Slot *slot = slot_of(handle);
        return slot != nullptr ? slot->object.get() : nullptr;
    }

    // A reference the caller may use after the lock is released.
    std::shared_ptr<T> get(int32_t handle) const noexcept {
        if (handle < 0) {
            return nullptr;
        }
        std::lock_guard guard(stripe_of(index_of(handle)).lock);
        const Slot *slot = slot_of(handle);
        return slot != nullptr ? slot->object : nullptr;
    }

    // For a caller holding a lock under which the table does not change at all (the providers
    // under the toolkit's lock, shared): no lock of the table's own is needed then.
    std::shared_ptr<T> get_held(int32_t handle) const noexcept {
        if (handle < 0) {
            return nullptr;
        }
        const Slot *slot = slot_of(handle);
        return slot != nullptr ? slot->object : nullptr;
    }

    // Removes the object and hands it back, so the caller can destroy it outside the lock; null
    // for an unknown handle.
    std::shared_ptr<T> erase(int32_t handle) noexcept {
        if (handle < 0) {
            return nullptr;
        }
        const uint32_t index = index_of(handle);
        Stripe &st = stripe_of(index);
        std::lock_guard guard(st.lock);
        Slot *slot = slot_of(handle);
        if (slot == nullptr) {
            return nullptr;
        }
        std::shared_ptr<T> object = std::move(slot->object);
        retire(*slot);
        release(st, index);
        return object;
    }

    // One stripe at a time, so the predicate and the objects' destruction run under one stripe
    // lock only.
    template <class Pred> void erase_if(Pred pred) noexcept {
        for (uint32_t stripe = 0; stripe < kStripes; ++stripe) {
            Stripe &st = stripes_[stripe];
            std::lock_guard guard(st.lock);
            for (uint32_t i = stripe * kPerStripe; i < (stripe + 1) * kPerStripe; ++i) {
                if (slots_[i].object && pred(*slots_[i].object)) {
                    slots_[i].object.reset();
                    retire(slots_[i]);
                    release(st, i);
                }
            }
        }
    }

    // Generations survive, so handles from before stay refused.
    void clear() noexcept {
        erase_if([](const T &) { return true; });
    }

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
    static constexpr uint32_t kMaxGeneration = (uint32_t{1} << (31 - IndexBits)) - 1;

    struct Slot {
        std::shared_ptr<T> object;
        uint32_t generation = 1;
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

    // The caller holds the slot's stripe lock and has checked that the handle is not negative.
    Slot *slot_of(int32_t handle) const noexcept {
        auto bits = static_cast<uint32_t>(handle);
        Slot &slot = slots_[bits & (kCapacity - 1)];
        if (!slot.object || slot.generation != bits >> IndexBits) {
            return nullptr;
        }
        return &slot;
    }

    // A handle of the slot's old generation names nothing from here on. Under the stripe lock.
    static void retire(Slot &slot) noexcept {
        slot.generation = slot.generation == kMaxGeneration ? 1 : slot.generation + 1;
    }

    // Freed slots queue at the back of their stripe's ring and are reused oldest first, so a
    // stale handle could only come back after its own slot had been reused kMaxGeneration
    // times. Under the stripe's lock.
    void release(Stripe &st, uint32_t index) noexcept {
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
