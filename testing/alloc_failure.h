// alloc_failure.h - makes chosen nothrow allocations fail, so that tests can
// reach the paths that handle running out of memory.
//
// The test binary replaces the nothrow forms of operator new and new[].
// They pass through to the ordinary forms (so sanitizers still pair every
// allocation with its release) unless a failure is armed. Only code that
// allocates with `new (std::nothrow)` is affected.
#pragma once

#include <cstdint>

// While it lives, nothrow allocations number `first` to `first + count - 1`
// (counted from 0 at construction) fail; all others succeed.
struct AllocationFailure {
  explicit AllocationFailure(int64_t first, int64_t count = 1);
  ~AllocationFailure();
  AllocationFailure(const AllocationFailure&) = delete;
  AllocationFailure& operator=(const AllocationFailure&) = delete;

  // How many nothrow allocations were asked for since construction,
  // failed ones included.
  int64_t seen() const;
};
