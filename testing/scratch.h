// scratch.h - scratch folders for tests and the files in them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A fresh folder under the test framework's temporary folder, removed with
// everything in it at the end (its own permissions restored first, for
// tests that take them away).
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
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// The file's contents; empty when it cannot be read. The tests' own: text to
// compare, with no size limit and no message (samples/cli.h reads for programs).
std::string read_file(const std::string& path);
// The file's bytes, or none when it cannot be read.
std::optional<std::vector<uint8_t>> read_bytes(const std::string& path);

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);
