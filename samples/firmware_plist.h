// firmware_plist.h - made-up firmware property lists (.mtprops) for tests,
// sample files and benchmarks. Image bytes are made up; nothing here comes
// from a real firmware.
//
// The file is a property list whose root dictionary holds one dictionary
// per controller personality:
//
//   <key>C1F5D,2</key>
//   <dict>
//   	<key>Constructed Firmware</key>
//   	<array> <data>image 1</data> <data>image 2</data> ... </array>
//   	<key>Firmware Config</key>
//   	<data>base64 of the configuration document</data>
//   </dict>
//
// for the blob-array layout, or one <data> image as "Constructed Firmware"
// for the single-blob layout. The configuration document is a property list
// of its own: a "Calibration Sequence" array of {Address, Provider} and a
// "Boot Sequence" array of {Action} or {Address, Mask, Value} items. Data
// values are base64 in lines of 76 characters at the element's
// indentation, as real files have them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sequence/firmware_layout.h"

// One calibration load: the bytes of `provider` go to `address`.
struct CalibrationLoad {
  uint64_t address = 0;
  std::string provider{};
};

// One boot item: an action ({Action}, normally "RequestCalibration"), or a
// register write ({Address, Mask, Value}, Mask and Value left out when
// not given).
struct BootItem {
  std::optional<std::string> action = std::nullopt;
  uint64_t address = 0;
  std::optional<uint64_t> mask = std::nullopt;
  std::optional<uint64_t> value = std::nullopt;
};

BootItem boot_request_calibration();
BootItem boot_write(uint64_t address, std::optional<uint64_t> mask = std::nullopt,
                    std::optional<uint64_t> value = std::nullopt);

struct FirmwareConfig {
  std::vector<CalibrationLoad> calibration{};
  std::vector<BootItem> boot{};
};

struct PersonalityFirmware {
  std::string personality{};
  FirmwareLayout layout = FirmwareLayout::BlobArray;
  // BlobArray: the array's images in order. SingleBlob: exactly one.
  std::vector<std::vector<uint8_t>> images{};
  // Written as "Firmware Config" when present, whatever the layout.
  std::optional<FirmwareConfig> config = std::nullopt;
};

struct FirmwareFileOptions {
  // Data values equal to an earlier one (images, configuration blobs) are
  // written as an empty element with IDREF="n", and the first of them
  // carries ID="n", as real files share identical images between
  // personalities.
  bool share_ids = false;
};

// The configuration document's text (XML declaration, document type,
// <plist> wrapper).
std::string firmware_config_text(const FirmwareConfig& config);

// The whole firmware file.
std::string firmware_plist_text(std::span<const PersonalityFirmware> personalities,
                                const FirmwareFileOptions& options = {});

// `length` made-up bytes from a small generator seeded with `seed`: the
// same seed gives the same bytes, different seeds different ones.
std::vector<uint8_t> made_up_image(size_t length, uint32_t seed);

// A sample configuration like those of real boards: the multi-touch
// calibration at 0x10009000, a few register writes around a calibration
// request.
FirmwareConfig sample_firmware_config();

// Writes `text` to `path`, replacing it. False when it cannot be written
// (nothing printed).
bool write_text_file(const std::string& path, std::string_view text);
