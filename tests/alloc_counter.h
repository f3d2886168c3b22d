// Counts heap allocations made on the calling thread while a scope is open. The executable that
// links alloc_counter.cpp replaces malloc and its kin.
#ifndef ZELKOR_TESTS_ALLOC_COUNTER_H
#define ZELKOR_TESTS_ALLOC_COUNTER_H

#include <cstddef>

struct AllocationCount {
    AllocationCount();
    ~AllocationCount();
    size_t allocations() const;

  private:
    size_t start_;
};

#endif
