// profile_writer.cpp - the coverage build's writer of each process's
// counts (cmake/coverage.cmake links it into every program and test binary
// that holds counted code; no other build has it).
//
// clang's profile runtime writes the counts when the process exits, and
// says so on standard error when it cannot: a program that a test runs as
// another user, under a file size limit or with no descriptor left would
// then print words of the runtime's after its own, and a test comparing
// standard error would fail on them. Defining __llvm_profile_runtime keeps
// the runtime's own start-up out of the program; this one names the file
// and writes it in the same way, with the runtime's messages discarded and
// SIGXFSZ ignored while it does. Counts that cannot be written whole (as
// under a test's file size limit) are removed, and lost unsaid.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" {
int __llvm_profile_runtime;
void __llvm_profile_initialize_file(void);
int __llvm_profile_write_file(void);
const char* __llvm_profile_get_filename(void);
}

namespace {

ssize_t discard(void*, const char*, size_t size) { return static_cast<ssize_t>(size); }

// Runs `call` with what it prints on standard error discarded, and with
// SIGXFSZ ignored: a file size limit fails the write instead of ending
// the process.
void quietly(void (*call)()) {
  FILE* const quiet = fopencookie(nullptr, "w", cookie_io_functions_t{.write = discard});
  FILE* const saved = stderr;
  if (quiet) stderr = quiet;
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  const bool held = sigaction(SIGXFSZ, &ignore, &before) == 0;
  call();
  if (held) sigaction(SIGXFSZ, &before, nullptr);
  stderr = saved;
  if (quiet) std::fclose(quiet);
}

void write_profile() {
  quietly([] {
    if (__llvm_profile_write_file() == 0) return;
    // The name is left to the exit: the runtime hands out either a copy
    // or a constant.
    if (const char* const name = __llvm_profile_get_filename()) unlink(name);
  });
}

// Before the program's own start-up (the first priority open to programs),
// so that the counts are written after everything the program registers to
// run at exit.
[[gnu::constructor(101)]] void start_profile() {
  quietly(__llvm_profile_initialize_file);
  std::atexit(write_profile);
}

}  // namespace
