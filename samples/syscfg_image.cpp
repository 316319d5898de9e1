/*
 * Turns a SysCfgImage description into bytes. build_syscfg fills the entry table and grows the
 * image as jumbo entries place their data, so the default offset of one entry depends on those
 * before it. The image size is settled next because the declared size defaults to it; then come
 * the header, the regions and the final cut or padding.
 */
#include "samples/syscfg_image.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t kPlainDataSize = 16;

// The four bytes must already exist in `out`: unlike put_bytes, this does not grow it.
void put_le32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_le64(std::vector<uint8_t>& out, size_t at, uint64_t v) {
  put_le32(out, at, static_cast<uint32_t>(v));
  put_le32(out, at + 4, static_cast<uint32_t>(v >> 32));
}

void put_bytes(std::vector<uint8_t>& out, size_t at, std::span<const uint8_t> bytes) {
  // Growth fills with zeros, so a gap before `at` reads as 00.
  if (out.size() < at + bytes.size()) out.resize(at + bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<ptrdiff_t>(at));
}

}  // namespace

uint32_t syscfg_code(std::string_view code) {
  if (code.size() != 4) {
    // The explicit length is needed because a string_view need not end in a null character.
    std::fprintf(stderr, "syscfg_code: '%.*s' is not four characters\n",
                 static_cast<int>(code.size()), code.data());
    std::abort();
  }
  uint32_t v = 0;
  // The cast keeps a character above 0x7F from sign-extending over those already shifted in.
  for (char c : code) v = v << 8 | static_cast<uint8_t>(c);
  return v;
}

SyscfgEntry syscfg_plain(std::string_view key, std::span<const uint8_t> data) {
  SyscfgEntry entry;
  entry.key = syscfg_code(key);
  entry.data.assign(data.begin(), data.end());
  return entry;
}

SyscfgEntry syscfg_jumbo(std::string_view key, std::span<const uint8_t> data) {
  SyscfgEntry entry = syscfg_plain(key, data);
  entry.jumbo = true;
  return entry;
}

// With no data, build_syscfg writes only the table entry, so a far offset here does not enlarge
// the image.
SyscfgEntry syscfg_jumbo_fields(std::string_view key, uint32_t length, uint32_t offset) {
  SyscfgEntry entry;
  entry.jumbo = true;
  entry.key = syscfg_code(key);
  entry.length = length;
  entry.offset = offset;
  return entry;
}

std::vector<uint8_t> syscfg_ramp(size_t length, uint8_t first) {
  std::vector<uint8_t> bytes(length);
  // Wraps past 255: from 0xFE the bytes run FE, FF, 00.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

std::vector<uint8_t> build_syscfg(const SyscfgImage& image) {
  const size_t table_end = kSyscfgImageHeaderSize + kSyscfgImageEntrySize * image.entries.size();
  std::vector<uint8_t> out(table_end);

  for (size_t i = 0; i < image.entries.size(); ++i) {
    const SyscfgEntry& entry = image.entries[i];
    const size_t at = kSyscfgImageHeaderSize + kSyscfgImageEntrySize * i;
    if (!entry.jumbo) {
      put_le32(out, at, entry.key);
      // Longer data is cut to 16 bytes; after shorter data the zeros from the vector's creation
      // remain.
      const size_t n = std::min(entry.data.size(), kPlainDataSize);
      std::copy_n(entry.data.begin(), n, out.begin() + static_cast<ptrdiff_t>(at + 4));
      continue;
    }
    // The current end of the image: 64 after a table of two entries, then 66 once two bytes are
    // placed. Nothing is aligned.
    const size_t data_at = entry.offset.value_or(static_cast<uint32_t>(out.size()));
    put_le32(out, at, kSyscfgImageJumboTag);
    put_le32(out, at + 4, entry.key);
    put_le32(out, at + 8, entry.length.value_or(static_cast<uint32_t>(entry.data.size())));
    put_le32(out, at + 12, static_cast<uint32_t>(data_at));
    put_le32(out, at + 16, entry.spare);
    // Without this check, an explicit offset past the end would grow the image although there is
    // nothing to write.
    if (!entry.data.empty()) put_bytes(out, data_at, entry.data);
  }
  size_t placed_end = out.size();
  for (const SyscfgRegion& region : image.regions) {
    // Regions are only measured here; writing them now would let the header overwrite them.
    placed_end = std::max(placed_end, region.offset + region.bytes.size());
  }
  const size_t image_size = image.image_size.value_or(placed_end);

  // Written after the entries, so it replaces jumbo data placed at an offset below 24.
  put_le32(out, 0, image.magic);
  put_le32(out, 4, image.header_unread_4);
  put_le32(out, 8, image.declared_size.value_or(static_cast<uint32_t>(image_size)));
  put_le64(out, 12, image.header_unread_12);
  put_le32(out, 20, image.entry_count.value_or(static_cast<uint32_t>(image.entries.size())));
  for (const SyscfgRegion& region : image.regions) put_bytes(out, region.offset, region.bytes);
  // Comes last so that the writes above have a full header to work in, even when the final size is
  // 10.
  out.resize(image_size);
  return out;
}
