/*
 * Converts between bytes and hex text, pairing digits on the way in and putting single spaces
 * between bytes on the way out.
 */
#include "testing/hex.h"

#include <cstdio>
#include <cstdlib>

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<uint8_t> from_hex(std::string_view text) {
  std::vector<uint8_t> out;
  // The first digit of an unfinished pair, or -1 between pairs. Blanks leave it alone, so "1 8"
  // also reads as 0x18.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') continue;
    const int digit = hex_digit(c);
    if (digit < 0) {
      std::fprintf(stderr, "from_hex: bad character '%c'\n", c);
      std::abort();
    }
    if (high < 0) {
      high = digit;
    } else {
      // For "E1", 14 << 4 | 1 gives 225, which is 0xE1.
      out.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) {
    std::fprintf(stderr, "from_hex: odd number of digits\n");
    std::abort();
  }
  return out;
}

std::string to_hex(const uint8_t* bytes, size_t length) {
  std::string out;
  // Room for a space, two digits and the terminating null.
  char cell[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(cell, sizeof cell, i ? " %02X" : "%02X", bytes[i]);
    out += cell;
  }
  return out;
}

std::string to_hex(const std::vector<uint8_t>& bytes) { return to_hex(bytes.data(), bytes.size()); }
