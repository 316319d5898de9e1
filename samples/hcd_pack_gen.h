// hcd_pack_gen.h - writes HCD packs for the tests, the benchmarks and the
// demo. Every payload byte is made up; no real firmware is involved.
//
// Records: code (2 bytes, little-endian), length L, L parameter bytes.
// A start record carries "BRCMcfgS" at offset 7, a description record
// "BRCMcfgD" at offset 7, its text length at 25 and its text at 26. Data
// records (code FC4C) hold a made-up byte pattern that never forms a tag;
// a final record (code FC4E) closes an image.
//
// A pack description is text, one item per line; '#' starts a comment.
// Numbers are decimal or 0x hexadecimal; texts are in double quotes, with
// the escapes \\ \" \n \t \0 and \xHH.
//
//   image ["TEXT"] [size=N]  a whole image: start record, description record
//                            (when a text is given), data records, final
//                            record; N bytes in all (default: 64 bytes of
//                            data records)
//   start [length=N]         a start record; with N below 12 the tag still
//                            follows, past the record's declared end
//   desc "TEXT" [length=N] [textlength=N]
//                            a description record; the length defaults to
//                            fit the text, the text length to the text's
//                            size; the record is zero-padded up to its
//                            length, and a text longer than that is still
//                            written whole
//   data N                   one data record of N parameter bytes (0-255)
//   fill N                   data records of N bytes in all (0 or 3 and up)
//   final [N]                a final record of N parameter bytes (default 4)
//   junk N [byte=V]          N bytes of V (default 0xA5) between images
//   bytes HEX...             the bytes given, e.g. "bytes 4C FC 00"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint8_t kGenStartLength = 16;
inline constexpr uint8_t kGenFinalLength = 4;
// Bytes of an `image` beyond its data records: start, description, final.
uint64_t image_overhead(std::string_view description, bool with_description);

void append_start_record(std::vector<uint8_t>& pack, uint8_t length = kGenStartLength);
// A description record of length 23 + the text's size.
void append_description_record(std::vector<uint8_t>& pack, std::string_view text);
// A description record with its length and text length given as they are.
void append_description_record(std::vector<uint8_t>& pack, std::string_view text, uint8_t length,
                               uint8_t text_length);
void append_data_record(std::vector<uint8_t>& pack, uint8_t length);
// Data records of `total` bytes in all; `total` is 0 or at least 3.
void append_data_run(std::vector<uint8_t>& pack, uint64_t total);
void append_final_record(std::vector<uint8_t>& pack, uint8_t length = kGenFinalLength);
void append_junk(std::vector<uint8_t>& pack, uint64_t count, uint8_t value = 0xA5);
// A whole image of `size` bytes (see `image` above); `size` must leave 0
// or at least 3 bytes for data records.
void append_image(std::vector<uint8_t>& pack, std::string_view description, uint64_t size,
                  bool with_description = true);

struct GeneratedPack {
  std::vector<uint8_t> bytes;
  unsigned images = 0;  // start records written
};

// Builds the pack that `text` describes; or gives none and sets `error` to
// "line <n>: <what is wrong>".
std::optional<GeneratedPack> build_pack(std::string_view text, std::string& error);
