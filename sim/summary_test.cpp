/*
 * Checks the summary against a session driven through the simulated device and against a
 * hand-written transcript. The fixture builds a download sequence, and run_session boots,
 * identifies and hands off over two opens of the device. The resulting kzsim_summary is compared
 * once with a fixed account and once with what summarize tells from the transcript text; the last
 * test feeds summarize directly.
 */
#include "sim/summary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "testing/sim_session.h"
#include "sim/transcript.h"
#include "testing/hex.h"
#include "touchd/controller_boot.h"
#include "touchd/touch_device.h"

namespace {

class Summary : public kzsim_test::SimTest {
 protected:
  void add(RecordKind kind, const std::vector<uint8_t>& bytes) {
    ASSERT_NE(record_append(tail_, kind, bytes.data(), static_cast<uint32_t>(bytes.size())),
              nullptr);
  }

  // One SingleBlob bring-up attempt that fails its identification, and one
  // that succeeds and hands off.
  void run_session() {
    // Layout and End frame the sequence and are not sent: the expected text counts the six records
    // between them.
    add(RecordKind::Layout, from_hex("01 00 00 00"));
    add(RecordKind::Transfer, from_hex("19 C1"));
    add(RecordKind::Transfer, from_hex("1A A1 18 E1 18 E1 18 E1 18 E1 18 E1 18 E1 18 E1"));
    add(RecordKind::TransferAndPoll,
        from_hex("18 E1 30 01  00 02  96 00 10 00  00 A8  02 01 04 03 06 05 08 07"
                 "  00 24 00 00"));
    add(RecordKind::TransferAndPoll,
        from_hex("1E 33  34 00 10 00  00 FF 00 00  00 01 00 00  01 78"));
    // Longer than one chunk, to show the splitting: 2 * 16384 + 7232.
    add(RecordKind::TransferAndPoll, std::vector<uint8_t>(40000, 0x5A));
    add(RecordKind::Transfer, from_hex("1D 53 34 00 10 00 00 01 00 00 00 45"));
    add(RecordKind::End, {});
    g_download_sequence = &sequence_;
    set("KZSIM_STATUS", "3,0");
    set("KZSIM_FAIL", "WAIT_BOOT_IRQ:2");
    IdentityBlock identity{};
    // Status 3 makes the first identification fail and 0 lets the second pass. The armed fault
    // counts waits across both opens, so call 2 is the wait of the second attempt, where
    // boot_controller must still return 0.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int fd = touch_open();
      ASSERT_GE(fd, 0);
      kzsim_test::capture_stderr([&] {
        // The ASSERT leaves the lambda alone, so touch_close still runs after a failed boot.
        ASSERT_EQ(0, boot_controller(fd));
        if (identify_controller(fd, identity) == 0) hand_off_controller(fd, identity);
      });
      touch_close(fd);
    }
  }

  void TearDown() override {
    // The globals outlive the fixture, and g_download_sequence would be left pointing at the
    // destroyed sequence_.
    g_download_sequence = nullptr;
    g_firmware_layout = 0;
    SimTest::TearDown();
  }

  // Declared before tail_, which takes the address of its head.
  DownloadSequence sequence_;
  RecordTail tail_ = &sequence_.head;
};

TEST_F(Summary, TellsTheCourseOfABringUp) {
  run_session();
  // The figures can be worked out: 2 + 16 + 24 + 16 + 40000 + 12 = 40070 bytes, and two download
  // pauses of 50000 us in a total of 156000 us, which leaves 56000 us for the other 56 pauses.
  const std::string want =
      "kz-touch session\n"
      "attempt 1: open /dev/kz-touch O_RDWR = FD\n"
      "  reset\n"
      "  handshake: 4-byte exchange without CS#\n"
      "  IRQ enabled\n"
      "  reset\n"
      "  boot IRQ wait 500\n"
      "  handshake: 4-byte exchange under CS#\n"
      "  record 1: 2 bytes, 1 chunk: 19 C1 (single-blob opening)\n"
      "  record 2: 16 bytes, 1 chunk: 1A A1 18 E1 18 E1 18 E1 ... (single-blob fill)\n"
      "  record 3: 24 bytes, 1 chunk, polled: 18 E1 30 01 00 02 96 00 ... (memory write, 2 "
      "words to 0x10009600)\n"
      "  record 4: 16 bytes, 1 chunk, polled: 1E 33 34 00 10 00 00 FF ... (masked write to "
      "0x10003400, mask 0x000000FF, value 0x00000001)\n"
      "  record 5: 40000 bytes, 3 chunks (16384 16384 7232), polled: 5A 5A 5A 5A 5A 5A 5A 5A "
      "... (image or data)\n"
      "  record 6: 12 bytes, 1 chunk: 1D 53 34 00 10 00 00 01 ... (single-blob closing)\n"
      "  download: 6 records (3 polled), 40070 bytes\n"
      "  download pause 0.050000 s\n"
      "  identity query: status 3, length 16\n"
      "  close FD = 0\n"
      "attempt 2: open /dev/kz-touch O_RDWR = FD\n"
      "  reset\n"
      "  handshake: 4-byte exchange without CS#\n"
      "  IRQ enabled\n"
      "  reset\n"
      "  boot IRQ wait 500\n"
      "  failed: ioctl WAIT_BOOT_IRQ 500 = -1 EIO injected\n"
      "  handshake: 4-byte exchange under CS#\n"
      "  record 1: 2 bytes, 1 chunk: 19 C1 (single-blob opening)\n"
      "  record 2: 16 bytes, 1 chunk: 1A A1 18 E1 18 E1 18 E1 ... (single-blob fill)\n"
      "  record 3: 24 bytes, 1 chunk, polled: 18 E1 30 01 00 02 96 00 ... (memory write, 2 "
      "words to 0x10009600)\n"
      "  record 4: 16 bytes, 1 chunk, polled: 1E 33 34 00 10 00 00 FF ... (masked write to "
      "0x10003400, mask 0x000000FF, value 0x00000001)\n"
      "  record 5: 40000 bytes, 3 chunks (16384 16384 7232), polled: 5A 5A 5A 5A 5A 5A 5A 5A "
      "... (image or data)\n"
      "  record 6: 12 bytes, 1 chunk: 1D 53 34 00 10 00 00 01 ... (single-blob closing)\n"
      "  download: 6 records (3 polled), 40070 bytes\n"
      "  download pause 0.050000 s\n"
      "  identity query: status 0, length 16\n"
      "  identity: long read, 21-byte transfer (SingleBlob header): 4B 5A 2D 54 4F 55 43 48 "
      "34 92 02 00 A0 0F 80 0B\n"
      "hand-off:\n"
      "  DeviceInfo: -28108 4000 2944 2\n"
      "  register 0x9D: 01 00 00 00 00 00 00 00\n"
      "  register 0xBF: 9D 81 09 00\n"
      "  register 0xAF: 00\n"
      "  start\n"
      "  close FD = 0\n"
      "pauses: 58, 0.156000 s in all\n"
      "end: the process ended on its own\n";
  std::string got = kzsim_summary();
  // Descriptor numbers depend on what the test process holds open.
  for (size_t at = 0; (at = got.find("O_RDWR = ", at)) != std::string::npos;) {
    // Stepping over the 9 characters of the match puts at on the number and lets the next search
    // start behind this one.
    at += 9;
    got.replace(at, got.find('\n', at) - at, "FD");
  }
  for (size_t at = 0; (at = got.find("  close ", at)) != std::string::npos;) {
    // Here the number ends at the space before "= 0", not at the line end.
    at += 8;
    got.replace(at, got.find(' ', at) - at, "FD");
  }
  EXPECT_EQ(want, got);
}

// The summary tool reads the transcript text: it must tell the same.
TEST_F(Summary, TranscriptTextCarriesEverythingTheSummaryUses) {
  // No descriptor needs replacing, as both sides tell of the same run. A value the summary uses
  // shows up as a difference if the transcript loses it.
  run_session();
  EXPECT_EQ(std::string(kzsim_summary()),
            kzsim::summarize(kzsim::parse_transcript(kzsim_transcript())));
}

// There is no reset, so the phase stays Idle and the groups are read as identification. The second
// reply has the count 03, hence the three bytes AA BB CC. Of the two pauses, the sleep 60 before
// the resident end is taken off, which leaves one of 0.050000 s.
TEST(SummaryText, ShortReadAndResidentEnd) {
  const char* const kTranscript =
      "open /dev/kz-touch O_RDWR = 3\n"
      "usleep 50000\n"
      "ioctl SET_CS 1 = 0\n"
      "write 16 E6 D9 00 00 00 00 00 00 00 00 00 00 00 00 BF 01 = 16\n"
      "read 16 = 16 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
      "ioctl SET_CS 0 = 0\n"
      "ioctl SET_CS 1 = 0\n"
      "write 16 E1 00 00 00 00 00 00 00 00 00 00 00 00 00 E1 00 = 16\n"
      "read 16 = 16 E6 D9 03 AA BB CC 00 00 00 00 00 00 00 00 00 00\n"
      "ioctl SET_CS 0 = 0\n"
      "ioctl START = 0\n"
      "sleep 60\n"
      "end resident 86\n";
  const std::string summary = kzsim::summarize(kzsim::parse_transcript(kTranscript));
  EXPECT_NE(std::string::npos, summary.find("  identity: short read, 3 bytes: AA BB CC\n"));
  EXPECT_NE(std::string::npos,
            summary.find("pauses: 1, 0.050000 s in all before going resident\n"));
  EXPECT_NE(std::string::npos, summary.find("end: resident (status 86)\n"));
}

}  // namespace
