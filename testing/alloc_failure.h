// alloc_failure.h - makes a chosen nothrow allocation of the test binary fail.
//
// The test binary replaces the global nothrow operator new and new[] (the
// forms that the daemon uses where running out of memory has a fixed
// outcome). Outside a NothrowAllocations scope they allocate as usual;
// every other form of new is untouched.
#pragma once

#include <cstddef>

// While alive, counts the nothrow allocations made and makes the
// `fail_at`-th one (1-based; 0: none) give null. One scope at a time.
struct NothrowAllocations {
  explicit NothrowAllocations(unsigned fail_at = 0);
  ~NothrowAllocations();
  NothrowAllocations(const NothrowAllocations&) = delete;
  NothrowAllocations& operator=(const NothrowAllocations&) = delete;

  unsigned count() const;    // asked for so far, the failed one included
  size_t last_size() const;  // bytes asked for by the latest
  bool failed() const;       // the chosen allocation has been refused
};
