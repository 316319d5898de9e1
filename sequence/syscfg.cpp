#include "sequence/syscfg.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <span>

#include "sequence/bytes.h"
#include "sequence/diagnostics.h"
#include "sequence/file_handle.h"

namespace {

// Image layout, all integers little-endian: header of 24 bytes (magic at 0,
// declared size at 8, entry count at 20), then 20-byte entries back to
// back. Plain entry: key, 16 data bytes. Jumbo entry: "CNTB", key, data
// length, data offset from the start of the image, 4 unused bytes.
constexpr uint32_t kSyscfgMagic = 0x53436667;  // "SCfg"
constexpr uint32_t kJumboTag = 0x434E5442;     // "CNTB"
constexpr uint32_t kHeaderSize = 24;
constexpr uint32_t kEntrySize = 20;
constexpr uint32_t kPlainDataSize = 16;
// Read buffer when the low 32 bits of the end position are 0: an empty
// file, or a block device that reports its end at 0.
constexpr uint32_t kFallbackImageSize = 0x20000;

// Codes are stored as little-endian integers whose most significant byte is
// the first character, so as text they read from the last stored byte back.
bool code_equals(std::span<const uint8_t> image, size_t at, std::string_view key) {
  if (key.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (image[at + 3 - i] != static_cast<uint8_t>(key[i])) return false;
  }
  return true;
}

std::unique_ptr<uint8_t[]> copy_data(std::span<const uint8_t> data, size_t* out_length) {
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[data.size()]);
  if (!copy) {
    report("Could not allocate memory.\n");
    return nullptr;
  }
  std::copy(data.begin(), data.end(), copy.get());
  if (out_length) *out_length = data.size();
  return copy;
}

}  // namespace

std::unique_ptr<uint8_t[]> read_calibration(const char* syscfg_path, std::string_view name,
                                            size_t& out_length) {
  for (const CalibrationProvider& provider : kCalibrationProviders) {
    if (provider.name == name) return syscfg_read_key(syscfg_path, provider.key, &out_length);
  }
  return nullptr;
}

std::unique_ptr<uint8_t[]> syscfg_read_key(const char* path, std::string_view key,
                                           size_t* out_length) {
  FileHandle file(std::fopen(path, "rb"));
  if (!file) {
    report("Could not open file '%s'.\n", path);
    return nullptr;
  }
  std::fseek(file.get(), 0, SEEK_END);
  uint32_t buffer_size = static_cast<uint32_t>(std::ftell(file.get()));
  std::fseek(file.get(), 0, SEEK_SET);
  if (buffer_size == 0) buffer_size = kFallbackImageSize;

  // The size is only what the stream claims (0xFFFFFFFF for a pipe, nearly
  // that for a folder), so the buffer is never made present ahead of the
  // read: only the pages the read fills are ever touched.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[buffer_size]);
  if (!buffer) {
    file.reset();
    report("Could not allocate memory.\n");
    return nullptr;
  }
  const auto read = static_cast<uint32_t>(std::fread(buffer.get(), 1, buffer_size, file.get()));
  file.reset();
  // Everything below stays inside `image`: the declared size is checked
  // against the bytes read, and the entry table and jumbo data against the
  // declared size.
  const std::span<const uint8_t> image(buffer.get(), read);

  if (read < kHeaderSize) {
    report("SysCfg too small for header.\n");
    return nullptr;
  }
  if (get_le32(image, 0) != kSyscfgMagic) {
    report("SysCfg header magic value incorrect.\n");
    return nullptr;
  }
  const uint32_t declared = get_le32(image, 8);
  if (declared > read) {
    report("SysCfg header declares %u bytes, but only %u in file.\n", declared, read);
    return nullptr;
  }
  const uint32_t count = get_le32(image, 20);
  if (kHeaderSize + uint64_t{kEntrySize} * count > declared) {
    report("SysCfg header declares %u entries, does not fit in %u bytes.\n", count, declared);
    return nullptr;
  }

  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = kHeaderSize + size_t{kEntrySize} * i;
    if (get_le32(image, entry) != kJumboTag) {
      if (code_equals(image, entry, key)) {
        return copy_data(image.subspan(entry + 4, kPlainDataSize), out_length);
      }
      continue;
    }
    if (!code_equals(image, entry + 4, key)) continue;
    const uint32_t length = get_le32(image, entry + 8);
    const uint32_t offset = get_le32(image, entry + 12);
    if (!range_fits(offset, length, declared)) {
      report("SysCfg jumbo key '%.*s' does not fit in %u bytes (%u+%u).\n",
             static_cast<int>(key.size()), key.data(), declared, offset, length);
      return nullptr;
    }
    return copy_data(image.subspan(offset, length), out_length);
  }
  if (out_length) *out_length = 0;
  return nullptr;
}
