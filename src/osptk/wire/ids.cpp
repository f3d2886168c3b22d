#include "wire/ids.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/random.h>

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

namespace {

// Bumped in the child of every fork: a generator copied into the child with its parent's state
// would make the parent's ids again, so each thread's is seeded afresh when it sees a new one.
std::atomic<unsigned> g_forks{0};

void forked() noexcept {
    g_forks.fetch_add(1, std::memory_order_relaxed);
}

// Registered as the library is loaded; glibc drops the handler when it is unloaded.
[[maybe_unused]] const bool g_watching_forks = [] {
    return pthread_atfork(nullptr, nullptr, forked) == 0;
}();

uint64_t seed() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) {
        return value;
    }
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

} // namespace

Ids new_ids() {
    Ids ids;
    new_ids(&ids);
    return ids;
}

void new_ids(Ids *ids) {
    // Per thread, so no lock is needed: seeded from the system's entropy, and again in the
    // child of a fork (one relaxed load a message to see it).
    struct Generator {
        unsigned forks = g_forks.load(std::memory_order_relaxed);
        std::mt19937_64 random{seed()};
    };
    thread_local Generator g;
    if (const unsigned forks = g_forks.load(std::memory_order_relaxed); forks != g.forks) {
        g.forks = forks;
        g.random.seed(seed());
    }
    std::mt19937_64 &random = g.random;
    // Assigned rather than made, so that strings kept from the last message keep their memory.
    auto put = [](uint64_t value, std::string *into) {
        char digits[20]; // the most a uint64_t needs
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
        (void)ec;
        into->assign(digits, static_cast<size_t>(end - digits));
    };
    put(random(), &ids->message);
    put(random(), &ids->component);
}

} // namespace wire

} // namespace osptk
