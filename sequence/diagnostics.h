// diagnostics.h - what the sequence builder uses to read files and to
// print its one-line messages on standard error.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <memory>

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// Writes one message, formatted as printf does, to standard error.
[[gnu::format(printf, 1, 2)]] inline void report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
