/*
 * Checks the frame checksum and the exact device traffic of the command channel against a
 * simulated touch device. The fixture opens the device and then notes the event count, so sent()
 * yields the events from that point on, without read-back bytes. Expected traffic is put together
 * with exchange() and concat(). Failures are injected through KZSIM_FAIL before the call under
 * test, and the captured stderr is compared with the perror text.
 */
#include "touchd/command_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testing/sim_session.h"
#include "testing/hex.h"
#include "touchd/touch_device.h"

namespace {

using kzsim_test::capture_stderr;
using kzsim_test::perror_text;
using kzsim_test::transcript_from;
using kzsim_test::without_readback;

// One frame exchange as the device sees it, read-back left out.
std::vector<std::string> exchange(const std::string& frame) {
  // Six events per frame. The indexes and counts in the tests below rest on this: the read is
  // event 3 of its exchange, counted from 0.
  return {"ioctl SET_CS 1 = 0", "usleep 1000",        "write 16 " + frame + " = 16",
          "read 16 = 16",       "ioctl SET_CS 0 = 0", "usleep 1000"};
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class CommandChannel : public kzsim_test::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    fd_ = touch_open();
    ASSERT_GE(fd_, 0);
    // Taken after the open, so events of the open itself stay out of sent().
    first_ = kzsim_event_count();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when the ASSERT in SetUp fails; fd_ is negative then.
    touch_close(fd_);
    SimTest::TearDown();
  }
  std::vector<std::string> sent() const { return without_readback(transcript_from(first_)); }

  int fd_ = -1;
  size_t first_ = 0;
};

TEST(CommandFrame, SealWritesLittleEndianSum) {
  const char* const kFrames[] = {
      "EE 00 00 00 00 00 00 00 00 00 00 00 00 00 EE 00",  // prelude
      "E3 D9 00 00 00 00 00 00 00 00 00 00 00 00 BC 01",  // query identity
      "E6 D9 00 00 00 00 00 00 00 00 00 00 00 00 BF 01",  // short read
      "E7 D9 00 10 00 00 00 00 00 00 00 00 00 00 D0 01",  // long read, 16 bytes
      "E1 00 00 00 00 00 00 00 00 00 00 00 00 00 E1 00",  // fetch, empty
      "E4 BF 04 9D 81 09 00 00 00 00 00 00 00 00 CE 02",  // register 0xBF
      "E1 00 00 9D 81 09 00 00 00 00 00 00 00 00 08 02",  // its fetch
      "FF FF FF FF FF FF FF FF FF FF FF FF FF FF F2 0D",  // largest sum, 3570
  };
  for (const char* text : kFrames) {
    SCOPED_TRACE(text);
    const std::vector<uint8_t> want = from_hex(text);
    CommandFrame frame{};
    // The last two bytes of the text are the expected result and are not copied. For the identity
    // query, E3 + D9 = 227 + 217 = 444 = 0x01BC, stored as BC 01.
    std::copy_n(want.begin(), 14, frame.begin());
    frame[14] = 0x55;  // stale bytes do not count
    frame[15] = 0xAA;
    seal_frame(frame);
    EXPECT_EQ(to_hex(want), to_hex(frame.data(), frame.size()));
  }
}

TEST_F(CommandChannel, SendCommandFramesOneExchangeUnderCs) {
  CommandFrame prelude{};
  prelude[0] = OP_PRELUDE;
  EXPECT_EQ(0, send_command(fd_, prelude));
  EXPECT_EQ("EE 00 00 00 00 00 00 00 00 00 00 00 00 00 EE 00",
            to_hex(prelude.data(), prelude.size()));  // sealed in place
  EXPECT_EQ(exchange("EE 00 00 00 00 00 00 00 00 00 00 00 00 00 EE 00"), sent());
}

TEST_F(CommandChannel, ResendingAFrameGivesTheSameChecksum) {
  CommandFrame query{};
  query[0] = OP_QUERY;
  query[1] = ITEM_IDENTITY;
  CommandFrame reply{};
  ASSERT_EQ(0, send_command(fd_, query));
  ASSERT_EQ(0, send_command(fd_, query, &reply));
  const std::string frame = "E3 D9 00 00 00 00 00 00 00 00 00 00 00 00 BC 01";
  EXPECT_EQ(concat({exchange(frame), exchange(frame)}), sent());
  // The answer to the first query arrives in the second read-back: status
  // 0, length 16 from the default controller.
  EXPECT_EQ("E3 D9 00 10 00", to_hex(reply.data(), 5));
}

TEST_F(CommandChannel, ReadBackWithoutReplyBufferIsStillRead) {
  CommandFrame query{};
  query[0] = OP_QUERY;
  query[1] = ITEM_IDENTITY;
  ASSERT_EQ(0, send_command(fd_, query));
  ASSERT_EQ(0, send_command(fd_, query));
  const std::vector<std::string> lines = transcript_from(first_);
  ASSERT_EQ(12u, lines.size());
  EXPECT_EQ("read 16 = 16 E3 D9 00 10 00 00 00 00 00 00 00 00 00 00 CC 01", lines[9]);
}

TEST_F(CommandChannel, WriteRegisterSendsTwoFramesKeepingTheData) {
  const uint8_t data[] = {0x9D, 0x81, 0x09, 0x00};
  EXPECT_EQ(0, write_register(fd_, 0xBF, data));
  // The second sum leaves out the register and the count but still has the data: E1 + 9D + 81 + 09
  // = 0x0208.
  EXPECT_EQ(concat({exchange("E4 BF 04 9D 81 09 00 00 00 00 00 00 00 00 CE 02"),
                    exchange("E1 00 00 9D 81 09 00 00 00 00 00 00 00 00 08 02")}),
            sent());
}

TEST_F(CommandChannel, WriteRegisterWithNoData) {
  // An empty write is accepted: the count byte is 0 and both frames still go out.
  EXPECT_EQ(0, write_register(fd_, 0xAF, {}));
  EXPECT_EQ(concat({exchange("E4 AF 00 00 00 00 00 00 00 00 00 00 00 00 93 01"),
                    exchange("E1 00 00 00 00 00 00 00 00 00 00 00 00 00 E1 00")}),
            sent());
}

TEST_F(CommandChannel, WriteRegisterWithElevenBytesFillsTheFrame) {
  const std::vector<uint8_t> data = from_hex("01 02 03 04 05 06 07 08 09 0A 0B");
  EXPECT_EQ(0, write_register(fd_, 0x10, data));
  // Data bytes 01 to 0B add up to 66, so the sums are 228 + 16 + 11 + 66 = 321 = 0x0141 and 225 +
  // 66 = 291 = 0x0123.
  EXPECT_EQ(concat({exchange("E4 10 0B 01 02 03 04 05 06 07 08 09 0A 0B 41 01"),
                    exchange("E1 00 00 01 02 03 04 05 06 07 08 09 0A 0B 23 01")}),
            sent());
}

TEST_F(CommandChannel, WriteRegisterRefusesMoreThanAFrameHolds) {
  // One byte more than kMaxRegisterData, the smallest size that is refused.
  const std::vector<uint8_t> data(12, 0x01);
  std::string err;
  err = capture_stderr([&] { EXPECT_EQ(1, write_register(fd_, 0x10, data)); });
  EXPECT_EQ("", err);
  EXPECT_TRUE(sent().empty());
}

TEST_F(CommandChannel, FailedFirstRegisterFrameIsTheOnlyExchange) {
  set("KZSIM_FAIL", "write:1");
  const uint8_t data[] = {0x00};
  std::string err;
  err = capture_stderr([&] { EXPECT_EQ(1, write_register(fd_, 0xAF, data)); });
  EXPECT_EQ(perror_text("failed writing command"), err);
  // The transcript ends at the failed write: no read, no release of CS#, and no OP_FETCH frame.
  EXPECT_EQ((std::vector<std::string>{
                "ioctl SET_CS 1 = 0", "usleep 1000",
                "write 16 E4 AF 01 00 00 00 00 00 00 00 00 00 00 00 94 01 = -1 EIO injected"}),
            sent());
}

TEST_F(CommandChannel, FailedSecondRegisterFrameFails) {
  set("KZSIM_FAIL", "SET_CS:3");
  // A complete exchange makes two CS# requests, so the third one is the assert of the second
  // frame.
  const uint8_t data[] = {0x00};
  std::string err;
  err = capture_stderr([&] { EXPECT_EQ(1, write_register(fd_, 0xAF, data)); });
  EXPECT_EQ(perror_text("failed asserting CS#"), err);
}

// Each step of an exchange, failing: its message, result 1, and nothing
// sent after it (CS# stays asserted after a failed write or read).
TEST_F(CommandChannel, EachFailingStepIsReportedAndEndsTheExchange) {
  struct Case {
    const char* fault;
    const char* message;
    size_t events;  // device events up to and including the failing one
    // True where stderr must equal perror_text(message) in full. For short results and for a fault
    // that names its own errno, the test pins just the message prefix and a single line of output.
    bool exact_errno;
  };
  // The event numbers follow the order of an exchange: assert, pause, write, read, release. A
  // failed write is therefore event 3 and a failed release event 5.
  const Case kCases[] = {
      {"SET_CS:1", "failed asserting CS#", 1, true},
      {"write:1", "failed writing command", 3, true},
      {"write:1:short", "failed writing command", 3, false},
      {"read:1", "failed reading result", 4, true},
      {"read:1:short", "failed reading result", 4, false},
      {"SET_CS:2", "failed deasserting CS#", 5, true},
      {"SET_CS:2:short", "failed deasserting CS#", 5, false},
      {"SET_CS:1:EBUSY", "failed asserting CS#", 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fault);
    // The number in a fault string counts from the start of its case, so each case resets the
    // simulator and opens a descriptor of its own.
    kzsim_reset();
    const int fd = touch_open();
    ASSERT_GE(fd, 0);
    set("KZSIM_FAIL", c.fault);
    const size_t first = kzsim_event_count();
    CommandFrame frame{};
    frame[0] = OP_PRELUDE;
    std::string err;
    err = capture_stderr([&] { EXPECT_EQ(1, send_command(fd, frame)); });
    if (c.exact_errno) {
      EXPECT_EQ(perror_text(c.message), err);
    } else {
      EXPECT_TRUE(err.starts_with(std::string(c.message) + ": ")) << err;
      EXPECT_TRUE(err.ends_with("\n") && std::count(err.begin(), err.end(), '\n') == 1) << err;
    }
    const std::vector<std::string> lines = transcript_from(first);
    // An exact count, so a CS# release or a pause after the failing step would be noticed.
    ASSERT_EQ(c.events, lines.size());
    EXPECT_NE(std::string::npos, lines.back().find("injected")) << lines.back();
    touch_close(fd);
  }
}

}  // namespace
