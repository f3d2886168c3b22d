// A bounded table of objects named by handles. A handle is the slot index in the low bits and
// the slot's generation above it, so a deleted handle never names a later object in that slot.
#ifndef OSPTK_HANDLE_TABLE_H
#define OSPTK_HANDLE_TABLE_H

#include <cstdint>
#include <memory>
#include <mutex>

namespace osptk {

inline constexpr int32_t kNoHandle = -1;

// insert, erase, erase_if, clear and live need the toolkit's lock, which guards the ring of free
// slots. A slot's object and generation are also guarded by the lock of the slot's stripe, so
// find and get need only that one: lookups of objects in different stripes share no lock, and
// calls on different transactions do not queue behind each other.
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
        if (free_count_ == 0) {
            return kNoHandle;
        }
        uint32_t index = free_[free_head_];
        free_head_ = (free_head_ + 1) % kCapacity;
        --free_count_;
        ++live_;
        Slot &slot = slots_[index];
        std::lock_guard guard(stripe_of(index));
        slot.object = std::move(object);
        return static_cast<int32_t>((slot.generation << IndexBits) | index);
    }

    // Valid while the toolkit's lock is held, which keeps the object in the table.
    T *find(int32_t handle) const noexcept {
        if (handle < 0) {
            return nullptr;
        }
        std::lock_guard guard(stripe_of(index_of(handle)));
        const Slot *slot = slot_of(handle);
        return slot != nullptr ? slot->object.get() : nullptr;
    }

    // A reference the caller may use after the lock is released.
    std::shared_ptr<T> get(int32_t handle) const noexcept {
        if (handle < 0) {
            return nullptr;
        }
        std::lock_guard guard(stripe_of(index_of(handle)));
        const Slot *slot = slot_of(handle);
        return slot != nullptr ? slot->object : nullptr;
    }

    // Removes the object and hands it back, so the caller can destroy it outside the lock; null
    // for an unknown handle.
    std::shared_ptr<T> erase(int32_t handle) noexcept {
        if (handle < 0) {
            return nullptr;
        }
        std::shared_ptr<T> object;
        {
            std::lock_guard guard(stripe_of(index_of(handle)));
            Slot *slot = slot_of(handle);
            if (slot == nullptr) {
                return nullptr;
            }
            object = std::move(slot->object);
            retire(*slot);
        }
        release(index_of(handle));
        return object;
    }

    // One stripe at a time, so the predicate and the objects' destruction run under one stripe
    // lock only.
    template <class Pred> void erase_if(Pred pred) noexcept {
        for (uint32_t stripe = 0; stripe < kStripes; ++stripe) {
            std::lock_guard guard(stripes_[stripe].lock);
            for (uint32_t i = stripe; i < kCapacity; i += kStripes) {
                if (slots_[i].object && pred(*slots_[i].object)) {
                    slots_[i].object.reset();
                    retire(slots_[i]);
                    release(i);
                }
            }
        }
    }

    // Generations survive, so handles from before stay refused.
    void clear() noexcept {
        erase_if([](const T &) { return true; });
    }

    uint32_t live() const noexcept { return live_; }

  private:
    // Keeps every handle a positive int32, and never 0.
    static constexpr uint32_t kMaxGeneration = (uint32_t{1} << (31 - IndexBits)) - 1;

    struct Slot {
        std::shared_ptr<T> object;
        uint32_t generation = 1;
    };

    // Each on a cache line of its own, so that threads on different stripes do not share one.
    struct alignas(64) Stripe {
        std::mutex lock;
    };
    static constexpr uint32_t kStripes = kCapacity < 64 ? kCapacity : 64;

    static uint32_t index_of(int32_t handle) noexcept {
        return static_cast<uint32_t>(handle) & (kCapacity - 1);
    }

    std::mutex &stripe_of(uint32_t index) const noexcept { return stripes_[index % kStripes].lock; }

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

    // Freed slots queue at the back and are reused oldest first, so a stale handle could only
    // come back after its own slot had been reused kMaxGeneration times.
    void release(uint32_t index) noexcept {
        free_[(free_head_ + free_count_) % kCapacity] = index;
        ++free_count_;
        --live_;
    }

    std::unique_ptr<Slot[]> slots_;
    std::unique_ptr<uint32_t[]> free_; // ring of free indices
    std::unique_ptr<Stripe[]> stripes_;
    // Written by every insert and erase: on a cache line of their own, so that they do not take
    // away from other threads the line of the pointers above, which every lookup reads.
    alignas(64) uint32_t free_head_ = 0;
    uint32_t free_count_ = kCapacity;
    uint32_t live_ = 0;
};

} // namespace osptk

#endif
