#include "plist/base64.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "common/large_buffer.h"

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

// Counts the alphabet characters 16 bytes at a time, with GCC's portable
// vector extensions (SSE2 on the build host, NEON on the device). It must
// agree with kClass byte for byte; the tests hold every byte value to it.
using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Lanes16 = int8_t __attribute__((vector_size(16)));  // comparison results: 0 or -1

size_t count_alphabet(const uint8_t* p, const uint8_t* end) {
  size_t total = 0;
  while (end - p >= 16) {
    // At most 127 blocks per round, so that each lane's count fits a byte.
    const size_t blocks = std::min<size_t>(static_cast<size_t>(end - p) / 16, 127);
    Lanes16 counts = {};
    for (size_t i = 0; i < blocks; ++i, p += 16) {
      Bytes16 v;
      std::memcpy(&v, p, sizeof v);
      // Letters of either case land on 'a'-'z' once bit 5 is set.
      const Lanes16 letter = static_cast<Bytes16>((v | 0x20) - 'a') < 26;
      const Lanes16 digit = static_cast<Bytes16>(v - '0') < 10;
      const Lanes16 sign = (v == '+') | (v == '/');
      counts -= letter | digit | sign;
    }
    for (int lane = 0; lane < 16; ++lane) total += counts[lane];
  }
  for (; p < end; ++p) total += kClass[*p] < 64;
  return total;
}

void put_group(uint8_t* out, uint32_t group) {
  out[0] = static_cast<uint8_t>(group >> 16);
  out[1] = static_cast<uint8_t>(group >> 8);
  out[2] = static_cast<uint8_t>(group);
}

// A 24-bit group's three bytes, most significant first, written as four:
// the fourth is overwritten by whatever comes next. Every whole group ends
// at most at the last data byte, so the fourth lands at most on the place
// of the closing zero byte, which is written last.
void put_group_wide(uint8_t* out, uint32_t group) {
  out[0] = static_cast<uint8_t>(group >> 16);
  out[1] = static_cast<uint8_t>(group >> 8);
  out[2] = static_cast<uint8_t>(group);
  out[3] = 0;
}

// Whole groups of four alphabet characters, the bulk of every line: two
// groups at a time, then one. Stops at the first group that holds another
// byte, or where fewer than four bytes are left; `p` and `out` are moved on
// past what was decoded.
void decode_groups(const uint8_t*& p, const uint8_t* end, uint8_t*& out) {
  while (end - p >= 8) {
    const uint32_t first = kQuad0[p[0]] | kQuad1[p[1]] | kQuad2[p[2]] | kQuad3[p[3]];
    const uint32_t second = kQuad0[p[4]] | kQuad1[p[5]] | kQuad2[p[6]] | kQuad3[p[7]];
    if ((first | second) & kBadQuad) break;
    put_group_wide(out, first);
    put_group_wide(out + 3, second);
    out += 6;
    p += 8;
  }
  while (end - p >= 4) {
    const uint32_t quad = kQuad0[p[0]] | kQuad1[p[1]] | kQuad2[p[2]] | kQuad3[p[3]];
    if (quad & kBadQuad) break;
    put_group(out, quad);
    out += 3;
    p += 4;
  }
}

// The bits of a group left unfinished at the end: 12 or 18 give one or two
// bytes; the rest of the bits, and a lone character's 6, are dropped.
void put_partial_group(uint8_t* out, uint32_t group, int pending) {
  if (pending == 2) {
    out[0] = static_cast<uint8_t>(group >> 4);
  } else if (pending == 3) {
    out[0] = static_cast<uint8_t>(group >> 10);
    out[1] = static_cast<uint8_t>(group >> 2);
  }
}

// Writes exactly floor(alphabet characters * 3 / 4) bytes.
void decode_into(const uint8_t* p, const uint8_t* end, uint8_t* out) {
  uint32_t group = 0;  // the pending characters' bits, low end
  int pending = 0;     // characters in `group`, 0-3
  while (p < end) {
    if (pending == 0) {
      decode_groups(p, end, out);
      if (p == end) break;
    }
    // One character at a time across line breaks, indentation and pads;
    // a run of skipped bytes is passed over at once.
    const uint8_t value = kClass[*p++];
    if (value >= 64) {
      while (p < end && kClass[*p] >= 64) ++p;
      continue;
    }
    group = group << 6 | value;
    if (++pending == 4) {
      put_group(out, group);
      out += 3;
      group = 0;
      pending = 0;
    }
  }
  put_partial_group(out, group, pending);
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
  std::unique_ptr<uint8_t[]> out = new_buffer(length + 1);
  if (!out) return nullptr;
  decode_into(begin, data_end, out.get());
  out[length] = 0;
  if (out_length) *out_length = length;
  return out;
}
