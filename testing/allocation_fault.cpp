/*
 * Passes the fault to the child program through environment variables and gets the allocation
 * counts back through a file in a scratch directory. The file is read only after run_program()
 * returns, and only if the caller wants a count.
 */
#include "testing/allocation_fault.h"

#include <cstdio>

#include "testing/scratch.h"

bool allocation_faults_reach_programs() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}

ProgramRun run_with_allocation_fault(const std::vector<std::string>& argv, AllocationKind kind,
                                     int64_t failing, RunOptions options, int64_t* count) {
  const ScratchDir dir;
  const std::string count_path = dir.file("count");
  options.env.push_back("LD_PRELOAD=" KZ_MEMORY_FAILURE_LIBRARY);
  options.env.push_back((kind == AllocationKind::New ? "KZ_NEW_FAILURE=" : "KZ_MALLOC_FAILURE=") +
                        std::to_string(failing));
  options.env.push_back("KZ_FAILURE_COUNT=" + count_path);
  const ProgramRun run = run_program(argv, options);
  if (count) {
    long long new_calls = -1;
    long long malloc_calls = -1;
    const std::string counts = read_file(count_path);
    // A partial match may have filled one number already, so both go back to -1.
    if (std::sscanf(counts.c_str(), "%lld %lld", &new_calls, &malloc_calls) != 2)
      new_calls = malloc_calls = -1;
    *count = kind == AllocationKind::New ? new_calls : malloc_calls;
  }
  return run;
}
