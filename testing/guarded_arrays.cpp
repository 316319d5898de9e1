/*
 * Adds the preload setting to its own copy of the options, then leaves the run to run_program().
 */
#include "testing/guarded_arrays.h"

bool guarded_arrays_reach_programs() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}

ProgramRun run_with_guarded_arrays(const std::vector<std::string>& argv, RunOptions options) {
  options.env.push_back("LD_PRELOAD=" KZ_GUARDED_ARRAYS_LIBRARY);
  return run_program(argv, options);
}
