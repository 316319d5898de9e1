// guarded_arrays.h - a built program run with every block that operator
// new[] gives ending right before a page it may not touch, through the
// preloaded library of guarded_arrays_preload.cpp: a read past the end of
// such a block ends the run with SIGSEGV, even one that a library built
// without the sanitizers makes, which they cannot see.
#pragma once

#include <string>
#include <vector>

#include "testing/run_program.h"

// False where the library cannot reach the programs: a sanitizer build,
// whose runtime must come first and brings its own allocator.
bool guarded_arrays_reach_programs();

// Runs `argv` with its arrays guarded so.
ProgramRun run_with_guarded_arrays(const std::vector<std::string>& argv, RunOptions options = {});
