// syscfg.h - calibration data from the board's SysCfg partition.
//
// SysCfg is a key-value store that the daemon only reads, from a block
// device or an image file. Keys are four-character codes ("MtCl"); plain
// entries hold 16 bytes, jumbo entries point at data elsewhere in the image.
//
// Image layout, all integers little-endian: header of 24 bytes (magic at 0,
// declared size at 8, entry count at 20), then 20-byte entries back to
// back. Plain entry: key, 16 data bytes. Jumbo entry: "CNTB", key, data
// length, data offset from the start of the image, 4 unused bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

struct CalibrationProvider {
  std::string_view name;  // as the firmware file names it
  std::string_view key;   // SysCfg key
};

// Names and keys compare exactly, case included.
inline constexpr CalibrationProvider kCalibrationProviders[] = {
    {"multi-touch-calibration", "MtCl"}, {"orb-gap-cal", "OrbG"},      {"orb-force-cal", "OFCl"},
    {"shape-dynamic-accel-cal", "SDAC"}, {"prox-calibration", "PxCl"},
};

// The first row of kCalibrationProviders whose name is `name`, or null.
const CalibrationProvider* find_calibration_provider(std::string_view name);

// The text of a four-character code (a key, the magic, the jumbo tag) as
// the image stores it: a little-endian integer whose most significant byte
// is the code's first character. `text` gets the four characters and a
// NUL.
void syscfg_code_text(uint32_t code, char (&text)[5]);

// One entry of the entry table, as read. Plain entries hold their 16
// bytes right after the key; jumbo entries ("CNTB") point at their data.
struct SyscfgEntryInfo {
  uint32_t index = 0;  // place in the entry table, from 0
  char key[5] = {};    // the four-character code as text, NUL-ended
  bool jumbo = false;
  uint32_t length = 0;  // data length: 16 for a plain entry
  uint32_t offset = 0;  // data offset from the start of the image
};

// The header fields that are read (bytes 4-7 and 12-19 are not).
struct SyscfgHeader {
  uint32_t magic = 0;
  uint32_t declared_size = 0;
  uint32_t entry_count = 0;
};

// What the reader made of a whole image, for syscfg_list. Its entries are
// read from the image as they are asked for (syscfg_listed_entry): a
// listing holds the image, and nothing for each entry.
struct SyscfgListing {
  bool loaded = false;                 // the path was opened and read
  uint64_t bytes_read = 0;             // the header, then up to the declared size
  bool has_header = false;             // at least the 24 header bytes were read
  SyscfgHeader header;                 // valid with has_header
  bool header_valid = false;           // magic, declared size and entry table pass
  std::unique_ptr<uint8_t[]> image{};  // the bytes read, kept with header_valid
};

// Reads the SysCfg key of the provider `name` from `syscfg_path`: the
// result and *out_length are those of syscfg_read_key. A name that is not
// in kCalibrationProviders gives null without opening the path, printing
// anything or writing *out_length. `out_length` and `entry` as for
// syscfg_read_key.
std::unique_ptr<uint8_t[]> read_calibration(const char* syscfg_path, std::string_view name,
                                            size_t* out_length = nullptr,
                                            SyscfgEntryInfo* entry = nullptr);

// Reads the image at `path` (its header, then on up to the size the
// header declares, within the end position the stream claims) and gives a copy of the data of the
// first entry whose key is `key` (its four characters exactly); the caller owns it. When the image
// is valid but holds no such key: null, *out_length = 0, nothing printed. When the image cannot be
// read or fails a check: null, one message on stderr ("Could not open file '...'.", "SysCfg too
// small for header.", ...), *out_length not written. On success *out_length is the data length (a
// jumbo entry may hold 0 bytes: a non-null empty buffer). `out_length` may be null. `entry`, when
// given, receives the entry that answered (written on success only).
std::unique_ptr<uint8_t[]> syscfg_read_key(const char* path, std::string_view key,
                                           size_t* out_length = nullptr,
                                           SyscfgEntryInfo* entry = nullptr);

// Reads the image at `path` as syscfg_read_key does, with the same
// checks and messages, into `listing`: its header and, once the header
// passes, the image itself. Every jumbo entry whose data lie outside the
// declared size gets the reader's message for its key, in the order of the
// entries. Result: 0 when the image passes every check, 1 otherwise (one
// message per fault on stderr; `listing` holds what could be read).
int syscfg_list(const char* path, SyscfgListing& listing);

// Entry `index` of a listing whose header passed (header_valid), below its
// entry count.
SyscfgEntryInfo syscfg_listed_entry(const SyscfgListing& listing, uint32_t index);

// False for a jumbo entry whose data lie outside `declared_size`, which the
// reader refuses with its message; a plain entry's data always fit.
bool syscfg_data_fits(const SyscfgEntryInfo& entry, uint32_t declared_size);
