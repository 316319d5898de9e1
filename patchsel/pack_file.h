// pack_file.h - reads an HCD pack into memory, whole, in one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

// Releases the private anonymous mapping that holds a pack.
struct PackMappingRelease {
  size_t mapped = 0;
  void operator()(uint8_t* bytes) const;
};
using PackBytes = std::unique_ptr<uint8_t[], PackMappingRelease>;

// The whole pack file in memory. Images are referred to by offset into
// it and are never copied. An empty pack has no bytes.
struct PackBuffer {
  PackBytes bytes;
  uint64_t size = 0;  // as found by seeking to the end of the file
};

// Reads the pack at `path` (a regular file or a block device): finds its
// size by seeking to the end, allocates exactly that much, reads it all.
// On failure prints one line on standard error that names the path and
// gives none:
//   "error: failed opening '<path>'.\n"
//   "error: failed finding the size of '<path>': <reason>.\n"   (a pipe)
//   "error: failed allocating <n> bytes for '<path>'.\n"
//   "error: failed reading '<path>': <reason>.\n"
//   "error: failed reading '<path>': it ended after <n> of <size> bytes.\n"
std::optional<PackBuffer> load_pack(const char* path);

// The bytes of a loaded pack.
inline std::span<const uint8_t> pack_bytes(const PackBuffer& pack) {
  return {pack.bytes.get(), static_cast<size_t>(pack.size)};
}
