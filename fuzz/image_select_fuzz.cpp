// image_select_fuzz - patchsel's selection mode on arbitrary arguments and
// packs.
//
// Input: three lines, the OTP chip string, the module name and the OTP
// NVRAM string (each cut at a NUL, as an argument would be), then the pack.
// The pack is loaded from a path and scanned silently, and select_image
// runs with /dev/null as the output file, as patchsel's selection mode
// does; the chosen image is written there and its name printed.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <optional>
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
  const int status =
      select_image(pack_bytes(*pack), catalogue, otp_chip, module, otp_nvram, "/dev/null");
  FUZZ_CHECK(status == 0 || status == 1);
  if (status == 0) {
    const std::optional<ImageQuery> query = make_image_query(otp_chip, module, otp_nvram);
    FUZZ_CHECK(query && find_image(catalogue, *query) != nullptr);
  }

  if (pack->bytes)
    ASAN_UNPOISON_MEMORY_REGION(pack->bytes.get() + rest.size(), mapped - rest.size());
  return 0;
}
