// What a service point has done since its provider was made, for an operator to read while calls
// run (osptk_service_points in osptk_extensions.h). Relaxed atomics of its own: a call adds to
// them without a lock or an allocation, and a reader sees each count whole if not all at one
// instant.
#ifndef OSPTK_SP_STATS_H
#define OSPTK_SP_STATS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "osptk_extensions.h"

namespace osptk {

// Upper bounds of the lookup latency buckets in microseconds; the last bucket is +Inf.
inline constexpr std::array<uint64_t, OSPTK_LATENCY_BUCKETS - 1> kLatencyBoundsUs = {
    50,    100,    250,    500,    1000,    2500,    5000,    10000,   25000,
    50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};

struct ServicePointStats {
    // Apart from what other service points' calls write.
    alignas(64) std::atomic<uint64_t> successes{0};
    std::atomic<uint64_t> failures{0};
    std::atomic<uint64_t> reports_delivered{0};
    std::atomic<uint64_t> lookups{0};
    std::atomic<uint64_t> lookup_us_sum{0};
    std::array<std::atomic<uint64_t>, OSPTK_LATENCY_BUCKETS> lookup_buckets{};
    // No new authorisation request goes to it while set.
    std::atomic<bool> drained{false};

    void lookup_took(std::chrono::steady_clock::duration took) noexcept {
        const auto us = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        size_t bucket = 0;
        while (bucket < kLatencyBoundsUs.size() && us > kLatencyBoundsUs[bucket]) {
            ++bucket;
        }
        lookup_buckets[bucket].fetch_add(1, std::memory_order_relaxed);
        lookup_us_sum.fetch_add(us, std::memory_order_relaxed);
        lookups.fetch_add(1, std::memory_order_relaxed);
    }
};

} // namespace osptk

#endif
