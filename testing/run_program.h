// run_program.h - runs a built program from a test and collects what it
// did; scratch folders for the files it reads.
#pragma once

#include <string>
#include <vector>

struct ProgramRun {
  int status = -1;  // exit status, or 128 + the signal that ended it; 127: could not run
  std::string out;
  std::string err;
};

// Runs argv[0] with these arguments, standard input on /dev/null, and waits
// for it. The environment is this process's without LD_PRELOAD and without
// KZSIM_ variables (a test decides itself whether the simulated device is
// preloaded), plus `env` ("NAME=value" each).
ProgramRun run_program(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env = {});

// A fresh folder under the test temp folder, removed with everything in it
// at the end.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name) const { return path + "/" + name; }

  std::string path;
};

// Replaces the file's contents; the test fails when it cannot.
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
