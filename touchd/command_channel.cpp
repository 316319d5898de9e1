/*
 * Builds checksummed 16-byte frames and moves them through the touch device. The functions nest:
 * write_register fills frames, send_command seals each one, exchange_bytes brackets it with CS#
 * and pauses, and transfer_bytes does the write and the equally long read. Nothing is kept between
 * calls, and a failing step returns 1 at once, so the steps after it do not run.
 */
#include "touchd/command_channel.h"

#include <algorithm>
#include <cstdio>

#include "common/bytes.h"
#include "touchd/touch_device.h"

uint16_t frame_sum(std::span<const uint8_t> bytes) {
  unsigned sum = 0;
  for (const uint8_t b : bytes) sum += b;
  // A frame sums to at most 14 * 255 = 3570; longer input wraps modulo 65536.
  return static_cast<uint16_t>(sum);
}

void seal_frame(CommandFrame& frame) { put_le16(frame, 14, frame_sum(std::span(frame).first(14))); }

int set_chip_select(int fd, bool asserted) {
  if (touch_request_value(fd, TOUCH_IOC_SET_CS, asserted ? 1 : 0) == 0) return 0;
  std::perror(asserted ? "failed asserting CS#" : "failed deasserting CS#");
  return 1;
}

int transfer_bytes(int fd, std::span<const uint8_t> bytes, std::span<uint8_t> readback,
                   WriteName write_name) {
  const ssize_t length = static_cast<ssize_t>(bytes.size());
  // A short count fails here just as -1 does.
  if (touch_write(fd, bytes.data(), bytes.size()) != length) {
    std::perror(write_name == WriteName::Command ? "failed writing command"
                                                 : "failed writing data block");
    return 1;
  }
  // Reading starts after the write is complete, which lets both spans share one buffer.
  if (touch_read(fd, readback.first(bytes.size()).data(), bytes.size()) != length) {
    std::perror("failed reading result");
    return 1;
  }
  return 0;
}

int exchange_bytes(int fd, std::span<const uint8_t> bytes, std::span<uint8_t> readback,
                   WriteName write_name) {
  if (set_chip_select(fd, true) != 0) return 1;
  touch_pause_us(kCsPauseUs);
  if (transfer_bytes(fd, bytes, readback, write_name) != 0) return 1;
  if (set_chip_select(fd, false) != 0) return 1;
  touch_pause_us(kCsPauseUs);
  return 0;
}

int send_command(int fd, CommandFrame& frame, CommandFrame* reply) {
  seal_frame(frame);
  CommandFrame scratch{};
  return exchange_bytes(fd, frame, reply ? *reply : scratch, WriteName::Command);
}

int write_register(int fd, uint8_t reg, std::span<const uint8_t> data) {
  // Checked before the copy: 3 + 11 bytes end just short of the checksum at byte 14.
  if (data.size() > kMaxRegisterData) return 1;
  CommandFrame frame{};
  frame[0] = OP_WRITE_REGISTER;
  frame[1] = reg;
  frame[2] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), frame.begin() + 3);
  if (send_command(fd, frame) != 0) return 1;
  // The data stays in bytes 3-13 and so counts in the second checksum.
  frame[0] = OP_FETCH;
  frame[1] = 0x00;
  frame[2] = 0x00;
  return send_command(fd, frame);
}
