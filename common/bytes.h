// bytes.h - the daemon's byte helpers: one way to read and write every
// multi-byte field, for the download builder and the controller channel
// alike, never a cast to an integer pointer.
//
// Controller records are big-endian per 16-bit half; the SysCfg image,
// the command frames and the identity block are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline void put_be16(std::span<uint8_t> out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

// Controller records: bits 0-15 first, each half MSB first.
inline void put_u32_halves(std::span<uint8_t> out, size_t at, uint32_t v) {
  put_be16(out, at, static_cast<uint16_t>(v));
  put_be16(out, at + 2, static_cast<uint16_t>(v >> 16));
}

inline void put_le16(std::span<uint8_t> out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}

inline void put_le32(std::span<uint8_t> out, size_t at, uint32_t v) {
  put_le16(out, at, static_cast<uint16_t>(v));
  put_le16(out, at + 2, static_cast<uint16_t>(v >> 16));
}

inline uint16_t get_le16(std::span<const uint8_t> in, size_t at) {
  return static_cast<uint16_t>(in[at] | in[at + 1] << 8);
}

// The same two bytes as a signed value, sign-extended to 32 bits.
inline int32_t get_le16_signed(std::span<const uint8_t> in, size_t at) {
  return static_cast<int16_t>(get_le16(in, at));
}

inline uint32_t get_le32(std::span<const uint8_t> in, size_t at) {
  return static_cast<uint32_t>(in[at]) | static_cast<uint32_t>(in[at + 1]) << 8 |
         static_cast<uint32_t>(in[at + 2]) << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
}

// Never computes offset + length, so a crafted length cannot wrap.
constexpr bool range_fits(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}
