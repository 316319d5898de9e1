/*
 * Steers the preloaded library through environment entries that say what to load, which allocation
 * to fail and where to leave its result. The run itself is an ordinary run_program call, after
 * which the result is read back from a scratch folder that lasts until the function returns.
 */
#include "testing/program_allocation_failure.h"

#include <cstdio>

#include "testing/scratch.h"

bool allocation_failures_reach_programs() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}

AllocationFailureRun run_with_allocation_failure(const std::vector<std::string>& argv,
                                                 AllocationKind kind, int64_t failing,
                                                 RunOptions options, int64_t* count) {
  const ScratchDir dir;
  const std::string result_path = dir.file("result");
  bool preloaded = false;
  for (std::string& entry : options.env) {
    if (!entry.starts_with("LD_PRELOAD=")) continue;
    entry += ":" KZ_ALLOCATION_FAILURE_LIBRARY;
    preloaded = true;
  }
  if (!preloaded) options.env.push_back("LD_PRELOAD=" KZ_ALLOCATION_FAILURE_LIBRARY);
  options.env.push_back((kind == AllocationKind::New ? "KZ_NEW_FAILURE=" : "KZ_MALLOC_FAILURE=") +
                        std::to_string(failing));
  options.env.push_back("KZ_FAILURE_COUNT=" + result_path);
  AllocationFailureRun run;
  static_cast<ProgramRun&>(run) = run_program(argv, options);
  // "NEW MALLOC\n" at a normal exit, "crash SITE\n" at a crash.
  const std::string result = read_file(result_path);
  // For "crash libmxml.so.1\n" the newline is at 18, so 12 characters are taken after the 6 of
  // "crash ".
  if (run.status > 128 && result.starts_with("crash ")) {
    run.crash_site = result.substr(6, result.find('\n') - 6);
  }
  if (count) {
    long long new_calls = -1;
    long long malloc_calls = -1;
    // A missing file reads as empty and a crash line holds no numbers, so both leave -1.
    if (std::sscanf(result.c_str(), "%lld %lld", &new_calls, &malloc_calls) != 2)
      new_calls = malloc_calls = -1;
    *count = kind == AllocationKind::New ? new_calls : malloc_calls;
  }
  return run;
}
