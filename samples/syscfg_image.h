// syscfg_image.h - made-up SysCfg images for tests and sample data.
//
// Any header field and any entry field can be set, valid or not, so a test
// can break one field at a time. Left at their defaults the fields describe
// a valid image. Image layout, integers little-endian: a 24-byte header
// (magic at 0, declared size at 8, entry count at 20), 20-byte entries from
// offset 24 on, jumbo data after the entry table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

inline constexpr uint32_t kSyscfgImageMagic = 0x53436667;     // "SCfg"
inline constexpr uint32_t kSyscfgImageJumboTag = 0x434E5442;  // "CNTB"
inline constexpr size_t kSyscfgImageHeaderSize = 24;
inline constexpr size_t kSyscfgImageEntrySize = 20;

// "MtCl" -> 0x4D74436C, stored as 6C 43 74 4D. Aborts unless `code` has
// exactly four characters.
uint32_t syscfg_code(std::string_view code);

struct SyscfgEntry {
  bool jumbo = false;
  uint32_t key = 0;                // as stored; see syscfg_code
  std::vector<uint8_t> data;       // plain: the first 16 bytes, zero-padded;
                                   // jumbo: bytes written into the image
  std::optional<uint32_t> length;  // jumbo length field; default data.size()
  std::optional<uint32_t> offset;  // jumbo offset field, and where `data` go;
                                   // default: after the table and the data
                                   // placed before
  uint32_t spare = 0;              // jumbo bytes 16-19, never read
};

// Raw bytes written over the image once everything else, the header
// included, is in place.
struct SyscfgRegion {
  size_t offset = 0;
  std::vector<uint8_t> bytes;
};

struct SyscfgImage {
  uint32_t magic = kSyscfgImageMagic;
  std::optional<uint32_t> declared_size;  // default: the image size
  std::optional<uint32_t> entry_count;    // default: entries.size()
  uint32_t header_unread_4 = 0;           // bytes 4-7
  uint64_t header_unread_12 = 0;          // bytes 12-19
  std::vector<SyscfgEntry> entries;       // written in this order
  std::vector<SyscfgRegion> regions;
  std::optional<size_t> image_size;  // default: the end of the last byte
                                     // placed; otherwise cut or zero-padded
};

SyscfgEntry syscfg_plain(std::string_view key, std::span<const uint8_t> data);
SyscfgEntry syscfg_jumbo(std::string_view key, std::span<const uint8_t> data);
// A jumbo entry with these fields and no data of its own.
SyscfgEntry syscfg_jumbo_fields(std::string_view key, uint32_t length, uint32_t offset);

// `length` made-up bytes: first, first + 1, ... (mod 256).
std::vector<uint8_t> syscfg_ramp(size_t length, uint8_t first = 0);

// The image bytes. Placing data or regions far out makes the image that
// large: callers keep offsets sensible.
std::vector<uint8_t> build_syscfg(const SyscfgImage& image);
