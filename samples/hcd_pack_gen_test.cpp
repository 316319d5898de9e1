/*
 * Checks the pack generator from three sides. Descriptions are turned into packs and compared byte
 * by byte with hand-written hex, whole images are read back through scan_pack and measure_image to
 * confirm offsets, sizes and texts, and faulty descriptions must give no pack and an exact
 * message. The size tests lean on the record layout, in which three header bytes come before up to
 * 255 parameter bytes.
 */
#include "samples/hcd_pack_gen.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patchsel/pack_scan.h"
#include "testing/hex.h"

namespace {

// A description that fails to build is recorded as a non-fatal failure with its message, and the
// empty result lets the remaining cases run.
std::vector<uint8_t> built(std::string_view text) {
  std::string error;
  const std::optional<GeneratedPack> pack = build_pack(text, error);
  EXPECT_TRUE(pack) << error;
  return pack ? pack->bytes : std::vector<uint8_t>{};
}

// A description's length is 23 plus its text: 4 zero bytes, 8 tag bytes, 10 zero bytes and the
// text length. "AB" therefore gives 25, or 0x19. With length=28 a three-byte text needs 26, so two
// zero bytes follow.
TEST(BuildPack, WritesRecordsFieldByField) {
  const struct {
    const char* text;
    const char* hex;
  } cases[] = {
      {"start length=12",
       "4C FC 0C  00 00 00 00  42 52 43 4D 63 66 67 53"},  // code, length, parameters, BRCMcfgS
      {"start length=2",  // the tag is still written, past the declared end
       "4C FC 02  00 00 00 00  42 52 43 4D 63 66 67 53"},
      {"desc \"AB\"",
       "4C FC 19  00 00 00 00  42 52 43 4D 63 66 67 44  00 00 00 00 00 00 00 00 00 00  02  41 42"},
      {"desc \"A\\0\\x4c\" length=28 textlength=9",  // padded to its length, text length as given
       "4C FC 1C  00 00 00 00  42 52 43 4D 63 66 67 44  00 00 00 00 00 00 00 00 00 00  09  41 00 4C  00 00"},
      {"final", "4E FC 04  FF FF FF FF"},
      {"final 0", "4E FC 00"},
      {"data 0", "4C FC 00"},
      {"junk 3 byte=0x4c  # a comment", "4C 4C 4C"},
      {"junk 2", "A5 A5"},
      {"bytes 4C FC 00 0102", "4C FC 00 01 02"},
      {"# only a comment\n\n  \n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The expected hex is parsed and printed again, so the double spaces that group fields in the
    // table do not matter.
    EXPECT_EQ(to_hex(built(c.text)), to_hex(from_hex(c.hex)));
  }
}

TEST(BuildPack, MakesImagesOfTheSizeAsked) {
  std::string error;
  const std::optional<GeneratedPack> pack = build_pack(
      "image \"BCM4345C0 Kestrel MUR\" size=1000\n"
      "junk 7\n"
      "image size=73  # no description\n"
      "image \"BCM4350C0 Heron TDK\"\n"
      "image \"x\" size=259\n"
      "image \"x\" size=260\n"
      "image \"x\" size=261\n",
      error);
  ASSERT_TRUE(pack) << error;
  EXPECT_EQ(pack->images, 6u);
  const PackCatalogue catalogue = scan_pack(pack->bytes, false);
  // The loop below indexes the catalogue up to this count, so a mismatch has to stop the test
  // here.
  ASSERT_EQ(catalogue.count, 6u);
  const struct {
    uint64_t offset, length;
    const char* description;
  } want[] = {
      {0, 1000, "BCM4345C0 Kestrel MUR"},
      {1007, 73, ""},
      {1080, 19 + 45 + 64 + 7, "BCM4350C0 Heron TDK"},
      {1215, 259, "x"},
      {1474, 260, "x"},
      {1734, 261, "x"},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(catalogue.images[i].offset, want[i].offset);
    EXPECT_EQ(catalogue.images[i].length, want[i].length);
    EXPECT_STREQ(catalogue.images[i].description.data(), want[i].description);
  }
  EXPECT_EQ(pack->bytes.size(), 1995u);
}

// A full data record takes 258 bytes. Totals of 259 and 260 would leave 1 or 2 bytes after one,
// too few for another header, while 261 leaves exactly an empty record. The totals 516 to 518
// probe the same edge after two records.
TEST(BuildPack, DataRunsAddUpExactly) {
  for (uint64_t total :
       {0u, 3u, 4u, 257u, 258u, 259u, 260u, 261u, 262u, 516u, 517u, 518u, 10000u}) {
    SCOPED_TRACE(total);
    std::vector<uint8_t> pack;
    append_start_record(pack);
    append_data_run(pack, total);
    EXPECT_EQ(pack.size(), 19 + total);
    EXPECT_EQ(measure_image(pack, 0).length, 19 + total);  // every record whole
  }
}

// For image "x" the fixed records take 19 + 27 + 7 = 53 bytes. Size 50 is below that, and 55
// leaves 2 bytes, less than one record header.
TEST(BuildPack, NamesTheLineOfAMistake) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"junk 1\nfrob 3", "line 2: unknown item 'frob'"},
      {"data 256", "line 1: a record holds at most 255 parameter bytes"},
      {"data", "line 1: data needs a number"},
      {"fill 2", "line 1: fill needs 0 or at least 3 bytes"},
      {"image \"x\" size=50",
       "line 1: size leaves no room for whole records (need 53, or 56 and up)"},
      {"image \"x\" size=55",
       "line 1: size leaves no room for whole records (need 53, or 56 and up)"},
      {"desc \"abc", "line 1: unterminated text"},
      {"desc \"\\q\"", "line 1: unknown escape \\q"},
      {"desc", "line 1: desc needs a text"},
      {"start length=300", "line 1: length must be at most 255"},
      {"start colour=3", "line 1: unknown option 'colour'"},
      {"bytes 4C F", "line 1: odd number of hexadecimal digits"},
      {"bytes 4G", "line 1: bytes takes hexadecimal digits only"},
      {"junk x", "line 1: unexpected 'x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(build_pack(c.text, error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
