// allocation_fault.h - a built program run with one of its allocations
// failing, through the preloaded library of memory_failure.cpp, so that a
// test can go through every allocation of a run in turn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/run_program.h"

enum class AllocationKind {
  New,     // operator new and new[], nothrow forms included
  Malloc,  // malloc, calloc, realloc (patchsel, whose C++ runtime is its own)
};

// False where the library cannot reach the programs: a sanitizer build,
// whose runtime must come first and brings its own allocator.
bool allocation_faults_reach_programs();

// Runs `argv` with allocation `failing` (from 1; 0 for none) of `kind`
// failing. `count`, when given, gets the allocations of that kind the run
// asked for, or -1 when it did not end normally.
ProgramRun run_with_allocation_fault(const std::vector<std::string>& argv, AllocationKind kind,
                                     int64_t failing, RunOptions options = {},
                                     int64_t* count = nullptr);
