// The firmware property-list generator, read back with the daemon's own
// reader, and its command-line tool.
#include "samples/firmware_plist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plist/plist_document.h"
#include "testing/run_program.h"

namespace {

// The tests hold the returned handle in a local while they use raw nodes taken from its tree.
PlistHandle load_text(const std::string& text) {
  return plist_load(PLIST_SOURCE_STRING, text.c_str());
}

// A null result from the reader becomes an empty vector, so a missing value fails the comparison
// with the expected bytes instead of being dereferenced.
std::vector<uint8_t> data_of(mxml_node_t* node) {
  size_t length = 0;
  const std::unique_ptr<uint8_t[]> bytes = plist_data(node, &length);
  if (!bytes) return {};
  return std::vector<uint8_t>(bytes.get(), bytes.get() + length);
}

// Only text ended by a newline counts as a line: a, newline, b gives just a.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

// Writes one personality of each layout and walks the parsed tree, then parses the embedded
// configuration as a second document. Only the first personality has a configuration, so the test
// also sees the key left out.
TEST(FirmwarePlist, WritesBothLayoutsAsTheReaderSeesThem) {
  // 1000 bytes make 1336 base64 characters and so span many lines; 10 bytes fit on one line and
  // end in padding. The reader has to cope with both.
  const std::vector<uint8_t> big = made_up_image(1000, 1);
  const std::vector<uint8_t> small = made_up_image(10, 2);
  FirmwareConfig config;
  config.calibration = {{0x10009000, "multi-touch-calibration"}};
  config.boot = {boot_write(0x10003060, 0xFFFFFFFF, 0x17D3), boot_request_calibration(),
                 boot_write(0x110003000)};
  const PersonalityFirmware ps[] = {
      {.personality = "C1F5D,2", .images = {big, small}, .config = config},
      {.personality = "C1F5D,1", .layout = FirmwareLayout::SingleBlob, .images = {small}},
  };
  const std::string text = firmware_plist_text(ps);
  const PlistHandle doc = load_text(text);
  ASSERT_NE(nullptr, doc);
  mxml_node_t* root = plist_root(doc.get());

  mxml_node_t* array = plist_dict_get(plist_dict_get(root, "C1F5D,2", PlistType::DICT),
                                      "Constructed Firmware", PlistType::ARRAY);
  ASSERT_NE(nullptr, array);
  mxml_node_t* first = plist_array_first(array);
  EXPECT_EQ(big, data_of(first));
  EXPECT_EQ(small, data_of(plist_next(first)));
  EXPECT_EQ(nullptr, plist_next(plist_next(first)));
  EXPECT_EQ(small, data_of(plist_dict_get(plist_dict_get(root, "C1F5D,1", PlistType::DICT),
                                          "Constructed Firmware", PlistType::DATA)));
  EXPECT_EQ(nullptr,
            plist_dict_get(plist_dict_get(root, "C1F5D,1", PlistType::DICT), "Firmware Config"));

  // The configuration is a document of its own, base64 inside the file.
  const std::vector<uint8_t> config_bytes = data_of(plist_dict_get(
      plist_dict_get(root, "C1F5D,2", PlistType::DICT), "Firmware Config", PlistType::DATA));
  const std::string config_text(config_bytes.begin(), config_bytes.end());
  // Comparing with the text from a direct call shows that embedding changed no byte; the parse
  // below then checks what that text means.
  EXPECT_EQ(firmware_config_text(config), config_text);
  const PlistHandle config_doc = load_text(config_text);
  ASSERT_NE(nullptr, config_doc);
  mxml_node_t* config_root = plist_root(config_doc.get());
  mxml_node_t* load =
      plist_array_first(plist_dict_get(config_root, "Calibration Sequence", PlistType::ARRAY));
  EXPECT_EQ(0x10009000u, plist_integer(plist_dict_get(load, "Address", PlistType::INTEGER)));
  EXPECT_STREQ("multi-touch-calibration",
               plist_string(plist_dict_get(load, "Provider", PlistType::STRING)));
  mxml_node_t* boot =
      plist_array_first(plist_dict_get(config_root, "Boot Sequence", PlistType::ARRAY));
  EXPECT_EQ(0x17D3u, plist_integer(plist_dict_get(boot, "Value", PlistType::INTEGER)));
  boot = plist_next(boot);
  EXPECT_STREQ("RequestCalibration",
               plist_string(plist_dict_get(boot, "Action", PlistType::STRING)));
  boot = plist_next(boot);
  // This address needs 33 bits. Cut to 32 it would read as 0x10003000, so a narrow type in the
  // writer or the reader shows up here.
  EXPECT_EQ(0x110003000u, plist_integer(plist_dict_get(boot, "Address", PlistType::INTEGER)));
  EXPECT_EQ(nullptr, plist_dict_get(boot, "Mask"));
  EXPECT_EQ(nullptr, plist_dict_get(boot, "Value"));
}

// Data as real files have it: 76 base64 characters a line, each line at
// the element's indentation.
TEST(FirmwarePlist, WrapsAndIndentsDataLikeRealFiles) {
  const PersonalityFirmware p{
      .personality = "C1F5D,2", .images = {made_up_image(200, 3)}, .config = FirmwareConfig{}};
  const std::vector<std::string> lines = lines_of(firmware_plist_text(std::span(&p, 1)));
  // Three tabs is the depth of a data value inside the image array. The configuration's data value
  // lies one level higher, so the search stops at the image.
  size_t at = 0;
  while (at < lines.size() && lines[at] != "\t\t\t<data>") ++at;
  // Guards the indexing below, also when the search found nothing and at equals the number of
  // lines.
  ASSERT_LT(at + 5, lines.size());
  // 200 bytes: 268 characters, three full lines and 40 more.
  for (size_t i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(lines[at + i].starts_with("\t\t\t"));
    // The 3 is for the tabs: full lines have 79 characters, the fourth has 43.
    EXPECT_EQ(i < 4 ? 76u + 3 : 40u + 3, lines[at + i].size());
  }
  EXPECT_EQ("\t\t\t</data>", lines[at + 5]);
}

// Seven data values hold three distinct ones: image three times, other twice and the empty
// configuration twice. In writing order they get the IDs 1, 2 and 3, all defined in personality a.
TEST(FirmwarePlist, SharesRepeatedDataThroughIds) {
  const std::vector<uint8_t> image = made_up_image(300, 4);
  const std::vector<uint8_t> other = made_up_image(300, 5);
  const PersonalityFirmware ps[] = {
      {.personality = "a", .images = {image, other}, .config = FirmwareConfig{}},
      {.personality = "b", .images = {other, image}, .config = FirmwareConfig{}},
      {.personality = "c", .layout = FirmwareLayout::SingleBlob, .images = {image}},
  };
  const std::string shared = firmware_plist_text(ps, {.share_ids = true});
  const std::string plain = firmware_plist_text(ps);
  // 300 bytes make 400 base64 characters, and three image copies become references, so at least
  // 1200 characters of data go away. Asking for only 800 leaves room for the added attributes.
  EXPECT_LT(shared.size() + 2 * 400, plain.size());
  EXPECT_NE(std::string::npos, shared.find("<data ID=\"1\">"));
  EXPECT_NE(std::string::npos, shared.find("<data IDREF=\"1\"></data>"));
  EXPECT_EQ(std::string::npos, plain.find("ID="));

  const PlistHandle doc = load_text(shared);
  ASSERT_NE(nullptr, doc);
  mxml_node_t* root = plist_root(doc.get());
  mxml_node_t* b = plist_array_first(plist_dict_get(plist_dict_get(root, "b", PlistType::DICT),
                                                    "Constructed Firmware", PlistType::ARRAY));
  // Both images of b are references to values in another personality, in the other order, so a
  // reader that ignored IDREF or mixed up the IDs would fail here.
  EXPECT_EQ(other, data_of(b));
  EXPECT_EQ(image, data_of(plist_next(b)));
  EXPECT_EQ(image, data_of(plist_dict_get(plist_dict_get(root, "c", PlistType::DICT),
                                          "Constructed Firmware", PlistType::DATA)));
  // Identical configurations are shared too.
  EXPECT_EQ(data_of(plist_dict_get(plist_dict_get(root, "a", PlistType::DICT), "Firmware Config")),
            data_of(plist_dict_get(plist_dict_get(root, "b", PlistType::DICT), "Firmware Config")));
}

TEST(FirmwarePlist, MadeUpImagesDependOnTheSeedAlone) {
  EXPECT_EQ(made_up_image(64, 9), made_up_image(64, 9));
  EXPECT_NE(made_up_image(64, 9), made_up_image(64, 10));
  // Five is no multiple of the four bytes drawn from each generator state, so this covers the
  // cut-off last step, and seed 0 as well.
  const std::vector<uint8_t> longer = made_up_image(8, 0);
  EXPECT_EQ(made_up_image(5, 0), std::vector<uint8_t>(longer.begin(), longer.begin() + 5));
}

TEST(MakeMtprops, WritesWhatItIsToldAndRefusesNonsense) {
  ScratchDir dir;
  const std::string out = dir.file("fw.mtprops");
  // The image 1k@7 is checked below as 1024 bytes from seed 7. Both personalities use it, so with
  // --share-ids the second one's copy is read back through a reference.
  const ProgramRun run = run_program({KZ_MAKE_MTPROPS,
                                      "--share-ids",
                                      "--personality",
                                      "C1F5D,2",
                                      "--image",
                                      "1k@7",
                                      "--image",
                                      "300",
                                      "--calibration",
                                      "0x10009000=multi-touch-calibration",
                                      "--write",
                                      "0x10003060,0xFFFFFFFF,6099",
                                      "--request-calibration",
                                      "--write",
                                      "0x10003000",
                                      "--personality",
                                      "C1F5D,1",
                                      "--single-blob",
                                      "--image",
                                      "1k@7",
                                      out});
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("", run.err);
  // 1024 + 300 + 1024 = 2348: the shared image counts each time it is given.
  EXPECT_TRUE(run.out.starts_with("make-mtprops: wrote " + out +
                                  ": 2 personalities, 3 images of 2348 bytes, "))
      << run.out;

  const PlistHandle doc = load_text(read_file(out));
  ASSERT_NE(nullptr, doc);
  mxml_node_t* root = plist_root(doc.get());
  mxml_node_t* images = plist_dict_get(plist_dict_get(root, "C1F5D,2", PlistType::DICT),
                                       "Constructed Firmware", PlistType::ARRAY);
  EXPECT_EQ(made_up_image(1024, 7), data_of(plist_array_first(images)));
  // This image was given without a seed, so only its length is checked.
  EXPECT_EQ(300u, data_of(plist_next(plist_array_first(images))).size());
  EXPECT_EQ(made_up_image(1024, 7),
            data_of(plist_dict_get(plist_dict_get(root, "C1F5D,1", PlistType::DICT),
                                   "Constructed Firmware", PlistType::DATA)));
  FirmwareConfig want;
  want.calibration = {{0x10009000, "multi-touch-calibration"}};
  // 6099 is 0x17D3 in decimal; the tool was given both notations in one argument.
  want.boot = {boot_write(0x10003060, 0xFFFFFFFF, 6099), boot_request_calibration(),
               boot_write(0x10003000)};
  const std::vector<uint8_t> config = data_of(plist_dict_get(
      plist_dict_get(root, "C1F5D,2", PlistType::DICT), "Firmware Config", PlistType::DATA));
  EXPECT_EQ(firmware_config_text(want), std::string(config.begin(), config.end()));

  // These cover a missing personality, a missing output path, an image given before any
  // personality, unusable sizes and seeds, malformed register writes and calibrations, a single
  // blob with no image or with two, a missing image file and an unknown option.
  const std::vector<std::vector<std::string>> kRefused = {
      {out},
      {"--personality", "p"},
      {"--image", "10", out},
      {"--personality", "p", "--image", "2G", out},
      {"--personality", "p", "--image", "10@x", out},
      {"--personality", "p", "--write", "1,2,3,4", out},
      {"--personality", "p", "--write", "", out},
      {"--personality", "p", "--calibration", "multi-touch-calibration", out},
      {"--personality", "p", "--single-blob", "--request-calibration", out},
      {"--personality", "p", "--single-blob", "--image", "1", "--image", "2", out},
      {"--personality", "p", "--image-file", dir.file("missing"), out},
      {"--personality", "p", "--bogus", out},
  };
  for (const std::vector<std::string>& args : kRefused) {
    std::vector<std::string> argv = {KZ_MAKE_MTPROPS};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(args.size() > 2 ? args[2] : args[0]);
    const ProgramRun refused = run_program(argv);
    EXPECT_NE(0, refused.status);
    // The prefix shows that the program itself refused, with a message, and did not just crash.
    EXPECT_TRUE(refused.err.starts_with("make-mtprops: ")) << refused.err;
  }
}

}  // namespace
