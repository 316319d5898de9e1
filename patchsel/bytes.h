// bytes.h - patchsel's own helpers for fields inside the pack buffer.
//
// Every multi-byte field is read through these, never through a cast to
// an integer pointer: host and target are both little-endian, so such a
// bug would pass every test.
#pragma once

#include <cstdint>
#include <span>

// The 16-bit little-endian value at `at`; the caller has checked that
// two bytes lie there.
inline uint16_t get_le16(std::span<const uint8_t> bytes, uint64_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Never computes offset + length, so a crafted length cannot wrap.
constexpr bool range_fits(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}
