// run_program.h - runs a built program from a test and collects what it
// did.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/scratch.h"

struct ProgramRun {
  int status = -1;  // exit status, or 128 + the signal that ended it; 127: could not run
  std::string out;
  std::string err;
  long peak_rss_kib = 0;  // the most memory it held at once (ru_maxrss)
  long waits = 0;         // the times it gave up the processor to wait (ru_nvcsw)
};

struct RunOptions {
  // Added to the environment, "NAME=value" each, in place of an inherited
  // variable of the same name.
  std::vector<std::string> env;
  // Standard input: a pipe that holds these bytes; /dev/null without.
  std::optional<std::string> input_pipe;
  // Standard output goes here instead of being captured.
  std::optional<std::string> output_path;
  // A file size limit (a write past it sends SIGXFSZ, or fails with EFBIG
  // where the program ignores that signal).
  std::optional<uint64_t> file_size_limit;
  // An address-space limit (RLIMIT_AS): memory asked for past it is
  // refused, as when memory runs out. Not for a sanitizer build, whose
  // shadow memory alone takes terabytes of address space, nor under qemu.
  std::optional<uint64_t> address_space_limit;
  // Run as this user and group (only when the tests run as root).
  std::optional<uid_t> user;
  std::optional<gid_t> group;
  // Standard descriptors (0, 1, 2) left closed when the program starts.
  std::vector<int> closed;
};

// "NAME=value" for an environment entry of RunOptions: this process's value
// of NAME with `option` added after a colon, as sanitizer option lists
// are written (ASAN_OPTIONS, UBSAN_OPTIONS), or `option` alone.
std::string with_inherited_option(const char* name, std::string_view option);

// Runs argv[0] with these arguments and waits for it. The environment is
// this process's without LD_PRELOAD and without KZSIM_ variables (a test
// decides itself whether the simulated device is preloaded), with what the
// options set.
ProgramRun run_program(const std::vector<std::string>& argv, const RunOptions& options = {});
inline ProgramRun run_program(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env) {
  RunOptions options;
  options.env = env;
  return run_program(argv, options);
}

// A copy of a built program that any user may run: in a fresh folder of
// mode 0755 under the tests' temporary folder, removed with it. The build
// folder may be closed to other users (a checkout in a folder of mode
// 0700), so a test runs its program as another user from the copy.
struct ProgramCopy {
  explicit ProgramCopy(const std::string& program);

  ScratchDir dir;
  std::string path;
};
