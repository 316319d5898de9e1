/*
 * Checks boot, identification and hand-off of the controller by comparing the traffic recorded by
 * a simulated device with expected event lists. ControllerTest clears g_download_sequence and
 * g_firmware_layout around each test, opens the device and marks in first_ where the transcript
 * begins; the identification and hand-off fixtures derive from it. SequenceBuilder makes the
 * record lists, boot_download runs one and cuts away the handshake and the final pause, and
 * frames_sent reduces traffic to its command frames. Simulator settings for faults, length and
 * status must be in place before the call under test.
 */
#include "touchd/controller_boot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "testing/test_allocation_failure.h"
#include "testing/sim_session.h"
#include "testing/hex.h"
#include "touchd/touch_device.h"

namespace {

using kzsim_test::capture_stderr;
using kzsim_test::count_prefix;
using kzsim_test::perror_text;
using kzsim_test::transcript_from;
using kzsim_test::without_readback;

// g_firmware_layout as the process started, before any test set it.
const uint32_t kLayoutAtStart = g_firmware_layout;

// Builds a sequence by hand, record by record.
struct SequenceBuilder {
  // The boot reads this through g_download_sequence, so a builder has to live until
  // boot_controller returns.
  DownloadSequence sequence;
  // Starts out at this object's own head, so a builder must stay where it was made.
  RecordTail tail = &sequence.head;

  DownloadRecord& add(RecordKind kind, const std::vector<uint8_t>& bytes) {
    DownloadRecord* added =
        record_append(tail, kind, bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_NE(added, nullptr);
    return *added;
  }
  // Takes a plain number so that a test can add kinds without a meaning, such as 0 and 7.
  DownloadRecord& add_kind(uint32_t kind, const std::vector<uint8_t>& bytes) {
    return add(static_cast<RecordKind>(kind), bytes);
  }
};

std::vector<uint8_t> pattern(size_t length) {
  std::vector<uint8_t> bytes(length);
  // The term i / 251 breaks the 256-byte period that i * 7 has alone. The chunks at offsets 0,
  // 16384 and 32768 thus begin with 00, 41 and 82 (hex), and a chunk sent from the wrong offset
  // does not match.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Twelve events, in the order reset_handshake issues them. Tests index into the list: entry 2 is
// the read made without CS#, entry 6 the wait for the boot interrupt. No pause follows the final
// release, so the next event belongs to the download.
const std::vector<std::string> kHandshake = {
    "ioctl RESET = 0",
    "write 4 00 00 00 00 = 4",
    "read 4 = 4",
    "usleep 1000",
    "ioctl ENABLE_IRQ = 0",
    "ioctl RESET = 0",
    "ioctl WAIT_BOOT_IRQ 500 = 0",
    "ioctl SET_CS 1 = 0",
    "usleep 1000",
    "write 4 00 00 00 00 = 4",
    "read 4 = 4",
    "ioctl SET_CS 0 = 0",
};

// The traffic of a record that fits one chunk. It has no pause after the release, because
// send_record does not go through exchange_bytes. The text must be the bytes in full, which the
// transcript shows for writes of up to 32 bytes.
std::vector<std::string> transfer(const std::string& bytes, size_t length) {
  const std::string n = std::to_string(length);
  return {"ioctl SET_CS 1 = 0", "usleep 1000", "write " + n + " " + bytes + " = " + n,
          "read " + n + " = " + n, "ioctl SET_CS 0 = 0"};
}

// Unlike a record, the poll is an exchange_bytes call and so ends with the pause after the
// release.
const std::vector<std::string> kPoll = {"ioctl SET_CS 1 = 0", "usleep 1000",
                                        "write 2 1A A1 = 2",  "read 2 = 2",
                                        "ioctl SET_CS 0 = 0", "usleep 1000"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The frames (16-byte writes) in a stretch of transcript.
std::vector<std::string> frames_sent(const std::vector<std::string>& lines) {
  // The prefix "write 16 " is 9 characters, and 16 bytes in hex with spaces between them take 32 +
  // 15 = 47. The result text is cut off, so a failed frame write is listed too. The raw identity
  // transfers are 17 to 21 bytes long and do not match the prefix.
  std::vector<std::string> frames;
  for (const std::string& line : lines)
    if (line.starts_with("write 16 ")) frames.push_back(line.substr(9, 47));
  return frames;
}

class ControllerTest : public kzsim_test::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Both globals outlive a test, so each one starts from the state of no sequence and no Layout
    // record.
    g_firmware_layout = 0;
    g_download_sequence = nullptr;
    fd_ = touch_open();
    ASSERT_GE(fd_, 0);
    // Marked after the open, so the handshake is the first thing in the transcript.
    first_ = kzsim_event_count();
  }
  void TearDown() override {
    // The sequence was a local of the test body and is gone by now, so the pointer must not
    // survive it.
    g_download_sequence = nullptr;
    g_firmware_layout = 0;
    touch_close(fd_);
    SimTest::TearDown();
  }

  // Keeps the read-back bytes; sent() drops them, so expected lists need not know what the
  // controller answered.
  std::vector<std::string> lines() const { return transcript_from(first_); }
  std::vector<std::string> sent() const { return without_readback(lines()); }

  // Boots with `sequence`; the device traffic of the download alone.
  std::vector<std::string> boot_download(const DownloadSequence& sequence) {
    g_download_sequence = &sequence;
    std::string err;
    // A value boot_controller does not return, so a call that did not run would show.
    int result = -1;
    err = capture_stderr([&] { result = boot_controller(fd_); });
    EXPECT_EQ(0, result);
    EXPECT_EQ("", err);
    std::vector<std::string> traffic = sent();
    // The shortest good boot is the 12 handshake events and the download pause, 13 in all. The
    // slice below needs at least that many.
    EXPECT_GE(traffic.size(), kHandshake.size() + 1);
    EXPECT_EQ("usleep 50000", traffic.back());
    // Cuts off the handshake by its length without comparing it; the tests for empty and null
    // sequences check its content.
    return std::vector<std::string>(traffic.begin() + static_cast<long>(kHandshake.size()),
                                    traffic.end() - 1);
  }

  int fd_ = -1;
  size_t first_ = 0;
};

TEST_F(ControllerTest, EmptySequenceGivesHandshakeAndTheDownloadPause) {
  DownloadSequence empty;
  g_download_sequence = &empty;
  EXPECT_EQ(0, boot_controller(fd_));
  EXPECT_EQ(concat({kHandshake, {"usleep 50000"}}), sent());
  EXPECT_EQ(0u, g_firmware_layout);
  // The exchange without CS# reads back the idle line.
  EXPECT_EQ("read 4 = 4 FF FF FF FF", lines()[2]);
}

TEST_F(ControllerTest, NullSequenceBootsLikeAnEmptyOne) {
  // SetUp left g_download_sequence null, which is the case under test.
  EXPECT_EQ(0, boot_controller(fd_));
  EXPECT_EQ(concat({kHandshake, {"usleep 50000"}}), sent());
}

TEST_F(ControllerTest, RecordsGoOutInChunksStraightFromTheirBytes) {
  struct Case {
    size_t length;
    // The expected write sizes, in order; empty when no write is to be made.
    std::vector<size_t> chunks;
  };
  // The lengths sit on the edges of the chunk loop: nothing, one byte, exactly one chunk, one byte
  // over, and two full chunks with a rest of 40000 - 32768 = 7232.
  const Case kCases[] = {
      {0, {}}, {1, {1}}, {16384, {16384}}, {16385, {16384, 1}}, {40000, {16384, 16384, 7232}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    kzsim_reset();
    const int fd = touch_open();
    ASSERT_GE(fd, 0);
    SequenceBuilder b;
    const std::vector<uint8_t> bytes = pattern(c.length);
    // The record is kept by reference because the test later compares the addresses of its bytes
    // with those handed to the device.
    const DownloadRecord& record = b.add(RecordKind::Transfer, bytes);
    g_download_sequence = &b.sequence;
    const size_t first = kzsim_event_count();
    ASSERT_EQ(0, boot_controller(fd));
    const std::vector<std::string> all = without_readback(transcript_from(first));
    // The simulator numbers events from its own start, while `got` counts from the first download
    // event. This is the offset between the two.
    const size_t start = first + kHandshake.size();
    std::vector<std::string> got(all.begin() + static_cast<long>(kHandshake.size()), all.end());

    // CS# once around all chunks; the only pause is after asserting it.
    std::vector<std::string> want = {"ioctl SET_CS 1 = 0", "usleep 1000"};
    size_t offset = 0;
    const void* readback_area = nullptr;
    for (size_t chunk : c.chunks) {
      const std::string n = std::to_string(chunk);
      const std::string write = "write " + n + " ";
      // The size of `want` doubles as the index of the next event in `got`. The first write is at
      // 2, after the assert and the pause, and each chunk adds two lines, so the next is at 4.
      ASSERT_LT(want.size(), got.size());
      const std::string& line = got[want.size()];
      EXPECT_TRUE(line.starts_with(write)) << line;
      // The chunk's bytes: whole when short, else hash and first bytes.
      const std::string shown =
          chunk > 32 ? to_hex(bytes.data() + offset, 16) : to_hex(bytes.data() + offset, chunk);
      EXPECT_NE(std::string::npos, line.find(shown)) << line;
      if (chunk > 32) {
        char hash[24];
        // The text is '#' and 16 hex digits, 17 characters and a terminator, which fits the 24
        // bytes.
        std::snprintf(hash, sizeof hash, "#%016llx",
                      static_cast<unsigned long long>(kzsim_hash(bytes.data() + offset, chunk)));
        EXPECT_NE(std::string::npos, line.find(hash)) << line;
      }
      // Sent from the record's own buffer, not a copy; every read-back
      // lands in the same area.
      EXPECT_EQ(record.bytes.get() + offset, kzsim_event_buffer(start + want.size()));
      const void* readback = kzsim_event_buffer(start + want.size() + 1);
      // The first chunk's area becomes the reference for the chunks that follow.
      if (!readback_area) readback_area = readback;
      EXPECT_EQ(readback_area, readback);
      // The line was checked by its parts above, so it is taken over as it stands. The comparison
      // at the end then settles the order and number of events.
      want.push_back(line);
      want.push_back("read " + n + " = " + n);
      offset += chunk;
    }
    want.push_back("ioctl SET_CS 0 = 0");
    want.push_back("usleep 50000");
    EXPECT_EQ(want, got);
    touch_close(fd);
  }
}

TEST_F(ControllerTest, PollFollowsTransferAndPollRecordsOnly) {
  SequenceBuilder b;
  b.add(RecordKind::Transfer, from_hex("AA BB"));
  b.add(RecordKind::TransferAndPoll, from_hex("CC DD EE"));
  b.add(RecordKind::Transfer, from_hex("11"));
  b.add(RecordKind::TransferAndPoll, from_hex("1F 01"));
  // The two kinds alternate, so a poll after a plain Transfer, or one left out after the second
  // TransferAndPoll, changes the list.
  EXPECT_EQ(concat({transfer("AA BB", 2), transfer("CC DD EE", 3), kPoll, transfer("11", 1),
                    transfer("1F 01", 2), kPoll}),
            boot_download(b.sequence));
}

TEST_F(ControllerTest, EndAndUnknownKindsArePassedOver) {
  SequenceBuilder b;
  b.add(RecordKind::Transfer, from_hex("01"));
  // Sits in the middle of the list, so the record after it proves that the walk does not stop at
  // End. The two unknown kinds carry bytes that would appear in the traffic if they were sent.
  b.add(RecordKind::End, {});
  b.add_kind(0, from_hex("0E 0E"));
  b.add_kind(7, from_hex("07 07"));
  b.add(RecordKind::TransferAndPoll, from_hex("02"));
  b.add(RecordKind::End, {});
  EXPECT_EQ(concat({transfer("01", 1), transfer("02", 1), kPoll}), boot_download(b.sequence));
}

TEST_F(ControllerTest, ZeroLengthTransferStillFramesCs) {
  SequenceBuilder b;
  b.add(RecordKind::TransferAndPoll, {});
  // With no bytes the chunk loop does not run, yet CS# is still asserted and released, and the
  // poll follows as usual.
  EXPECT_EQ(concat({{"ioctl SET_CS 1 = 0", "usleep 1000", "ioctl SET_CS 0 = 0"}, kPoll}),
            boot_download(b.sequence));
}

TEST_F(ControllerTest, LayoutRecordSetsTheFirmwareLayout) {
  struct Case {
    // The bytes of the Layout records, in the order they are executed.
    std::vector<std::vector<uint8_t>> layouts;
    uint32_t want;
  };
  // The bytes are read little-endian: 02 01 gives 0x02 + 0x01 * 256 = 0x0102.
  const Case kCases[] = {
      {{from_hex("01 00 00 00")}, 1},
      {{from_hex("02 00 00 00")}, 2},
      {{from_hex("01 00 00 00"), from_hex("02 00 00 00")}, 2},  // the last one wins
      {{from_hex("02 01")}, 0x0102},                            // fewer bytes: the rest 0
      {{from_hex("03 00 00 00 FF FF")}, 3},                     // at most 4 bytes
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    SequenceBuilder b;
    for (const auto& layout : c.layouts) b.add(RecordKind::Layout, layout);
    // A value no case expects, so a boot that left the layout alone would fail the comparison.
    g_firmware_layout = 77;
    EXPECT_TRUE(boot_download(b.sequence).empty());  // nothing reaches the device
    EXPECT_EQ(c.want, g_firmware_layout);
    // The same descriptor boots again in the next case, and boot_download expects the handshake
    // right at first_.
    first_ = kzsim_event_count();
  }
}

TEST_F(ControllerTest, EmptySequenceKeepsTheFirmwareLayout) {
  DownloadSequence empty;
  // Only a Layout record assigns the value during a boot, so one set earlier has to survive a boot
  // without any.
  g_firmware_layout = 2;
  boot_download(empty);
  EXPECT_EQ(2u, g_firmware_layout);
}

TEST_F(ControllerTest, FailedBootIrqWaitIsReportedAndTheBootGoesOn) {
  set("KZSIM_FAIL", "WAIT_BOOT_IRQ:1");
  SequenceBuilder b;
  b.add(RecordKind::Transfer, from_hex("01"));
  g_download_sequence = &b.sequence;
  std::string err;
  err = capture_stderr([&] { EXPECT_EQ(0, boot_controller(fd_)); });
  EXPECT_EQ(perror_text("failed waiting for boot IRQ"), err);
  std::vector<std::string> want = concat({kHandshake, transfer("01", 1), {"usleep 50000"}});
  // Entry 6 is the interrupt wait. The remaining events stay as in a good boot, and the result is
  // still 0.
  want[6] = "ioctl WAIT_BOOT_IRQ 500 = -1 EIO injected";
  EXPECT_EQ(want, sent());
}

// Each step of the boot, failing: its message, result 1, and nothing
// after it.
TEST_F(ControllerTest, EachFailingBootStepIsReportedAndEndsTheBoot) {
  // Handshake: writes 1-2, reads 1-2, SET_CS 1-2, RESET 1-2.
  // Record of 40000 bytes: SET_CS 3-4, writes and reads 3-5.
  // TransferAndPoll of 3 bytes: SET_CS 5-6, write/read 6; poll: SET_CS 7-8,
  // write/read 7.
  struct Case {
    // A step and its ordinal, counted from the start of the boot; the suffix ":short" asks for a
    // short result in place of an errno failure.
    const char* fault;
    const char* message;
  };
  // The three chunk writes have ordinals 3, 4 and 5, so write:5 fails the last part of the large
  // record. WAIT_BOOT_IRQ has no row, as its failure does not end the boot.
  const Case kCases[] = {
      {"RESET:1", "failed resetting controller"},
      {"write:1", "failed writing command"},
      {"write:1:short", "failed writing command"},
      {"read:1", "failed reading result"},
      {"read:1:short", "failed reading result"},
      {"ENABLE_IRQ:1", "failed enabling IRQ"},
      {"ENABLE_IRQ:1:short", "failed enabling IRQ"},
      {"RESET:2", "failed resetting controller"},
      {"SET_CS:1", "failed asserting CS#"},
      {"write:2", "failed writing command"},
      {"read:2", "failed reading result"},
      {"SET_CS:2", "failed deasserting CS#"},
      {"SET_CS:3", "failed asserting CS#"},
      {"write:3", "failed writing data block"},
      {"write:4:short", "failed writing data block"},
      {"write:5", "failed writing data block"},
      {"read:4", "failed reading result"},
      {"read:5:short", "failed reading result"},
      {"SET_CS:4", "failed deasserting CS#"},
      {"write:6", "failed writing data block"},
      {"SET_CS:7", "failed asserting CS#"},
      {"write:7", "failed writing data block"},
      {"write:7:short", "failed writing data block"},
      {"read:7", "failed reading result"},
      {"SET_CS:8", "failed deasserting CS#"},
  };
  SequenceBuilder b;
  b.add(RecordKind::Transfer, pattern(40000));
  b.add(RecordKind::TransferAndPoll, from_hex("01 02 03"));
  g_download_sequence = &b.sequence;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fault);
    kzsim_reset();
    const int fd = touch_open();
    ASSERT_GE(fd, 0);
    set("KZSIM_FAIL", c.fault);
    const size_t first = kzsim_event_count();
    // perror prints whatever errno holds. Clearing it keeps the error of an earlier case out of
    // the text when a short transfer sets none.
    errno = 0;
    std::string err;
    err = capture_stderr([&] { EXPECT_EQ(1, boot_controller(fd)); });
    const bool is_short = std::string_view(c.fault).ends_with(":short");
    if (is_short) {
      EXPECT_TRUE(err.starts_with(std::string(c.message) + ": ")) << err;
    } else {
      EXPECT_EQ(perror_text(c.message), err);
    }
    const std::vector<std::string> lines = transcript_from(first);
    // Guards the call of back() below, which needs at least one line.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::string::npos, lines.back().find("injected")) << lines.back();
    // CS# is left as the failure found it: a failed transfer under CS#
    // is not followed by a release.
    touch_close(fd);
  }
}

TEST_F(ControllerTest, FailedDataWriteLeavesCsAsserted) {
  set("KZSIM_FAIL", "write:3");
  SequenceBuilder b;
  b.add(RecordKind::Transfer, from_hex("01 02"));
  g_download_sequence = &b.sequence;
  capture_stderr([&] { EXPECT_EQ(1, boot_controller(fd_)); });
  const std::vector<std::string> s = sent();
  // Three events after the handshake: assert, pause and the failing write. A release of CS# or a
  // download pause would make it more.
  ASSERT_EQ(kHandshake.size() + 3, s.size());
  EXPECT_EQ("ioctl SET_CS 1 = 0", s[kHandshake.size()]);
  EXPECT_EQ("write 2 01 02 = -1 EIO injected", s.back());
}

// --- identification -------------------------------------------------------

class IdentifyTest : public ControllerTest {
 protected:
  // Without `err` the call must print nothing. A test that expects a message passes a string and
  // compares the text itself.
  int identify(IdentityBlock& identity, std::string* err = nullptr) {
    int result = -1;
    std::string text = capture_stderr([&] { result = identify_controller(fd_, identity); });
    if (err) *err = text;
    else EXPECT_EQ("", text);
    return result;
  }
};

// Two bytes longer than an IdentityBlock, and each byte differs from its neighbours, so a wrong
// offset or a wrong length shows in the result.
constexpr const char* kIdentity = "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20 21";

TEST_F(IdentifyTest, ShortReadForElevenBytesOrFewer) {
  set("KZSIM_IDENTITY", kIdentity);
  // 11 is the longest identity that fits one frame, in reply bytes 3-13. With 0 nothing is copied,
  // but the same five frames are sent.
  for (const char* length : {"11", "3", "0"}) {
    SCOPED_TRACE(length);
    set("KZSIM_IDENTITY_LENGTH", length);
    first_ = kzsim_event_count();
    IdentityBlock identity;
    // Filled with a value other than 0 to show that identify_controller clears the bytes the
    // controller did not report.
    identity.fill(0xEE);
    ASSERT_EQ(0, identify(identity));
    const size_t n = std::stoul(length);
    std::vector<uint8_t> want = from_hex(kIdentity);
    // Cut to the size of the block first; the bytes from n on are then zeroed, as the block should
    // have them.
    want.resize(16);
    std::fill(want.begin() + static_cast<long>(n), want.end(), 0);
    EXPECT_EQ(to_hex(want), to_hex(identity.data(), identity.size()));
    EXPECT_EQ((std::vector<std::string>{
                  "EE 00 00 00 00 00 00 00 00 00 00 00 00 00 EE 00",
                  "E3 D9 00 00 00 00 00 00 00 00 00 00 00 00 BC 01",
                  "E3 D9 00 00 00 00 00 00 00 00 00 00 00 00 BC 01",
                  "E6 D9 00 00 00 00 00 00 00 00 00 00 00 00 BF 01",
                  "E1 00 00 00 00 00 00 00 00 00 00 00 00 00 E1 00",
              }),
              frames_sent(lines()));
    EXPECT_EQ(30u, lines().size());  // five exchanges, nothing else
  }
}

TEST_F(IdentifyTest, LongReadTransfersLengthPlusFive) {
  struct Case {
    const char* length;
    size_t n;
    const char* read_long;
  };
  // Lengths above 16 are capped before they go into the one-byte length field. Without the cap,
  // 300 = 0x012C would be sent as 2C; with it the frame carries 10 and sums to E7 + D9 + 10 =
  // 0x01D0.
  const Case kCases[] = {
      {"12", 12, "E7 D9 00 0C 00 00 00 00 00 00 00 00 00 00 CC 01"},
      {"16", 16, "E7 D9 00 10 00 00 00 00 00 00 00 00 00 00 D0 01"},
      {"300", 16, "E7 D9 00 10 00 00 00 00 00 00 00 00 00 00 D0 01"},
      {"65535", 16, "E7 D9 00 10 00 00 00 00 00 00 00 00 00 00 D0 01"},
  };
  set("KZSIM_IDENTITY", kIdentity);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    set("KZSIM_IDENTITY_LENGTH", c.length);
    first_ = kzsim_event_count();
    IdentityBlock identity;
    identity.fill(0xEE);
    ASSERT_EQ(0, identify(identity));
    std::vector<uint8_t> want = from_hex(kIdentity);
    want.resize(16);
    std::fill(want.begin() + static_cast<long>(c.n), want.end(), 0);
    EXPECT_EQ(to_hex(want), to_hex(identity.data(), identity.size()));
    const std::vector<std::string> s = sent();
    // The last 16-byte write is the OP_READ_LONG frame, because the transfer after it is 17 or 21
    // bytes long.
    EXPECT_EQ(c.read_long, frames_sent(s).back());
    const std::string size = std::to_string(c.n + 5);
    const std::vector<std::string> tail(s.end() - 6, s.end());
    // The last six events are the raw transfer. The layout is 0 here, so its bytes are the 0xA5
    // filler: 12 + 5 = 17 or 16 + 5 = 21 of them.
    EXPECT_EQ(
        (std::vector<std::string>{
            "ioctl SET_CS 1 = 0", "usleep 1000",
            "write " + size + " " + to_hex(std::vector<uint8_t>(c.n + 5, 0xA5)) + " = " + size,
            "read " + size + " = " + size, "ioctl SET_CS 0 = 0", "usleep 1000"}),
        tail);
  }
}

TEST_F(IdentifyTest, SingleBlobLongReadCarriesItsOwnHeader) {
  struct Case {
    uint32_t layout;
    const char* length;
    const char* transfer;
  };
  // With layout 1 the sum follows at byte n + 3. For n = 16 that is E7 + D9 + 01 + 10 = 0x01D1 in
  // bytes 19-20, for n = 12 it is 0x01CD in bytes 15-16. The other layouts, 9 among them, get the
  // filler.
  const Case kCases[] = {
      {1, "16", "E7 D9 01 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 D1 01"},
      {1, "12", "E7 D9 01 0C 00 00 00 00 00 00 00 00 00 00 00 CD 01"},
      {2, "16", "A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5"},
      {0, "12", "A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5"},
      {9, "12", "A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.transfer);
    g_firmware_layout = c.layout;
    set("KZSIM_IDENTITY_LENGTH", c.length);
    first_ = kzsim_event_count();
    IdentityBlock identity{};
    ASSERT_EQ(0, identify(identity));
    const std::vector<uint8_t> want = from_hex(c.transfer);
    const std::string size = std::to_string(want.size());
    // Exactly one such write in the whole transcript, wherever it stands.
    EXPECT_EQ(1, count_prefix(sent(), "write " + size + " " + to_hex(want) + " = " + size));
  }
}

TEST_F(IdentifyTest, NonZeroStatusFailsWithoutMessage) {
  set("KZSIM_STATUS", "5");
  IdentityBlock identity{};
  EXPECT_EQ(1, identify(identity));
  // The status is looked at after the second query, so no read frame follows these three.
  EXPECT_EQ(3u, frames_sent(lines()).size());  // prelude and the two queries
}

TEST_F(IdentifyTest, LongReadWithoutItsTransferBufferFailsWithoutMessage) {
  set("KZSIM_IDENTITY_LENGTH", "16");
  IdentityBlock identity{};
  AllocationFailure failure(0);
  EXPECT_EQ(1, identify(identity));
  EXPECT_EQ(1, failure.seen());
  // The buffer is n + 5 = 16 + 5 bytes, which shows that the refused allocation was the transfer
  // buffer.
  EXPECT_EQ(21u, failure.last_size());
  // The prelude, the two queries and OP_READ_LONG; no transfer follows.
  EXPECT_EQ(4u, frames_sent(lines()).size());
  EXPECT_EQ(0u, count_prefix(sent(), "write 21 "));
}

TEST_F(IdentifyTest, FailedPreludeIsReportedAndTheIdentificationGoesOn) {
  set("KZSIM_FAIL", "write:1");
  IdentityBlock identity{};
  std::string err;
  EXPECT_EQ(0, identify(identity, &err));
  EXPECT_EQ(perror_text("failed writing command"), err);
  // The full identity still arrives although the prelude's write failed. KZSIM_IDENTITY is not
  // set, so these are the simulated controller's default bytes.
  EXPECT_EQ("4B 5A 2D 54 4F 55 43 48 34 92 02 00 A0 0F 80 0B",
            to_hex(identity.data(), identity.size()));
}

TEST_F(IdentifyTest, EachFailingStepFailsTheAttempt) {
  // Prelude: SET_CS 1-2, write/read 1. Queries: SET_CS 3-6, write/read
  // 2-3. Long read: frame SET_CS 7-8, write/read 4; transfer SET_CS 9-10,
  // write/read 5. Short read: frames SET_CS 7-10, write/read 4-5.
  struct Case {
    // Picks the path: 16 takes the long read and 8 the short one, so the same ordinal reaches a
    // different step. Write 5 is the raw transfer in the first and the OP_FETCH frame in the
    // second.
    const char* length;
    const char* fault;
    const char* message;
  };
  // The prelude's own steps, with SET_CS 1-2 and write and read 1, have no rows, since a failure
  // there does not fail the attempt.
  const Case kCases[] = {
      {"16", "SET_CS:3", "failed asserting CS#"},
      {"16", "write:2", "failed writing command"},
      {"16", "read:2", "failed reading result"},
      {"16", "SET_CS:4", "failed deasserting CS#"},
      {"16", "SET_CS:5", "failed asserting CS#"},
      {"16", "write:3", "failed writing command"},
      {"16", "read:3:short", "failed reading result"},
      {"16", "SET_CS:6", "failed deasserting CS#"},
      {"16", "write:4", "failed writing command"},
      {"16", "SET_CS:9", "failed asserting CS#"},
      {"16", "write:5", "failed writing command"},
      {"16", "write:5:short", "failed writing command"},
      {"16", "read:5", "failed reading result"},
      {"16", "read:5:short", "failed reading result"},
      {"16", "SET_CS:10", "failed deasserting CS#"},
      {"8", "SET_CS:7", "failed asserting CS#"},
      {"8", "write:4", "failed writing command"},
      {"8", "SET_CS:10", "failed deasserting CS#"},
      {"8", "read:5", "failed reading result"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.length) + " " + c.fault);
    kzsim_reset();
    // identify() works on the fixture's descriptor, so the new one has to replace fd_ and not go
    // into a local.
    fd_ = touch_open();
    ASSERT_GE(fd_, 0);
    set("KZSIM_IDENTITY_LENGTH", c.length);
    set("KZSIM_FAIL", c.fault);
    first_ = kzsim_event_count();
    IdentityBlock identity{};
    std::string err;
    EXPECT_EQ(1, identify(identity, &err));
    if (std::string_view(c.fault).ends_with(":short")) {
      EXPECT_TRUE(err.starts_with(std::string(c.message) + ": ")) << err;
    } else {
      EXPECT_EQ(perror_text(c.message), err);
    }
    // The injected failure must be the last event, so nothing was sent after it.
    EXPECT_NE(std::string::npos, lines().back().find("injected")) << lines().back();
  }
}

// --- hand-off -------------------------------------------------------------

TEST(DeviceInfo, FieldsAreSignExtendedPairs) {
  IdentityBlock identity{};
  // Bytes 0-7 play no part in the result. The pair 34 92 is 0x9234 = 37428, and less 65536 that is
  // -28108. The pairs FF 7F and 00 80 are the two ends of the signed 16-bit range.
  const std::vector<uint8_t> bytes = from_hex("00 01 02 03 04 05 06 07 34 92 FF 7F 00 80 01 00");
  std::copy(bytes.begin(), bytes.end(), identity.begin());
  const DeviceInfo info = device_info_from_identity(identity);
  EXPECT_EQ(-28108, info.field[0]);  // 34 92
  EXPECT_EQ(-32768, info.field[1]);  // 00 80
  EXPECT_EQ(1, info.field[2]);       // 01 00
  EXPECT_EQ(32767, info.field[3]);   // FF 7F
}

class HandOffTest : public ControllerTest {};

TEST_F(HandOffTest, RegistersFollowTheLayout) {
  // The values are in field order, not identity order: bytes 12-13 give the second and bytes 10-11
  // the fourth.
  const std::string kSet = "ioctl SET_DEVICE_INFO -28108 -32768 1 32767 = 0";
  struct Case {
    uint32_t layout;
    std::vector<std::string> frames;
  };
  // Each register takes two frames, OP_WRITE_REGISTER and its OP_FETCH, so layout 1 writes three
  // registers and layout 2 one. Any other value writes none, but the device info and the start
  // still go out.
  const Case kCases[] = {
      {1,
       {"E4 9D 08 01 00 00 00 00 00 00 00 00 00 00 8A 01",
        "E1 00 00 01 00 00 00 00 00 00 00 00 00 00 E2 00",
        "E4 BF 04 9D 81 09 00 00 00 00 00 00 00 00 CE 02",
        "E1 00 00 9D 81 09 00 00 00 00 00 00 00 00 08 02",
        "E4 AF 01 00 00 00 00 00 00 00 00 00 00 00 94 01",
        "E1 00 00 00 00 00 00 00 00 00 00 00 00 00 E1 00"}},
      {2,
       {"E4 AF 01 00 00 00 00 00 00 00 00 00 00 00 94 01",
        "E1 00 00 00 00 00 00 00 00 00 00 00 00 00 E1 00"}},
      {0, {}},
      {3, {}},
      {kLayoutAtStart, {}},  // before any Layout record
  };
  IdentityBlock identity{};
  const std::vector<uint8_t> bytes = from_hex("00 01 02 03 04 05 06 07 34 92 FF 7F 00 80 01 00");
  std::copy(bytes.begin(), bytes.end(), identity.begin());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.layout);
    g_firmware_layout = c.layout;
    first_ = kzsim_event_count();
    std::string err = capture_stderr([&] { hand_off_controller(fd_, identity); });
    EXPECT_EQ("", err);
    const std::vector<std::string> s = sent();
    // front() and back() need a line each, and the two requests around the registers are always
    // expected.
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(kSet, s.front());
    EXPECT_EQ(c.frames, frames_sent(s));
    EXPECT_EQ("ioctl START = 0", s.back());
    // Six events per frame and the two requests around them: 2 + 36 = 38 for layout 1, 2 + 12 = 14
    // for layout 2.
    EXPECT_EQ(2 + 6 * c.frames.size(), s.size());
  }
}

TEST_F(HandOffTest, FailuresAreIgnored) {
  g_firmware_layout = 1;
  // The device info, the first register's first frame and the last
  // register's second frame fail.
  set("KZSIM_FAIL", "SET_DEVICE_INFO:1,write:1,SET_CS:8");
  // The failed write ends the first register with one CS# request and no second frame. The second
  // register uses requests 2 to 5, and the third uses 6 and 7 for its first frame, which makes
  // number 8 the assert of its second.
  IdentityBlock identity{};
  std::string err = capture_stderr([&] { hand_off_controller(fd_, identity); });
  // Two messages for three failures: hand_off_controller does not report a failed SET_DEVICE_INFO.
  EXPECT_EQ(perror_text("failed writing command") + perror_text("failed asserting CS#"), err);
  const std::vector<std::string> s = sent();
  EXPECT_EQ("ioctl SET_DEVICE_INFO 0 0 0 0 = -1 EIO injected", s.front());
  // Four of the six frames reach a write: the first register lacks its OP_FETCH frame and so does
  // the last.
  EXPECT_EQ((std::vector<std::string>{"E4 9D 08 01 00 00 00 00 00 00 00 00 00 00 8A 01",
                                      "E4 BF 04 9D 81 09 00 00 00 00 00 00 00 00 CE 02",
                                      "E1 00 00 9D 81 09 00 00 00 00 00 00 00 00 08 02",
                                      "E4 AF 01 00 00 00 00 00 00 00 00 00 00 00 94 01"}),
            frames_sent(s));
  EXPECT_EQ("ioctl START = 0", s.back());
}

TEST_F(HandOffTest, DeviceInfoArgumentIsItsAddress) {
  IdentityBlock identity{};
  // Bytes 8-9 become 01 00, so the first field is 1 and the others stay 0.
  identity[8] = 0x01;
  g_firmware_layout = 0;
  hand_off_controller(fd_, identity);
  EXPECT_EQ("ioctl SET_DEVICE_INFO 1 0 0 0 = 0", sent().front());
  // The event at first_ is the SET_DEVICE_INFO request. Its recorded buffer shows that a pointer
  // was passed and not a plain value.
  EXPECT_NE(nullptr, kzsim_event_buffer(first_));
}

}  // namespace
