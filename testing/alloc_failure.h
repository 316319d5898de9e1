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

// While alive, counts the nothrow allocations asked for (from 0 at
// construction) and makes numbers `first` to `first + count - 1` give null;
// all others succeed. With no argument none fails: it only counts.
struct AllocationFailure {
  AllocationFailure() : AllocationFailure(-1, 0) {}
  explicit AllocationFailure(int64_t first, int64_t count = 1);
  ~AllocationFailure();
  AllocationFailure(const AllocationFailure&) = delete;
  AllocationFailure& operator=(const AllocationFailure&) = delete;

  int64_t seen() const;      // asked for so far, failed ones included
  size_t last_size() const;  // bytes asked for by the latest
  bool failed() const;       // an allocation has been refused
};
