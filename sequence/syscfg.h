// syscfg.h - calibration data from the board's SysCfg partition.
//
// SysCfg is a key-value store that the daemon only reads, from a block
// device or an image file. Keys are four-character codes ("MtCl"); plain
// entries hold 16 bytes, jumbo entries point at data elsewhere in the image.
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
    {"multi-touch-calibration", "MtCl"}, {"orb-gap-cal", "OrbG"},
    {"orb-force-cal", "OFCl"},           {"shape-dynamic-accel-cal", "SDAC"},
    {"prox-calibration", "PxCl"},
};

// Reads the SysCfg key of the provider `name` from `syscfg_path`: the
// result and `out_length` are those of syscfg_read_key. A name that is not
// in kCalibrationProviders gives null without opening the path, printing
// anything or writing `out_length`.
std::unique_ptr<uint8_t[]> read_calibration(const char* syscfg_path, std::string_view name,
                                            size_t& out_length);

// Reads the whole image at `path` and gives a copy of the data of the first
// entry whose key is `key` (its four characters exactly); the caller owns
// it. When the image is valid but holds no such key: null, *out_length = 0,
// nothing printed. When the image cannot be read or fails a check: null,
// one message on stderr ("Could not open file '...'.", "SysCfg too small
// for header.", ...), *out_length not written. On success *out_length is
// the data length (a jumbo entry may hold 0 bytes: a non-null empty
// buffer). `out_length` may be null.
std::unique_ptr<uint8_t[]> syscfg_read_key(const char* path, std::string_view key,
                                           size_t* out_length = nullptr);
