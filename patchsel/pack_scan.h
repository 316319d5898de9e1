// pack_scan.h - finds the patch images of an HCD pack and catalogues them.
//
// An HCD pack is patch images laid one after another, with perhaps some
// unrelated bytes between them. An image is a run of records shaped like
// HCI commands: code (2 bytes, little-endian), parameter length L (1 byte),
// then L parameter bytes. Tagged records carry eight bytes of tag at
// offset 7: "BRCMcfgS" opens an image, "BRCMcfgD" describes it, with the
// text length at offset 25 and the text at offset 26.
//
// The scan is one forward pass over the pack: byte by byte between
// images, record by record inside them. No byte outside the span is read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr uint16_t kDataRecordCode = 0xFC4C;   // bytes 4C FC
inline constexpr uint16_t kFinalRecordCode = 0xFC4E;  // bytes 4E FC: last record of an image
inline constexpr uint32_t kMaxPackImages = 128;
inline constexpr size_t kMaxDescriptionLength = 255;

// A start record needs its 3-byte header, 4 parameter bytes and the tag.
inline constexpr uint64_t kStartRecordSpan = 15;

// One catalogue entry. `offset` + `length` never exceeds the pack size,
// and `length` is at least 3 for an image the scan found.
struct PackImage {
  uint64_t offset = 0;
  uint64_t length = 0;
  // The image's own copy of its description, NUL-terminated; empty when
  // it has no usable description record. It ends at the first NUL byte of
  // the text, if the text holds one.
  std::array<char, kMaxDescriptionLength + 1> description{};
};

// The first kMaxPackImages images in pack order; entries are only ever
// appended.
struct PackCatalogue {
  std::array<PackImage, kMaxPackImages> images{};
  uint32_t count = 0;
};

// True when a start record begins at `at`: bytes 4C FC, and "BRCMcfgS" at
// `at` + 7. Its length byte and parameters play no part.
bool is_start_record(std::span<const uint8_t> pack, uint64_t at);

// Walks the image whose start record is at `offset` and gives its entry:
// the image runs until a record with another code, the next start record,
// a final record (included), or the end of the pack. A record length that
// reaches past the end of the pack is cut there. Gives length 0 when fewer
// than 3 bytes remain at `offset`.
PackImage measure_image(std::span<const uint8_t> pack, uint64_t offset);

// Scans the whole pack and gives its catalogue. With `list` set, prints
// "Found sig at <offset> (<length>): <description>" on standard output for
// every image found, including those past the catalogue's capacity, which
// are measured and skipped but not catalogued.
PackCatalogue scan_pack(std::span<const uint8_t> pack, bool list);
