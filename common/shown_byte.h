// shown_byte.h - a byte read from a file, as the daemon's messages and the
// check's reports show it: a byte of a damaged or hostile file never
// reaches a terminal or the journal raw.
#pragma once

#include <cstddef>

// Writes `c` at `out` as it is shown: itself when it is printable ASCII
// (0x20 to 0x7E), otherwise \t, \r, \n or \xNN (two upper-case hex
// digits). Result: the characters written, 1 to 4; `out` has room for 4.
// No NUL is written.
inline size_t show_byte(char c, char* out) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) {
    out[0] = c;
    return 1;
  }
  out[0] = '\\';
  switch (c) {
    case '\t':
      out[1] = 't';
      return 2;
    case '\r':
      out[1] = 'r';
      return 2;
    case '\n':
      out[1] = 'n';
      return 2;
    default:
      out[1] = 'x';
      out[2] = "0123456789ABCDEF"[byte >> 4];
      out[3] = "0123456789ABCDEF"[byte & 0xF];
      return 4;
  }
}
