/*
 * Puts malloc, calloc and realloc in front of the C library's own __libc_ functions and counts
 * calls to them per thread while an AllocationCount is alive there.
 */
#include "alloc_counter.h"

#include <cstdlib>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
}

namespace {
thread_local size_t t_allocations = 0;
// A depth rather than a flag, so that closing an inner scope leaves the outer one counting.
thread_local int t_counting = 0;

void counted() {
    if (t_counting > 0) {
        t_allocations++;
    }
}
} // namespace

extern "C" {
void *malloc(size_t size) {
    counted();
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
    counted();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size) {
    counted();
    return __libc_realloc(p, size);
}
void free(void *p) {
    __libc_free(p);
}
}

AllocationCount::AllocationCount() : start_(t_allocations) {
    t_counting++;
}
AllocationCount::~AllocationCount() {
    t_counting--;
}
size_t AllocationCount::allocations() const {
    return t_allocations - start_;
}
