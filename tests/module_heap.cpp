/*
 * Counts allocation calls per thread by standing between this executable's objects and the real
 * allocator. Each __wrap_ function notes the call through counted() and passes its arguments on
 * unchanged to the __real_ function. Counting happens only while at least one ModuleHeapCount is
 * open on the thread, and each scope reports the difference from the total it saw when it opened.
 */
#include "module_heap.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// Never reset, as open scopes hold earlier values of it as their starting points.
thread_local size_t t_allocations = 0;
// A depth rather than a flag, so that closing an inner scope does not stop the count of the outer
// one.
thread_local int t_counting = 0;

// Runs inside every wrapped allocation, so it must not allocate itself.
void counted() {
    if (t_counting > 0) {
        t_allocations++;
    }
}
} // namespace

// The symbol names below are those the linker's --wrap option rewrites; keep them in step with
// MODULE_HEAP_WRAP in tests/CMakeLists.txt.
const char *const kModuleHeapWrapped[] = {
    "malloc",
    "calloc",
    "realloc",
    "strdup",
    "strndup",
    "aligned_alloc",
    "posix_memalign",
    "_Znwm",
    "_Znam",
    "_ZnwmRKSt9nothrow_t",
    "_ZnamRKSt9nothrow_t",
    "_ZnwmSt11align_val_t",
    "_ZnamSt11align_val_t",
};
const size_t kModuleHeapWrappedCount = sizeof(kModuleHeapWrapped) / sizeof(kModuleHeapWrapped[0]);

// Visible, as ld wants for a wrapped name that a shared library also uses (a sanitizer build links
// its allocator as one); the libraries still bind to the real functions at run time.
#define WRAPPER __attribute__((visibility("default")))

extern "C" {
// The linker resolves these to the original functions. C linkage keeps the already mangled C++
// names from being mangled again.
void *__real_malloc(size_t size);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t size);
char *__real_strdup(const char *s);
char *__real_strndup(const char *s, size_t n);
void *__real_aligned_alloc(size_t alignment, size_t size);
int __real_posix_memalign(void **p, size_t alignment, size_t size);
void *__real__Znwm(size_t size);
void *__real__Znam(size_t size);
void *__real__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &tag) noexcept;
void *__real__ZnamRKSt9nothrow_t(size_t size, const std::nothrow_t &tag) noexcept;
void *__real__ZnwmSt11align_val_t(size_t size, std::align_val_t alignment);
void *__real__ZnamSt11align_val_t(size_t size, std::align_val_t alignment);

// Calls are counted before they are made, so a failed allocation counts as well.
WRAPPER void *__wrap_malloc(size_t size) {
    counted();
    return __real_malloc(size);
}
WRAPPER void *__wrap_calloc(size_t n, size_t size) {
    counted();
    return __real_calloc(n, size);
}
// Every call counts, including one that only resizes a block in place.
WRAPPER void *__wrap_realloc(void *p, size_t size) {
    counted();
    return __real_realloc(p, size);
}
// Needs its own wrapper, since the malloc inside the C library's strdup does not pass through
// __wrap_malloc.
WRAPPER char *__wrap_strdup(const char *s) {
    counted();
    return __real_strdup(s);
}
WRAPPER char *__wrap_strndup(const char *s, size_t n) {
    counted();
    return __real_strndup(s, n);
}
WRAPPER void *__wrap_aligned_alloc(size_t alignment, size_t size) {
    counted();
    return __real_aligned_alloc(alignment, size);
}
WRAPPER int __wrap_posix_memalign(void **p, size_t alignment, size_t size) {
    counted();
    return __real_posix_memalign(p, alignment, size);
}
WRAPPER void *__wrap__Znwm(size_t size) {
    counted();
    return __real__Znwm(size);
}
WRAPPER void *__wrap__Znam(size_t size) {
    counted();
    return __real__Znam(size);
}
WRAPPER void *__wrap__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &tag) noexcept {
    counted();
    return __real__ZnwmRKSt9nothrow_t(size, tag);
}
WRAPPER void *__wrap__ZnamRKSt9nothrow_t(size_t size, const std::nothrow_t &tag) noexcept {
    counted();
    return __real__ZnamRKSt9nothrow_t(size, tag);
}
WRAPPER void *__wrap__ZnwmSt11align_val_t(size_t size, std::align_val_t alignment) {
    counted();
    return __real__ZnwmSt11align_val_t(size, alignment);
}
WRAPPER void *__wrap__ZnamSt11align_val_t(size_t size, std::align_val_t alignment) {
    counted();
    return __real__ZnamSt11align_val_t(size, alignment);
}
}

// Open, read and close a scope on the same thread, because both counters are thread-local.
ModuleHeapCount::ModuleHeapCount() : start_(t_allocations) {
    t_counting++;
}
ModuleHeapCount::~ModuleHeapCount() {
    t_counting--;
}
// If the total was 5 at the start and is 8 now, the result is 3, including what nested scopes
// counted.
size_t ModuleHeapCount::allocations() const {
    return t_allocations - start_;
}
