// le_bytes.h - little-endian fields of command frames and the identity
// block. Every multi-byte field goes through these, never through a cast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline void put_le16(std::span<uint8_t> out, size_t at, uint16_t value) {
  out[at] = static_cast<uint8_t>(value);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
}

inline uint16_t get_le16(std::span<const uint8_t> in, size_t at) {
  return static_cast<uint16_t>(in[at] | in[at + 1] << 8);
}

// The same two bytes as a signed value, sign-extended to 32 bits.
inline int32_t get_le16_signed(std::span<const uint8_t> in, size_t at) {
  return static_cast<int16_t>(get_le16(in, at));
}
