// test_allocation_failure.h - makes chosen allocations of the test binary
// itself fail, so that tests can reach the paths that handle running out of
// memory: nothrow allocations, and chosen calls of malloc, calloc and
// realloc, which the XML library makes. (A built program run with one
// allocation failing: program_allocation_failure.h.)
//
// The test binary replaces the nothrow forms of operator new and new[] (the
// forms the daemon uses where running out of memory has a fixed outcome).
// They pass through to the ordinary forms, so sanitizers still pair every
// allocation with its release, unless a failure is armed. Every other form
// of new is untouched. One scope at a time.
//
// Outside a sanitizer build the test binary also replaces malloc, calloc
// and realloc, passing through to the C library's own unless a
// MallocFailure is armed. A sanitizer's runtime provides those itself, and
// must: there MallocFailure fails nothing (MallocFailure::available()).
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

// While alive, makes the `nth` call (from 0) of malloc, calloc or realloc
// that asks for exactly `size` bytes give null, as when memory runs out;
// all others succeed. A size picks out an allocation of a library without
// counting the library's others, and the size of a copy of a text is the
// text's length plus one. One scope at a time.
struct MallocFailure {
  explicit MallocFailure(size_t size, int64_t nth = 0);
  ~MallocFailure();
  MallocFailure(const MallocFailure&) = delete;
  MallocFailure& operator=(const MallocFailure&) = delete;

  bool failed() const;  // the call has been refused

  // False in a sanitizer build, where nothing can be made to fail this way.
  static bool available();
};
