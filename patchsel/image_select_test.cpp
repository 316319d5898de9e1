/*
 * Checks how a query is built from OTP strings, how its two keys pick an image, and how the choice
 * is reported. No pack is needed: catalogue_of makes a catalogue out of description strings alone.
 * Expected images are positions in that list, compared by address, so entries that both match are
 * still told apart. The later tests feed make_image_query's result to find_image, and the last one
 * goes through choose_image and the two printing functions.
 */
#include "patchsel/image_select.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Entries keep the order of the list, which the index columns below rely on. Nothing is checked
// against the fixed arrays: callers keep the list within images and each text, with its
// terminator, within description.
PackCatalogue catalogue_of(const std::vector<std::string>& descriptions) {
  PackCatalogue catalogue;
  for (const std::string& text : descriptions) {
    PackImage& image = catalogue.images[catalogue.count];
    // Gives each entry a range of its own: entry 2 gets bytes 200 to 249. The tests here never
    // read those bytes.
    image.offset = 100 * catalogue.count;
    image.length = 50;
    std::memcpy(image.description.data(), text.c_str(), text.size() + 1);
    // Raised last, because the old count is both the slot and the factor of the offset.
    ++catalogue.count;
  }
  return catalogue;
}

// Keys are built from the values after cutting: chip 434567891 keeps 7 characters and revision
// C0123 keeps 3, so the key is "BCM4345678C01 ". Chip 4345 with revision 2A3 joins to the same
// 43452A3 as chip 43452 with A3, so both become 4345 and C1; revision A31 gives a longer key and
// stays as it is. A first character that is a digit or the byte 0xE9 is left alone.
TEST(MakeImageQuery, BuildsBothKeys) {
  const struct {
    const char* chip_string;
    const char* module;
    const char* nvram_string;
    const char *chip, *revision, *module_value, *vendor, *chip_key, *module_key;
  } cases[] = {
      {"C-4345_s-C0", "Kestrel", "V-m", "4345", "C0", "Kestrel", "MUR", "BCM4345C0 ",
       " Kestrel MUR"},
      {"s-C0_C-4345", "kestrel", "M-1_V-TD", "4345", "C0", "Kestrel", "TDK", "BCM4345C0 ",
       " Kestrel TDK"},
      {"", "", "", "", "", "", "UNK", "BCM ", "  UNK"},  // nothing given: keys of blanks
      {"C-434567891_s-C0123", "heron", "V-u", "4345678", "C01", "Heron", "USI", "BCM4345678C01 ",
       " Heron USI"},
      {"C-4345_s-C0", "1kestrel", "V-", "4345", "C0", "1kestrel", "UNK", "BCM4345C0 ",
       " 1kestrel UNK"},
      {"C-4345_s-C0", "\xe9tat", "V-t", "4345", "C0", "\xe9tat", "TDK", "BCM4345C0 ",
       " \xe9tat TDK"},
      // The one alias: the chip key changes, the module key does not.
      {"C-43452_s-A3", "kestrel", "V-m", "4345", "C1", "Kestrel", "MUR", "BCM4345C1 ",
       " Kestrel MUR"},
      // The alias goes by the key, however chip and revision made it.
      {"C-4345_s-2A3", "x", "", "4345", "C1", "X", "UNK", "BCM4345C1 ", " X UNK"},
      {"C-43452_s-A31", "x", "", "43452", "A31", "X", "UNK", "BCM43452A31 ", " X UNK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chip_string) + " / " + c.module + " / " + c.nvram_string);
    const std::optional<ImageQuery> query =
        make_image_query(c.chip_string, c.module, c.nvram_string);
    // Ends the whole test, not just this row, since the lines below dereference the query.
    ASSERT_TRUE(query);
    EXPECT_STREQ(query->chip.data(), c.chip);
    EXPECT_STREQ(query->revision.data(), c.revision);
    EXPECT_STREQ(query->module.data(), c.module_value);
    EXPECT_STREQ(query->vendor, c.vendor);
    EXPECT_STREQ(query->chip_key.data(), c.chip_key);
    EXPECT_STREQ(query->module_key.data(), c.module_key);
  }
}

TEST(MakeImageQuery, TakesModuleNamesUpTo31Characters) {
  // 31 characters and the terminator fill the 32 bytes of module exactly. The module key then
  // takes 1 + 31 + 1 + 3 characters and a terminator, 37 of its 39 bytes.
  const std::string longest(31, 'k');
  const std::optional<ImageQuery> query = make_image_query("C-4345_s-C0", longest, "V-u");
  ASSERT_TRUE(query);
  EXPECT_EQ(std::string(query->module.data()), "K" + longest.substr(1));
  EXPECT_EQ(std::string(query->module_key.data()), " K" + longest.substr(1) + " USI");
}

TEST(MakeImageQuery, RefusesLongerModuleNamesSilently) {
  const std::string too_long(32, 'k');
  testing::internal::CaptureStderr();
  EXPECT_FALSE(make_image_query("C-4345_s-C0", too_long, "V-u"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Each miss has its own near match. For 4350 C0 Kestrel, entry 5 holds both keys but starts with
// x, and entry 6 has kestrel in lower case. For 4350 B1 Lark, entry 8 lacks the blank before MUR.
TEST(FindImage, TakesTheFirstDescriptionWithBothKeys) {
  const PackCatalogue catalogue = catalogue_of({
      "BCM4345C0 Heron MUR",         // 0
      "BCM4345C0 Kestrel TDK",       // 1
      "BCM4345C0 Kestrel MUR",       // 2
      "BCM4345C0 Kestrel MUR 2nd",   // 3
      "BCM4345C1 Kestrel MUR",       // 4
      "xBCM4350C0 Kestrel MUR",      // 5: the chip key must come first
      "BCM4350C0 Lark MUR kestrel",  // 6
      "BCM4350C0  MUR",              // 7
      "BCM4350B1 LarkMUR",           // 8
  });
  const struct {
    const char* chip_string;
    const char* module;
    const char* nvram_string;
    int index;  // -1: none
  } cases[] = {
      {"C-4345_s-C0", "Kestrel", "V-m", 2},   // two match: the earlier
      {"C-4345_s-C0", "kestrel", "V-M", 2},   // first letter upper-cased
      {"C-4345_s-C0", "KESTREL", "V-m", -1},  // the rest is matched case for case
      {"C-4345_s-C0", "Kestrel", "V-t", 1},
      {"C-4345_s-C0", "Kestrel", "V-u", -1},
      {"C-4345_s-C0", "Heron", "V-m", 0},
      {"C-43452_s-A3", "Kestrel", "V-m", 4},  // the alias
      {"C-4345_s-C1", "Kestrel", "V-m", 4},
      {"C-4350_s-C0", "Kestrel", "V-m", -1},
      {"C-4350_s-C0", "Lark", "V-m", 6},
      {"C-4350_s-C0", "", "V-m", 7},  // empty module: two blanks
      {"C-4350_s-B1", "Lark", "V-m", -1},
      {"", "Kestrel", "V-m", -1},        // "BCM " begins none of these
      {"C-4345", "Kestrel", "V-m", -1},  // "BCM4345 " neither
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chip_string) + " / " + c.module + " / " + c.nvram_string);
    const std::optional<ImageQuery> query =
        make_image_query(c.chip_string, c.module, c.nvram_string);
    ASSERT_TRUE(query);
    const PackImage* image = find_image(catalogue, *query);
    if (c.index < 0) {
      EXPECT_EQ(image, nullptr);
    } else {
      // Entries 2 and 3 both hold the keys of the first row, so only the address shows that the
      // earlier one was taken.
      EXPECT_EQ(image, &catalogue.images[static_cast<size_t>(c.index)]);
    }
  }
}

TEST(FindImage, ChipKeyBlankSharedWithModuleKey) {
  // Without C and s fields the chip key is "BCM " and matches any
  // description that begins with it; its blank also opens the module key.
  const PackCatalogue catalogue = catalogue_of({"BCMx Kestrel MUR", "BCM Kestrel MUR"});
  // The module key is " Kestrel MUR", which both entries hold. Entry 0 has an x where the chip key
  // needs its blank, so entry 1 is the match.
  const std::optional<ImageQuery> query = make_image_query("", "Kestrel", "V-m");
  ASSERT_TRUE(query);
  EXPECT_EQ(find_image(catalogue, *query), &catalogue.images[1]);
}

TEST(FindImage, FindsNothingInAnEmptyCatalogue) {
  const PackCatalogue catalogue;
  // Empty arguments still give a query, with keys "BCM " and "  UNK", so the null below comes from
  // the search and not from a refused name.
  const std::optional<ImageQuery> query = make_image_query("", "", "");
  ASSERT_TRUE(query);
  EXPECT_EQ(find_image(catalogue, *query), nullptr);
}

// Choosing prints nothing; the program prints the name of the image it
// wrote, or the reason there is none.
TEST(ChooseImage, GivesTheImageOrTheReasonAndPrintsOnlyWhenAsked) {
  const PackCatalogue catalogue = catalogue_of({"BCM4345C0 Heron MUR", "BCM4345C1 Kestrel MUR"});
  const std::string longest(31, 'k');
  const struct {
    const char* name;
    const char* chip_string;
    // Owned by the row: the choice only borrows the module name, and print_no_image needs it after
    // choose_image has returned.
    std::string module;
    ImageChoiceResult result;
    int index;            // -1: none
    std::string printed;  // the name on standard output, or the reason on standard error
  } cases[] = {
      {"chosen", "C-4345_s-C0", "heron", ImageChoiceResult::Chosen, 0, "BCM4345C0.hcd"},
      {"chosen through the alias", "C-43452_s-A3", "Kestrel", ImageChoiceResult::Chosen, 1,
       "BCM4345C1.hcd"},
      {"not found", "C-4350_s-C0", "heron", ImageChoiceResult::NotFound, -1,
       "Image for BCM4350C0 / Heron MUR not found.\n"},
      {"not found, the alias applied", "C-43452_s-A3", "heron", ImageChoiceResult::NotFound, -1,
       "Image for BCM4345C1 / Heron MUR not found.\n"},
      {"module name of 31 characters", "C-4345_s-C0", longest, ImageChoiceResult::NotFound, -1,
       "Image for BCM4345C0 / K" + longest.substr(1) + " MUR not found.\n"},
      {"module name too long", "C-4345_s-C0", longest + "k", ImageChoiceResult::ModuleNameTooLong,
       -1, "error: module name '" + longest + "k' is longer than 31 characters.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const ImageChoice choice = choose_image(catalogue, c.chip_string, c.module, "V-m");
    // Reading a capture also ends it. Both streams must be released here, before the same stream
    // is captured again for the printing below.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(choice.result, c.result);
    // Covers both reasons for having no image; the printed text tells them apart.
    if (c.index < 0) {
      EXPECT_EQ(choice.image, nullptr);
      testing::internal::CaptureStderr();
      print_no_image(choice);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
      continue;
    }
    EXPECT_EQ(choice.image, &catalogue.images[static_cast<size_t>(c.index)]);
    testing::internal::CaptureStdout();
    // The name follows the query after the alias, not the OTP string: C-43452_s-A3 prints
    // BCM4345C1.hcd.
    print_image_name(choice);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  }
}

}  // namespace
