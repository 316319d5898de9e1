// image_select_fuzz - patchsel's selection mode on arbitrary arguments and
// packs.
//
// Input: three lines, the OTP chip string, the module name and the OTP
// NVRAM string (each cut at a NUL, as an argument would be), then the pack.
// The pack is loaded from a path and scanned silently, and choose_image
// picks the image as patchsel's selection mode does (it writes nothing and
// prints nothing).
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "patchsel/image_select.h"
#include "patchsel/pack_file.h"
#include "patchsel/pack_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file("pack");
  std::string_view rest = as_text({data, size});
  const std::string otp_chip = as_argument(take_part(rest, "\n"));
  const std::string module = as_argument(take_part(rest, "\n"));
  const std::string otp_nvram = as_argument(take_part(rest, "\n"));
  file.fill(rest);

  std::optional<PackBuffer> pack = load_pack(file.path());
  FUZZ_CHECK(pack.has_value());
  const size_t mapped = pack->bytes.get_deleter().mapped;
  if (pack->bytes) ASAN_POISON_MEMORY_REGION(pack->bytes.get() + rest.size(), mapped - rest.size());

  const PackCatalogue catalogue = scan_pack(pack_bytes(*pack), false);
  const ImageChoice choice = choose_image(catalogue, otp_chip, module, otp_nvram);
  const std::optional<ImageQuery> query = make_image_query(otp_chip, module, otp_nvram);
  switch (choice.result) {
    case ImageChoiceResult::Chosen: {
      FUZZ_CHECK(query && find_image(catalogue, *query) == choice.image);
      FUZZ_CHECK(choice.image >= catalogue.images.data() &&
                 choice.image < catalogue.images.data() + catalogue.count);
      // What the program would write lies inside the pack.
      const std::span<const uint8_t> whole = pack_bytes(*pack);
      FUZZ_CHECK(choice.image->offset <= whole.size() &&
                 choice.image->length <= whole.size() - choice.image->offset);
#if __has_feature(address_sanitizer)  // not in the coverage build
      const std::span<const uint8_t> bytes = image_bytes(whole, *choice.image);
      FUZZ_CHECK(__asan_region_is_poisoned(const_cast<uint8_t*>(bytes.data()), bytes.size()) ==
                 nullptr);
#endif
      break;
    }
    case ImageChoiceResult::NotFound:
      FUZZ_CHECK(query && choice.image == nullptr && find_image(catalogue, *query) == nullptr);
      break;
    case ImageChoiceResult::ModuleNameTooLong:
      FUZZ_CHECK(!query && choice.image == nullptr);
      break;
  }

  if (pack->bytes)
    ASAN_UNPOISON_MEMORY_REGION(pack->bytes.get() + rest.size(), mapped - rest.size());
  return 0;
}
