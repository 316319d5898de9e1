// syscfg_fuzz - the SysCfg reader on arbitrary images.
//
// The input is the image, read through a path as the daemon reads the
// partition: every calibration provider is asked for its key, as the
// firmware assembly does, and the reader is asked for keys of the wrong
// length, which it must never find, and for the jumbo tag, which it may find
// only as the inner key of a jumbo entry.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "sequence/syscfg.h"

namespace {

// Everything found is read, so that a copy made short is caught.
void touch(const uint8_t* bytes, size_t length) {
  volatile uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
}

// Whether some 20-byte entry of the image is a jumbo entry whose key is the
// jumbo tag itself (the bytes "BTNCBTNC" at its start): the only entry a
// lookup of "CNTB" may find.
bool has_jumbo_tag_key(const uint8_t* data, size_t size) {
  constexpr std::string_view kTagTwice = "BTNCBTNC";
  for (size_t entry = 24; entry + 20 <= size; entry += 20) {
    if (std::string_view(reinterpret_cast<const char*>(data + entry), 8) == kTagTwice) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile image("syscfg");
  image.fill({data, size});

  for (const CalibrationProvider& provider : kCalibrationProviders) {
    size_t length = SIZE_MAX;
    const std::unique_ptr<uint8_t[]> bytes = read_calibration(image.path(), provider.name, &length);
    if (bytes) {
      FUZZ_CHECK(length <= size);
      touch(bytes.get(), length);
    } else {
      // Found nothing: 0, or untouched after a message.
      FUZZ_CHECK(length == 0 || length == SIZE_MAX);
    }
  }

  size_t length = SIZE_MAX;
  FUZZ_CHECK(!syscfg_read_key(image.path(), "CNTB", &length) || has_jumbo_tag_key(data, size));
  FUZZ_CHECK(!syscfg_read_key(image.path(), "MtC", &length));
  FUZZ_CHECK(!syscfg_read_key(image.path(), "MtClx", nullptr));
  return 0;
}
