/*
 * Runs assemble_firmware on firmware and SysCfg files that the tests write to a scratch directory,
 * and compares the full record list and the standard error text with what is expected. Builders
 * make the property-list text, the fixture writes it and captures stderr around the call, and
 * describe turns the linked records into strings. The expected bytes are written out in hex
 * instead of being made by the append functions, so a change of encoding or order shows up here.
 * Later tests cover the trace, the size limit of a memory write and allocations that fail.
 */
#include "sequence/firmware_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "sequence/assembly_trace.h"
#include "testing/test_allocation_failure.h"
#include "testing/hex.h"
#include "testing/run_program.h"
#include "samples/plist_writer.h"
#include "samples/firmware_plist.h"
#include "samples/syscfg_image.h"

namespace {

// The expected messages in the failure tables spell this value out, so changing it here means
// changing them too.
constexpr const char* kPersonality = "C1F5D,2";

// Records as "kind: bytes", so that a difference shows where it lies.
std::vector<std::string> describe(const DownloadSequence* sequence) {
  std::vector<std::string> out;
  // A failed call gives an empty list, so a test that expected records reports a plain difference
  // instead of dereferencing null.
  if (!sequence) return out;
  for (const DownloadRecord* r = sequence->head.get(); r; r = r->next.get()) {
    std::string line = std::to_string(static_cast<uint32_t>(r->kind)) + ":";
    if (r->bytes) {
      line += " " + to_hex(r->bytes.get(), r->length);
    } else {
      // A null buffer with a nonzero length gets its own text. Otherwise it would read the same as
      // the End record, which has neither bytes nor length.
      line += r->length == 0 ? " (none)" : " (none, length " + std::to_string(r->length) + ")";
    }
    out.push_back(line);
  }
  return out;
}

std::string record(RecordKind kind, const char* hex) {
  std::string line = std::to_string(static_cast<uint32_t>(kind)) + ":";
  // The hex goes through bytes and back, so spacing in the constants does not matter: the double
  // spaces that group the fields of a memory write vanish before the comparison. An empty string
  // gives the same "(none)" as describe prints for a record without bytes.
  const std::vector<uint8_t> bytes = from_hex(hex);
  return bytes.empty() ? line + " (none)" : line + " " + to_hex(bytes);
}
// The kind is part of the compared text, so a record with the right bytes but sent without
// polling, or polled when it should not be, still fails the test.
std::string transfer(const char* hex) { return record(RecordKind::Transfer, hex); }
std::string polled(const char* hex) { return record(RecordKind::TransferAndPoll, hex); }

// Calibration in the fixture's SysCfg image: "MtCl" a plain entry of 16
// bytes, "PxCl" a jumbo entry of 6; "OrbG" is absent.
const char kMtCl[] = "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F";
// Six bytes do not fill whole four-byte words, so this entry also exercises the padding of a
// memory write; the sixteen bytes of the other entry need none.
const char kPxCl[] = "01 02 03 04 05 06";
// Their memory writes, to 0x10009000 and 0x10009600.
const char kMtClTo9000[] =
    "18 E1 30 01  00 04  90 00 10 00  00 A4"
    "  11 10 13 12 15 14 17 16 19 18 1B 1A 1D 1C 1F 1E  01 78 00 00";
// Six bytes take two four-byte words, so the count is 00 02 and two zeros pad the data. The
// address goes low half first, 0x10009600 as 96 00 10 00, and the header ends with the sum of the
// count and address bytes: 02 + 96 + 10 = A8. Each pair of data bytes is swapped. The last four
// bytes are the sum of the data, 1+2+3+4+5+6 = 21 = 0x15, again low half first.
const char kPxClTo9600[] =
    "18 E1 30 01  00 02  96 00 10 00  00 A8  02 01 04 03 06 05 00 00  00 15 00 00";
// The same bytes the other way round.
const char kMtClTo9600[] =
    "18 E1 30 01  00 04  96 00 10 00  00 AA"
    "  11 10 13 12 15 14 17 16 19 18 1B 1A 1D 1C 1F 1E  01 78 00 00";
// Against the write to 0x10009600 just the address and the header sum differ: 02 + 90 + 10 = A2.
// The data and its own sum do not depend on the address.
const char kPxClTo9000[] =
    "18 E1 30 01  00 02  90 00 10 00  00 A2  02 01 04 03 06 05 00 00  00 15 00 00";

// Five bytes, an odd length: an image is sent as it is, so any swapping or padding like that of a
// memory write would change the expected record.
const char kImageA[] = "DE AD BE EF 42";
// Starts with a zero byte, so code that took an image for a string would lose all of it. It
// differs from image A in length and content, which makes a swapped order of images visible.
const char kImageB[] = "00 FF 10";

// The records of every SingleBlob sequence around its image and calibration.
std::vector<std::string> single_blob_records(const char* image, bool with_prox) {
  // The list is built in three parts because the prox load sits in the middle, after the fills and
  // before the multi-touch load. The order is that of build_single_blob and its helpers, and has
  // to change together with it.
  std::vector<std::string> want = {
      record(RecordKind::Layout, "01 00 00 00"),
      transfer("19 C1"),
      transfer("1A A1 18 E1 18 E1 18 E1 18 E1 18 E1 18 E1 18 E1"),
      transfer("1A A1 18 E1 18 E1 18 E1 18 E1 18 E1 18 E1 18 E1"),
      transfer("1A A1 18 E1 18 E1 18 E1 18 E1 18 E1 18 E1 18 E1"),
  };
  if (with_prox) want.push_back(polled(kPxClTo9600));
  // A masked write carries address, mask and value, each low half first, then the 16-bit sum of
  // those twelve bytes. For the first one below, the address bytes give 30 + 60 + 10 = A0, the
  // four FF of the mask add 3FC, and the value adds 17 + D3 = EA, which makes 0586.
  const std::vector<std::string> rest = {
      polled(kMtClTo9000),
      polled(image),
      // Masked writes under mask FFFFFFFF: 0x10003060 = 0x17D3, 0x1000305C = 2,
      // 0x10003058 = 6, 0x10003000 = 3, 0x10003518 = 1.
      polled("1E 33 30 60 10 00 FF FF FF FF 17 D3 00 00 05 86"),
      polled("1E 33 30 5C 10 00 FF FF FF FF 00 02 00 00 04 9A"),
      polled("1E 33 30 58 10 00 FF FF FF FF 00 06 00 00 04 9A"),
      polled("1E 33 30 00 10 00 FF FF FF FF 00 03 00 00 04 3F"),
      polled("1E 33 35 18 10 00 FF FF FF FF 00 01 00 00 04 5A"),
      polled("1F 01"),
      transfer("1D 53 34 00 10 00 00 01 00 00 00 45"),
  };
  want.insert(want.end(), rest.begin(), rest.end());
  return want;
}

// The two firmware layouts most tests start from: a single blob around
// one image, and a blob array of images (A and B unless named) and its
// configuration.
PersonalityFirmware single_blob(const char* image = kImageA,
                                const char* personality = kPersonality) {
  // No configuration is given, since the single-blob path does not look for one.
  return {.personality = personality,
          .layout = FirmwareLayout::SingleBlob,
          .images = {from_hex(image)}};
}
PersonalityFirmware blob_array(FirmwareConfig config,
                               const std::vector<const char*>& images = {kImageA, kImageB},
                               const char* personality = kPersonality) {
  // The layout member is left at its default, which has to stand for the blob array: the tests
  // that use this helper expect the Layout record 02 00 00 00. An explicit {} for the images means
  // an empty list, not the default A and B.
  PersonalityFirmware p{.personality = personality, .config = std::move(config)};
  for (const char* image : images) p.images.push_back(from_hex(image));
  return p;
}

using Fill = std::function<void(PlistWriter&)>;

// A property list whose root dictionary holds what `fill` writes.
std::string root_dict(const Fill& fill) {
  // The callback runs while the document is being written and the finished text is returned, so
  // capturing `fill` by reference is enough. An empty callback would throw std::bad_function_call
  // here; config_with tests its own callbacks before it calls them.
  return plist_document_text([&](PlistWriter& w) {
    emit_dict_open(w);
    fill(w);
    emit_dict_close(w);
  });
}

// A firmware file whose personality dictionary holds what `fill` writes.
std::string personality_file(const Fill& fill) {
  return root_dict([&](PlistWriter& w) {
    // The key is kPersonality, the one that assemble asks for unless told otherwise, so these
    // files need no personality argument.
    emit_key(w, kPersonality);
    emit_dict_open(w);
    fill(w);
    emit_dict_close(w);
  });
}

std::vector<uint8_t> bytes_of(const std::string& text) {
  // No terminating zero is added. load_configuration parses the decoded bytes as a string and
  // relies on plist_data to put the zero after them.
  return std::vector<uint8_t>(text.begin(), text.end());
}

// A BlobArray firmware file: images A and B, then a configuration blob
// holding `config` (the text of a property list, or anything).
std::string blob_array_file(const std::string& config) {
  // The configuration text is wrapped as data whatever it holds. A broken text therefore still
  // decodes, and the failure comes later, from plist_load or from the lookups in the loaded
  // document. That lets a test aim at one step at a time.
  return personality_file([&](PlistWriter& w) {
    emit_key(w, "Constructed Firmware");
    emit_array_open(w);
    emit_data(w, from_hex(kImageA));
    emit_data(w, from_hex(kImageB));
    emit_array_close(w);
    emit_key(w, "Firmware Config");
    emit_data(w, bytes_of(config));
  });
}

// A configuration document whose root dictionary holds what `fill` writes.
std::string config_doc(const Fill& fill) { return root_dict(fill); }

// A configuration with one calibration item and one boot item, each
// written by its callback (an empty callback leaves the array empty).
std::string config_with(const Fill& calibration_item, const Fill& boot_item) {
  // Both arrays are written even when empty, because a missing array is an error while an empty
  // one just adds no records. Tests that need an array to be missing write their document with
  // config_doc instead.
  return config_doc([&](PlistWriter& w) {
    emit_key(w, "Calibration Sequence");
    emit_array_open(w);
    // Passing {} for a callback gives an empty std::function, which tests false here.
    if (calibration_item) calibration_item(w);
    emit_array_close(w);
    emit_key(w, "Boot Sequence");
    emit_array_open(w);
    if (boot_item) boot_item(w);
    emit_array_close(w);
  });
}

// A dictionary of the given entries, each a key and a value writer.
Fill dict_of(std::vector<std::pair<std::string, Fill>> entries) {
  // The entries are captured by value because the returned callback runs after this function has
  // returned; a reference to the parameter would dangle by then. The entries are written in the
  // order given.
  return [entries](PlistWriter& w) {
    emit_dict_open(w);
    for (const auto& [key, value] : entries) {
      emit_key(w, key);
      value(w);
    }
    emit_dict_close(w);
  };
}
Fill integer_text(std::string text) {
  // The caller supplies the text of the element, so a test can choose between hexadecimal, as in
  // "0x10003000", and decimal, as in "268447744". Both name the same address.
  return [text](PlistWriter& w) { emit_element(w, "integer", text); };
}
Fill string_value(std::string text) {
  return [text](PlistWriter& w) { emit_string(w, text); };
}

// What one captured call gave: the sequence, null on failure, and everything printed to standard
// error during the call, by the assembly and by the layers under it. Since it owns the sequence it
// can be moved but not copied.
struct Result {
  std::unique_ptr<DownloadSequence> sequence;
  std::string err;
};

// Googletest makes a new fixture object for each test, so each starts with its own scratch
// directory and a SysCfg image holding both calibrations. Tests write a firmware file, call
// assemble and compare the Result; those that need another board either pass a SysCfg path or
// point syscfg_ at another image.
class FirmwareAssembly : public testing::Test {
 protected:
  void SetUp() override {
    SyscfgImage image;
    // The order matters to the trace test, which expects MtCl as entry 0 and PxCl as entry 1. One
    // plain and one jumbo entry make the default image cover both ways of storing the data.
    image.entries = {syscfg_plain("MtCl", from_hex(kMtCl)), syscfg_jumbo("PxCl", from_hex(kPxCl))};
    syscfg_ = write_bytes("syscfg.img", build_syscfg(image));
  }

  // A firmware file of these personalities; gives its path.
  std::string write_firmware(const std::string& name,
                             std::initializer_list<PersonalityFirmware> personalities) {
    // The span points into the caller's initializer list, which lives until the end of the calling
    // expression. The text is complete before this returns, so nothing outlasts the list.
    return write_text(name,
                      firmware_plist_text(std::span(personalities.begin(), personalities.size())));
  }
  std::string write_bytes(const std::string& name, const std::vector<uint8_t>& bytes) {
    return write_text(name, std::string(bytes.begin(), bytes.end()));
  }
  // A name used again within one test refers to the same path. The table tests write each case
  // under one name and rely on the new text replacing the old.
  std::string write_text(const std::string& name, const std::string& text) {
    const std::string path = dir_.file(name);
    write_file(path, text);
    return path;
  }

  // A null `syscfg` stands for the fixture's own image. No trace is passed, so the tests that go
  // through here check the untraced call; the trace test calls assemble_firmware itself.
  Result assemble(const std::string& firmware_path, const char* personality = kPersonality,
                  const std::string* syscfg = nullptr) {
    Result result;
    // Googletest allows one stderr capture at a time. A test that captures by itself must
    // therefore collect its text before it calls this method, and the capture must be closed here
    // before any expectation prints.
    testing::internal::CaptureStderr();
    result.sequence =
        assemble_firmware(personality, firmware_path.c_str(), (syscfg ? *syscfg : syscfg_).c_str());
    result.err = testing::internal::GetCapturedStderr();
    return result;
  }
  Result assemble_text(const std::string& text, const char* personality = kPersonality) {
    return assemble(write_text("firmware.mtprops", text), personality);
  }

  ScratchDir dir_;
  // Path of the image used when assemble is given none. It is read at the time of the call, so a
  // test can write another image and assign its path first.
  std::string syscfg_;
};

TEST_F(FirmwareAssembly, SingleBlobGivesItsFifteenRecords) {
  // Fifteen is 1 layout, 1 opening, 3 fills, 2 calibration loads, 1 image, 5 masked writes, 1
  // calibration request and 1 closing.
  const Result r = assemble(write_firmware("firmware.mtprops", {single_blob()}));
  EXPECT_EQ("", r.err);
  EXPECT_EQ(single_blob_records(kImageA, true), describe(r.sequence.get()));
}

TEST_F(FirmwareAssembly, SingleBlobWithoutProxCalibrationGivesFourteen) {
  SyscfgImage image;
  // Without a PxCl entry the optional read gives no bytes and does not leave ENOMEM, so the prox
  // record is left out. The empty error text expected below matters as much as the missing record:
  // a board without the sensor is no reason for a message.
  image.entries = {syscfg_plain("MtCl", from_hex(kMtCl))};
  syscfg_ = write_bytes("no-prox.img", build_syscfg(image));
  const Result r = assemble(write_firmware("firmware.mtprops", {single_blob(kImageB)}));
  EXPECT_EQ("", r.err);
  EXPECT_EQ(single_blob_records(kImageB, false), describe(r.sequence.get()));
}

TEST_F(FirmwareAssembly, BlobArrayFollowsItsConfiguration) {
  FirmwareConfig config;
  // Providers and addresses are crossed, and both providers come twice, so the test fails if an
  // address were tied to a provider or a repeated item were dropped. The last address loses its
  // bit 32 in the cast to uint32_t and becomes 0x10009000.
  config.calibration = {{0x10009000, "multi-touch-calibration"},
                        {0x10009600, "prox-calibration"},
                        {0x10009600, "multi-touch-calibration"},
                        {0x110009000, "prox-calibration"}};  // low 32 bits count
  // A request stands between writes and again at the end, so the order of the items and the
  // handling of a repeated action both show. The zero mask and value of one write keep an explicit
  // 0 apart from an absent entry, which reads as all ones.
  config.boot = {
      boot_write(0x10003060, 0xFFFFFFFF, 0x17D3),
      boot_request_calibration(),
      boot_write(0x10003400, 0x0000FFFF, 0x12345678),
      boot_write(0x10003000),         // no mask, no value: all ones
      boot_write(0x110003000, 0, 0),  // more than 32 bits
      boot_request_calibration(),
  };
  const Result r = assemble(write_firmware("firmware.mtprops", {blob_array(config)}));
  EXPECT_EQ("", r.err);
  // Value bits outside the mask are sent unchanged. The write to 0x10003400 has mask 0000FFFF, yet
  // carries 12345678 whole, as 56 78 12 34. Its sum is 34 + 10 = 44 for the address, 1FE for the
  // mask and 114 for the value, together 0356.
  const std::vector<std::string> want = {
      record(RecordKind::Layout, "02 00 00 00"),
      transfer("1A A1 18 E1"),
      polled(kImageA),
      polled(kImageB),
      polled(kMtClTo9000),
      polled(kPxClTo9600),
      polled(kMtClTo9600),
      polled(kPxClTo9000),
      polled("1E 33 30 60 10 00 FF FF FF FF 17 D3 00 00 05 86"),
      polled("1F 01"),
      polled("1E 33 34 00 10 00 FF FF 00 00 56 78 12 34 03 56"),
      polled("1E 33 30 00 10 00 FF FF FF FF FF FF FF FF 08 38"),
      polled("1E 33 30 00 10 00 00 00 00 00 00 00 00 00 00 40"),
      polled("1F 01"),
      record(RecordKind::End, ""),
  };
  EXPECT_EQ(want, describe(r.sequence.get()));
}

TEST_F(FirmwareAssembly, EmptyArraysGiveTheShortestBlobArraySequence) {
  // The first {} is a configuration without items, the second an empty image list. What remains is
  // what build_layout_record and build_blob_array add by themselves: the layout, the opening and
  // the End record.
  const Result r = assemble(write_firmware("firmware.mtprops", {blob_array({}, {})}));
  EXPECT_EQ("", r.err);
  EXPECT_EQ((std::vector<std::string>{record(RecordKind::Layout, "02 00 00 00"),
                                      transfer("1A A1 18 E1"), record(RecordKind::End, "")}),
            describe(r.sequence.get()));
}

// Files that build, each with a twist the reader or the layout rules must
// take in their stride.
TEST_F(FirmwareAssembly, TakesWhatRealFilesHold) {
  // Indexed by the cases below: 0 is the layout, 1 the opening and 2 the End record, with images
  // and boot records placed between 1 and 2.
  const std::string kShortest[] = {record(RecordKind::Layout, "02 00 00 00"),
                                   transfer("1A A1 18 E1"), record(RecordKind::End, "")};
  const std::string empty_config = config_with({}, {});
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  std::vector<std::string> shortest_with_images = {kShortest[0], kShortest[1], polled(kImageA),
                                                   polled(kImageB), kShortest[2]};
  // Two of the boot cases turn on the type passed to plist_dict_get. An integer Action is not
  // found as a STRING, so the item goes on to its Address and becomes a write, with the sum 40 +
  // FF + 03 = 0142. A Mask or Value that is not an INTEGER counts as missing and gives FFFFFFFF.
  // The decimal 268447744 is 0x10003000, so both number forms are read.
  const Case kCases[] = {
      {"the first Constructed Firmware entry decides: array",
       personality_file([&](PlistWriter& w) {
         // The array is empty and comes first. The data entry after it must not be used, so no
         // image record appears in the expected sequence.
         emit_key(w, "Constructed Firmware");
         emit_array_open(w);
         emit_array_close(w);
         emit_key(w, "Constructed Firmware");
         emit_data(w, from_hex(kImageA));
         emit_key(w, "Firmware Config");
         emit_data(w, bytes_of(empty_config));
       }),
       {std::begin(kShortest), std::end(kShortest)}},
      {"the first Constructed Firmware entry decides: data", personality_file([&](PlistWriter& w) {
         // find_blobs asks for an ARRAY before it asks for DATA. This builds a single blob just
         // because the lookup stops at the first entry with the key, even though its type is
         // wrong; a lookup that went on would find the empty array and choose the other layout.
         emit_key(w, "Constructed Firmware");
         emit_data(w, from_hex(kImageA));
         emit_key(w, "Constructed Firmware");
         emit_array_open(w);
         emit_array_close(w);
       }),
       single_blob_records(kImageA, true)},
      {"a single blob's configuration is never read", personality_file([&](PlistWriter& w) {
         emit_key(w, "Constructed Firmware");
         emit_data(w, from_hex(kImageA));
         emit_key(w, "Firmware Config");
         // Two base64 characters without padding are not a whole group of four. Any attempt to
         // read this configuration would print a message and fail the case.
         emit_element(w, "data", "QQ");  // would not even decode
       }),
       single_blob_records(kImageA, true)},
      {"keys of no meaning are passed over", personality_file([&](PlistWriter& w) {
         emit_key(w, "Version");
         emit_string(w, "1.2.3");
         emit_key(w, "Constructed Firmware");
         emit_array_open(w);
         emit_data(w, from_hex(kImageA));
         emit_data(w, from_hex(kImageB));
         emit_array_close(w);
         emit_key(w, "Debug");
         emit_bool(w, true);
         emit_key(w, "Firmware Config");
         // The inner document has an unknown key of its own between its two arrays, so the lookups
         // are checked at both levels.
         emit_data(w, bytes_of(config_doc([](PlistWriter& c) {
                     emit_key(c, "Calibration Sequence");
                     emit_array_open(c);
                     emit_array_close(c);
                     emit_key(c, "Comment");
                     emit_string(c, "none");
                     emit_key(c, "Boot Sequence");
                     emit_array_open(c);
                     emit_array_close(c);
                   })));
       }),
       shortest_with_images},
      {"a boot item whose Action is an integer is a write",
       blob_array_file(config_with({}, dict_of({{"Action", integer_text("1")},
                                                {"Address", integer_text("0x10003000")},
                                                {"Mask", integer_text("0xFF")},
                                                {"Value", integer_text("3")}}))),
       {kShortest[0], kShortest[1], polled(kImageA), polled(kImageB),
        polled("1E 33 30 00 10 00 00 FF 00 00 00 03 00 00 01 42"), kShortest[2]}},
      {"a Mask or Value of another type reads as all ones",
       blob_array_file(
           config_with({}, dict_of({{"Address", integer_text("268447744")},
                                    {"Mask", string_value("0xFF")},
                                    {"Value", [](PlistWriter& w) { emit_bool(w, false); }}}))),
       {kShortest[0], kShortest[1], polled(kImageA), polled(kImageB),
        polled("1E 33 30 00 10 00 FF FF FF FF FF FF FF FF 08 38"), kShortest[2]}},
      {"an action item's other keys are ignored",
       blob_array_file(config_with({}, dict_of({{"Action", string_value("RequestCalibration")},
                                                {"Address", integer_text("0x10003000")}}))),
       {kShortest[0], kShortest[1], polled(kImageA), polled(kImageB), polled("1F 01"),
        kShortest[2]}},
  };
  // Each case asks for silence as well as for the right records, since a message on a file that
  // builds would alarm the user for nothing.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result r = assemble_text(c.text);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(c.want, describe(r.sequence.get()));
  }
}

TEST_F(FirmwareAssembly, SharedImagesAndEmptyPersonality) {
  const std::vector<uint8_t> image = made_up_image(3000, 7);
  const FirmwareConfig config = sample_firmware_config();
  // The same two images appear in opposite orders, and the large one again as a single blob. A
  // shared element that resolved to the wrong image would therefore show in at least one
  // personality. The empty name checks that an empty key is looked up like any other.
  const PersonalityFirmware ps[] = {
      {.personality = "C1F5D,1", .images = {image, from_hex(kImageB)}, .config = config},
      {.personality = "", .images = {from_hex(kImageB), image}, .config = config},
      {.personality = "C1F5D,3", .layout = FirmwareLayout::SingleBlob, .images = {image}},
  };
  const std::string text = firmware_plist_text(ps, {.share_ids = true});
  // Confirms that the text really holds an element that refers to another by its id. Without this
  // the test could pass on a file with every image written out.
  ASSERT_NE(std::string::npos, text.find("<data IDREF=\"1\"></data>"));
  const std::string path = write_text("shared.mtprops", text);

  const Result first = assemble(path, "C1F5D,1");
  const Result empty = assemble(path, "");
  const Result single = assemble(path, "C1F5D,3");
  EXPECT_EQ("", first.err + empty.err + single.err);
  const std::string image_record = polled(to_hex(image).c_str());
  std::vector<std::string> got = describe(first.sequence.get());
  // Ten records: layout, opening, two images, five from the sample configuration, and End. The
  // images follow the opening, so they have the indexes 2 and 3. A change to
  // sample_firmware_config that adds or drops an item changes this count.
  ASSERT_EQ(10u, got.size());
  EXPECT_EQ(image_record, got[2]);
  EXPECT_EQ(polled(kImageB), got[3]);
  got = describe(empty.sequence.get());
  ASSERT_EQ(10u, got.size());
  EXPECT_EQ(polled(kImageB), got[2]);
  EXPECT_EQ(image_record, got[3]);
  got = describe(single.sequence.get());
  ASSERT_EQ(15u, got.size());
  // Index 7 comes after the layout, the opening, three fills and the two calibration loads. This
  // needs the prox entry in the SysCfg image; without it the image would be at 6.
  EXPECT_EQ(image_record, got[7]);
}

// One broken firmware file and the whole error text it must give. The text is compared for
// equality, so an additional message from any layer fails the case.
struct FailureCase {
  const char* name;
  std::string text;
  std::string err;
};

// Each broken file gives no sequence and exactly its message.
TEST_F(FirmwareAssembly, EveryFailurePrintsItsMessage) {
  const std::string good_config = config_with({}, {});
  // A calibration item that loads without trouble, used where the failure has to come after the
  // calibration step.
  const Fill mt_item = dict_of({{"Address", integer_text("0x10009000")},
                                {"Provider", string_value("multi-touch-calibration")}});
  const FailureCase kCases[] = {
      {"personality missing", root_dict([](PlistWriter& w) {
         // The file holds a different personality, so the name must match in full: "C1F5D,1" does
         // not serve for "C1F5D,2".
         emit_key(w, "C1F5D,1");
         emit_dict_open(w);
         emit_dict_close(w);
       }),
       "Firmware for the specified personality (C1F5D,2) not found.\n"},
      {"personality is a string", root_dict([](PlistWriter& w) {
         emit_key(w, kPersonality);
         emit_string(w, "D10");
       }),
       "Firmware for the specified personality (C1F5D,2) not found.\n"},
      {"personality is an array", root_dict([](PlistWriter& w) {
         emit_key(w, kPersonality);
         emit_array_open(w);
         emit_array_close(w);
       }),
       "Firmware for the specified personality (C1F5D,2) not found.\n"},
      {"root is an array", plist_document_text([](PlistWriter& w) {
         // The key and the dictionary are there but sit in an array. The lookup must not treat a
         // container of another type as a dictionary.
         emit_array_open(w);
         emit_key(w, kPersonality);
         emit_dict_open(w);
         emit_dict_close(w);
         emit_array_close(w);
       }),
       "Firmware for the specified personality (C1F5D,2) not found.\n"},
      {"no Constructed Firmware", personality_file([](PlistWriter&) {}),
       "Firmware does not contain preconstructed blobs.\n"},
      {"Constructed Firmware is a string", personality_file([](PlistWriter& w) {
         // The text has the form of base64, but the entry is a string. The type of the element
         // decides, not whether its content could be decoded.
         emit_key(w, "Constructed Firmware");
         emit_string(w, "3q2+7w==");
       }),
       "Firmware does not contain preconstructed blobs.\n"},
      // Base64 in a true element is no data, however well it would decode.
      {"Constructed Firmware is true holding base64", personality_file([](PlistWriter& w) {
         emit_key(w, "Constructed Firmware");
         emit_element(w, "true", base64_encode(from_hex(kImageA)));
       }),
       "Firmware does not contain preconstructed blobs.\n"},
      {"image is false holding base64", personality_file([](PlistWriter& w) {
         emit_key(w, "Constructed Firmware");
         emit_array_open(w);
         // The first image is good and its record is already linked when the second item is
         // refused. The call still has to return null, so the records made so far are dropped with
         // the builder.
         emit_data(w, from_hex(kImageA));
         emit_element(w, "false", base64_encode(from_hex(kImageB)));
         emit_array_close(w);
         emit_key(w, "Firmware Config");
         emit_data(w, bytes_of(config_with({}, {})));
       }),
       "Non-data item in preconstructed blob array.\n"},
      {"configuration is true holding base64", personality_file([&](PlistWriter& w) {
         emit_key(w, "Constructed Firmware");
         emit_array_open(w);
         emit_array_close(w);
         emit_key(w, "Firmware Config");
         emit_element(w, "true", base64_encode(bytes_of(good_config)));
       }),
       "Firmware does not contain configuration blob.\n"},
      {"non-data image", personality_file([](PlistWriter& w) {
         emit_key(w, "Constructed Firmware");
         emit_array_open(w);
         emit_data(w, from_hex(kImageA));
         emit_string(w, "3q2+7w==");
         emit_array_close(w);
       }),
       "Non-data item in preconstructed blob array.\n"},
      {"second image does not decode; the missing configuration comes later",
       personality_file([](PlistWriter& w) {
         emit_key(w, "Constructed Firmware");
         emit_array_open(w);
         emit_data(w, from_hex(kImageA));
         // The first image decodes and the second does not. The personality also lacks its
         // "Firmware Config", but build_images runs before load_configuration, so the image is
         // what gets reported.
         emit_element(w, "data", "QQ");
         emit_array_close(w);
       }),
       "Preconstructed blob item did not decode correctly.\n"},
      {"single blob does not decode", personality_file([](PlistWriter& w) {
         emit_key(w, "Constructed Firmware");
         // A complete group follows the padding, and padding may end base64 text but not stand
         // inside it.
         emit_element(w, "data", "QQ==QUJD");
       }),
       "Preconstructed blob item did not decode correctly.\n"},
      {"single blob is an empty element", personality_file([](PlistWriter& w) {
         emit_key(w, "Constructed Firmware");
         // An empty element decodes to no image at all, so it is refused like bad base64 and not
         // sent as a record of length zero.
         emit_element(w, "data", "");
       }),
       "Preconstructed blob item did not decode correctly.\n"},
      {"no configuration", personality_file([](PlistWriter& w) {
         emit_key(w, "Constructed Firmware");
         emit_array_open(w);
         emit_array_close(w);
       }),
       "Firmware does not contain configuration blob.\n"},
      {"configuration is a string", personality_file([](PlistWriter& w) {
         emit_key(w, "Constructed Firmware");
         emit_array_open(w);
         emit_array_close(w);
         emit_key(w, "Firmware Config");
         emit_string(w, "PGRpY3Q+PC9kaWN0Pg==");
       }),
       "Firmware does not contain configuration blob.\n"},
      {"configuration does not decode", personality_file([](PlistWriter& w) {
         emit_key(w, "Constructed Firmware");
         emit_array_open(w);
         emit_array_close(w);
         emit_key(w, "Firmware Config");
         // Seven characters are one short of two groups of four, so the decoding fails. This
         // separates the "did not decode" message from the "Failed to load" one, which needs bytes
         // that decode but do not parse.
         emit_element(w, "data", "PGRpY3Q");
       }),
       "Configuration blob did not decode correctly.\n"},
      {"no calibration sequence", blob_array_file(config_doc([](PlistWriter& w) {
         emit_key(w, "Boot Sequence");
         emit_array_open(w);
         emit_array_close(w);
       })),
       "Failed to find calibration sequence.\n"},
      {"calibration sequence is a dict", blob_array_file(config_doc([](PlistWriter& w) {
         // The key exists with the wrong type. The message is the same as for a missing key,
         // because the typed lookup returns null for both.
         emit_key(w, "Calibration Sequence");
         emit_dict_open(w);
         emit_dict_close(w);
       })),
       "Failed to find calibration sequence.\n"},
      {"calibration item is not a dict",
       blob_array_file(config_with([](PlistWriter& w) { emit_string(w, "x"); }, {})),
       "Non-dictionary item in calibration sequence array.\n"},
      {"calibration item without address",
       blob_array_file(
           config_with(dict_of({{"Provider", string_value("multi-touch-calibration")}}), {})),
       "Incomplete item in calibration sequence array (no address).\n"},
      {"calibration address is a string",
       blob_array_file(config_with(dict_of({{"Address", string_value("0x10009000")},
                                            {"Provider", string_value("multi-touch-calibration")}}),
                                   {})),
       "Incomplete item in calibration sequence array (no address).\n"},
      {"calibration address is true",
       blob_array_file(config_with(dict_of({{"Address", [](PlistWriter& w) { emit_bool(w, true); }},
                                            {"Provider", string_value("multi-touch-calibration")}}),
                                   {})),
       "Incomplete item in calibration sequence array (no address).\n"},
      {"calibration item without provider",
       blob_array_file(config_with(dict_of({{"Address", integer_text("0x10009000")}}), {})),
       "Incomplete item in calibration sequence array (no provider).\n"},
      {"calibration provider is an integer",
       blob_array_file(config_with(
           dict_of({{"Address", integer_text("0x10009000")}, {"Provider", integer_text("1")}}),
           {})),
       "Incomplete item in calibration sequence array (no provider).\n"},
      {"calibration provider is an empty string",
       blob_array_file(config_with(
           dict_of({{"Address", integer_text("0x10009000")}, {"Provider", string_value("")}}), {})),
       "Incomplete item in calibration sequence array (no provider).\n"},
      {"provider not in the table (case differs): no SysCfg message",
       blob_array_file(config_with(dict_of({{"Address", integer_text("0x10009000")},
                                            {"Provider", string_value("Multi-Touch-Calibration")}}),
                                   {})),
       "Calibration sequence provider unavailable (Multi-Touch-Calibration).\n"},
      {"provider whose key SysCfg lacks",
       blob_array_file(config_with(dict_of({{"Address", integer_text("0x10009000")},
                                            {"Provider", string_value("orb-gap-cal")}}),
                                   {})),
       "Calibration sequence provider unavailable (orb-gap-cal).\n"},
      {"no boot sequence, after the calibration items",
       blob_array_file(config_doc([&](PlistWriter& w) {
         emit_key(w, "Calibration Sequence");
         emit_array_open(w);
         // The calibration item is valid, so the call gets through build_calibration_loads and
         // fails on the missing boot array. With a bad item here, the calibration message would
         // come instead.
         mt_item(w);
         emit_array_close(w);
       })),
       "Failed to find boot sequence.\n"},
      {"boot item is not a dict",
       blob_array_file(config_with({},
                                   [](PlistWriter& w) {
                                     emit_array_open(w);
                                     emit_array_close(w);
                                   })),
       "Non-dictionary item in boot sequence array.\n"},
      {"action differs in case",
       blob_array_file(config_with({}, dict_of({{"Action", string_value("requestCalibration")}}))),
       "Unexpected action item (requestCalibration) in boot sequence array.\n"},
      {"action of another name",
       blob_array_file(config_with({}, dict_of({{"Action", string_value("Reset")}}))),
       "Unexpected action item (Reset) in boot sequence array.\n"},
      {"empty action", blob_array_file(config_with({}, dict_of({{"Action", string_value("")}}))),
       "Unexpected action item () in boot sequence array.\n"},
      {"neither action nor address",
       blob_array_file(config_with({}, dict_of({{"Mask", integer_text("1")}}))),
       "Unexpected non-action item in boot sequence array.\n"},
      {"integer action without address",
       blob_array_file(config_with({}, dict_of({{"Action", integer_text("1")}}))),
       "Unexpected non-action item in boot sequence array.\n"},
  };
  // Each case writes its own file and makes a fresh call; the trace names the case, since all of
  // them fail on the same two lines below.
  for (const FailureCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result r = assemble_text(c.text);
    EXPECT_EQ(nullptr, r.sequence);
    EXPECT_EQ(c.err, r.err);
  }
}

// The XML library reports a rejected text first (an empty text it rejects
// silently); the assembly then adds its own line.
TEST_F(FirmwareAssembly, UnloadableDocumentsAreReportedAfterTheLibrary) {
  // library_message tells which check applies. The wording of the XML library is not pinned down,
  // so those cases compare the start and the end of the text, while the silent ones compare all of
  // it.
  struct Case {
    const char* name;
    std::string text;
    const char* last_line;
    bool library_message;
  };
  const Case kCases[] = {
      {"firmware file", "<plist><dict><key>a</dict></plist>", "Failed to load input file.\n", true},
      {"empty firmware file", "", "Failed to load input file.\n", false},
      {"configuration", blob_array_file("<dict><key>Boot Sequence</dict>"),
       "Failed to load configuration blob.\n", true},
      {"configuration with a leading blank", blob_array_file(" " + config_with({}, {})),
       "Failed to load configuration blob.\n", true},
      {"empty configuration", blob_array_file(""), "Failed to load configuration blob.\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result r = assemble_text(c.text);
    EXPECT_EQ(nullptr, r.sequence);
    if (!c.library_message) {
      EXPECT_EQ(c.last_line, r.err);
      continue;
    }
    // An assertion, so a wrong last line ends the test before the start of the same text is
    // checked as well.
    ASSERT_TRUE(r.err.ends_with(c.last_line)) << r.err;
    EXPECT_TRUE(r.err.starts_with("mxml")) << r.err;
  }
}

TEST_F(FirmwareAssembly, MissingFileIsReported) {
  const Result r = assemble(dir_.file("missing.mtprops"));
  EXPECT_EQ(nullptr, r.sequence);
  EXPECT_EQ("Failed to open input file.\n", r.err);
}

TEST_F(FirmwareAssembly, CalibrationFailuresFollowTheReadersMessages) {
  FirmwareConfig config;
  config.calibration = {{0x10009000, "multi-touch-calibration"}};
  const std::string single_path = write_firmware("single.mtprops", {single_blob()});
  // The {} leaves out the images, so the calibration item is the first thing after the opening
  // that can fail.
  const std::string array_path = write_firmware("array.mtprops", {blob_array(config, {})});

  const std::string missing = dir_.file("no-syscfg");
  SyscfgImage prox_only;
  prox_only.entries = {syscfg_jumbo("PxCl", from_hex(kPxCl))};
  const std::string prox_path = write_bytes("prox-only.img", build_syscfg(prox_only));
  SyscfgImage broken;
  // The header check fails before any entry is looked up, and it fails again on each read, because
  // every calibration opens and checks the image anew. That is why the single blob gives the
  // message twice and the array layout would give it once per item.
  broken.magic = 0x12345678;
  const std::string broken_path = write_bytes("broken.img", build_syscfg(broken));

  // Opening a file that does not exist does not leave ENOMEM. For the optional prox read the
  // assembly therefore adds nothing of its own and goes on to multi-touch, which must have its
  // data. The reader's line thus comes twice and the provider line once.
  const std::string open_failed = "Could not open file '" + missing + "'.\n";
  const std::string unavailable =
      "Calibration sequence provider unavailable (multi-touch-calibration).\n";
  struct Case {
    const char* name;
    // References to the path strings above, which must outlive the table.
    const std::string& firmware;
    const std::string& syscfg;
    std::string err;
  };
  const Case kCases[] = {
      // Prox first, then multi-touch: the reader speaks twice.
      {"single blob, SysCfg missing", single_path, missing,
       open_failed + open_failed + unavailable},
      {"single blob, prox bytes alone do not do", single_path, prox_path, unavailable},
      {"single blob, bad image", single_path, broken_path,
       "SysCfg header magic value incorrect.\nSysCfg header magic value incorrect.\n" +
           unavailable},
      {"blob array, SysCfg missing", array_path, missing, open_failed + unavailable},
  };
  // With the prox-only image the reader prints nothing: a key that is absent from a readable image
  // is no error of the file. The assembly's own line is then the whole text.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result r = assemble(c.firmware, kPersonality, &c.syscfg);
    EXPECT_EQ(nullptr, r.sequence);
    EXPECT_EQ(c.err, r.err);
  }
}

// A memory write counts 16-bit words, so it carries at most 262,140 bytes.
// Longer calibration data is refused by name rather than sent cut short.
TEST_F(FirmwareAssembly, CalibrationLongerThanOneMemoryWriteIsRefused) {
  FirmwareConfig config;
  config.calibration = {{0x10009000, "orb-force-cal"}};
  const std::string single_path = write_firmware("single.mtprops", {single_blob()});
  const std::string array_path = write_firmware("array.mtprops", {blob_array(config, {})});

  auto image_with = [&](const char* name, const char* key, size_t length) {
    SyscfgImage image;
    // MtCl stays valid beside the entry of the chosen length, so a single-blob case can fail on
    // its prox data alone and not on a missing multi-touch calibration.
    image.entries = {syscfg_plain("MtCl", from_hex(kMtCl)), syscfg_jumbo(key, syscfg_ramp(length))};
    return write_bytes(name, build_syscfg(image));
  };
  const std::string big_mt = [&] {
    SyscfgImage image;
    // Four bytes over the limit make 262,144, or 65,536 four-byte words, one more than a 16-bit
    // count can hold. The image has no PxCl, so the optional load is passed over and multi-touch
    // is the one that gets refused.
    image.entries = {syscfg_jumbo("MtCl", syscfg_ramp(kMaxMemoryWriteBytes + 4))};
    return write_bytes("big-mt.img", build_syscfg(image));
  }();
  struct Case {
    const char* name;
    const std::string& firmware;
    std::string syscfg;
    std::string err;  // empty: builds
    // Length of the whole record for the case that builds. It is the data plus 16 bytes: 12 of
    // header in front and 4 for the data sum behind. Cases that fail leave it at 0 and do not read
    // it.
    uint32_t calibration_record_length;
  };
  const Case kCases[] = {
      {"prox just over", single_path, image_with("prox-over.img", "PxCl", kMaxMemoryWriteBytes + 1),
       "Calibration data for prox-calibration too large (262141 bytes).\n", 0},
      {"multi-touch over", single_path, big_mt,
       "Calibration data for multi-touch-calibration too large (262144 bytes).\n", 0},
      {"configured provider over", array_path,
       image_with("orb-over.img", "OFCl", kMaxMemoryWriteBytes + 3),
       "Calibration data for orb-force-cal too large (262143 bytes).\n", 0},
      {"configured provider at the limit", array_path,
       image_with("orb-limit.img", "OFCl", kMaxMemoryWriteBytes), "", kMaxMemoryWriteBytes + 16},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result r = assemble(c.firmware, kPersonality, &c.syscfg);
    EXPECT_EQ(c.err, r.err);
    // For the optional prox data too, being oversized is a failure. The data was read, so the
    // board has the calibration, and leaving it out silently would hide that.
    if (!c.err.empty()) {
      EXPECT_EQ(nullptr, r.sequence);
      continue;
    }
    ASSERT_NE(nullptr, r.sequence);
    // With no images in the array file the third record is the calibration load, after the layout
    // and the opening.
    const DownloadRecord* load = r.sequence->head->next->next.get();
    ASSERT_NE(nullptr, load);
    EXPECT_EQ(c.calibration_record_length, load->length);
    // 262,140 bytes are 65,535 words, so the count is FF FF, the largest there is. The header sum
    // is FF + FF + 90 + 10 = 029E, which also shows that it carries into its high byte.
    EXPECT_EQ("18 E1 30 01 FF FF 90 00 10 00 02 9E", to_hex(load->bytes.get(), 12));
  }
}

// A failed call leaves nothing behind (the sanitizer build checks for
// leaks), and the next call builds from nothing.
TEST_F(FirmwareAssembly, CallAfterAFailureStartsAfresh) {
  FirmwareConfig config;
  // The first item loads and the second has no entry in the SysCfg image. The failure thus comes
  // when the sequence already holds the layout, the opening, two images and one calibration
  // record, all of which have to be released.
  config.calibration = {{0x10009000, "multi-touch-calibration"}, {0x10009000, "orb-gap-cal"}};
  const Result failed = assemble(write_firmware("bad.mtprops", {blob_array(config)}));
  EXPECT_EQ(nullptr, failed.sequence);
  EXPECT_EQ("Calibration sequence provider unavailable (orb-gap-cal).\n", failed.err);
  const Result built = assemble(write_firmware("good.mtprops", {blob_array({}, {})}));
  EXPECT_EQ((std::vector<std::string>{record(RecordKind::Layout, "02 00 00 00"),
                                      transfer("1A A1 18 E1"), record(RecordKind::End, "")}),
            describe(built.sequence.get()));
}

// Each source in a few words: origin, item, address, and for calibration
// the provider and the SysCfg entry (index, key, kind, length).
std::vector<std::string> describe_trace(const AssemblyTrace& trace) {
  std::vector<std::string> out;
  // Shared by the formatted lines; each is copied into the list before the buffer is used again.
  // snprintf is given the size, so a long provider name would be cut off and not run past the end.
  char line[160];
  for (const RecordSource& s : trace.records) {
    // There is no default branch. An origin without a case adds no line, and the comparison with
    // the expected list then shows a missing entry.
    switch (s.origin) {
      case RecordOrigin::Layout:
        out.push_back("layout");
        break;
      case RecordOrigin::Fixed:
        out.push_back(std::string("fixed ") + s.fixed);
        break;
      case RecordOrigin::Image:
        out.push_back("image " + std::to_string(s.item));
        break;
      case RecordOrigin::Calibration:
        std::snprintf(line, sizeof line, "calibration %u %s 0x%08X entry %u %s %s %u", s.item,
                      s.provider.c_str(), s.address, s.entry.index, s.entry.key,
                      s.entry.jumbo ? "jumbo" : "plain", s.entry.length);
        out.push_back(line);
        break;
      case RecordOrigin::BootRequest:
        out.push_back("boot " + std::to_string(s.item) + " request");
        break;
      // Both kinds of write carry the same fields, so they share a format and differ in the
      // leading words. The item number starts from 1 in either.
      case RecordOrigin::BootWrite:
      case RecordOrigin::FixedWrite:
        std::snprintf(line, sizeof line, "%s %u 0x%08X 0x%08X 0x%08X",
                      s.origin == RecordOrigin::BootWrite ? "boot" : "fixed write", s.item,
                      s.address, s.mask, s.value);
        out.push_back(line);
        break;
      case RecordOrigin::End:
        out.push_back("end");
        break;
    }
  }
  return out;
}

// With a trace the sequence and the messages are those of a call without,
// and the trace holds one source per record, telling where it came from.
TEST_F(FirmwareAssembly, TracesWhereEachRecordCameFrom) {
  FirmwareConfig config;
  config.calibration = {{0x10009000, "multi-touch-calibration"}, {0x10009600, "prox-calibration"}};
  config.boot = {boot_write(0x10003060, 0xFFFFFFFF, 0x17D3), boot_request_calibration(),
                 boot_write(0x10003000)};
  const std::string path =
      write_firmware("both.mtprops", {blob_array(config, {kImageA, kImageB}, "array"),
                                      single_blob(kImageA, "single")});
  SyscfgImage no_prox;
  no_prox.entries = {syscfg_plain("MtCl", from_hex(kMtCl))};
  const std::string without_prox = write_bytes("no-prox.img", build_syscfg(no_prox));

  // The fixed strings are known by the names given in build_single_blob and its helpers, so
  // renaming one there means changing it here. The calibration lines have item 0 because this
  // layout has no "Calibration Sequence" to number them from.
  const std::vector<std::string> single_sources = {
      "layout",
      "fixed single-blob opening",
      "fixed single-blob fill",
      "fixed single-blob fill",
      "fixed single-blob fill",
      "calibration 0 prox-calibration 0x10009600 entry 1 PxCl jumbo 6",
      "calibration 0 multi-touch-calibration 0x10009000 entry 0 MtCl plain 16",
      "image 1",
      "fixed write 1 0x10003060 0xFFFFFFFF 0x000017D3",
      "fixed write 2 0x1000305C 0xFFFFFFFF 0x00000002",
      "fixed write 3 0x10003058 0xFFFFFFFF 0x00000006",
      "fixed write 4 0x10003000 0xFFFFFFFF 0x00000003",
      "fixed write 5 0x10003518 0xFFFFFFFF 0x00000001",
      "fixed calibration request",
      "fixed single-blob closing"};
  std::vector<std::string> single_without_prox = single_sources;
  // Index 5 is the prox line, after the layout, the opening and three fills. The provider then has
  // to appear in `skipped` instead.
  single_without_prox.erase(single_without_prox.begin() + 5);
  struct Case {
    const char* personality;
    const std::string& syscfg;
    FirmwareLayout layout;
    std::vector<std::string> sources;
    std::vector<std::string> skipped;
  };
  const Case kCases[] = {
      {"array",
       syscfg_,
       FirmwareLayout::BlobArray,
       {"layout", "fixed blob-array opening", "image 1", "image 2",
        "calibration 1 multi-touch-calibration 0x10009000 entry 0 MtCl plain 16",
        "calibration 2 prox-calibration 0x10009600 entry 1 PxCl jumbo 6",
        "boot 1 0x10003060 0xFFFFFFFF 0x000017D3", "boot 2 request",
        "boot 3 0x10003000 0xFFFFFFFF 0xFFFFFFFF", "end"},
       {}},
      {"single", syscfg_, FirmwareLayout::SingleBlob, single_sources, {}},
      {"single",
       without_prox,
       FirmwareLayout::SingleBlob,
       single_without_prox,
       {"prox-calibration"}},
  };
  // One trace serves all the calls on purpose. If a call did not empty it first, the records of
  // the case before would still be there and the comparison would fail.
  AssemblyTrace trace;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.personality);
    // This call opens and closes its own stderr capture, so it has to be finished before the
    // capture for the traced call starts.
    const Result plain = assemble(path, c.personality, &c.syscfg);
    testing::internal::CaptureStderr();
    const std::unique_ptr<DownloadSequence> traced =
        assemble_firmware(c.personality, path.c_str(), c.syscfg.c_str(), &trace);
    EXPECT_EQ(plain.err, testing::internal::GetCapturedStderr());
    ASSERT_NE(nullptr, traced);
    EXPECT_EQ(describe(plain.sequence.get()), describe(traced.get()));
    EXPECT_EQ(c.layout, trace.layout);
    EXPECT_EQ(c.sources, describe_trace(trace));
    EXPECT_EQ(c.skipped, trace.skipped);
  }

  // A failed call keeps what it traced until it failed, and the next call
  // starts from an empty trace.
  testing::internal::CaptureStderr();
  // Here prox-calibration is named by the configuration, so its absence is a failure, unlike in
  // the single-blob layout, which just skips it. Records are traced as they are linked, so the
  // trace ends with calibration item 1.
  EXPECT_EQ(nullptr, assemble_firmware("array", path.c_str(), without_prox.c_str(), &trace));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Calibration sequence provider unavailable (prox-calibration).\n");
  EXPECT_EQ((std::vector<std::string>{
                "layout", "fixed blob-array opening", "image 1", "image 2",
                "calibration 1 multi-touch-calibration 0x10009000 entry 0 MtCl plain 16"}),
            describe_trace(trace));
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, assemble_firmware("none", path.c_str(), syscfg_.c_str(), &trace));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Firmware for the specified personality (none) not found.\n");
  // The trace is emptied before anything is read, and the layout is set after the personality has
  // been found. A name that is not in the file therefore leaves an empty record list and the
  // default layout.
  EXPECT_TRUE(trace.records.empty());
  EXPECT_EQ(FirmwareLayout{}, trace.layout);
}

// Every allocation that can fail, failed in turn: no sequence and no leak.
// What is printed is the message of the step that lost its memory, as for
// any other failure of that step (a reader that runs out of memory answers
// none), or nothing when an append lost it. The optional prox calibration
// too fails the call: a read that lost its memory says nothing of the board.
TEST_F(FirmwareAssembly, RunningOutOfMemoryAnywhereFailsCleanly) {
  FirmwareConfig config = sample_firmware_config();
  // Naming prox in the configuration makes the array layout read it through load_calibration, so
  // both ways of loading it meet a failed allocation.
  config.calibration.push_back({0x10009600, "prox-calibration"});
  const std::string path =
      write_firmware("both.mtprops", {single_blob(kImageA, "single"),
                                      blob_array(config, {kImageA, kImageB}, "array")});
  // The complete set of texts allowed for any failed allocation. The empty one belongs to the
  // appends and to the creation of the sequence, which print nothing. A message blaming the file's
  // content, such as a personality not found, is not listed, so a lost allocation mistaken for bad
  // input fails the test.
  const std::string kStepMessages[] = {
      "",
      "Failed to load input file.\n",
      "Preconstructed blob item did not decode correctly.\n",
      "Configuration blob did not decode correctly.\n",
      "Failed to load configuration blob.\n",
      "Could not allocate memory.\nCalibration sequence provider unavailable (multi-touch-calibration).\n",
      "Could not allocate memory.\nCalibration sequence provider unavailable (prox-calibration).\n",
  };
  for (const char* personality : {"single", "array"}) {
    SCOPED_TRACE(personality);
    unsigned allocations = 0;
    {
      // A first run with nothing made to fail counts the allocations. The inner block ends the
      // counter's life before the failing runs set up their own.
      AllocationFailure counter;
      ASSERT_NE(nullptr, assemble(path, personality).sequence);
      allocations = static_cast<unsigned>(counter.seen());
    }
    // Guards against an empty loop: if no allocations were counted, the checks below would not run
    // and the test would pass without testing anything.
    ASSERT_GT(allocations, 10u);
    std::set<std::string> seen;
    for (unsigned fail_at = 1; fail_at <= allocations; ++fail_at) {
      SCOPED_TRACE(fail_at);
      // The argument is how many allocations may succeed first, so fail_at 1 passes 0 and fails
      // the very first, and the last round fails the last one counted.
      AllocationFailure failure(fail_at - 1);
      const Result r = assemble(path, personality);
      // Makes sure the planned failure took place in this run. It holds as long as the failing run
      // makes the same allocations, up to that point, as the counted one.
      ASSERT_TRUE(failure.failed());
      // The set keeps one copy of each text; its size after the loop tells how many different
      // steps were hit.
      seen.insert(r.err);
      EXPECT_EQ(nullptr, r.sequence);
      EXPECT_NE(std::end(kStepMessages),
                std::find(std::begin(kStepMessages), std::end(kStepMessages), r.err))
          << r.err;
    }
    // Appends, the reader, the decoder and the SysCfg reader all had a turn.
    EXPECT_GE(seen.size(), 4u);
  }
}

}  // namespace
