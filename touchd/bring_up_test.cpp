#include "touchd/bring_up.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/scratch.h"
#include "testing/sim_session.h"
#include "testing/hex.h"
#include "touchd/controller_boot.h"

namespace {

using kzsim_test::capture_stderr;
using kzsim_test::count_prefix;
using kzsim_test::perror_text;
using kzsim_test::split_lines;
using kzsim_test::transcript_lines;

// The transcript lines that tell the course of a bring-up.
std::vector<std::string> milestones(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.starts_with("open ") || line.starts_with("close ") || line.starts_with("sleep ") ||
        line.starts_with("ioctl RESET") || line.starts_with("ioctl START") ||
        line.starts_with("ioctl SET_DEVICE_INFO") || line.starts_with("end ") ||
        line.starts_with("usleep 50000"))
      out.push_back(line);
  }
  return out;
}

class BringUp : public kzsim_test::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    g_firmware_layout = 0;
    // The bring-up frees it once it has handed the controller off.
    auto sequence = std::make_unique<DownloadSequence>();
    RecordTail tail = &sequence->head;
    const uint8_t blob_array[] = {2, 0, 0, 0};
    ASSERT_NE(record_append(tail, RecordKind::Layout, blob_array, 4), nullptr);
    ASSERT_NE(record_append(tail, RecordKind::TransferAndPoll, nullptr, 3), nullptr);
    g_download_sequence = sequence.release();
  }
  void TearDown() override {
    delete g_download_sequence;
    g_download_sequence = nullptr;
    g_firmware_layout = 0;
    SimTest::TearDown();
  }

  int run(std::string& err) {
    int result = -1;
    err = capture_stderr([&] { result = bring_up_controller(nobody_); });
    return result;
  }

  // A bring-up that nobody follows.
  Course nobody_;
};

TEST_F(BringUp, DeviceThatCannotBeOpenedEndsIt) {
  set("KZSIM_FAIL", "open:1:ENOENT");
  std::string err;
  EXPECT_EQ(1, run(err));
  EXPECT_EQ(perror_text("failed opening /dev/kz-touch", ENOENT), err);
  EXPECT_EQ((std::vector<std::string>{"open /dev/kz-touch O_RDWR = -1 ENOENT injected"}),
            transcript_lines());
}

TEST_F(BringUp, FourFailedIdentificationsGiveUp) {
  set("KZSIM_STATUS", "5");
  std::string err;
  EXPECT_EQ(1, run(err));
  EXPECT_EQ("touch controller did not come up correctly\n", err);
  // Each attempt: a fresh descriptor, a new reset and download; the old
  // descriptor is closed before the 1 s pause and the new open.
  const std::vector<std::string> attempt = {"ioctl RESET = 0", "ioctl RESET = 0", "usleep 50000"};
  std::vector<std::string> want;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      want.push_back("close 3 = 0");
      want.push_back("sleep 1");
    }
    want.push_back("open /dev/kz-touch O_RDWR = 3");
    want.insert(want.end(), attempt.begin(), attempt.end());
  }
  want.push_back("close 3 = 0");
  std::vector<std::string> got = milestones(transcript_lines());
  // Descriptor numbers are whatever the process had free; compare them
  // apart.
  for (std::string& line : got) {
    if (line.starts_with("open ")) line = line.substr(0, line.rfind(' ')) + " 3";
    if (line.starts_with("close ")) line = "close 3 = 0";
  }
  EXPECT_EQ(want, got);
}

TEST_F(BringUp, BootFailureOnSecondAttemptEndsAtOnce) {
  set("KZSIM_STATUS", "5");
  set("KZSIM_FAIL", "RESET:3");
  std::string err;
  EXPECT_EQ(1, run(err));
  EXPECT_EQ(perror_text("failed resetting controller"), err);
  const std::vector<std::string> lines = transcript_lines();
  EXPECT_EQ(2u, count_prefix(lines, "open "));
  EXPECT_EQ(1u, count_prefix(lines, "ioctl ENABLE_IRQ"));  // the second boot stopped first
}

TEST_F(BringUp, BootFailureIsNotRetried) {
  set("KZSIM_FAIL", "write:1");
  std::string err;
  EXPECT_EQ(1, run(err));
  EXPECT_EQ(perror_text("failed writing command"), err);
  EXPECT_EQ(1u, count_prefix(transcript_lines(), "open "));
}

TEST_F(BringUp, ReopenFailureEndsIt) {
  set("KZSIM_STATUS", "5");
  set("KZSIM_FAIL", "open:3:EBUSY");
  std::string err;
  EXPECT_EQ(1, run(err));
  EXPECT_EQ(perror_text("failed opening /dev/kz-touch", EBUSY), err);
  const std::vector<std::string> lines = transcript_lines();
  EXPECT_EQ(3u, count_prefix(lines, "open "));
  EXPECT_EQ(2u, count_prefix(lines, "sleep 1"));
  EXPECT_EQ("open /dev/kz-touch O_RDWR = -1 EBUSY injected", lines.back());
}

TEST_F(BringUp, IdentificationMessagesComeBeforeTheVerdict) {
  // Per attempt, 8 SET_CS up to the prelude (handshake 2, the record and
  // its poll 4, the prelude 2); the 9th asserts CS# for the first query.
  set("KZSIM_FAIL", "SET_CS:9,SET_CS:18,SET_CS:27,SET_CS:36");
  std::string err;
  EXPECT_EQ(1, run(err));
  std::string want;
  for (int i = 0; i < 4; ++i) want += perror_text("failed asserting CS#");
  want += "touch controller did not come up correctly\n";
  EXPECT_EQ(want, err);
}

// On success the daemon never returns; the simulated device ends the
// process once it has gone resident, so this runs in a child.
TEST_F(BringUp, ThirdRetrySucceedsAndGoesResident) {
  const std::string path = ::testing::TempDir() + "bring_up_resident.transcript";
  set("KZSIM_TRANSCRIPT", path.c_str());
  set("KZSIM_STATUS", "5,5,5,0");
  EXPECT_EXIT(bring_up_controller(nobody_), ::testing::ExitedWithCode(86), "");
  const std::vector<std::string> lines = split_lines(read_file(path));
  std::remove(path.c_str());
  const std::vector<std::string> got = milestones(lines);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(4u, count_prefix(got, "open "));
  EXPECT_EQ(3u, count_prefix(got, "close "));
  EXPECT_EQ(8u, count_prefix(got, "ioctl RESET"));
  EXPECT_EQ(4u, count_prefix(got, "usleep 50000"));  // four downloads
  EXPECT_EQ(3u, count_prefix(got, "sleep 1"));
  EXPECT_EQ((std::vector<std::string>{"ioctl SET_DEVICE_INFO -28108 4000 2944 2 = 0",
                                      "ioctl START = 0", "sleep 60", "end resident 86"}),
            std::vector<std::string>(got.end() - 4, got.end()));
  // BlobArray: the one hand-off register.
  EXPECT_EQ(1u, count_prefix(lines, "write 16 E4 AF 01"));
}

TEST_F(BringUp, HandOffFailuresStillGoResident) {
  set("KZSIM_FAIL", "SET_DEVICE_INFO:1,START:1");
  EXPECT_EXIT(bring_up_controller(nobody_), ::testing::ExitedWithCode(86),
              "^$");  // neither failure prints anything
}

}  // namespace
