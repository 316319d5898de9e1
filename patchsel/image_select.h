// image_select.h - picks the image for one controller and module out of
// the catalogue, writes it out and names it.
//
// An image's description begins with its chip key, "BCM" + chip +
// revision + one blank, and holds the module key, a blank + module + a
// blank + vendor code: "BCM4345C0 Kestrel MUR". The blank after the
// revision may serve both keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "patchsel/pack_scan.h"

// The field sizes include the terminator.
inline constexpr size_t kChipSize = 8;
inline constexpr size_t kRevisionSize = 4;
inline constexpr size_t kModuleSize = 32;
inline constexpr size_t kVendorFieldSize = 4;

struct ImageQuery {
  std::array<char, kChipSize> chip{};                          // C field of the OTP chip string
  std::array<char, kRevisionSize> revision{};                  // s field of the OTP chip string
  std::array<char, kModuleSize> module{};                      // first character upper-cased
  const char* vendor = "UNK";                                  // from kModuleVendors
  std::array<char, 4 + kChipSize + kRevisionSize> chip_key{};  // "BCM<chip><revision> "
  std::array<char, 3 + kModuleSize + kVendorFieldSize> module_key{};  // " <module> <vendor>"
};

// Builds the query from the OTP chip string, the module name and the OTP
// NVRAM string, with the one chip alias applied (BCM43452A3 is served by
// BCM4345C1 images). Missing OTP fields leave their values empty. A module
// name longer than 31 characters is refused with
// "error: module name '<module>' is longer than 31 characters.\n"
// on standard error, and none is given.
std::optional<ImageQuery> make_image_query(std::string_view otp_chip, std::string_view module,
                                           std::string_view otp_nvram);

// The first catalogued image whose description begins with the chip key
// and holds the module key anywhere, or none.
const PackImage* find_image(const PackCatalogue& catalogue, const ImageQuery& query);

// The whole selection: builds the query, finds the image, writes its bytes
// to `output_path` and prints "BCM<chip><revision>.hcd" on standard output
// with no line end; gives 0. On failure prints one line on standard error
// and gives 1: the refused module name, "Image for <chip key>/<module key>
// not found.\n" (no output file is made), or the failure to write the
// output file (see write_output_file; nothing is printed on standard
// output then).
int select_image(std::span<const uint8_t> pack, const PackCatalogue& catalogue,
                 std::string_view otp_chip, std::string_view module, std::string_view otp_nvram,
                 const char* output_path);
