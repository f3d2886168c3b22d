// Counts the heap allocations made on the calling thread, while a scope is open, by code linked
// into this executable: the module's own objects (and the test, which allocates nothing inside
// the scope). The executable is linked with -Wl,--wrap for each allocation function
// (MODULE_HEAP_WRAP in tests/CMakeLists.txt): only references from its own objects reach the
// counting wrappers, while the shared libraries it uses (host, toolkit, C++ runtime) bind to the
// real allocator when they are loaded. Nothing is replaced for the whole process, so this works
// under the sanitizers too.
#ifndef ZELKOR_TESTS_MODULE_HEAP_H
#define ZELKOR_TESTS_MODULE_HEAP_H

#include <cstddef>

struct ModuleHeapCount {
    ModuleHeapCount();
    ~ModuleHeapCount();
    ModuleHeapCount(const ModuleHeapCount &) = delete;
    ModuleHeapCount &operator=(const ModuleHeapCount &) = delete;
    size_t allocations() const;

  private:
    size_t start_;
};

/* The functions wrapped, by symbol name: an import of the module outside this list and outside
 * the host and toolkit must be a function known not to allocate. */
extern const char *const kModuleHeapWrapped[];
extern const size_t kModuleHeapWrappedCount;

#endif
