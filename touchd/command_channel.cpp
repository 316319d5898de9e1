#include "touchd/command_channel.h"

#include <algorithm>
#include <cstdio>

#include "sequence/bytes.h"
#include "touchd/touch_device.h"

void seal_frame(CommandFrame& frame) {
  unsigned sum = 0;
  for (size_t i = 0; i < 14; ++i) sum += frame[i];
  put_le16(frame, 14, static_cast<uint16_t>(sum));
}

int send_command(int fd, CommandFrame& frame, CommandFrame* reply) {
  seal_frame(frame);
  CommandFrame scratch{};
  CommandFrame& readback = reply ? *reply : scratch;
  if (touch_request_value(fd, TOUCH_IOC_SET_CS, 1) != 0) {
    std::perror("failed asserting CS#");
    return 1;
  }
  touch_pause_us(1000);
  if (touch_write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
    std::perror("failed writing command");
    return 1;
  }
  if (touch_read(fd, readback.data(), readback.size()) != static_cast<ssize_t>(readback.size())) {
    std::perror("failed reading result");
    return 1;
  }
  if (touch_request_value(fd, TOUCH_IOC_SET_CS, 0) != 0) {
    std::perror("failed deasserting CS#");
    return 1;
  }
  touch_pause_us(1000);
  return 0;
}

int write_register(int fd, uint8_t reg, std::span<const uint8_t> data) {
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
