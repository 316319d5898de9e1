// test_support.h - scratch folders, files and program runs for patchsel's
// tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A fresh folder under /tmp, removed with everything in it at the end.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
// The file's bytes, or none when it cannot be read.
std::optional<std::vector<uint8_t>> read_file(const std::string& path);
// The names in a folder, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);

struct RunOptions {
  // Standard input: a pipe that holds these bytes; /dev/null without.
  std::optional<std::string> input_pipe;
  // Standard output goes here instead of being captured.
  std::optional<std::string> output_path;
  // A file size limit (writes past it fail with EFBIG).
  std::optional<uint64_t> file_size_limit;
  // Run as this user and group (only when the tests run as root).
  std::optional<uid_t> user;
  std::optional<gid_t> group;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + the signal that ended it; 127: could not run
  std::string out;
  std::string err;
};

// Runs the built patchsel with these arguments (the program name is
// added) and waits for it.
RunResult run_patchsel(const std::vector<std::string>& args, const RunOptions& options = {});
