#include "pool.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "qorix_test.h"

namespace {

constexpr qorix_size_t kAlign = 16;
constexpr qorix_size_t kBlockSize = 16 * 1024;
// Anything larger than this gets a block of its own, so big requests do not waste a block.
constexpr qorix_size_t kLargeRequest = kBlockSize / 4;

struct Block {
    Block *next;
    qorix_size_t size;
};
constexpr qorix_size_t kHeader = (sizeof(Block) + kAlign - 1) & ~(kAlign - 1);
// A pool's first block is a kilobyte with its header: a call takes a few hundred bytes from its
// pool, and a block that size comes from the allocator's per-thread cache, where a 16 KB one
// cost a call leg about 400 instructions more to take and give back.
constexpr qorix_size_t kFirstBlockSize = 1024 - kHeader;

// Failure injection: the Nth counted allocation from arming fails. `armed` is read first so
// that an unarmed host pays one relaxed load per allocation and shares no cache line writes.
std::atomic<bool> g_armed{false};
std::atomic<long> g_countdown{0};
std::atomic<bool> g_fired{false};

} // namespace

bool qorix_pool_fault_injected() noexcept {
    if (!g_armed.load(std::memory_order_relaxed)) {
        return false;
    }
    if (g_countdown.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        g_armed.store(false, std::memory_order_relaxed);
        g_fired.store(true, std::memory_order_relaxed);
        return true;
    }
    return false;
}

struct qorix_memory_pool {
    Block *blocks;
    char *cur;
    qorix_size_t left;
    qorix_size_t used;
};

qorix_memory_pool_t *qorix_pool_create() noexcept {
    return static_cast<qorix_memory_pool_t *>(calloc(1, sizeof(qorix_memory_pool_t)));
}

void qorix_pool_destroy(qorix_memory_pool_t *pool) noexcept {
    if (pool == nullptr) {
        return;
    }
    for (Block *b = pool->blocks; b != nullptr;) {
        Block *next = b->next;
        free(b);
        b = next;
    }
    free(pool);
}

qorix_size_t qorix_pool_used(const qorix_memory_pool_t *pool) noexcept {
    return pool != nullptr ? pool->used : 0;
}

void *qorix_pool_alloc_internal(qorix_memory_pool_t *pool, qorix_size_t size) noexcept {
    if (pool == nullptr || size > (SIZE_MAX / 2)) {
        return nullptr;
    }
    qorix_size_t need = size == 0 ? kAlign : (size + kAlign - 1) & ~(kAlign - 1);
    if (need > kLargeRequest) {
        auto *b = static_cast<Block *>(calloc(1, kHeader + need));
        if (b == nullptr) {
            return nullptr;
        }
        b->size = need;
        b->next = pool->blocks;
        pool->blocks = b;
        pool->used += need;
        return reinterpret_cast<char *>(b) + kHeader;
    }
    if (need > pool->left) {
        // Not zeroed here: each allocation is, below. A call uses a fraction of its first
        // block, and zeroing all of it cost more than the rest of setting up a call leg.
        const qorix_size_t block =
            pool->cur == nullptr && need <= kFirstBlockSize ? kFirstBlockSize : kBlockSize;
        auto *b = static_cast<Block *>(malloc(kHeader + block));
        if (b == nullptr) {
            return nullptr;
        }
        b->size = block;
        b->next = pool->blocks;
        pool->blocks = b;
        pool->cur = reinterpret_cast<char *>(b) + kHeader;
        pool->left = block;
    }
    void *p = pool->cur;
    pool->cur += need;
    pool->left -= need;
    pool->used += need;
    memset(p, 0, need);
    return p;
}

char *qorix_pool_strdup_internal(qorix_memory_pool_t *pool, const char *text) noexcept {
    if (text == nullptr) {
        return nullptr;
    }
    size_t len = strlen(text);
    auto *copy = static_cast<char *>(qorix_pool_alloc_internal(pool, len + 1));
    if (copy != nullptr) {
        memcpy(copy, text, len + 1);
    }
    return copy;
}

extern "C" {

void *qorix_core_perform_alloc(qorix_memory_pool_t *pool, qorix_size_t size, const char *,
                               const char *, int) noexcept {
    if (qorix_pool_fault_injected()) {
        return nullptr;
    }
    return qorix_pool_alloc_internal(pool, size);
}

char *qorix_core_perform_strdup(qorix_memory_pool_t *pool, const char *todup, const char *,
                                const char *, int) noexcept {
    if (todup == nullptr || qorix_pool_fault_injected()) {
        return nullptr;
    }
    return qorix_pool_strdup_internal(pool, todup);
}

} // extern "C"

void qorix_test_pool_fail_at(long n) noexcept {
    g_fired.store(false, std::memory_order_relaxed);
    g_countdown.store(n, std::memory_order_relaxed);
    g_armed.store(n > 0, std::memory_order_release);
}

bool qorix_test_pool_fault_fired() noexcept {
    return g_fired.load(std::memory_order_relaxed);
}
