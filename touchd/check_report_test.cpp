/*
 * Runs load_firmware and syscfg_list over small sample files and compares the resulting report
 * text with literal expectations, blanks included. The fixture writes the samples into a scratch
 * folder; check() then takes arguments as a command line would give them, lets a Course fill a
 * SelectionTrace, and turns trace and sequence into the report. SysCfg listings go another way,
 * from syscfg_list through write_syscfg_listing into a memory stream. The scratch path is replaced
 * by DIR before comparing, so expectations do not depend on it. Tests overwrite the fixture's
 * files in place, so a write has to come before the check that reads it.
 */
#include "touchd/check_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "samples/firmware_plist.h"
#include "sequence/assembly_trace.h"
#include "samples/syscfg_image.h"
#include "testing/scratch.h"
#include "touchd/course.h"

namespace {

// The listing of a SysCfg image as kz-touchd-check writes it.
std::string syscfg_listing_text(std::string_view path, const SyscfgListing& listing, int status) {
  // open_memstream keeps the addresses of these two variables and stores the buffer and its length
  // in them when the stream is flushed or closed. The buffer belongs to the caller, so it is freed
  // here after the text has been copied.
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  if (!out) return "open_memstream failed";
  write_syscfg_listing(out, path, listing, status);
  // The close has to come before the string is built: it flushes the last output and makes text
  // and size final. The string takes the size as well as the pointer, so a NUL byte in a listing
  // would not cut it short.
  std::fclose(out);
  std::string listed(text, size);
  std::free(text);
  return listed;
}

// Small sample files: a blob-array firmware of two images with the sample
// configuration, a single-blob one, and a SysCfg image that holds the
// multi-touch calibration as a jumbo entry and the prox calibration as a
// plain one.
class CheckReport : public testing::Test {
 protected:
  // The offsets in the expected tables follow from this image: a header of 24 bytes, then 20 bytes
  // an entry, 4 of them the key. With two entries the table ends at 24 + 2 * 20 = 64, where the
  // 600 jumbo bytes of MtCl start. PxCl is entry 1 and keeps its 16 bytes in the table, at 24 + 20
  // + 4 = 48. Adding or reordering entries here changes these numbers in several tests.
  void SetUp() override {
    SyscfgImage image;
    image.entries = {syscfg_jumbo("MtCl", syscfg_ramp(600)), syscfg_plain("PxCl", syscfg_ramp(16))};
    syscfg_ = dir_.file("syscfg.img");
    write_file(syscfg_, build_syscfg(image));
    // This firmware carries a configuration, so its records are reported as numbered calibration
    // and boot items. The single-blob one below is given none, and its records are reported as
    // fixed writes and calibrations. Neither has a personality C1F5D,9, which the list tests rely
    // on for a line that is tried and does not build.
    const PersonalityFirmware array{.personality = "C1F5D,2",
                                    .images = {made_up_image(5000, 1), made_up_image(700, 2)},
                                    .config = sample_firmware_config()};
    const PersonalityFirmware single{.personality = "C1F5D,1",
                                     .layout = FirmwareLayout::SingleBlob,
                                     .images = {made_up_image(3000, 3)}};
    blob_array_ = dir_.file("D10.mtprops");
    write_file(blob_array_, firmware_plist_text(std::span(&array, 1)));
    single_blob_ = dir_.file("D11.mtprops");
    write_file(single_blob_, firmware_plist_text(std::span(&single, 1)));
  }

  struct Checked {
    std::string out;  // the report, the scratch folder shown as DIR
    // Kept as captured, with real paths, unlike the report; a test that expects a path in it has
    // to pass it through without_dir itself.
    std::string err;
    bool built = false;
  };

  // The report of load_firmware on these arguments, as kz-touchd-check
  // makes it.
  Checked check(std::vector<std::string> args) {
    // load_firmware takes its arguments in the form of main, so the program's name goes in at
    // index 0 and the tests pass what follows it. The number of arguments tells the forms apart:
    // two after the name for a firmware list, three for an explicit personality.
    args.insert(args.begin(), "kz-touchd-check");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not grow or change from here until
    // load_firmware has returned. The null pointer added after them ends argv as in main and is
    // not counted, since the count is taken from args.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The trace is declared before the course that is built on it, so it is destroyed after it,
    // and it is still there for the report once loading is done.
    SelectionTrace trace;
    Course course(trace);
    // The capture spans load_firmware alone, so err holds what loading printed and nothing from
    // making the report. It has to be ended before the next check starts one, because gtest allows
    // one stderr capture at a time.
    testing::internal::CaptureStderr();
    const std::unique_ptr<DownloadSequence> sequence =
        load_firmware(static_cast<int>(args.size()), argv.data(), course);
    Checked checked;
    checked.err = testing::internal::GetCapturedStderr();
    // A failed load gives a null sequence, and the report is made from the trace all the same: it
    // leaves out the layout and the records and ends with the line that says the daemon would
    // stop.
    checked.out = without_dir(check_report_text(trace, sequence.get()));
    checked.built = sequence != nullptr;
    return checked;
  }

  std::string without_dir(std::string text) const {
    // The search starts again from the front after a replacement, so a path that occurs several
    // times, as in a firmware list, is replaced throughout. The loop ends because the folder's
    // path does not occur in DIR; an empty path would be found for ever.
    for (size_t at; (at = text.find(dir_.path)) != std::string::npos;)
      text.replace(at, dir_.path.size(), "DIR");
    return text;
  }

  // The folder that holds the sample files. The three paths below lead into it, and tests write
  // new contents to the same paths when they need another image or firmware.
  ScratchDir dir_;
  std::string syscfg_, blob_array_, single_blob_;
};

// The calibration record is 616 bytes for a SysCfg entry of 600, so 16 bytes are added around the
// payload. The total leaves out the 4 bytes of the Layout record, though that record is counted
// among the ten: 4 + 5000 + 700 + 616 + 16 + 16 + 2 + 16 = 6370.
TEST_F(CheckReport, BlobArrayFirmware) {
  const Checked c = check({"C1F5D,2", blob_array_, syscfg_});
  EXPECT_TRUE(c.built);
  EXPECT_EQ("", c.err);
  EXPECT_EQ(
      "personality    C1F5D,2\n"
      "firmware file  DIR/D10.mtprops\n"
      "SysCfg         DIR/syscfg.img\n"
      "layout         blob array\n"
      "image 1        5000 bytes\n"
      "image 2        700 bytes\n"
      "\n"
      "download sequence\n"
      "    #  kind             address         length  source\n"
      "    1  Layout           -                    4  layout record: blob array\n"
      "    2  Transfer         -                    4  fixed: blob-array opening\n"
      "    3  TransferAndPoll  -                 5000  image 1\n"
      "    4  TransferAndPoll  -                  700  image 2\n"
      "    5  TransferAndPoll  0x10009000         616  calibration item 1: multi-touch-calibration, SysCfg MtCl\n"
      "    6  TransferAndPoll  0x10003060          16  boot item 1: write 0x000017D3, mask 0xFFFFFFFF\n"
      "    7  TransferAndPoll  0x1000305C          16  boot item 2: write 0x00000002, mask 0xFFFFFFFF\n"
      "    8  TransferAndPoll  -                    2  boot item 3: RequestCalibration\n"
      "    9  TransferAndPoll  0x10003518          16  boot item 4: write 0x00000001, mask 0x0000FFFF\n"
      "   10  End              -                    0  end record\n"
      "totals: 10 records, 6370 bytes to send\n"
      "\n"
      "SysCfg entries used\n"
      "  entry  key   kind       length      offset  provider\n"
      "      0  MtCl  jumbo         600          64  multi-touch-calibration\n"
      "\n"
      "kz-touchd would now open /dev/kz-touch and send this sequence.\n",
      c.out);
}

// Here the calibrations come before the image, prox first, so the table of entries used starts
// with entry 1: it follows the order of use, not the order in the image. There is no End record in
// this layout. The total again leaves out the Layout record: 2 + 3 * 16 + 32 + 616 + 3000 + 5 * 16
// + 2 + 12 = 3792.
TEST_F(CheckReport, SingleBlobFirmware) {
  const Checked c = check({"C1F5D,1", single_blob_, syscfg_});
  EXPECT_TRUE(c.built);
  EXPECT_EQ("", c.err);
  EXPECT_EQ(
      "personality    C1F5D,1\n"
      "firmware file  DIR/D11.mtprops\n"
      "SysCfg         DIR/syscfg.img\n"
      "layout         single blob\n"
      "image 1        3000 bytes\n"
      "\n"
      "download sequence\n"
      "    #  kind             address         length  source\n"
      "    1  Layout           -                    4  layout record: single blob\n"
      "    2  Transfer         -                    2  fixed: single-blob opening\n"
      "    3  Transfer         -                   16  fixed: single-blob fill\n"
      "    4  Transfer         -                   16  fixed: single-blob fill\n"
      "    5  Transfer         -                   16  fixed: single-blob fill\n"
      "    6  TransferAndPoll  0x10009600          32  calibration: prox-calibration, SysCfg PxCl\n"
      "    7  TransferAndPoll  0x10009000         616  calibration: multi-touch-calibration, SysCfg MtCl\n"
      "    8  TransferAndPoll  -                 3000  image 1\n"
      "    9  TransferAndPoll  0x10003060          16  fixed write 1: 0x000017D3, mask 0xFFFFFFFF\n"
      "   10  TransferAndPoll  0x1000305C          16  fixed write 2: 0x00000002, mask 0xFFFFFFFF\n"
      "   11  TransferAndPoll  0x10003058          16  fixed write 3: 0x00000006, mask 0xFFFFFFFF\n"
      "   12  TransferAndPoll  0x10003000          16  fixed write 4: 0x00000003, mask 0xFFFFFFFF\n"
      "   13  TransferAndPoll  0x10003518          16  fixed write 5: 0x00000001, mask 0xFFFFFFFF\n"
      "   14  TransferAndPoll  -                    2  fixed: calibration request\n"
      "   15  Transfer         -                   12  fixed: single-blob closing\n"
      "totals: 15 records, 3792 bytes to send\n"
      "\n"
      "SysCfg entries used\n"
      "  entry  key   kind       length      offset  provider\n"
      "      1  PxCl  plain          16          48  prox-calibration\n"
      "      0  MtCl  jumbo         600          64  multi-touch-calibration\n"
      "\n"
      "kz-touchd would now open /dev/kz-touch and send this sequence.\n",
      c.out);

  // Without prox calibration the layout goes on without its record.
  SyscfgImage image;
  // With a single plain entry the payload lies in the table itself, at 24 + 4 = 28, and the kind
  // changes from jumbo to plain under the same key. PxCl is left out, and since prox calibration
  // is optional the sequence is still built, with a note in place of a table row.
  image.entries = {syscfg_plain("MtCl", syscfg_ramp(16))};
  write_file(syscfg_, build_syscfg(image));
  const Checked no_prox = check({"C1F5D,1", single_blob_, syscfg_});
  EXPECT_TRUE(no_prox.built);
  // The four lines are searched for as one block, so the note on the prox calibration has to
  // follow the table row directly.
  EXPECT_NE(std::string::npos,
            no_prox.out.find(
                "SysCfg entries used\n"
                "  entry  key   kind       length      offset  provider\n"
                "      0  MtCl  plain          16          28  multi-touch-calibration\n"
                "  prox-calibration (PxCl): no bytes; optional, so no record\n"))
      << no_prox.out;
}

// An empty "Constructed Firmware" array builds a sequence without images,
// which the report says in their place.
TEST_F(CheckReport, BlobArrayWithoutImages) {
  // The configuration stays although the images are gone, so the calibration item moves up to
  // record 3, straight after the opening.
  const PersonalityFirmware array{
      .personality = "C1F5D,2", .images = {}, .config = sample_firmware_config()};
  write_file(blob_array_, firmware_plist_text(std::span(&array, 1)));
  const Checked c = check({"C1F5D,2", blob_array_, syscfg_});
  EXPECT_TRUE(c.built);
  EXPECT_EQ("", c.err);
  const std::string head =
      "personality    C1F5D,2\n"
      "firmware file  DIR/D10.mtprops\n"
      "SysCfg         DIR/syscfg.img\n"
      "layout         blob array\n"
      "images         none\n"
      "\n"
      "download sequence\n"
      "    #  kind             address         length  source\n"
      "    1  Layout           -                    4  layout record: blob array\n"
      "    2  Transfer         -                    4  fixed: blob-array opening\n"
      "    3  TransferAndPoll  0x10009000         616  calibration item 1: "
      "multi-touch-calibration, SysCfg MtCl\n";
  // Comparing a prefix of the head's length leaves the later records to the other tests. A report
  // shorter than the head gives a shorter string and a plain mismatch, not an exception.
  EXPECT_EQ(head, c.out.substr(0, head.size()));
}

// One row per SysCfg entry that gave bytes, in the order of first use,
// however often the configuration loads it.
TEST_F(CheckReport, ListsEachSysCfgEntryUsedOnce) {
  struct Case {
    const char* name;
    std::vector<CalibrationLoad> loads;
    std::string rows;
  };
  // The second case loads prox, multi-touch and prox again: three records, but two rows, with
  // entry 1 first because it was used first. The repeated load at 0x1000A000 adds no row.
  const Case kCases[] = {
      {"one provider at two addresses",
       {{0x10009000, "multi-touch-calibration"}, {0x1000A000, "multi-touch-calibration"}},
       "      0  MtCl  jumbo         600          64  multi-touch-calibration\n"},
      {"the later entry first",
       {{0x10009600, "prox-calibration"},
        {0x10009000, "multi-touch-calibration"},
        {0x1000A000, "prox-calibration"}},
       "      1  PxCl  plain          16          48  prox-calibration\n"
       "      0  MtCl  jumbo         600          64  multi-touch-calibration\n"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    // A fresh copy of the sample configuration for each case, with just the calibration loads
    // replaced; the boot items stay, so the sequence is otherwise an ordinary one.
    FirmwareConfig config = sample_firmware_config();
    config.calibration = k.loads;
    const PersonalityFirmware firmware{
        .personality = "C1F5D,2", .images = {made_up_image(100, 1)}, .config = config};
    write_file(blob_array_, firmware_plist_text(std::span(&firmware, 1)));
    const Checked c = check({"C1F5D,2", blob_array_, syscfg_});
    EXPECT_TRUE(c.built);
    // The match runs from the table's heading to the end of the report, so a surplus row for a
    // repeated load would fail it, as would one in the wrong order.
    EXPECT_TRUE(c.out.ends_with(
        "SysCfg entries used\n"
        "  entry  key   kind       length      offset  provider\n" +
        k.rows + "\nkz-touchd would now open /dev/kz-touch and send this sequence.\n"))
        << c.out;
  }
}

// Every kind of line: the list's own comment, an empty line, a line
// without a separator, one whose file is missing (a blank before the
// comment belongs to the path), one that does not build, one read in two
// pieces, and the line that builds; what follows is not read.
TEST_F(CheckReport, ListFormTellsWhatBecameOfEachLine) {
  const std::string list = dir_.file("firmware.list");
  // The list is read in pieces of at most 255 characters, and this text fills one exactly: 253 + 2
  // = 255. The blank before y makes it a line with a path, y, that does not exist. What follows on
  // the same line, #continued, is judged by itself as a new piece, hence a comment numbered 6+.
  const std::string piece = std::string(253, 'x') + " y";  // 255 characters
  write_file(list,
             "# personality  firmware\n"
             "\n"
             "C1F5D,2\r\n"
             "C1F5D,2 " +
                 blob_array_ +
                 " # current\n"
                 "C1F5D,9\t" +
                 blob_array_ + "\n" + piece +
                 "#continued\n"
                 "C1F5D,1 " +
                 single_blob_ +
                 "\n"
                 "C1F5D,2 " +
                 blob_array_ + "\n");
  const Checked c = check({list, syscfg_});
  EXPECT_TRUE(c.built);
  EXPECT_EQ("Firmware for the specified personality (C1F5D,9) not found.\n", c.err);
  const std::string head =
      "firmware list  DIR/firmware.list\n"
      "  line  fate                   text\n"
      "     1  skipped: comment       # personality  firmware\n"
      "     2  skipped: empty         \"\"\n"
      "     3  skipped: no separator  C1F5D,2\n"
      "     4  skipped: file missing  C1F5D,2 DIR/D10.mtprops # current\n"
      "     5  tried: did not build   \"C1F5D,9\\tDIR/D10.mtprops\"\n"
      "     6  skipped: file missing  " +
      std::string(253, 'x') +
      " y\n"
      "    6+  skipped: comment       #continued\n"
      "     7  used                   C1F5D,1 DIR/D11.mtprops\n"
      "the rest of the list is not read\n"
      "\n"
      "personality    C1F5D,1\n"
      "firmware file  DIR/D11.mtprops\n"
      "SysCfg         DIR/syscfg.img\n"
      "layout         single blob\n";
  EXPECT_EQ(head, c.out.substr(0, head.size()));
  EXPECT_TRUE(
      c.out.ends_with("\nkz-touchd would now open /dev/kz-touch and send this sequence.\n"));
}

// A NUL ends what the daemon looks at in a line, not the line: only a line
// feed does, so the next line keeps its own number.
TEST_F(CheckReport, ListLinesAreNumberedAsTheDaemonReadsThem) {
  using namespace std::string_literals;
  // A line that builds, put after the line with the NUL in most cases. The number in front of its
  // row shows whether the line before was counted once, as it should be whatever bytes it holds.
  const std::string used = "C1F5D,1 " + single_blob_ + "\n";
  const std::string used_row = "used                   C1F5D,1 DIR/D11.mtprops\n";
  struct Case {
    const char* name;
    std::string list;
    std::string rows;
  };
  const Case kCases[] = {
      {"in a comment", "# a\0b\n"s + used,
       "     1  skipped: comment       \"# a\\x00b\"\n"
       "     2  " +
           used_row},
      {"at the start", "\0C1F5D,2 x\n"s + used,
       "     1  skipped: empty         \"\\x00C1F5D,2 x\"\n"
       "     2  " +
           used_row},
      {"before the separator", "C1F5D,2\0 "s + blob_array_ + "\n" + used,
       "     1  skipped: no separator  \"C1F5D,2\\x00 DIR/D10.mtprops\"\n"
       "     2  " +
           used_row},
      {"after the path", "C1F5D,1 "s + single_blob_ + "\0 old\n"s + "C1F5D,2 " + blob_array_,
       "     1  used                   \"C1F5D,1 DIR/D11.mtprops\\x00 old\"\n"},
      {"in a line read in pieces", "x\0"s + std::string(300, 'y') + "\n" + used,
       "     1  skipped: no separator  \"x\\x00" + std::string(253, 'y') +
           "\"\n"
           "    1+  skipped: no separator  " +
           std::string(47, 'y') +
           "\n"
           "     2  " +
           used_row},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    const std::string list = dir_.file("firmware.list");
    write_file(list, k.list);
    const Checked c = check({list, syscfg_});
    EXPECT_TRUE(c.built);
    const std::string table =
        "firmware list  DIR/firmware.list\n"
        "  line  fate                   text\n" +
        k.rows + "the rest of the list is not read\n";
    EXPECT_EQ(table, c.out.substr(0, table.size()));
  }
}

// The first 1,000 lines and the last one read are shown; the lines between
// are counted in one line, by fate, so that the report (and what the check
// holds) does not grow with the list. Where a line longer than a piece is
// among them, the count is of pieces, and it names the lines they are of.
TEST_F(CheckReport, ListFormShowsTheFirstLinesAndTheLastOfALongList) {
  std::string comments;
  for (int n = 1; n <= 1000; ++n) comments += "# " + std::to_string(n) + "\n";
  const std::string used = "C1F5D,1 " + single_blob_ + "\n";
  const std::string used_row = "used                   C1F5D,1 DIR/D11.mtprops\n";
  const std::string missing = "C1F5D,2 " + dir_.file("gone.mtprops") + "\n";
  const std::string not_built = "C1F5D,9 " + blob_array_ + "\n";
  const std::string rest = "the rest of the list is not read\n";
  struct Case {
    const char* name;
    std::string tail;  // the lines after the 1,000 comments
    std::string rows;  // the table from line 1,000 on
  };
  // A line of 600 characters is read as 255 + 255 + 90, three pieces. Three such lines make nine;
  // the last is shown, so 8 are counted as not shown. In the case with 1,000 characters, 3 * 255 +
  // 235 makes four pieces, and the # line before them brings the count to 5. Once a hidden line
  // was read in pieces, the whole count is of pieces, and a whole line counts as one.
  const Case kCases[] = {
      {"1,001 lines: all shown", used,
       "  1000  skipped: comment       # 1000\n  1001  " + used_row + rest},
      {"1,002 lines: one not shown", missing + used,
       "  1000  skipped: comment       # 1000\n"
       "   ...  1 line not shown: 0 skipped, 1 file missing, 0 did not build\n"
       "  1002  " +
           used_row + rest},
      {"lines of each fate not shown", "#\n" + missing + not_built + "x\n" + used,
       "  1000  skipped: comment       # 1000\n"
       "   ...  4 lines not shown: 2 skipped, 1 file missing, 1 did not build\n"
       "  1005  " +
           used_row + rest},
      {"none builds: the last line tried shown", missing + not_built,
       "  1000  skipped: comment       # 1000\n"
       "   ...  1 line not shown: 0 skipped, 1 file missing, 0 did not build\n"
       "  1002  tried: did not build   C1F5D,9 DIR/D10.mtprops\n"
       "end of the list: no line built a sequence\n"},
      {"the last piece of a long line, without a line end", "#\n" + std::string(600, 'y'),
       "  1000  skipped: comment       # 1000\n"
       "   ...  3 pieces of lines 1001 to 1002 not shown: 3 skipped, 0 file missing, 0 did not "
       "build\n"
       " 1002+  skipped: no separator  " +
           std::string(90, 'y') +
           "\n"
           "end of the list: no line built a sequence\n"},
      // Each of three pieces, the last 90 characters and the line end.
      {"long lines: their pieces counted, and the lines named",
       std::string(600, 'y') + "\n" + std::string(600, 'y') + "\n" + std::string(600, 'y') + "\n",
       "  1000  skipped: comment       # 1000\n"
       "   ...  8 pieces of lines 1001 to 1003 not shown: 8 skipped, 0 file missing, 0 did not "
       "build\n"
       " 1003+  skipped: no separator  " +
           std::string(90, 'y') +
           "\n"
           "end of the list: no line built a sequence\n"},
      {"a line and the pieces of another", "#\n" + std::string(1000, 'y') + "\n" + used,
       "  1000  skipped: comment       # 1000\n"
       "   ...  5 pieces of lines 1001 to 1002 not shown: 5 skipped, 0 file missing, 0 did not "
       "build\n"
       "  1003  " +
           used_row + rest},
      {"the pieces of one line", std::string(600, 'y') + "\n" + used,
       "  1000  skipped: comment       # 1000\n"
       "   ...  3 pieces of line 1001 not shown: 3 skipped, 0 file missing, 0 did not build\n"
       "  1002  " +
           used_row + rest},
      {"one piece of a line", std::string(300, 'y') + "\n",
       "  1000  skipped: comment       # 1000\n"
       "   ...  1 piece of line 1001 not shown: 1 skipped, 0 file missing, 0 did not build\n"
       " 1001+  skipped: no separator  " +
           std::string(45, 'y') +
           "\n"
           "end of the list: no line built a sequence\n"},
  };
  std::string head =
      "firmware list  DIR/firmware.list\n"
      "  line  fate                   text\n";
  for (int n = 1; n < 1000; ++n) {
    const std::string number = std::to_string(n);
    head += std::string(6 - number.size(), ' ') + number + "  skipped: comment       # " + number +
            "\n";
  }
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    const std::string list = dir_.file("firmware.list");
    write_file(list, comments + k.tail);
    const Checked c = check({list, syscfg_});
    // The comparison ends with the table, since some cases build a sequence and others do not, and
    // what comes after differs.
    EXPECT_EQ(head + k.rows, c.out.substr(0, head.size() + k.rows.size()));
  }
}

TEST_F(CheckReport, FailuresEndWithNoDevice) {
  const std::string list = dir_.file("firmware.list");
  write_file(list, "C1F5D,9 " + blob_array_ + "\nC1F5D,2 " + dir_.file("gone.mtprops") + "\n");
  // The closing line for a load that gave no sequence, the same in the list form and the explicit
  // form.
  const std::string stop =
      "kz-touchd would stop here, with status 1, without opening /dev/kz-touch.\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out, err;
  };
  const Case kCases[] = {
      {"no line builds",
       {list, syscfg_},
       "firmware list  DIR/firmware.list\n"
       "  line  fate                   text\n"
       "     1  tried: did not build   C1F5D,9 DIR/D10.mtprops\n"
       "     2  skipped: file missing  C1F5D,2 DIR/gone.mtprops\n"
       "end of the list: no line built a sequence\n"
       "\n"
       "personality    C1F5D,9\n"
       "firmware file  DIR/D10.mtprops\n"
       "SysCfg         DIR/syscfg.img\n"
       "\n" +
           stop,
       "Firmware for the specified personality (C1F5D,9) not found.\nfailed loading firmware\n"},
      {"list that cannot be opened",
       {dir_.file("missing.list"), syscfg_},
       "firmware list  DIR/missing.list\n\n" + stop,
       "failed opening firmware list\n"},
      {"explicit form",
       {"", single_blob_, dir_.file("no-syscfg")},
       "personality    \"\"\n"
       "firmware file  DIR/D11.mtprops\n"
       "SysCfg         DIR/no-syscfg\n"
       "\n" +
           stop,
       "Firmware for the specified personality () not found.\nfailed loading firmware\n"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    const Checked c = check(k.args);
    EXPECT_FALSE(c.built);
    EXPECT_EQ(k.out, c.out);
    EXPECT_EQ(k.err, without_dir(c.err));
  }
}

// Lines of 512 bytes or more are formatted apart from the others: a
// firmware path of 600 characters, and a list line of 255 bytes that shows
// as 1,022 characters, are there whole.
TEST_F(CheckReport, KeepsLinesOf512BytesAndMore) {
  // Four characters for DIR and its slash and 596 more make 600. The argument swaps DIR for the
  // real folder, and without_dir turns it back in the report. No file is written there: the load
  // fails, and the report has to show the path whole all the same.
  const std::string long_path = "DIR/" + std::string(596, 'f');
  const std::string list = dir_.file("firmware.list");
  // The byte 0x01 is not printable and is shown as four characters, so 255 of them, one full
  // piece, take 4 * 255 + 2 quotes = 1,022.
  write_file(list, std::string(255, '\x01') + "\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;
  };
  const Case kCases[] = {
      {"firmware path of 600 characters",
       {"C1F5D,2", dir_.path + long_path.substr(3), syscfg_},
       "firmware file  " + long_path + "\n"},
      {"list line shown in 1,022 characters",
       {list, syscfg_},
       "     1  skipped: no separator  \"" +
           [] {
             std::string shown;
             for (int i = 0; i < 255; ++i) shown += "\\x01";
             return shown;
           }() +
           "\"\n"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    // Guards the test itself: a row shorter than 512 bytes would pass without reaching the
    // long-line path.
    ASSERT_GE(k.line.size(), 512u);
    const Checked c = check(k.args);
    EXPECT_NE(std::string::npos, c.out.find(k.line)) << c.out;
  }
}

// A valid image without entries: the header's fields and the last line,
// no table.
TEST_F(CheckReport, SyscfgListingOfAnImageWithoutEntries) {
  // The whole file is the header, so the bytes read and the declared size are both 24. Nothing is
  // unreadable in it, so the status is 0 and the last line is the one for a readable image.
  write_file(syscfg_, build_syscfg(SyscfgImage{}));
  SyscfgListing listing;
  testing::internal::CaptureStderr();
  const int status = syscfg_list(syscfg_.c_str(), listing);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(0, status);
  EXPECT_EQ(
      "SysCfg         DIR/syscfg.img\n"
      "bytes read     24\n"
      "magic          SCfg (0x53436667)\n"
      "declared size  24\n"
      "entries        0\n"
      "\n"
      "kz-touchd can read every entry of this image.\n",
      without_dir(syscfg_listing_text(syscfg_, listing, status)));
}

// An entry both hidden and out of the declared size is marked hidden only:
// the daemon never reaches it.
TEST_F(CheckReport, SyscfgListing) {
  // The table ends at 24 + 5 * 20 = 124 and the 600 jumbo bytes follow, 724 in all. The two
  // made-up jumbo entries start at 0xFFFFFFF0 with a length of 0x20; added in 32 bits that wraps
  // to 16, which would seem to fit in 724, so the case also holds the bounds check to a sum that
  // does not wrap. Entries 3 and 4 repeat keys that entries 0 and 1 already have, and the first
  // entry of a key wins.
  SyscfgImage image;
  image.entries = {syscfg_jumbo("MtCl", syscfg_ramp(600)), syscfg_plain("PxCl", syscfg_ramp(16)),
                   syscfg_jumbo_fields("OFCl", 0x20, 0xFFFFFFF0),
                   syscfg_plain("MtCl", syscfg_ramp(16)),
                   syscfg_jumbo_fields("PxCl", 0x20, 0xFFFFFFF0)};
  write_file(syscfg_, build_syscfg(image));
  SyscfgListing listing;
  testing::internal::CaptureStderr();
  const int status = syscfg_list(syscfg_.c_str(), listing);
  // The hidden PxCl entry is reported here as not fitting, although its row says hidden:
  // syscfg_list complains about both bad entries, and the listing decides which mark to show.
  EXPECT_EQ(
      "SysCfg jumbo key 'OFCl' does not fit in 724 bytes (4294967280+32).\n"
      "SysCfg jumbo key 'PxCl' does not fit in 724 bytes (4294967280+32).\n",
      testing::internal::GetCapturedStderr());
  // A status of 1 does not mean an empty listing: the rows are all written, and just the last line
  // changes.
  EXPECT_EQ(1, status);
  EXPECT_EQ(
      "SysCfg         DIR/syscfg.img\n"
      "bytes read     724\n"
      "magic          SCfg (0x53436667)\n"
      "declared size  724\n"
      "entries        5\n"
      "\n"
      "  entry  key   kind       length      offset\n"
      "      0  MtCl  jumbo         600         124\n"
      "      1  PxCl  plain          16          48\n"
      "      2  OFCl  jumbo          32  4294967280  does not fit\n"
      "      3  MtCl  plain          16          88  hidden by entry 0\n"
      "      4  PxCl  jumbo          32  4294967280  hidden by entry 1\n"
      "\n"
      "kz-touchd cannot read the entries that do not fit; it reads the others.\n",
      without_dir(syscfg_listing_text(syscfg_, listing, status)));
}

// A damaged header: the fields as read, no entries.
TEST_F(CheckReport, SyscfgListingOfADamagedHeader) {
  struct Case {
    const char* name;
    SyscfgImage image;
    std::string fields;
  };
  // Three ways to spoil the header: the magic with its bytes in reverse order, shown as gfCS; a
  // file cut to 10 bytes, less than the 24 of the header, so that no field is shown beside the
  // bytes read; and a count of 2 with no entries behind it, whose table would need 40 bytes after
  // the header.
  SyscfgImage magic;
  magic.magic = 0x67664353;
  SyscfgImage cut;
  cut.image_size = 10;
  SyscfgImage count;
  count.entry_count = 2;
  const Case kCases[] = {
      {"wrong magic", magic,
       "bytes read     24\n"
       "magic          gfCS (0x67664353)\n"
       "declared size  24\n"
       "entries        0\n"},
      {"cut short", cut, "bytes read     10\n"},
      {"entry table too large", count,
       "bytes read     24\n"
       "magic          SCfg (0x53436667)\n"
       "declared size  24\n"
       "entries        2\n"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    write_file(syscfg_, build_syscfg(k.image));
    SyscfgListing listing;
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, syscfg_list(syscfg_.c_str(), listing));
    // The messages are not compared here, but the capture has to be ended, or the next case could
    // not start its own.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("SysCfg         DIR/syscfg.img\n" + k.fields +
                  "\nkz-touchd can read no entry of this image.\n",
              without_dir(syscfg_listing_text(syscfg_, listing, 1)));
  }
}

// Every row lines up whatever the values: keys shown escaped, entries from
// 10,000,000 on, records from 100,000 on, list lines from 100,000 on. The
// reports of the sequence and the list are made from what the assembly and
// the list reader would have traced, without files that large; the
// listing's entries are read from the image, whose entry numbers are their
// places, so its keys are shown escaped there and its entries from
// 10,000,000 on in the SysCfg entries used.
TEST(CheckReportColumns, StayAlignedWhateverTheValues) {
  const ScratchDir dir;
  const std::string syscfg = dir.file("syscfg.img");
  // The second key is given with its length because it starts and ends with a NUL. Shown, it takes
  // 12 characters with its quotes and escapes, which sets the width of the key column for all
  // rows. The third key needs quotes just for its leading blank.
  SyscfgImage image;
  image.entries = {syscfg_jumbo("MtCl", syscfg_ramp(600)),
                   syscfg_plain(std::string_view("\0Mt\0", 4), syscfg_ramp(16)),
                   syscfg_plain(" MtC", syscfg_ramp(16))};
  write_file(syscfg, build_syscfg(image));
  SyscfgListing listing;
  ASSERT_EQ(0, syscfg_list(syscfg.c_str(), listing));

  // A trace filled by hand, as if a firmware had been assembled. Sequence and trace have to grow
  // in step, one trace record for each record appended and in the same order, because the report
  // joins them by position.
  SelectionTrace assembled{.personality = "C1F5D,2",
                           .firmware_path = "D10.mtprops",
                           .syscfg_path = "syscfg.img",
                           .assembled = true};
  assembled.assembly.layout = FirmwareLayout::BlobArray;
  DownloadSequence sequence;
  RecordTail tail = &sequence.head;
  record_append(tail, RecordKind::Layout, nullptr, 4);
  assembled.assembly.records.push_back({.origin = RecordOrigin::Layout});
  // Items 1 to 99,998 become records 2 to 99,999, so the calibration record after them is number
  // 100,000, the first with six digits.
  for (uint32_t item = 1; item < 99999; ++item) {
    record_append(tail, RecordKind::TransferAndPoll, kRequestCalibration, 2);
    assembled.assembly.records.push_back({.origin = RecordOrigin::BootRequest, .item = item});
  }
  // No payload is given, so the address in this row can come from the trace alone. The length
  // column takes the record's 32 bytes, while the table of entries used shows the 16 of the SysCfg
  // entry.
  record_append(tail, RecordKind::TransferAndPoll, nullptr, 32);
  assembled.assembly.records.push_back(
      {.origin = RecordOrigin::Calibration,
       .item = 1,
       .address = 0x10009000,
       .provider = "multi-touch-calibration",
       .entry = {.index = 12345678, .key = "MtCl", .jumbo = true, .length = 16, .offset = 1000}});
  record_append(tail, RecordKind::End, nullptr, 0);
  assembled.assembly.records.push_back({.origin = RecordOrigin::End});

  SelectionTrace list{.list_form = true, .list_path = "firmware.list", .list_opened = true};
  // Far more than 1,000 lines, and the report shows them all: the limit on shown lines is applied
  // while the trace is filled, not by check_report_text.
  list.lines.resize(99999, ListLine{.text = "\n"});
  for (size_t i = 0; i < list.lines.size(); ++i) list.lines[i].number = i + 1;
  // A full piece of 255 characters without a line end, followed by the rest of the same line. Both
  // carry the number 100000, and the second gets a plus sign, so its seven characters set the
  // width of the line column. The cut of 1 on the rest leaves the line feed out of what is shown.
  list.lines.push_back({.text = std::string(255, 'x'), .number = 100000, .cut = 255});
  list.lines.push_back({.text = "y\n", .number = 100000, .continued = true, .cut = 1});
  list.list_ended = true;

  struct Case {
    const char* name;
    std::string report;
    std::vector<std::string> rows;
  };
  // Most blocks start with a line feed, which ties them to the start of a row; without it a row
  // with a blank too many in front would still be found. The total for the sequence is 99,998 * 2
  // + 32 = 200,028 bytes, again without the Layout record.
  const Case kCases[] = {
      {"SysCfg listing",
       syscfg_listing_text("syscfg.img", listing, 0),
       {"\n"
        "  entry  key           kind       length      offset\n"
        "      0  MtCl          jumbo         600          84\n"
        "      1  \"\\x00Mt\\x00\"  plain          16          48\n"
        "      2  \" MtC\"        plain          16          68\n"
        "\n"}},
      {"download sequence",
       check_report_text(assembled, &sequence),
       {"\n"
        "     #  kind             address         length  source\n"
        "     1  Layout           -                    4  layout record: blob array\n"
        "     2  TransferAndPoll  -                    2  boot item 1: RequestCalibration\n",
        "\n"
        " 99999  TransferAndPoll  -                    2  boot item 99998: RequestCalibration\n"
        "100000  TransferAndPoll  0x10009000          32  calibration item 1: "
        "multi-touch-calibration, SysCfg MtCl\n"
        "100001  End              -                    0  end record\n"
        "totals: 100001 records, 200028 bytes to send\n",
        "\n"
        "SysCfg entries used\n"
        "   entry  key   kind       length      offset  provider\n"
        "12345678  MtCl  jumbo          16        1000  multi-touch-calibration\n"
        "\n"}},
      {"list lines",
       check_report_text(list, nullptr),
       {"firmware list  firmware.list\n"
        "   line  fate                   text\n"
        "      1  skipped: empty         \"\"\n",
        "\n"
        "  99999  skipped: empty         \"\"\n"
        " 100000  skipped: no separator  " +
            std::string(255, 'x') +
            "\n"
            "100000+  skipped: no separator  y\n"
            "end of the list: no line built a sequence\n"}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    for (const std::string& rows : k.rows) {
      // Shows just the first 1,000 characters on failure, since two of these reports run to about
      // 100,000 rows.
      EXPECT_NE(std::string::npos, k.report.find(rows)) << rows << "\nnot in\n"
                                                        << k.report.substr(0, 1000);
    }
  }
}

// A blank inside a text needs no quotes, but one at either end does, as it could not be seen in a
// column. The empty text becomes a pair of quotes for the same reason. The last text is built with
// its length of 4 so that the NUL in it is kept, and it shows that DEL and bytes above ASCII are
// written in hex.
TEST(ShownText, QuotesWhatWouldNotReadPlainly) {
  const std::pair<std::string, std::string> kTexts[] = {
      {"C1F5D,2", "C1F5D,2"},
      {"/lib/firmware/kz-touch/D10.mtprops", "/lib/firmware/kz-touch/D10.mtprops"},
      {"my firmware.mtprops", "my firmware.mtprops"},
      {"", "\"\""},
      {"D10.mtprops ", "\"D10.mtprops \""},
      {" D10", "\" D10\""},
      {"a\tb\r\n", "\"a\\tb\\r\\n\""},
      {"say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},
      {std::string("M\0\x7F\xE9", 4), "\"M\\x00\\x7F\\xE9\""},
  };
  for (const auto& [text, shown] : kTexts) {
    // Names the case by its shown form, because the raw text may hold control bytes or nothing at
    // all.
    SCOPED_TRACE(shown);
    EXPECT_EQ(shown, shown_text(text));
  }
}

}  // namespace
