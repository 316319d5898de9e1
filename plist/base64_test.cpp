#include "plist/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/test_allocation_failure.h"
#include "testing/hex.h"
#include "samples/plist_writer.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The decoder written the plain way, one character at a time with the
// 32-bit accumulator, to hold the fast one against.
std::optional<std::vector<uint8_t>> reference_decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    const void* at = std::memchr(kAlphabet, c, 64);
    if (at) return static_cast<int>(static_cast<const char*>(at) - kAlphabet);
    return c == '=' ? 64 : 255;
  };
  size_t valid = 0, pads = 0;
  for (char c : text) {
    const int v = value_of(c);
    if (v < 64 && pads > 0) return std::nullopt;
    valid += v < 64;
    pads += v == 64;
  }
  if ((valid + pads) % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  uint32_t accumulator = 0;
  int pending = 0;
  for (char c : text) {
    const int v = value_of(c);
    if (v >= 64) continue;
    accumulator |= static_cast<uint32_t>(v) << (26 - pending);
    pending += 6;
    if (pending >= 8) {
      out.push_back(static_cast<uint8_t>(accumulator >> 24));
      accumulator <<= 8;
      pending -= 8;
    }
  }
  EXPECT_EQ(out.size(), valid * 3 / 4);
  return out;
}

// Decodes `text` and checks the trailing zero byte. Null result: nullopt,
// and out_length must be untouched. The decoder gets a heap copy of exactly
// the text's size, with no NUL after it, so that the sanitizers catch a
// read past its end.
std::optional<std::vector<uint8_t>> decode(std::string_view text) {
  const std::unique_ptr<char[]> exact(new char[text.size()]);
  std::copy(text.begin(), text.end(), exact.get());
  size_t length = 12345;
  std::unique_ptr<uint8_t[]> bytes =
      base64_decode(std::string_view(exact.get(), text.size()), &length);
  if (!bytes) {
    EXPECT_EQ(length, 12345u);
    return std::nullopt;
  }
  EXPECT_EQ(bytes[length], 0);
  return std::vector<uint8_t>(bytes.get(), bytes.get() + length);
}

TEST(Base64Decode, AcceptsAndRefusesAsTheFormatSays) {
  struct Case {
    const char* text;
    const char* bytes;  // hex, or null for a refused text
  };
  const Case kCases[] = {
      {"QUJD", "41 42 43"},
      {"QUI=", "41 42"},
      {"QQ==", "41"},
      {"QR==", "41"},  // leftover bits dropped
      {"QQ======", "41"},
      {"Q===", ""},
      {"====", ""},
      {"", ""},
      {" \n\t ", ""},
      {"QQ", nullptr},  // no pads
      {"Q", nullptr},
      {"QQ=", nullptr},
      {"QUJDQ", nullptr},
      {"QQ=A", nullptr},
      {"QQ==QUJD", nullptr},
      {"QQ== \n A", nullptr},  // data after a pad, blanks between
      {"=QUJ", nullptr},
      {"QU-JD", "41 42 43"},
      {"QUJD\n", "41 42 43"},  // ends in a skipped byte
      {"\n\t\tQU\n\t\tJD\n\t", "41 42 43"},
      {"QQ=\n  =", "41"},
      {"QUJDREVG", "41 42 43 44 45 46"},
      {"QUJDREVGRw==", "41 42 43 44 45 46 47"},
      {"////", "FF FF FF"},
      {"++++", "FB EF BE"},
      {"AAAA", "00 00 00"},
      {"QU\xc3\xa9JD", "41 42 43"},  // non-ASCII bytes are skipped
      {"\xff\x80QUJD\xfe", "41 42 43"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    const auto got = decode(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(to_hex(*got), to_hex(from_hex(c.bytes)));
    }
  }
}

// Every byte value in the fourth place of "QUJ?": the 64 alphabet
// characters complete the group, "=" pads it, anything else (NUL among
// them) is skipped and leaves three characters, which is refused.
TEST(Base64Decode, ClassifiesEveryByteValue) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE("byte " + std::to_string(b));
    const std::vector<char> text = {'Q', 'U', 'J', static_cast<char>(b)};
    const auto got = decode(std::string_view(text.data(), text.size()));
    const void* at = b == 0 ? nullptr : std::memchr(kAlphabet, b, 64);
    if (at) {
      const int value = static_cast<int>(static_cast<const char*>(at) - kAlphabet);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, (std::vector<uint8_t>{0x41, 0x42, static_cast<uint8_t>(0x40 | value)}));
    } else if (b == '=') {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, (std::vector<uint8_t>{0x41, 0x42}));
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(Base64Decode, SkipsNulBytesInsideTheText) {
  const std::vector<char> text = {'\0', 'Q', 'U', '\0', '\0', 'J', 'D',
                                  '\0', 'Q', 'Q', '=',  '\0', '='};
  const auto got = decode(std::string_view(text.data(), text.size()));
  ASSERT_TRUE(got);
  EXPECT_EQ(to_hex(*got), "41 42 43 41");
}

// Random texts mixing the alphabet with pads, line breaks, indentation,
// stray punctuation and NULs, so that groups straddle skipped bytes at
// every offset. Both decoders must agree on acceptance and on the bytes.
TEST(Base64Decode, AgreesWithThePlainDecoderOnRandomTexts) {
  std::mt19937 random(77);
  const std::string noise = std::string("\n\t \r-.=\x80\xff") + '\0';
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const size_t size = random() % 120;
    const unsigned noise_rate = 2 + random() % 16;  // 1 byte in noise_rate is noise
    for (size_t i = 0; i < size; ++i) {
      if (random() % noise_rate == 0) {
        text += noise[random() % noise.size()];
      } else {
        text += kAlphabet[random() % 64];
      }
    }
    // Often end the text like a real one: pad it to a whole group.
    if (random() % 2) {
      size_t valid = 0;
      for (char c : text) valid += std::memchr(kAlphabet, c, 64) != nullptr;
      if (text.find('=') == std::string::npos) text.append((4 - valid % 4) % 4, '=');
    }
    SCOPED_TRACE("text " + to_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    const auto want = reference_decode(text);
    const auto got = decode(text);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      ASSERT_EQ(*got, *want);
      ++accepted;
    }
  }
  EXPECT_GT(accepted, 1000);  // the mix must exercise decoding, not only refusal
}

TEST(Base64Decode, RoundTripsWrappedIndentedText) {
  std::mt19937 random(5);
  for (size_t size : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 1000u, 100000u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    const std::string text = "\n" + base64_encode_lines(bytes, "\t\t") + "\t";
    const auto got = decode(text);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == bytes);
  }
}

TEST(Base64Decode, RunningOutOfMemoryGivesNull) {
  AllocationFailure failure(0);
  size_t length = 7;
  EXPECT_FALSE(base64_decode("QUJD", &length));
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(failure.seen(), 1);
}

}  // namespace
