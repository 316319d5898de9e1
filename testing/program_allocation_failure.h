// program_allocation_failure.h - a built program run with one of its
// allocations failing, through the library of
// program_allocation_failure_preload.cpp preloaded into it, so that a test
// can go through every allocation of a run in turn. (Allocations of the
// test binary itself: test_allocation_failure.h.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/run_program.h"

enum class AllocationKind {
  New,     // operator new and new[], nothrow forms included
  Malloc,  // malloc, calloc, realloc: the C library's own and the XML
           // library's, and patchsel's operator new (its C++ runtime is
           // its own)
};

// False where the library cannot reach the programs: a sanitizer build,
// whose runtime must come first and brings its own allocator.
bool allocation_failures_reach_programs();

// A run, and where it crashed when a signal ended it.
struct AllocationFailureRun : ProgramRun {
  // The file (base name) of the innermost code on the stack outside the C
  // library at the crash: "libmxml.so.1" for a crash inside the XML
  // library, even in a string function it called. Empty when no signal
  // ended the run.
  std::string crash_site;

  bool crashed_inside_xml_library() const { return crash_site.starts_with("libmxml.so"); }
};

// Runs `argv` with allocation `failing` (from 1; 0 for none) of `kind`
// failing. `count`, when given, gets the allocations of that kind the run
// asked for, or -1 when it did not end normally. An LD_PRELOAD in the
// options (the simulated device) is kept, the failing allocation's library
// after it.
AllocationFailureRun run_with_allocation_failure(const std::vector<std::string>& argv,
                                                 AllocationKind kind, int64_t failing,
                                                 RunOptions options = {}, int64_t* count = nullptr);
