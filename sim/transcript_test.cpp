/*
 * Pins down the transcript's text form from both sides: text parsed and formatted again, and raw
 * bytes turned into an event's fields. Well-formed lines must survive a round trip, malformed ones
 * must give no event, and a whole transcript must keep its events in order. The remaining tests
 * fix where a transfer starts being shortened and what its hash reacts to.
 */
#include "sim/transcript.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using kzsim::Event;
using kzsim::EventKind;

// Lines of every shape the device writes, each read back to the same text.
TEST(Transcript, EveryLineShapeReadsBackToItself) {
  // Since the text must come back unchanged, each line is in the one spelling that format_event()
  // gives: a flag bit without a name is in hex, and seconds have six decimals.
  const char* const kLines[] = {
      "open /dev/kz-touch O_RDWR = 3",
      "open /dev/kz-touch O_RDWR|O_CLOEXEC = 3",
      "open /dev/kz-touch O_RDONLY|0x40 = -1 ENOENT injected",
      "close 3 = 0",
      "ioctl RESET = 0",
      "ioctl SET_CS 1 = 0",
      "ioctl SET_CS 0 = 1 injected",
      "ioctl WAIT_BOOT_IRQ 500 = -1 ETIMEDOUT injected",
      "ioctl SET_DEVICE_INFO -28108 4000 2944 2 = 0",
      "ioctl 0x6807 0 = -1 ENOTTY",
      "write 4 00 00 00 00 = 4",
      "write 2 1A A1 = 1 injected",
      "write 16384 #0123456789abcdef 18 E1 30 01 00 01 96 00 10 00 00 A7 AA BB CC DD ... = 16384",
      "write 0 = 0",
      "read 4 = 4 FF FF FF FF",
      "read 16 = -1 EIO injected",
      "read 40 = 40 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ...",
      "usleep 1000",
      "sleep 60",
      "nanosleep 0.050000",
      "clock_nanosleep 2.000001",
      "! read of 16 bytes without a transfer",
      "end resident 86",
  };
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    const std::optional<Event> ev = kzsim::parse_event(line);
    // An assertion rather than an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(line, kzsim::format_event(*ev));
  }
}

TEST(Transcript, MalformedLinesAreNoEvents) {
  const char* const kLines[] = {
      "",
      "hello",
      "write 4 00 00 00 00",     // no result
      "write 4 0 00 00 00 = 4",  // not a byte
      "read 4 = -1",             // no errno
      "ioctl SET_CS 1 2 = 0",    // three values
      "usleep many",
      "nanosleep 0.05",
      "open /dev/kz-touch O_BOGUS = 3",
      "write 40 00 ... = 40",                // cut short before 16 bytes
      "write 40 #0123456789abcdef 00 = 40",  // hashed but shown whole
  };
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(kzsim::parse_event(line).has_value());
  }
}

TEST(Transcript, LongTransfersShowHashAndFirstBytes) {
  std::vector<uint8_t> bytes(33);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  Event ev;
  // 32 bytes is kFullBytes, the longest transfer kept whole; 33 is the first to be cut to 16 bytes
  // and hashed.
  kzsim::set_transfer_bytes(ev, bytes.data(), 32);
  EXPECT_FALSE(ev.hashed);
  EXPECT_EQ(32u, ev.bytes.size());
  kzsim::set_transfer_bytes(ev, bytes.data(), 33);
  EXPECT_TRUE(ev.truncated);
  EXPECT_TRUE(ev.hashed);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16), ev.bytes);
  EXPECT_EQ(kzsim::hash_bytes(bytes.data(), 33), ev.hash);
  // The event is reused and still has `hashed` set from the call before, so this also shows that
  // the flag is cleared.
  kzsim::set_transfer_bytes(ev, bytes.data(), 33, false);  // as for read-backs
  EXPECT_TRUE(ev.truncated);
  EXPECT_FALSE(ev.hashed);
}

TEST(Transcript, HashTellsEveryByteAndTheLength) {
  std::vector<uint8_t> bytes(100, 0);
  const uint64_t base = kzsim::hash_bytes(bytes.data(), bytes.size());
  // The bytes are all zero, so only the length can tell these two hashes apart.
  EXPECT_NE(base, kzsim::hash_bytes(bytes.data(), bytes.size() - 1));
  // The positions are the first and last byte and both sides of the 32-byte boundaries at 32 and
  // 96; 96 to 99 are the four left over after three blocks of 32.
  for (size_t i : {0u, 31u, 32u, 95u, 96u, 99u}) {
    SCOPED_TRACE(i);
    bytes[i] = 1;
    EXPECT_NE(base, kzsim::hash_bytes(bytes.data(), bytes.size()));
    // Put back so that the next turn differs from `base` in one byte only.
    bytes[i] = 0;
  }
}

TEST(Transcript, ParseTranscriptSkipsWhatIsNoEvent) {
  const std::vector<Event> events =
      kzsim::parse_transcript("ioctl RESET = 0\n\nsomething else\nusleep 1000\n");
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(EventKind::Request, events[0].kind);
  EXPECT_EQ(EventKind::Pause, events[1].kind);
  EXPECT_EQ(1000u, events[1].micros);
}

}  // namespace
