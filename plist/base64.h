// base64.h - the base64 decoder behind property-list data values.
//
// The standard alphabet (A-Z a-z 0-9 + /) carries the data and "=" pads;
// every other byte (line breaks, indentation, stray punctuation, NUL) is
// skipped. Real files wrap the text at 76 columns and indent it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// Decodes `text` into a new buffer of floor(valid * 3 / 4) bytes followed
// by one zero byte, where valid counts the alphabet characters. Bits left
// over at the end (fewer than 8) are dropped whatever their value. The
// decoded length goes to `out_length` when it is given.
//
// Null (and `out_length` untouched) when the text is malformed or memory
// runs out. Malformed means: an alphabet character after any "=", or a
// count of alphabet characters plus "=" that is not a multiple of 4.
// Extra "=" are accepted on that condition, so "QQ======" gives one byte.
// A text without alphabet characters gives a zero-length buffer.
std::unique_ptr<uint8_t[]> base64_decode(std::string_view text, size_t* out_length = nullptr);
