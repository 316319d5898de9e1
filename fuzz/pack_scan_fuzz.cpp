// pack_scan_fuzz - patchsel's pack reader and scanner on arbitrary packs.
//
// The input is the pack, loaded from a path as patchsel loads it, then
// scanned in list mode (the list goes to standard output) and in selection
// mode. The pack buffer is a page-rounded mapping, so the bytes between
// the end of the pack and the end of the mapping are marked unreadable for
// the sanitizer: a scan that reads past the pack is caught.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "fuzz/fuzz_support.h"
#include "patchsel/pack_file.h"
#include "patchsel/pack_scan.h"

namespace {

void check_catalogue(const PackCatalogue& catalogue, uint64_t pack_size) {
  FUZZ_CHECK(catalogue.count <= kMaxPackImages);
  uint64_t end = 0;
  for (uint32_t i = 0; i < catalogue.count; ++i) {
    const PackImage& image = catalogue.images[i];
    FUZZ_CHECK(image.offset >= end);
    FUZZ_CHECK(image.length >= 3);
    FUZZ_CHECK(image.offset <= pack_size && image.length <= pack_size - image.offset);
    FUZZ_CHECK(std::memchr(image.description.data(), '\0', image.description.size()) != nullptr);
    end = image.offset + image.length;
  }
}

bool same_catalogue(const PackCatalogue& a, const PackCatalogue& b) {
  if (a.count != b.count) return false;
  for (uint32_t i = 0; i < a.count; ++i) {
    if (a.images[i].offset != b.images[i].offset || a.images[i].length != b.images[i].length ||
        std::strcmp(a.images[i].description.data(), b.images[i].description.data()) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file("pack");
  file.fill({data, size});

  std::optional<PackBuffer> pack = load_pack(file.path());
  FUZZ_CHECK(pack.has_value());
  FUZZ_CHECK(pack->size == size);
  const size_t mapped = pack->bytes.get_deleter().mapped;
  if (pack->bytes) {
    FUZZ_CHECK(std::memcmp(pack->bytes.get(), data, size) == 0);
    ASAN_POISON_MEMORY_REGION(pack->bytes.get() + size, mapped - size);
  }

  const PackCatalogue listed = scan_pack(pack_bytes(*pack), true);
  const PackCatalogue selected = scan_pack(pack_bytes(*pack), false);
  check_catalogue(listed, pack->size);
  FUZZ_CHECK(same_catalogue(listed, selected));

  if (pack->bytes) ASAN_UNPOISON_MEMORY_REGION(pack->bytes.get() + size, mapped - size);
  return 0;
}
