// diagnostics.h - the sequence builder's one-line messages on standard
// error.
#pragma once

#include <cstdarg>
#include <cstdio>

// Writes one message, formatted as printf does, to standard error.
[[gnu::format(printf, 1, 2)]] inline void print_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
