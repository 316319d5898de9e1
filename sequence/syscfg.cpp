#include "sequence/syscfg.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <new>
#include <span>
#include <utility>

#include "common/bytes.h"
#include "common/file_handle.h"
#include "common/shown_byte.h"
#include "sequence/diagnostics.h"

namespace {

constexpr uint32_t kSyscfgMagic = 0x53436667;  // "SCfg"
constexpr uint32_t kJumboTag = 0x434E5442;     // "CNTB"
constexpr uint32_t kHeaderSize = 24;
constexpr uint32_t kEntrySize = 20;
constexpr uint32_t kPlainDataSize = 16;
// Most the image may take when the end position is 0: an empty file, or a
// device that reports its end at 0.
constexpr uint64_t kFallbackImageSize = 0x20000;

// The image as read: everything the checks and the copy touch lies in it.
// The header is read on its own first; the rest of the image, when the
// header names one, goes with it into `buffer`.
struct LoadedImage {
  uint8_t header[kHeaderSize] = {};
  std::unique_ptr<uint8_t[]> buffer;
  uint64_t read = 0;
  std::span<const uint8_t> bytes() const { return {buffer ? buffer.get() : header, read}; }
};

// Up to `size` bytes, fewer only at the end of the stream or on an error
// (a read that a signal interrupts is taken up again).
uint64_t read_fully(std::FILE* file, uint8_t* bytes, uint64_t size) {
  uint64_t done = 0;
  for (;;) {
    done += std::fread(bytes + done, 1, size - done, file);
    if (done == size || !std::ferror(file) || errno != EINTR) return done;
    std::clearerr(file);
  }
}

// Opens `path` and reads the image: its 24-byte header, then, when that
// holds the magic, on up to the declared size, but never past the end
// position the stream claims (the whole disk when the path names one, in
// 64 bits however large; none for a pipe): memory and time follow the
// image, not what holds it. A header cut short or without the magic is all
// that is read. False after "Could not open file" or "Could not allocate
// memory".
bool load_image(const char* path, LoadedImage& loaded) {
  FileHandle file(std::fopen(path, "rb"));
  if (!file) {
    print_error("Could not open file '%s'.\n", path);
    return false;
  }
  std::fseek(file.get(), 0, SEEK_END);
  const off_t end = ftello(file.get());
  std::fseek(file.get(), 0, SEEK_SET);
  uint64_t end_size = end < 0 ? UINT64_MAX : static_cast<uint64_t>(end);
  if (end_size == 0) end_size = kFallbackImageSize;

  loaded.read = read_fully(file.get(), loaded.header, std::min<uint64_t>(kHeaderSize, end_size));
  if (loaded.read < kHeaderSize || get_le32(loaded.bytes(), 0) != kSyscfgMagic) return true;
  // A declared size above what the stream holds reads to its end: the
  // check then names every byte there.
  // The buffer is allocated plainly: only the pages the read fills are
  // ever touched, however much a pipe's end position claims.
  const uint64_t buffer_size =
      std::min(end_size, uint64_t{std::max(get_le32(loaded.bytes(), 8), kHeaderSize)});
  loaded.buffer.reset(new (std::nothrow) uint8_t[buffer_size]);
  if (!loaded.buffer) {
    file.reset();
    print_error("Could not allocate memory.\n");
    return false;
  }
  std::copy(std::begin(loaded.header), std::end(loaded.header), loaded.buffer.get());
  loaded.read +=
      read_fully(file.get(), loaded.buffer.get() + kHeaderSize, buffer_size - kHeaderSize);
  return true;
}

// The header checks in their order, each with its message. Fills `header`
// once the 24 bytes are there. Once they pass, the declared size is within
// the bytes read and the entry table within the declared size.
bool check_header(std::span<const uint8_t> image, SyscfgHeader& header) {
  if (image.size() < kHeaderSize) {
    print_error("SysCfg too small for header.\n");
    return false;
  }
  header.magic = get_le32(image, 0);
  header.declared_size = get_le32(image, 8);
  header.entry_count = get_le32(image, 20);
  if (header.magic != kSyscfgMagic) {
    print_error("SysCfg header magic value incorrect.\n");
    return false;
  }
  const uint64_t read = image.size();
  if (header.declared_size > read) {
    print_error("SysCfg header declares %u bytes, but only %" PRIu64 " in file.\n",
                header.declared_size, read);
    return false;
  }
  if (kHeaderSize + uint64_t{kEntrySize} * header.entry_count > header.declared_size) {
    print_error("SysCfg header declares %u entries, does not fit in %u bytes.\n",
                header.entry_count, header.declared_size);
    return false;
  }
  return true;
}

// Entry `index` of an image whose header passed check_header. The tag of
// a jumbo entry is never its key.
SyscfgEntryInfo entry_at(std::span<const uint8_t> image, uint32_t index) {
  const size_t at = kHeaderSize + size_t{kEntrySize} * index;
  SyscfgEntryInfo entry;
  entry.index = index;
  entry.jumbo = get_le32(image, at) == kJumboTag;
  syscfg_code_text(get_le32(image, entry.jumbo ? at + 4 : at), entry.key);
  if (entry.jumbo) {
    entry.length = get_le32(image, at + 8);
    entry.offset = get_le32(image, at + 12);
  } else {
    entry.length = kPlainDataSize;
    entry.offset = static_cast<uint32_t>(at + 4);
  }
  return entry;
}

// A key as the messages show it: each of its four bytes through
// show_byte, NUL-ended. A printable key reads as it is.
struct ShownKey {
  char text[4 * 4 + 1] = {};
};

ShownKey shown_key(const SyscfgEntryInfo& entry) {
  ShownKey shown;
  size_t at = 0;
  for (size_t i = 0; i < 4; ++i) at += show_byte(entry.key[i], shown.text + at);
  return shown;
}

// Jumbo data must lie within the declared size. False after the reader's
// message.
bool data_fits(const SyscfgEntryInfo& entry, uint32_t declared) {
  if (syscfg_data_fits(entry, declared)) return true;
  print_error("SysCfg jumbo key '%s' does not fit in %u bytes (%u+%u).\n", shown_key(entry).text,
              declared, entry.offset, entry.length);
  return false;
}

std::unique_ptr<uint8_t[]> copy_data(std::span<const uint8_t> data, size_t* out_length) {
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[data.size()]);
  if (!copy) {
    print_error("Could not allocate memory.\n");
    return nullptr;
  }
  std::copy(data.begin(), data.end(), copy.get());
  if (out_length) *out_length = data.size();
  return copy;
}

}  // namespace

const CalibrationProvider* find_calibration_provider(std::string_view name) {
  for (const CalibrationProvider& provider : kCalibrationProviders) {
    if (provider.name == name) return &provider;
  }
  return nullptr;
}

void syscfg_code_text(uint32_t code, char (&text)[5]) {
  for (size_t i = 0; i < 4; ++i) text[i] = static_cast<char>(code >> (24 - 8 * i));
  text[4] = '\0';
}

std::unique_ptr<uint8_t[]> read_calibration(const char* syscfg_path, std::string_view name,
                                            size_t* out_length, SyscfgEntryInfo* entry) {
  const CalibrationProvider* provider = find_calibration_provider(name);
  if (!provider) return nullptr;
  return syscfg_read_key(syscfg_path, provider->key, out_length, entry);
}

std::unique_ptr<uint8_t[]> syscfg_read_key(const char* path, std::string_view key,
                                           size_t* out_length, SyscfgEntryInfo* entry) {
  LoadedImage loaded;
  if (!load_image(path, loaded)) return nullptr;
  const std::span<const uint8_t> image = loaded.bytes();
  SyscfgHeader header;
  if (!check_header(image, header)) return nullptr;
  for (uint32_t i = 0; i < header.entry_count; ++i) {
    const SyscfgEntryInfo found = entry_at(image, i);
    // A key is four characters exactly, NULs included.
    if (std::string_view(found.key, 4) != key) continue;
    if (!data_fits(found, header.declared_size)) return nullptr;
    std::unique_ptr<uint8_t[]> copy =
        copy_data(image.subspan(found.offset, found.length), out_length);
    if (copy && entry) *entry = found;
    return copy;
  }
  if (out_length) *out_length = 0;
  return nullptr;
}

int syscfg_list(const char* path, SyscfgListing& listing) {
  listing = SyscfgListing{};
  LoadedImage loaded;
  if (!load_image(path, loaded)) return 1;
  const std::span<const uint8_t> image = loaded.bytes();
  listing.loaded = true;
  listing.bytes_read = loaded.read;
  listing.has_header = image.size() >= kHeaderSize;
  if (!check_header(image, listing.header)) return 1;
  listing.header_valid = true;
  bool every_entry_fits = true;
  for (uint32_t i = 0; i < listing.header.entry_count; ++i) {
    if (!data_fits(entry_at(image, i), listing.header.declared_size)) every_entry_fits = false;
  }
  // A valid header was read with the rest of the image, into the buffer.
  listing.image = std::move(loaded.buffer);
  return every_entry_fits ? 0 : 1;
}

SyscfgEntryInfo syscfg_listed_entry(const SyscfgListing& listing, uint32_t index) {
  return entry_at({listing.image.get(), listing.bytes_read}, index);
}

// Plain data lie in the entry table, which lies within the declared size.
bool syscfg_data_fits(const SyscfgEntryInfo& entry, uint32_t declared_size) {
  return !entry.jumbo || range_fits(entry.offset, entry.length, declared_size);
}
