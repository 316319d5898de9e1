#include "sequence/syscfg.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/test_allocation_failure.h"
#include "testing/hex.h"
#include "testing/machine_skip.h"
#include "testing/scratch.h"
#include "samples/syscfg_image.h"

namespace {

constexpr size_t kUnwritten = 0xDEADBEEF;

struct Answer {
  std::unique_ptr<uint8_t[]> data;
  size_t length = kUnwritten;  // the out length, as the call left it
  std::string message;         // what the call printed on stderr

  std::vector<uint8_t> bytes() const {
    return data && length != kUnwritten ? std::vector<uint8_t>(data.get(), data.get() + length)
                                        : std::vector<uint8_t>{};
  }
};

// The entries of a listing, read from its image as the check lists them.
std::vector<SyscfgEntryInfo> listed_entries(const SyscfgListing& listing) {
  std::vector<SyscfgEntryInfo> entries;
  for (uint32_t i = 0; listing.header_valid && i < listing.header.entry_count; ++i)
    entries.push_back(syscfg_listed_entry(listing, i));
  return entries;
}

// The indexes of the listed entries whose data do not fit.
std::vector<uint32_t> listed_misfits(const SyscfgListing& listing) {
  std::vector<uint32_t> misfits;
  for (const SyscfgEntryInfo& e : listed_entries(listing)) {
    if (!syscfg_data_fits(e, listing.header.declared_size)) misfits.push_back(e.index);
  }
  return misfits;
}

Answer read_key(const std::string& path, std::string_view key) {
  Answer answer;
  testing::internal::CaptureStderr();
  answer.data = syscfg_read_key(path.c_str(), key, &answer.length);
  answer.message = testing::internal::GetCapturedStderr();
  return answer;
}

// Writes each image to a file in a scratch folder of this test's own.
class SyscfgReader : public testing::Test {
 protected:
  std::string write_image(const std::vector<uint8_t>& bytes) {
    const std::string path = scratch_.file(std::to_string(images_++) + ".img");
    write_file(path, bytes);
    return path;
  }
  std::string write_image(const SyscfgImage& image) { return write_image(build_syscfg(image)); }

  ScratchDir scratch_;

 private:
  size_t images_ = 0;
};

// Header 24 bytes, three entries of 20, then the 40 bytes of MtCl.
constexpr uint32_t kValidSize = 124;
constexpr uint32_t kValidMtClOffset = 84;

SyscfgImage valid_image() {
  SyscfgImage image;
  image.entries = {
      syscfg_jumbo("MtCl", syscfg_ramp(40, 0x80)),
      syscfg_plain("OrbG", syscfg_ramp(16, 0x40)),
      syscfg_plain("SDAC", syscfg_ramp(16, 0xC0)),
  };
  return image;
}

TEST_F(SyscfgReader, ReadsPlainAndJumboEntriesOfAHandWrittenImage) {
  const std::string path = write_image(from_hex(
      "67 66 43 53  00 00 00 00  44 00 00 00  00 00 00 00 00 00 00 00  02 00 00 00"  // header
      "47 62 72 4F  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"     // "OrbG", 16 bytes
      "42 54 4E 43  6C 43 74 4D  04 00 00 00  40 00 00 00  00 00 00 00"  // "CNTB" "MtCl" 4 @0x40
      "A1 B2 C3 D4"));
  const Answer plain = read_key(path, "OrbG");
  EXPECT_EQ(to_hex(plain.bytes()), "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
  EXPECT_EQ(plain.length, 16u);
  EXPECT_EQ(plain.message, "");
  const Answer jumbo = read_key(path, "MtCl");
  EXPECT_EQ(to_hex(jumbo.bytes()), "A1 B2 C3 D4");
  EXPECT_EQ(jumbo.length, 4u);
  EXPECT_EQ(jumbo.message, "");
}

TEST_F(SyscfgReader, AnswersEveryKeyOfAValidImage) {
  const std::vector<uint8_t> bytes = build_syscfg(valid_image());
  ASSERT_EQ(bytes.size(), kValidSize);
  const std::string path = write_image(bytes);
  const struct {
    const char* key;
    std::vector<uint8_t> data;
  } kKeys[] = {
      {"MtCl", syscfg_ramp(40, 0x80)},
      {"OrbG", syscfg_ramp(16, 0x40)},
      {"SDAC", syscfg_ramp(16, 0xC0)},
  };
  for (const auto& k : kKeys) {
    SCOPED_TRACE(k.key);
    const Answer answer = read_key(path, k.key);
    ASSERT_NE(answer.data, nullptr);
    EXPECT_EQ(answer.bytes(), k.data);
    EXPECT_EQ(answer.message, "");
  }
}

// One field broken per case. Numbers print unsigned, so those above
// 2,147,483,647 must not come out negative.
TEST_F(SyscfgReader, RefusesABrokenFieldWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(SyscfgImage&)> damage;
    const char* message;
  };
  auto jumbo = [](uint32_t offset, uint32_t length) {
    return [=](SyscfgImage& image) {
      image.entries[0] = syscfg_jumbo_fields("MtCl", length, offset);
      image.image_size = kValidSize;
    };
  };
  const Case kCases[] = {
      {"magic stored the other way round", [](SyscfgImage& image) { image.magic = 0x67664353; },
       "SysCfg header magic value incorrect.\n"},
      {"magic one bit off", [](SyscfgImage& image) { image.magic ^= 0x100; },
       "SysCfg header magic value incorrect.\n"},
      {"declared size one above the file",
       [](SyscfgImage& image) { image.declared_size = kValidSize + 1; },
       "SysCfg header declares 125 bytes, but only 124 in file.\n"},
      {"declared size above 2^31", [](SyscfgImage& image) { image.declared_size = 0x80000000; },
       "SysCfg header declares 2147483648 bytes, but only 124 in file.\n"},
      {"declared size all ones", [](SyscfgImage& image) { image.declared_size = 0xFFFFFFFF; },
       "SysCfg header declares 4294967295 bytes, but only 124 in file.\n"},
      {"entry table one byte past the declared size",
       [](SyscfgImage& image) { image.declared_size = 24 + 3 * 20 - 1; },
       "SysCfg header declares 3 entries, does not fit in 83 bytes.\n"},
      {"one entry too many", [](SyscfgImage& image) { image.entry_count = 6; },
       "SysCfg header declares 6 entries, does not fit in 124 bytes.\n"},
      // 24 + 20 x 0xCCCCCCCD is 28 once cut to 32 bits.
      {"entry table that wraps 32 bits", [](SyscfgImage& image) { image.entry_count = 0xCCCCCCCD; },
       "SysCfg header declares 3435973837 entries, does not fit in 124 bytes.\n"},
      {"entry count all ones", [](SyscfgImage& image) { image.entry_count = 0xFFFFFFFF; },
       "SysCfg header declares 4294967295 entries, does not fit in 124 bytes.\n"},
      {"jumbo data one byte past the declared size", jumbo(kValidMtClOffset + 1, 40),
       "SysCfg jumbo key 'MtCl' does not fit in 124 bytes (85+40).\n"},
      {"jumbo offset past the declared size, length 0", jumbo(kValidSize + 1, 0),
       "SysCfg jumbo key 'MtCl' does not fit in 124 bytes (125+0).\n"},
      // Cut to 32 bits, each of these sums would be 16.
      {"jumbo offset that wraps 32 bits", jumbo(0xFFFFFFF0, 0x20),
       "SysCfg jumbo key 'MtCl' does not fit in 124 bytes (4294967280+32).\n"},
      {"jumbo length that wraps 32 bits", jumbo(0x20, 0xFFFFFFF0),
       "SysCfg jumbo key 'MtCl' does not fit in 124 bytes (32+4294967280).\n"},
      {"jumbo length all ones", jumbo(0, 0xFFFFFFFF),
       "SysCfg jumbo key 'MtCl' does not fit in 124 bytes (0+4294967295).\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SyscfgImage image = valid_image();
    c.damage(image);
    const std::vector<uint8_t> bytes = build_syscfg(image);
    ASSERT_EQ(bytes.size(), kValidSize);
    const Answer answer = read_key(write_image(bytes), "MtCl");
    EXPECT_EQ(answer.data, nullptr);
    EXPECT_EQ(answer.length, kUnwritten);
    EXPECT_EQ(answer.message, c.message);
  }
}

// The key in "jumbo key '...' does not fit" comes from the image: a byte
// that is not printable ASCII is shown escaped, so that a damaged image
// cannot write to the terminal (ESC [2J clears it) or cut the message (a
// NUL); a printable key reads as it is. The reader and the lister print
// the same.
TEST_F(SyscfgReader, ShowsAKeyOfBytesThatAreNotPrintableEscaped) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> kKeys[] = {
      {"\x1B[2J", "\\x1B[2J"},
      {"Mt\0\0"s, "Mt\\x00\\x00"},
      {"\t\r\n\x7F", "\\t\\r\\n\\x7F"},
      {"\xE9t\xC3\xA9", "\\xE9t\\xC3\\xA9"},
      {" MtC", " MtC"},
      {"'\"\\%", "'\"\\%"},
  };
  for (const auto& [key, shown] : kKeys) {
    SCOPED_TRACE(shown);
    ASSERT_EQ(4u, key.size());
    SyscfgImage image = valid_image();
    image.entries[0] = syscfg_jumbo_fields(key, 40, kValidMtClOffset + 1);
    image.image_size = kValidSize;
    const std::string path = write_image(image);
    const std::string message =
        "SysCfg jumbo key '" + shown + "' does not fit in 124 bytes (85+40).\n";
    EXPECT_EQ(read_key(path, key).message, message);
    testing::internal::CaptureStderr();
    SyscfgListing listing;
    EXPECT_EQ(1, syscfg_list(path.c_str(), listing));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
  }
}

// Every prefix of a valid image: the declared size stays that of the whole.
TEST_F(SyscfgReader, RefusesEveryCutOfAValidImage) {
  const std::vector<uint8_t> whole = build_syscfg(valid_image());
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string path =
        write_image(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(n)));
    const Answer answer = read_key(path, "MtCl");
    EXPECT_EQ(answer.data, nullptr);
    EXPECT_EQ(answer.length, kUnwritten);
    EXPECT_EQ(answer.message, n < 24 ? std::string("SysCfg too small for header.\n")
                                     : "SysCfg header declares 124 bytes, but only " +
                                           std::to_string(n) + " in file.\n");
  }
}

TEST_F(SyscfgReader, TakesJumboDataThatEndsAtTheDeclaredSize) {
  SyscfgImage image;
  image.entries = {syscfg_jumbo("MtCl", syscfg_ramp(0x100, 0x11))};
  image.entries[0].offset = 0x400;
  ASSERT_EQ(build_syscfg(image).size(), 0x500u);

  const Answer fits = read_key(write_image(image), "MtCl");
  EXPECT_EQ(fits.bytes(), syscfg_ramp(0x100, 0x11));
  EXPECT_EQ(fits.length, 0x100u);
  EXPECT_EQ(fits.message, "");

  image.declared_size = 0x4FF;
  const Answer one_short = read_key(write_image(image), "MtCl");
  EXPECT_EQ(one_short.data, nullptr);
  EXPECT_EQ(one_short.length, kUnwritten);
  EXPECT_EQ(one_short.message, "SysCfg jumbo key 'MtCl' does not fit in 1279 bytes (1024+256).\n");
}

TEST_F(SyscfgReader, AnswersAnEmptyJumboEntryWithAnEmptyBuffer) {
  for (uint32_t offset : {uint32_t{24 + 20}, uint32_t{0}, uint32_t{30}}) {
    SCOPED_TRACE(offset);
    SyscfgImage image;
    image.entries = {syscfg_jumbo_fields("PxCl", 0, offset)};
    ASSERT_EQ(build_syscfg(image).size(), 44u);
    const Answer answer = read_key(write_image(image), "PxCl");
    EXPECT_NE(answer.data, nullptr);
    EXPECT_EQ(answer.length, 0u);
    EXPECT_EQ(answer.message, "");
  }
}

TEST_F(SyscfgReader, AnswersTheFirstOfTwoEntriesWithTheSameKey) {
  const std::vector<uint8_t> a = syscfg_ramp(16, 0xA0);
  const std::vector<uint8_t> b = syscfg_ramp(24, 0xB0);
  SyscfgImage plain_first;
  plain_first.entries = {syscfg_plain("MtCl", a), syscfg_jumbo("MtCl", b)};
  EXPECT_EQ(read_key(write_image(plain_first), "MtCl").bytes(), a);
  SyscfgImage jumbo_first;
  jumbo_first.entries = {syscfg_jumbo("MtCl", b), syscfg_plain("MtCl", a)};
  EXPECT_EQ(read_key(write_image(jumbo_first), "MtCl").bytes(), b);
}

// The scan stops at the match: a jumbo entry of another key, or one that
// comes after the match, is not checked.
TEST_F(SyscfgReader, ChecksOnlyTheMatchingJumboEntry) {
  SyscfgImage image;
  image.entries = {
      syscfg_jumbo_fields("OFCl", 0xFFFFFFFF, 0xFFFFFFFF),
      syscfg_plain("MtCl", syscfg_ramp(16)),
      syscfg_jumbo_fields("MtCl", 0x100, 0xFFFFFF00),
  };
  const Answer answer = read_key(write_image(image), "MtCl");
  EXPECT_EQ(answer.bytes(), syscfg_ramp(16));
  EXPECT_EQ(answer.message, "");
}

TEST_F(SyscfgReader, AnswersNoneWithLengthZeroForAMissingKey) {
  const std::string path = write_image(valid_image());
  // The jumbo tag is never a key; keys compare exactly, case included.
  for (const char* key : {"PxCl", "CNTB", "mtcl", "MtC", "MtClM", ""}) {
    SCOPED_TRACE(key);
    const Answer answer = read_key(path, key);
    EXPECT_EQ(answer.data, nullptr);
    EXPECT_EQ(answer.length, 0u);
    EXPECT_EQ(answer.message, "");
  }
}

// Only the inner key of a jumbo entry is compared, so a jumbo entry may
// itself be keyed "CNTB"; its tag alone never matches.
TEST_F(SyscfgReader, FindsAJumboEntryKeyedWithTheJumboTag) {
  SyscfgImage image;
  image.entries = {syscfg_plain("MtCl", syscfg_ramp(16)), syscfg_jumbo("CNTB", syscfg_ramp(5))};
  const Answer answer = read_key(write_image(image), "CNTB");
  EXPECT_EQ(answer.bytes(), syscfg_ramp(5));
  EXPECT_EQ(answer.message, "");
}

TEST_F(SyscfgReader, AnswersNoneForAnImageWithoutEntries) {
  SyscfgImage empty;
  ASSERT_EQ(build_syscfg(empty).size(), 24u);
  const Answer none = read_key(write_image(empty), "MtCl");
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(none.length, 0u);
  EXPECT_EQ(none.message, "");

  empty.declared_size = 23;
  const Answer short_table = read_key(write_image(empty), "MtCl");
  EXPECT_EQ(short_table.data, nullptr);
  EXPECT_EQ(short_table.length, kUnwritten);
  EXPECT_EQ(short_table.message, "SysCfg header declares 0 entries, does not fit in 23 bytes.\n");
}

// The header is read first, with no buffer of its own; the image buffer
// is the declared size, but never more than the end position claims
// (131,072 bytes when that is 0). Whatever lies past the image is never
// read. The key asked for is not in the image: the only allocation is the
// image buffer.
TEST_F(SyscfgReader, SizesItsBufferByTheDeclaredSizeWithinTheEndPosition) {
  const std::vector<uint8_t> valid = build_syscfg(valid_image());
  std::vector<uint8_t> trailing = valid;
  trailing.resize(valid.size() + 100000, 0xEE);
  SyscfgImage declares_more = valid_image();
  declares_more.declared_size = 0x10000;
  SyscfgImage declares_less = valid_image();
  declares_less.declared_size = 23;
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    int64_t allocations;
    size_t buffer;
    std::string message;
    size_t length;
  };
  const Case kCases[] = {
      {"the image alone", valid, 1, kValidSize, "", 0},
      {"100,000 bytes past the image", trailing, 1, kValidSize, "", 0},
      {"declared size above the file", build_syscfg(declares_more), 1, kValidSize,
       "SysCfg header declares 65536 bytes, but only 124 in file.\n", kUnwritten},
      {"declared size below the header", build_syscfg(declares_less), 1, 24,
       "SysCfg header declares 3 entries, does not fit in 23 bytes.\n", kUnwritten},
      {"empty file", {}, 0, 0, "SysCfg too small for header.\n", kUnwritten},
      {"23 bytes", std::vector<uint8_t>(valid.begin(), valid.begin() + 23), 0, 0,
       "SysCfg too small for header.\n", kUnwritten},
      {"no magic, 100,000 bytes", std::vector<uint8_t>(100000, 0x67), 0, 0,
       "SysCfg header magic value incorrect.\n", kUnwritten},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_image(c.file);
    AllocationFailure allocations;
    const Answer answer = read_key(path, "PxCl");
    EXPECT_EQ(allocations.seen(), c.allocations);
    if (c.allocations > 0) {
      EXPECT_EQ(allocations.last_size(), c.buffer);
    }
    EXPECT_EQ(answer.data, nullptr);
    EXPECT_EQ(answer.length, c.length);
    EXPECT_EQ(answer.message, c.message);
  }
}

// A character device reports its end at 0: its header is all that is read.
TEST_F(SyscfgReader, ReadsOnlyTheHeaderOfADeviceWithoutAnEnd) {
  if (access("/dev/zero", R_OK) != 0) MACHINE_SKIP() << "no /dev/zero";
  AllocationFailure allocations;
  const Answer answer = read_key("/dev/zero", "MtCl");
  EXPECT_EQ(allocations.seen(), 0);
  EXPECT_EQ(answer.data, nullptr);
  EXPECT_EQ(answer.message, "SysCfg header magic value incorrect.\n");
}

// A valid image at the start of a larger path (a whole disk named in place
// of its partition, here a sparse file): the end position is taken whole,
// however large, so the path reads as the image alone, with a buffer of the
// image's size. Cut to 32 bits, the end of 4 GiB would read as 0 (and the
// image be cut to 131,072 bytes), that of 4 GiB + 1000 as 1000 and that of
// 8 GiB + 512 as 512.
TEST_F(SyscfgReader, ReadsTheImageAtTheStartOfAPathOfAnySize) {
  struct Case {
    const char* name;
    off_t path_size;
    uint32_t image_size;
  };
  const Case kCases[] = {
      {"3 GiB, a 704-byte image", off_t{3} << 30, 704},
      {"4 GiB, a 200,044-byte image", off_t{4} << 30, 200044},
      {"4 GiB + 1000, a 2,000-byte image", (off_t{4} << 30) + 1000, 2000},
      {"8 GiB + 512, a 704-byte image", (off_t{8} << 30) + 512, 704},
  };
  // What the reader made of a path: each key's answer and the buffer it
  // took, then the listing.
  struct Outcome {
    std::vector<std::vector<uint8_t>> data;
    std::string text;
  };
  auto outcome = [](const std::string& path) {
    Outcome o;
    for (const char* key : {"MtCl", "Fill", "PxCl"}) {
      AllocationFailure allocations;
      const Answer answer = read_key(path, key);
      o.data.push_back(answer.bytes());
      o.text += std::string(key) + ": length " + std::to_string(answer.length) + ", buffer " +
                std::to_string(allocations.last_size()) + ", " + answer.message + "\n";
    }
    SyscfgListing listing;
    testing::internal::CaptureStderr();
    const int status = syscfg_list(path.c_str(), listing);
    o.text += "listed: " + std::to_string(status) + ", " + testing::internal::GetCapturedStderr() +
              ", read " + std::to_string(listing.bytes_read) + ", entries " +
              std::to_string(listed_entries(listing).size()) + "\n";
    return o;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SyscfgImage image;
    image.entries = {syscfg_jumbo("MtCl", syscfg_ramp(600)),
                     syscfg_jumbo("Fill", syscfg_ramp(c.image_size - 24 - 2 * 20 - 600, 7))};
    const std::vector<uint8_t> bytes = build_syscfg(image);
    ASSERT_EQ(bytes.size(), c.image_size);
    const std::string alone = write_image(bytes);
    const std::string larger = write_image(bytes);
    ASSERT_EQ(0, truncate(larger.c_str(), c.path_size));
    const Outcome want = outcome(alone);
    ASSERT_NE(std::string::npos,
              want.text.find("listed: 0, , read " + std::to_string(c.image_size) + ", entries 2"))
        << want.text;
    const Outcome got = outcome(larger);
    EXPECT_EQ(want.text, got.text);
    EXPECT_TRUE(want.data == got.data) << "the data read differ";
  }
}

TEST_F(SyscfgReader, ReportsAPathThatCannotBeOpened) {
  const std::string path = scratch_.file("no such dir/syscfg.img");
  const Answer answer = read_key(path, "MtCl");
  EXPECT_EQ(answer.data, nullptr);
  EXPECT_EQ(answer.length, kUnwritten);
  EXPECT_EQ(answer.message, "Could not open file '" + path + "'.\n");
}

// Allocation 1 is the image buffer, 2 the copy handed out.
TEST_F(SyscfgReader, ReportsAllocationFailure) {
  const std::string path = write_image(valid_image());
  for (unsigned fail_at : {1u, 2u}) {
    SCOPED_TRACE(fail_at);
    AllocationFailure allocations(fail_at - 1);
    const Answer answer = read_key(path, "MtCl");
    EXPECT_TRUE(allocations.failed());
    EXPECT_EQ(answer.data, nullptr);
    EXPECT_EQ(answer.length, kUnwritten);
    EXPECT_EQ(answer.message, "Could not allocate memory.\n");
  }
}

TEST_F(SyscfgReader, TakesNoOutLength) {
  const std::string path = write_image(valid_image());
  EXPECT_NE(syscfg_read_key(path.c_str(), "OrbG", nullptr), nullptr);
  EXPECT_EQ(syscfg_read_key(path.c_str(), "PxCl", nullptr), nullptr);
}

TEST_F(SyscfgReader, MapsEveryProviderToItsKey) {
  const struct {
    const char* provider;
    const char* key;
  } kProviders[] = {
      {"multi-touch-calibration", "MtCl"}, {"orb-gap-cal", "OrbG"},      {"orb-force-cal", "OFCl"},
      {"shape-dynamic-accel-cal", "SDAC"}, {"prox-calibration", "PxCl"},
  };
  SyscfgImage image;
  uint8_t first = 0;
  for (const auto& p : kProviders) {
    image.entries.push_back(syscfg_jumbo(p.key, syscfg_ramp(20 + first, first)));
    first += 0x20;
  }
  const std::string path = write_image(image);
  first = 0;
  for (const auto& p : kProviders) {
    SCOPED_TRACE(p.provider);
    const CalibrationProvider* found = find_calibration_provider(p.provider);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->key, p.key);
    size_t length = kUnwritten;
    testing::internal::CaptureStderr();
    const std::unique_ptr<uint8_t[]> data = read_calibration(path.c_str(), p.provider, &length);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(data.get(), data.get() + length),
              syscfg_ramp(20 + first, first));
    first += 0x20;
  }
}

// A code's first character is its integer's most significant byte, so the
// bytes 6C 43 74 4D, read little-endian as 0x4D74436C, are the key MtCl.
TEST(SyscfgCode, ReadsTheFirstCharacterFromTheMostSignificantByte) {
  const std::pair<uint32_t, std::string> kCodes[] = {
      {0x4D74436C, "MtCl"},     {0x53436667, "SCfg"},
      {0x434E5442, "CNTB"},     {0x004D7400, std::string("\0Mt\0", 4)},
      {0xFF202122, "\xFF !\""},
  };
  for (const auto& [code, text] : kCodes) {
    SCOPED_TRACE(testing::PrintToString(text));
    char shown[5] = {'x', 'x', 'x', 'x', 'x'};
    syscfg_code_text(code, shown);
    EXPECT_EQ(text, std::string_view(shown, 4));
    EXPECT_EQ('\0', shown[4]);
  }
}

// The path does not exist: any attempt to open it would print a message.
TEST_F(SyscfgReader, AnswersNoneForAnUnknownProvider) {
  for (const char* name : {"Prox-Calibration", "prox-calibration ", "PxCl", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_calibration_provider(name), nullptr);
    size_t length = kUnwritten;
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_calibration("/nonexistent/syscfg", name, &length), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(length, kUnwritten);
  }
}

TEST_F(SyscfgReader, ProviderWithoutItsKeyAnswersLengthZero) {
  const std::string path = write_image(valid_image());
  size_t length = kUnwritten;
  EXPECT_EQ(read_calibration(path.c_str(), "prox-calibration", &length), nullptr);
  EXPECT_EQ(length, 0u);
}

// The entry that answered: its place, key, kind, and where its data lie.
TEST_F(SyscfgReader, HandsBackTheEntryThatAnswered) {
  const std::string path = write_image(valid_image());
  const struct {
    const char* key;
    uint32_t index;
    bool jumbo;
    uint32_t length, offset;
  } kKeys[] = {
      {"MtCl", 0, true, 40, kValidMtClOffset},
      {"OrbG", 1, false, 16, 24 + 20 + 4},
      {"SDAC", 2, false, 16, 24 + 40 + 4},
  };
  for (const auto& k : kKeys) {
    SCOPED_TRACE(k.key);
    SyscfgEntryInfo entry;
    ASSERT_NE(syscfg_read_key(path.c_str(), k.key, nullptr, &entry), nullptr);
    EXPECT_EQ(entry.index, k.index);
    EXPECT_STREQ(entry.key, k.key);
    EXPECT_EQ(entry.jumbo, k.jumbo);
    EXPECT_EQ(entry.length, k.length);
    EXPECT_EQ(entry.offset, k.offset);
  }
  SyscfgEntryInfo untouched;
  untouched.index = 7;
  size_t length = kUnwritten;
  EXPECT_EQ(read_calibration(path.c_str(), "prox-calibration", &length, &untouched), nullptr);
  EXPECT_EQ(untouched.index, 7u);
}

struct Listed {
  int status = -1;
  SyscfgListing listing;
  std::string message;
};

Listed list_image(const std::string& path) {
  Listed listed;
  testing::internal::CaptureStderr();
  listed.status = syscfg_list(path.c_str(), listed.listing);
  listed.message = testing::internal::GetCapturedStderr();
  return listed;
}

TEST_F(SyscfgReader, ListsTheHeaderAndEveryEntry) {
  const Listed listed = list_image(write_image(valid_image()));
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.message, "");
  const SyscfgListing& l = listed.listing;
  EXPECT_TRUE(l.loaded && l.has_header && l.header_valid);
  EXPECT_EQ(l.bytes_read, kValidSize);
  EXPECT_EQ(l.header.magic, 0x53436667u);
  EXPECT_EQ(l.header.declared_size, kValidSize);
  EXPECT_EQ(l.header.entry_count, 3u);
  std::vector<std::string> entries;
  for (const SyscfgEntryInfo& e : listed_entries(l)) {
    entries.push_back(std::to_string(e.index) + " " + e.key + (e.jumbo ? " jumbo " : " plain ") +
                      std::to_string(e.length) + "@" + std::to_string(e.offset));
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"0 MtCl jumbo 40@84", "1 OrbG plain 16@48",
                                               "2 SDAC plain 16@68"}));
  EXPECT_TRUE(listed_misfits(l).empty());
}

// The lister runs the reader's checks: every broken header gives the
// reader's message and no entry; a jumbo entry out of bounds gives the
// reader's message for its key and is listed all the same.
TEST_F(SyscfgReader, ListerGivesTheReadersMessages) {
  struct Case {
    const char* name;
    std::function<void(SyscfgImage&)> damage;
    const char* message;
    bool has_header;
  };
  const Case kCases[] = {
      {"too small for a header", [](SyscfgImage& image) { image.image_size = 23; },
       "SysCfg too small for header.\n", false},
      {"wrong magic", [](SyscfgImage& image) { image.magic = 0x67664353; },
       "SysCfg header magic value incorrect.\n", true},
      {"declared size above the file", [](SyscfgImage& image) { image.declared_size = 125; },
       "SysCfg header declares 125 bytes, but only 124 in file.\n", true},
      {"entry table past the declared size", [](SyscfgImage& image) { image.entry_count = 6; },
       "SysCfg header declares 6 entries, does not fit in 124 bytes.\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SyscfgImage image = valid_image();
    c.damage(image);
    const std::string path = write_image(image);
    const Listed listed = list_image(path);
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.message, c.message);
    EXPECT_EQ(listed.message, read_key(path, "MtCl").message);
    EXPECT_TRUE(listed.listing.loaded);
    EXPECT_EQ(listed.listing.has_header, c.has_header);
    EXPECT_FALSE(listed.listing.header_valid);
    EXPECT_TRUE(listed_entries(listed.listing).empty());
  }

  SyscfgImage misfit = valid_image();
  misfit.entries.push_back(syscfg_jumbo_fields("OFCl", 0x20, 0xFFFFFFF0));
  const std::string path = write_image(misfit);
  const Listed listed = list_image(path);
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.message, "SysCfg jumbo key 'OFCl' does not fit in 144 bytes (4294967280+32).\n");
  EXPECT_EQ(listed.message, read_key(path, "OFCl").message);
  EXPECT_EQ(listed_entries(listed.listing).size(), 4u);
  EXPECT_EQ(listed_misfits(listed.listing), std::vector<uint32_t>{3});

  const Listed missing = list_image(testing::TempDir() + "no-such-syscfg.img");
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(missing.listing.loaded);
  EXPECT_EQ(missing.message,
            "Could not open file '" + testing::TempDir() + "no-such-syscfg.img'.\n");
}

}  // namespace
