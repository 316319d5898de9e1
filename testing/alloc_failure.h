// alloc_failure.h - makes chosen nothrow allocations of the test binary fail,
// so that tests can reach the paths that handle running out of memory.
//
// The test binary replaces the nothrow forms of operator new and new[] (the
// forms the daemon uses where running out of memory has a fixed outcome).
// They pass through to the ordinary forms, so sanitizers still pair every
// allocation with its release, unless a failure is armed. Every other form
// of new is untouched. One scope at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// While alive, counts the nothrow allocations made and makes the
// `fail_at`-th one (1-based; 0: none) give null.
struct NothrowAllocations {
  explicit NothrowAllocations(unsigned fail_at = 0);
  ~NothrowAllocations();
  NothrowAllocations(const NothrowAllocations&) = delete;
  NothrowAllocations& operator=(const NothrowAllocations&) = delete;

  unsigned count() const;    // asked for so far, the failed one included
  size_t last_size() const;  // bytes asked for by the latest
  bool failed() const;       // the chosen allocation has been refused
};

// While alive, nothrow allocations number `first` to `first + count - 1`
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
