// image_select.h - picks the image for one controller and module out of
// the catalogue, writes it out and names it. Choosing (choose_image) prints
// nothing and writes nothing; select_image chains it with the writing and
// the printing.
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
// name longer than 31 characters does not fit: none is given. Prints
// nothing.
std::optional<ImageQuery> make_image_query(std::string_view otp_chip, std::string_view module,
                                           std::string_view otp_nvram);

// The first catalogued image whose description begins with the chip key
// and holds the module key anywhere, or none.
const PackImage* find_image(const PackCatalogue& catalogue, const ImageQuery& query);

enum class ImageChoiceResult {
  Chosen,
  ModuleNameTooLong,  // no query could be built
  NotFound,           // no catalogued image has both keys
};

// The image for one controller and module, or the reason there is none.
struct ImageChoice {
  ImageChoiceResult result = ImageChoiceResult::NotFound;
  const PackImage* image = nullptr;  // Chosen: in the catalogue
  ImageQuery query{};                // its keys and name; empty for ModuleNameTooLong
  std::string_view module{};         // the module argument as given
};

// Builds the query and finds the image. Prints nothing; the result borrows
// `catalogue` and `module`.
ImageChoice choose_image(const PackCatalogue& catalogue, std::string_view otp_chip,
                         std::string_view module, std::string_view otp_nvram);

// Prints why `choice` holds no image, one line on standard error:
// "error: module name '<module>' is longer than 31 characters.\n" or
// "Image for <chip key>/<module key> not found.\n".
void print_no_image(const ImageChoice& choice);

// The chosen image's bytes: its place in the pack it was catalogued from.
std::span<const uint8_t> image_bytes(std::span<const uint8_t> pack, const PackImage& image);

// Prints the chosen image's name, "BCM<chip><revision>.hcd", on standard
// output with no line end.
void print_image_name(const ImageChoice& choice);

// The selection mode: chooses the image, writes its bytes (a view of
// `pack`) to `output_path` (output_file.h) and then prints its name; or prints
// why there is no image, or the write's message, and writes no name.
// Returns the exit status, 0 or 1.
int select_image(std::span<const uint8_t> pack, const PackCatalogue& catalogue,
                 std::string_view otp_chip, std::string_view module, std::string_view otp_nvram,
                 const char* output_path);
