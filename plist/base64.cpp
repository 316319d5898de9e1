#include "plist/base64.h"

#include <array>
#include <cstring>
#include <new>

namespace {

// What a byte means in base64 text: 0-63 for the alphabet, kBase64Pad for
// "=", kBase64Skip for anything else.
constexpr uint8_t kBase64Pad = 64;
constexpr uint8_t kBase64Skip = 255;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> table{};
  table.fill(kBase64Skip);
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  table['='] = kBase64Pad;
  return table;
}();

// 1 for the 64 alphabet characters, 0 for every other byte.
constexpr std::array<uint8_t, 256> kIsAlphabet = [] {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = kClass[i] < 64 ? 1 : 0;
  return table;
}();

// A character's 6 bits placed at position `slot` (0-3) of a 24-bit group.
// Bytes outside the alphabet set kBadQuad, so that one test after OR-ing
// four lookups tells whether a whole group of four is clean.
constexpr uint32_t kBadQuad = 1u << 24;
using QuadTable = std::array<uint32_t, 256>;
constexpr QuadTable quad_table(int slot) {
  QuadTable table{};
  for (int i = 0; i < 256; ++i) {
    table[i] = kClass[i] < 64 ? uint32_t{kClass[i]} << (18 - 6 * slot) : kBadQuad;
  }
  return table;
}
constexpr QuadTable kQuad0 = quad_table(0);
constexpr QuadTable kQuad1 = quad_table(1);
constexpr QuadTable kQuad2 = quad_table(2);
constexpr QuadTable kQuad3 = quad_table(3);

size_t count_alphabet(const uint8_t* p, const uint8_t* end) {
  // Four independent sums keep the loads from waiting on one another.
  size_t a = 0, b = 0, c = 0, d = 0;
  for (; end - p >= 4; p += 4) {
    a += kIsAlphabet[p[0]];
    b += kIsAlphabet[p[1]];
    c += kIsAlphabet[p[2]];
    d += kIsAlphabet[p[3]];
  }
  for (; p < end; ++p) a += kIsAlphabet[*p];
  return a + b + c + d;
}

void put_group(uint8_t* out, uint32_t group) {
  out[0] = static_cast<uint8_t>(group >> 16);
  out[1] = static_cast<uint8_t>(group >> 8);
  out[2] = static_cast<uint8_t>(group);
}

// Writes exactly floor(alphabet characters * 3 / 4) bytes.
void decode_into(const uint8_t* p, const uint8_t* end, uint8_t* out) {
  uint32_t group = 0;  // the pending characters' bits, low end
  int pending = 0;     // characters in `group`, 0-3
  while (p < end) {
    if (pending == 0) {
      // Whole groups of four alphabet characters, the bulk of every line.
      while (end - p >= 4) {
        const uint32_t quad = kQuad0[p[0]] | kQuad1[p[1]] | kQuad2[p[2]] | kQuad3[p[3]];
        if (quad & kBadQuad) break;
        put_group(out, quad);
        out += 3;
        p += 4;
      }
      if (p == end) break;
    }
    // One character at a time across line breaks, indentation and pads.
    const uint8_t value = kClass[*p++];
    if (value >= 64) continue;
    group = group << 6 | value;
    if (++pending == 4) {
      put_group(out, group);
      out += 3;
      group = 0;
      pending = 0;
    }
  }
  // 12 or 18 bits left give one or two bytes; the rest of the bits, and a
  // lone character's 6, are dropped.
  if (pending == 2) {
    out[0] = static_cast<uint8_t>(group >> 4);
  } else if (pending == 3) {
    out[0] = static_cast<uint8_t>(group >> 10);
    out[1] = static_cast<uint8_t>(group >> 2);
  }
}

}  // namespace

std::unique_ptr<uint8_t[]> base64_decode(std::string_view text, size_t* out_length) {
  const auto* begin = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = begin + text.size();

  // Everything before the first "=" is data; after it only pads and
  // skipped bytes may follow.
  const void* first_pad = text.empty() ? nullptr : std::memchr(begin, '=', text.size());
  const uint8_t* data_end = first_pad ? static_cast<const uint8_t*>(first_pad) : end;
  const size_t valid = count_alphabet(begin, data_end);
  size_t pads = 0;
  for (const uint8_t* p = data_end; p < end; ++p) {
    const uint8_t value = kClass[*p];
    if (value < 64) return nullptr;
    pads += value == kBase64Pad;
  }
  if ((valid + pads) % 4 != 0) return nullptr;

  const size_t length = valid / 4 * 3 + valid % 4 * 3 / 4;
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[length + 1]);
  if (!out) return nullptr;
  decode_into(begin, data_end, out.get());
  out[length] = 0;
  if (out_length) *out_length = length;
  return out;
}
