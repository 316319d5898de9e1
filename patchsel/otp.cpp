/*
 * Copies one tagged value out of an OTP string in a single forward pass, without allocating, and
 * turns a vendor letter into its code by table lookup.
 */
#include "patchsel/otp.h"

#include <algorithm>
#include <cstring>

void otp_field(std::string_view source, char tag, std::span<char> destination) {
  if (destination.empty()) return;
  destination[0] = '\0';
  source = source.substr(0, source.find('\0'));

  size_t at = 0;
  while (at < source.size()) {
    if (source[at] == '_') {
      ++at;
      continue;
    }
    const char field_tag = source[at];
    if (at + 1 >= source.size() || source[at + 1] != '-') return;
    const size_t value_start = at + 2;
    // The last field has no underscore after it: find then gives npos, which min turns into the
    // end of the source.
    const size_t value_end = std::min(source.find('_', value_start), source.size());
    if (field_tag == tag) {
      const size_t length = std::min(value_end - value_start, destination.size() - 1);
      std::memcpy(destination.data(), source.data() + value_start, length);
      destination[length] = '\0';
      return;
    }
    at = value_end;
  }
}

const char* module_vendor(char first) {
  // ASCII case mapping only: the result must not depend on a locale.
  const int lower = first >= 'A' && first <= 'Z' ? first - 'A' + 'a' : first;
  // 'T' becomes 't' and gives 7, "TDK"; 'l' gives -1.
  const int index = lower - 'm';
  if (index < 0 || index >= static_cast<int>(kModuleVendors.size())) return "UNK";
  return kModuleVendors[static_cast<size_t>(index)];
}
