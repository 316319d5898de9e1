/*
 * Picks the one firmware image in a pack that suits a chip and module, and writes it out. Fields
 * of the OTP strings and the module name become two text keys, which are matched against each
 * catalogue description. The choice then carries either the image found or the reason there is
 * none, and only a successful write is followed by the image name on standard output.
 */
#include "patchsel/image_select.h"

#include <cstdio>
#include <cstring>

#include "patchsel/otp.h"
#include "patchsel/output_file.h"

std::optional<ImageQuery> make_image_query(std::string_view otp_chip, std::string_view module,
                                           std::string_view otp_nvram) {
  ImageQuery query;
  otp_field(otp_chip, 'C', query.chip);
  otp_field(otp_chip, 's', query.revision);

  // One byte stays free for the terminator, so a name of exactly kModuleSize - 1 characters still
  // fits; a longer one is refused, not cut.
  if (module.size() > kModuleSize - 1) return std::nullopt;
  std::memcpy(query.module.data(), module.data(), module.size());
  query.module[module.size()] = '\0';
  // ASCII only: the match must not depend on a locale.
  if (query.module[0] >= 'a' && query.module[0] <= 'z')
    query.module[0] = static_cast<char>(query.module[0] - 'a' + 'A');

  std::array<char, kVendorFieldSize> vendor_field{};
  otp_field(otp_nvram, 'V', vendor_field);
  query.vendor = module_vendor(vendor_field[0]);

  // With "C-4345_s-C1" the key is "BCM4345C1 ". The closing space ends the revision, so a
  // description starting "BCM4345C10 " does not match.
  std::snprintf(query.chip_key.data(), query.chip_key.size(), "BCM%s%s ", query.chip.data(),
                query.revision.data());
  std::snprintf(query.module_key.data(), query.module_key.size(), " %s %s", query.module.data(),
                query.vendor);

  // Chip and revision change along with the key, because print_image_name builds the file name
  // from them: this chip yields BCM4345C1.hcd.
  if (std::strcmp(query.chip_key.data(), "BCM43452A3 ") == 0) {
    std::snprintf(query.chip.data(), query.chip.size(), "4345");
    std::snprintf(query.revision.data(), query.revision.size(), "C1");
    std::snprintf(query.chip_key.data(), query.chip_key.size(), "BCM4345C1 ");
  }
  return query;
}

// The chip key must open the description, while the module key may stand anywhere in it. The first
// match in catalogue order wins, and the pointer returned is into the catalogue, which must
// outlive it.
const PackImage* find_image(const PackCatalogue& catalogue, const ImageQuery& query) {
  const size_t chip_key_length = std::strlen(query.chip_key.data());
  for (uint32_t i = 0; i < catalogue.count && i < kMaxPackImages; ++i) {
    const char* description = catalogue.images[i].description.data();
    if (std::strncmp(description, query.chip_key.data(), chip_key_length) == 0 &&
        std::strstr(description, query.module_key.data()) != nullptr) {
      return &catalogue.images[i];
    }
  }
  return nullptr;
}

ImageChoice choose_image(const PackCatalogue& catalogue, std::string_view otp_chip,
                         std::string_view module, std::string_view otp_nvram) {
  ImageChoice choice{.module = module};
  const std::optional<ImageQuery> query = make_image_query(otp_chip, module, otp_nvram);
  if (!query) {
    choice.result = ImageChoiceResult::ModuleNameTooLong;
    return choice;
  }
  choice.query = *query;
  choice.image = find_image(catalogue, choice.query);
  choice.result = choice.image ? ImageChoiceResult::Chosen : ImageChoiceResult::NotFound;
  return choice;
}

void print_no_image(const ImageChoice& choice) {
  if (choice.result == ImageChoiceResult::ModuleNameTooLong) {
    // The precision bounds the print, as a string_view need not end in NUL.
    std::fprintf(stderr, "error: module name '%.*s' is longer than %zu characters.\n",
                 static_cast<int>(choice.module.size()), choice.module.data(), kModuleSize - 1);
    return;
  }
  std::fprintf(stderr, "Image for %s/%s not found.\n", choice.query.chip_key.data(),
               choice.query.module_key.data());
}

// No bounds check here: the image must come from a catalogue of this same pack.
std::span<const uint8_t> image_bytes(std::span<const uint8_t> pack, const PackImage& image) {
  return pack.subspan(image.offset, image.length);
}

void print_image_name(const ImageChoice& choice) {
  std::printf("BCM%s%s.hcd", choice.query.chip.data(), choice.query.revision.data());
}

int select_image(std::span<const uint8_t> pack, const PackCatalogue& catalogue,
                 std::string_view otp_chip, std::string_view module, std::string_view otp_nvram,
                 const char* output_path) {
  const ImageChoice choice = choose_image(catalogue, otp_chip, module, otp_nvram);
  if (choice.result != ImageChoiceResult::Chosen) {
    print_no_image(choice);
    return 1;
  }
  if (write_output_file(output_path, image_bytes(pack, *choice.image)) != 0) return 1;
  print_image_name(choice);
  return 0;
}
