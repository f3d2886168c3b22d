#include "wire/ids.h"

#include <atomic>
#include <chrono>
#include <random>
#include <string>

namespace osptk {

OSPTUINT64 next_transaction_id() {
    // Each thread takes its ids a block at a time, so that the shared counter, on a line of its
    // own, moves once per block rather than once per call.
    constexpr OSPTUINT64 kBlock = 1024;
    struct alignas(64) Counter {
        std::atomic<OSPTUINT64> next;
    };
    static Counter counter{
        static_cast<OSPTUINT64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count())};
    thread_local OSPTUINT64 next = 0;
    thread_local OSPTUINT64 left = 0;
    OSPTUINT64 id = 0;
    while (id == 0) {
        if (left == 0) {
            next = counter.next.fetch_add(kBlock, std::memory_order_relaxed);
            left = kBlock;
        }
        id = next++;
        --left;
    }
    return id;
}

namespace wire {

Ids new_ids() {
    // Per thread, so no lock is needed: seeded once from the system's entropy.
    thread_local std::mt19937_64 random{[] {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device();
    }()};
    uint64_t message = random();
    uint64_t component = random();
    return Ids{std::to_string(message), std::to_string(component)};
}

} // namespace wire

} // namespace osptk
