// otp_fuzz - the OTP field parser on arbitrary strings.
//
// Input: byte 0 is the tag, byte 1 picks the destination's size (1 to 16),
// the rest is the OTP string. The destination is a heap block of exactly
// that size, so a write past it is caught. The value found must be the one
// a plain reading of the field syntax gives; the vendor code of every
// possible first character is looked up too.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "patchsel/otp.h"

namespace {

// Fields separated by runs of underscores: tag, hyphen, value up to the
// next underscore. A token without the hyphen ends the search.
std::string expected_field(std::string_view source, char tag, size_t capacity) {
  source = source.substr(0, source.find('\0'));
  size_t at = 0;
  while (at < source.size()) {
    if (source[at] == '_') {
      ++at;
      continue;
    }
    if (at + 1 >= source.size() || source[at + 1] != '-') return "";
    size_t end = source.find('_', at + 2);
    if (end == std::string_view::npos) end = source.size();
    if (source[at] == tag) {
      return std::string(source.substr(at + 2, std::min(end - at - 2, capacity - 1)));
    }
    at = end;
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char tag = static_cast<char>(data[0]);
  const size_t capacity = data[1] % 16 + 1;
  const std::string_view source = as_text({data + 2, size - 2});

  const std::unique_ptr<char[]> destination(new char[capacity]);
  std::memset(destination.get(), 0x5A, capacity);
  otp_field(source, tag, {destination.get(), capacity});
  const size_t length = strnlen(destination.get(), capacity);
  FUZZ_CHECK(length < capacity);
  FUZZ_CHECK(std::string_view(destination.get(), length) == expected_field(source, tag, capacity));

  const char* vendor = module_vendor(destination[0]);
  FUZZ_CHECK(vendor != nullptr && std::strlen(vendor) == 3);
  return 0;
}
