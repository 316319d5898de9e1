// hex.h - byte fixtures written as hexadecimal text, for the daemon's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// "18 E1 30 01" -> {0x18, 0xE1, 0x30, 0x01}. Blanks and line breaks are
// ignored; anything else that is not a hex digit aborts the test binary.
std::vector<uint8_t> from_hex(std::string_view text);

// {0x18, 0xE1} -> "18 E1".
std::string to_hex(const uint8_t* bytes, size_t length);
std::string to_hex(const std::vector<uint8_t>& bytes);
