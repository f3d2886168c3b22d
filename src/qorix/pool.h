// Memory pools: arenas that hand out zero-filled memory and free it all at once.
#ifndef QORIX_POOL_H
#define QORIX_POOL_H

#include "platform/qorix.h"

QORIX_API qorix_memory_pool_t *qorix_pool_create() noexcept;
QORIX_API void qorix_pool_destroy(qorix_memory_pool_t *pool) noexcept;
/* Bytes handed out so far. */
QORIX_API qorix_size_t qorix_pool_used(const qorix_memory_pool_t *pool) noexcept;

/* Host-internal allocation: the same arena, never subject to the test failure switch, so that
 * records the host promises to deliver (module interfaces) cannot be made to fail. */
void *qorix_pool_alloc_internal(qorix_memory_pool_t *pool, qorix_size_t size) noexcept;
char *qorix_pool_strdup_internal(qorix_memory_pool_t *pool, const char *text) noexcept;

/* True when the test failure switch makes this counted allocation or copy fail. */
bool qorix_pool_fault_injected() noexcept;

#endif
