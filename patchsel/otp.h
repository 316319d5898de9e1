// otp.h - fields of the identification strings kept in the Bluetooth
// controller's one-time-programmable memory.
//
// An OTP string is fields separated by one or more underscores, leading
// underscores allowed: "C-4345_s-C0". A field is a one-byte tag, a
// hyphen, and a value that runs to the next underscore or the end; the
// value may be empty and may hold hyphens. Tags are compared exactly.
#pragma once

#include <array>
#include <span>
#include <string_view>

// Module vendor codes, indexed by the lower-cased first character of the
// NVRAM string's V field minus 'm'.
inline constexpr std::array<const char*, 9> kModuleVendors = {
    "MUR", "UNK", "UNK", "UNK", "UNK", "UNK", "UNK", "TDK", "USI",
};

// Puts the value of the first field tagged `tag` into `destination`, cut to
// its size - 1 bytes and NUL-terminated; the empty string when there is no
// such field. A token that is not a field (no hyphen after its first
// character) ends the search: nothing after it is looked at. The source
// ends at its end or at a NUL byte, whichever comes first.
void otp_field(std::string_view source, char tag, std::span<char> destination);

// The vendor code for the first character of a V field; "UNK" for any
// character outside m-u / M-U, including the NUL of an empty value.
const char* module_vendor(char first);
