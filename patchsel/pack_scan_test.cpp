/*
 * Checks the walk of one image and the scan of a whole pack on packs built in memory from
 * generated records and hex bytes. A case appends records to a vector, copies it into one without
 * spare room, runs the walk or the scan on the copy and compares offset, length and description
 * with values worked out from the record sizes. Two broader tests look at bounds instead of exact
 * entries: one cuts a pack at each length, the other mixes tags, codes and length bytes, and both
 * ask that the catalogue stays in order and inside the pack.
 */
#include "patchsel/pack_scan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/hex.h"
#include "samples/hcd_pack_gen.h"

namespace {

// A copy whose capacity is its size, so that a read one byte past the end
// is caught by the sanitizers.
std::vector<uint8_t> exact(const std::vector<uint8_t>& bytes) {
  // The iterators do not convert to uint8_t, so the braces pick the range constructor, which
  // allocates once for the whole distance and leaves behind the spare capacity that push_back
  // built up.
  return {bytes.begin(), bytes.end()};
}

// Reads up to the first NUL, so it relies on the entry being terminated; an image without a
// description gives an empty string.
std::string description_of(const PackImage& image) { return image.description.data(); }

struct WalkCase {
  const char* name;
  std::vector<uint8_t> pack;  // the image starts at offset 0
  uint64_t length;
  std::string description;
};

std::vector<uint8_t> with(std::initializer_list<void (*)(std::vector<uint8_t>&)> steps) {
  std::vector<uint8_t> pack;
  for (auto step : steps) step(pack);
  return pack;
}

void start(std::vector<uint8_t>& p) { append_start_record(p); }  // 19 bytes
void desc(std::vector<uint8_t>& p) { append_description_record(p, "BCM4345C0 Kestrel MUR"); }  // 47
void data10(std::vector<uint8_t>& p) { append_data_record(p, 10); }                            // 13
void final4(std::vector<uint8_t>& p) { append_final_record(p); }                               // 7
void junk20(std::vector<uint8_t>& p) { append_junk(p, 20); }

TEST(MeasureImage, EndsWhereTheRecordsSayAndTakesTheDescription) {
  std::vector<WalkCase> cases;
  // The walk stands at 0, 19, 66 and 79, then adds the final record's 7 bytes before it stops at
  // 86; the junk behind it is not counted.
  cases.push_back({"closed by a final record, which it includes",
                   with({start, desc, data10, final4, junk20}), 19 + 47 + 13 + 7,
                   "BCM4345C0 Kestrel MUR"});
  cases.push_back({"ended by the next start record", with({start, data10, start, data10, final4}),
                   19 + 13, ""});
  cases.push_back({"ended by a record with another code",
                   [] {
                     auto p = with({start, data10});
                     // Code FC4D is neither of the two record codes, so the walk stops before it
                     // adds this record, although the header is well formed.
                     for (uint8_t b : from_hex("4D FC 00  01 02 03 04")) p.push_back(b);
                     return p;
                   }(),
                   19 + 13, ""});
  cases.push_back({"runs to the end of the pack without a final record",
                   with({start, data10, data10}), 19 + 26, ""});
  cases.push_back({"a length byte past the end is cut there",
                   [] {
                     auto p = with({start});
                     // At 19 there are 8 bytes left, 5 of them after the header, so the length
                     // becomes min(200, 5) = 5 and the walk ends at 27, the size of the pack.
                     for (uint8_t b : from_hex("4C FC C8  01 02 03 04 05"))
                       p.push_back(b);  // claims 200
                     return p;
                   }(),
                   19 + 8, ""});
  cases.push_back({"one byte after the last record is no record",
                   [] {
                     auto p = with({start, data10});
                     p.push_back(0x4C);
                     return p;
                   }(),
                   19 + 13, ""});
  cases.push_back({"two bytes after the last record are no record",
                   [] {
                     auto p = with({start, data10});
                     p.push_back(0x4C);
                     p.push_back(0xFC);
                     return p;
                   }(),
                   19 + 13, ""});
  cases.push_back({"a record header that just fits is read",
                   [] {
                     auto p = with({start, data10});
                     // At 32 exactly 3 bytes remain, so one more round runs; the claimed 5
                     // parameters are cut to 0 and the header alone is added, giving 35.
                     for (uint8_t b : from_hex("4C FC 05"))
                       p.push_back(b);  // no room for its parameters
                     return p;
                   }(),
                   19 + 13 + 3, ""});
  cases.push_back({"the later of two descriptions wins",
                   [] {
                     auto p = with({start, desc});
                     append_description_record(p, "BCM4350C0 Heron TDK");
                     append_final_record(p);
                     return p;
                   }(),
                   19 + 47 + 45 + 7, "BCM4350C0 Heron TDK"});
  cases.push_back({"an unusable later description keeps the earlier one",
                   [] {
                     auto p = with({start, desc});
                     append_description_record(p, "BCM4350", 30, 8);  // 8 > 30 - 23
                     append_final_record(p);
                     return p;
                   }(),
                   19 + 47 + 33 + 7, "BCM4345C0 Kestrel MUR"});
  cases.push_back({"a description stops at a NUL byte",
                   [] {
                     auto p = with({start});
                     // The explicit 22 keeps the bytes after the NUL in the string; a plain
                     // literal would end at the NUL and the record would carry 9 text bytes.
                     append_description_record(p, std::string("BCM4345C0\0 Kestrel MUR", 22));
                     return p;
                   }(),
                   19 + 48, "BCM4345C0"});
  cases.push_back({"a text that fills its record to the end is taken",
                   [] {
                     auto p = with({start});
                     append_description_record(p, "ABCDE", 28, 5);  // N = L - 23
                     return p;
                   }(),
                   19 + 31, "ABCDE"});
  cases.push_back({"a text one byte past its record is ignored",
                   [] {
                     auto p = with({start});
                     append_description_record(p, "ABCDEF", 28, 6);  // N = L - 22
                     append_final_record(p);
                     return p;
                   }(),
                   // the record's last text byte spills into the next record,
                   // which then begins at 'F' 4E FC: another code
                   19 + 31, ""});
  cases.push_back({"a final record is never a description",
                   [] {
                     auto p = with({start});
                     const size_t at = p.size();
                     append_description_record(p, "BCM4345C0 Kestrel MUR");
                     // Turns the code into FC4E and leaves tag and text in place, so the code
                     // alone keeps the text from being taken.
                     p[at] = 0x4E;
                     return p;
                   }(),
                   19 + 47, ""});
  cases.push_back({"the start record is never a description",
                   [] {
                     std::vector<uint8_t> p;
                     append_description_record(p, "BCM4345C0 Kestrel MUR");
                     // The record keeps a description's text length and text but gets the start
                     // tag. The walk does not look at tags in its first round; if it did, it would
                     // take this for the next image and give length 0.
                     std::copy_n("BRCMcfgS", 8, p.begin() + 7);
                     p.push_back(0);
                     return p;
                   }(),
                   47, ""});
  cases.push_back({"a start record that ends the pack exactly ends the image",
                   [] {
                     auto p = with({start, data10});
                     append_start_record(p, 12);  // 15 bytes: the tag's last byte ends the pack
                     return p;
                   }(),
                   19 + 13, ""});
  cases.push_back({"a start tag cut short by the end of the pack is data",
                   [] {
                     auto p = with({start, data10});
                     append_start_record(p, 12);
                     // With 14 bytes left the tag is not compared at all; the length 12 is cut to
                     // 11 and the record counts as data up to the end of the pack at 46.
                     p.pop_back();  // the tag's last byte
                     return p;
                   }(),
                   19 + 13 + 14, ""});
  cases.push_back({"a short start record decides where the second record begins",
                   // length 0: the next record is the parameters, 4E FC 00
                   from_hex("4C FC 00  4E FC 00 00  42 52 43 4D 63 66 67 53  00 00"), 6, ""});
  for (WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> pack = exact(c.pack);
    const PackImage image = measure_image(pack, 0);
    EXPECT_EQ(image.offset, 0u);
    EXPECT_EQ(image.length, c.length);
    EXPECT_EQ(description_of(image), c.description);
  }
}

TEST(MeasureImage, IgnoresDescriptionRecordsTooShortForTheirText) {
  // Below 23 the record cannot hold the text length byte and a text, so
  // its text length must not be trusted, however small.
  for (uint8_t length = 0; length <= 22; ++length) {
    SCOPED_TRACE(static_cast<int>(length));
    std::vector<uint8_t> p;
    append_start_record(p);
    const size_t at = p.size();
    append_description_record(p, "X", 24, 1);
    // Patched after the record is built, so the tag at 7 and the text length 1 at 25 stay where
    // the walk looks for them. Without the check for at least 23, 22 - 23 would wrap to a huge
    // unsigned number and the one-byte text would pass.
    p[at + 2] = length;
    append_junk(p, 40, 0);
    const std::vector<uint8_t> pack = exact(p);
    EXPECT_EQ(description_of(measure_image(pack, 0)), "");
  }
}

TEST(MeasureImage, TakesTheLongestDescriptionWhole) {
  const std::string text(232, 'x');  // 255 - 23
  std::vector<uint8_t> p;
  append_start_record(p);
  append_description_record(p, text);
  const std::vector<uint8_t> pack = exact(p);
  const PackImage image = measure_image(pack, 0);
  EXPECT_EQ(image.length, pack.size());
  EXPECT_EQ(description_of(image), text);
}

TEST(MeasureImage, GivesNothingWithoutRoomForARecordHeader) {
  const std::vector<uint8_t> pack = from_hex("4C FC 00 4C FC");
  // At 3 two bytes remain, at 5 none, and 6 lies past the end. The range check turns these away
  // before the span is cut, which needs an offset within the pack.
  EXPECT_EQ(measure_image(pack, 3).length, 0u);
  EXPECT_EQ(measure_image(pack, 5).length, 0u);
  EXPECT_EQ(measure_image(pack, 6).length, 0u);
  EXPECT_EQ(measure_image(pack, 0).length, 3u);
}

TEST(ScanPack, CataloguesImagesInPackOrder) {
  std::vector<uint8_t> p;
  append_junk(p, 7);
  append_image(p, "BCM4345C0 Kestrel MUR", 200);  // at 7, closed by a final record
  // At 207, 208 and 209 the scan meets 4C without FC after it and moves on by one byte, so it does
  // not step over the real start at 210.
  append_junk(p, 3, 0x4C);                        // 0x4C bytes that start nothing
  append_start_record(p);                         // at 210, no description
  append_data_record(p, 40);
  append_image(p, "BCM4350C0 Heron TDK", 120);  // at 272, right after
  append_junk(p, 14);
  const std::vector<uint8_t> pack = exact(p);

  const PackCatalogue catalogue = scan_pack(pack, false);
  ASSERT_EQ(catalogue.count, 3u);
  const struct {
    uint64_t offset, length;
    const char* description;
  } want[] = {{7, 200, "BCM4345C0 Kestrel MUR"}, {210, 62, ""}, {272, 120, "BCM4350C0 Heron TDK"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(catalogue.images[i].offset, want[i].offset);
    EXPECT_EQ(catalogue.images[i].length, want[i].length);
    EXPECT_EQ(description_of(catalogue.images[i]), want[i].description);
  }
}

TEST(ScanPack, ResumesAtTheRecordThatEndedAnImage) {
  // The record with another code ends the first image; its own bytes are
  // then scanned one at a time and the start record hidden at +1 is found.
  std::vector<uint8_t> p;
  append_start_record(p);
  p.push_back(0x00);  // code 4C00 is no record code
  append_start_record(p);
  const std::vector<uint8_t> pack = exact(p);
  const PackCatalogue catalogue = scan_pack(pack, false);
  ASSERT_EQ(catalogue.count, 2u);
  EXPECT_EQ(catalogue.images[0].length, 19u);
  EXPECT_EQ(catalogue.images[1].offset, 20u);
}

TEST(ScanPack, NeedsRoomForAWholeStartRecord) {
  std::vector<uint8_t> p;
  append_junk(p, 5);
  append_start_record(p, 0);  // 15 bytes: just fits
  // In a pack of 20 bytes, 5 is the last position a start record can have, and this one begins
  // there.
  const std::vector<uint8_t> fits = exact(p);
  EXPECT_EQ(scan_pack(fits, false).count, 1u);

  // Dropping a junk byte at the front as well moves the start to 4 in a pack of 18, where 3 is the
  // last position tried.
  const std::vector<uint8_t> short_by_one(fits.begin() + 1, fits.end() - 1);  // its tag cut
  EXPECT_EQ(scan_pack(short_by_one, false).count, 0u);
  // Below 15 bytes the scan returns before it computes size - 15, which would wrap.
  const std::vector<uint8_t> tiny =
      from_hex("4C FC 00 00 00 00 00 42 52 43 4D 63 66 67");  // 14 bytes
  EXPECT_EQ(scan_pack(tiny, false).count, 0u);
  const std::vector<uint8_t> empty;
  EXPECT_EQ(scan_pack(empty, false).count, 0u);
}

TEST(ScanPack, CataloguesOnlyTheFirst128Images) {
  std::vector<uint8_t> p;
  for (int i = 0; i < 130; ++i) append_image(p, "BCM4345C0 M" + std::to_string(i) + " MUR", 80);
  const std::vector<uint8_t> pack = exact(p);
  const PackCatalogue catalogue = scan_pack(pack, false);
  ASSERT_EQ(catalogue.count, kMaxPackImages);
  EXPECT_EQ(catalogue.images[127].offset, 127u * 80);
  EXPECT_EQ(description_of(catalogue.images[127]), "BCM4345C0 M127 MUR");
}

// The catalogue of any pack: in order, without overlaps, inside the pack.
void expect_sound_catalogue(const std::vector<uint8_t>& pack) {
  const PackCatalogue catalogue = scan_pack(pack, false);
  ASSERT_LE(catalogue.count, kMaxPackImages);
  uint64_t end = 0;
  for (uint32_t i = 0; i < catalogue.count; ++i) {
    const PackImage& image = catalogue.images[i];
    // Comparing with the previous end covers order and overlap at once: a gap is allowed, a step
    // back is not.
    EXPECT_GE(image.offset, end);
    EXPECT_GE(image.length, 3u);
    EXPECT_LE(image.offset + image.length, pack.size());
    end = image.offset + image.length;
  }
}

TEST(ScanPack, StaysInsideEveryCutOfAPack) {
  std::vector<uint8_t> p;
  append_image(p, "BCM4345C0 Kestrel MUR", 120);
  append_junk(p, 2, 0x4C);
  // The length byte 5 makes this record 8 bytes by its own count, so its tag runs on past it and
  // the walk reads the next code from inside the tag.
  append_start_record(p, 5);
  append_description_record(p, std::string("BCM\0x", 5), 28, 5);
  append_description_record(p, "BCM4350C0 Heron TDK");
  append_data_record(p, 255);
  append_start_record(p);
  append_description_record(p, std::string(232, 'd'));
  append_final_record(p, 0);
  const std::vector<uint8_t> whole = exact(p);
  ASSERT_EQ(scan_pack(whole, false).count, 3u);

  // The prefixes go from the empty pack to the whole one, so the end falls inside headers, tags
  // and texts as well as between records.
  for (size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(length));
    expect_sound_catalogue(cut);
    // Walks from every offset too, as if a start record were there.
    for (size_t at = 0; at + 3 <= length; at += 7) {
      // The walk does not check for a start record itself, so it has to keep to the pack from
      // positions the scan would not hand it.
      const PackImage image = measure_image(cut, at);
      EXPECT_LE(image.length, length - at);
    }
  }
}

TEST(ScanPack, StaysInsidePacksOfTagsAndRecordCodes) {
  // Made-up packs thick with start tags, description tags and record
  // codes, with every length byte from 0 to 255.
  const std::vector<uint8_t> pieces[] = {
      from_hex("4C FC"),
      from_hex("4E FC"),
      from_hex("42 52 43 4D 63 66 67 53"),
      from_hex("42 52 43 4D 63 66 67 44"),
      from_hex("00"),
      from_hex("FF"),
      from_hex("17"),
  };
  // A fixed seed gives the same packs on every run, so a failing round can be repeated from its
  // number; unsigned arithmetic wraps by definition.
  uint32_t state = 12345;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> p;
    // Sizes begin at 15, the smallest pack the scan looks into, and reach 612; the last piece may
    // go a little past them.
    const size_t size = 15 + round * 3;
    while (p.size() < size) {
      state = state * 1103515245 + 12345;
      const std::vector<uint8_t>& piece = pieces[(state >> 16) % std::size(pieces)];
      p.insert(p.end(), piece.begin(), piece.end());
      // Behind a record code this byte becomes the length byte, so records claim small and large
      // lengths, some reaching past the end.
      p.push_back(static_cast<uint8_t>(state >> 8));
    }
    expect_sound_catalogue(exact(p));
  }
}

}  // namespace
