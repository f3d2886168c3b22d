// A bounded table of objects named by handles. A handle is the slot index in the low bits and
// the slot's generation above it, so a deleted handle never names a later object in that slot.
#ifndef OSPTK_HANDLE_TABLE_H
#define OSPTK_HANDLE_TABLE_H

#include <cstdint>
#include <memory>

namespace osptk {

inline constexpr int32_t kNoHandle = -1;

// Not thread safe: the toolkit's lock guards every table.
template <class T, unsigned IndexBits> class HandleTable {
    static_assert(IndexBits >= 1 && IndexBits <= 24, "room is needed for the generation");

  public:
    static constexpr uint32_t kCapacity = uint32_t{1} << IndexBits;

    HandleTable()
        : slots_(std::make_unique<Slot[]>(kCapacity)),
          free_(std::make_unique<uint32_t[]>(kCapacity)) {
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
        slot.object = std::move(object);
        return static_cast<int32_t>((slot.generation << IndexBits) | index);
    }

    T *find(int32_t handle) const noexcept {
        const Slot *slot = slot_of(handle);
        return slot != nullptr ? slot->object.get() : nullptr;
    }

    // A reference the caller may use after the lock is released.
    std::shared_ptr<T> get(int32_t handle) const noexcept {
        const Slot *slot = slot_of(handle);
        return slot != nullptr ? slot->object : nullptr;
    }

    // Removes the object and hands it back, so the caller can destroy it outside the lock; null
    // for an unknown handle.
    std::shared_ptr<T> erase(int32_t handle) noexcept {
        Slot *slot = slot_of(handle);
        if (slot == nullptr) {
            return nullptr;
        }
        std::shared_ptr<T> object = std::move(slot->object);
        release(static_cast<uint32_t>(slot - slots_.get()));
        return object;
    }

    template <class Pred> void erase_if(Pred pred) noexcept {
        for (uint32_t i = 0; i < kCapacity; ++i) {
            if (slots_[i].object && pred(*slots_[i].object)) {
                slots_[i].object.reset();
                release(i);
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

    Slot *slot_of(int32_t handle) const noexcept {
        if (handle < 0) {
            return nullptr;
        }
        auto bits = static_cast<uint32_t>(handle);
        Slot &slot = slots_[bits & (kCapacity - 1)];
        if (!slot.object || slot.generation != bits >> IndexBits) {
            return nullptr;
        }
        return &slot;
    }

    // Freed slots queue at the back and are reused oldest first, so a stale handle could only
    // come back after its own slot had been reused kMaxGeneration times.
    void release(uint32_t index) noexcept {
        Slot &slot = slots_[index];
        slot.generation = slot.generation == kMaxGeneration ? 1 : slot.generation + 1;
        free_[(free_head_ + free_count_) % kCapacity] = index;
        ++free_count_;
        --live_;
    }

    std::unique_ptr<Slot[]> slots_;
    std::unique_ptr<uint32_t[]> free_; // ring of free indices
    uint32_t free_head_ = 0;
    uint32_t free_count_ = kCapacity;
    uint32_t live_ = 0;
};

} // namespace osptk

#endif
