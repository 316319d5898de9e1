#include "touchd/controller_boot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "common/bytes.h"
#include "sequence/firmware_layout.h"
#include "touchd/command_channel.h"
#include "touchd/touch_device.h"

const DownloadSequence* g_download_sequence = nullptr;
uint32_t g_firmware_layout = 0;

namespace {

constexpr size_t kChunkBytes = 16384;
constexpr unsigned kDownloadPauseUs = 50000;
constexpr int32_t kBootIrqTimeout = 500;
constexpr uint8_t kPollBytes[] = {0x1A, 0xA1};

int reset_handshake(int fd) {
  uint8_t scratch[16] = {};
  if (touch_request(fd, TOUCH_IOC_RESET) != 0) {
    std::perror("failed resetting controller");
    return 1;
  }
  // The first exchange right after the reset goes out without CS#.
  if (transfer_bytes(fd, std::span(scratch, 4), scratch, WriteName::Command) != 0) return 1;
  touch_pause_us(kCsPauseUs);
  if (touch_request(fd, TOUCH_IOC_ENABLE_IRQ) != 0) {
    std::perror("failed enabling IRQ");
    return 1;
  }
  if (touch_request(fd, TOUCH_IOC_RESET) != 0) {
    std::perror("failed resetting controller");
    return 1;
  }
  if (touch_request_value(fd, TOUCH_IOC_WAIT_BOOT_IRQ, kBootIrqTimeout) != 0) {
    // A controller that raised no interrupt may still have booted.
    std::perror("failed waiting for boot IRQ");
  }
  std::memset(scratch, 0, sizeof scratch);
  // Unlike exchange_bytes: no pause after CS# is released.
  if (set_chip_select(fd, true) != 0) return 1;
  touch_pause_us(kCsPauseUs);
  if (transfer_bytes(fd, std::span(scratch, 4), scratch, WriteName::Command) != 0) return 1;
  return set_chip_select(fd, false);
}

// One record under a single CS#, in chunks sent straight from the record.
int send_record(int fd, const DownloadRecord& record, std::span<uint8_t, kChunkBytes> readback) {
  if (set_chip_select(fd, true) != 0) return 1;
  touch_pause_us(kCsPauseUs);
  const uint8_t* bytes = record.bytes.get();
  const size_t length = bytes ? record.length : 0;
  for (size_t offset = 0; offset < length; offset += kChunkBytes) {
    const size_t chunk = std::min(kChunkBytes, length - offset);
    if (transfer_bytes(fd, std::span(bytes + offset, chunk), readback, WriteName::DataBlock) != 0) {
      return 1;
    }
  }
  return set_chip_select(fd, false);
}

// The 1A A1 exchange after a TransferAndPoll record; its read-back is not
// examined.
int poll_controller(int fd) {
  uint8_t readback[sizeof kPollBytes] = {};
  return exchange_bytes(fd, kPollBytes, readback, WriteName::DataBlock);
}

void take_layout(const DownloadRecord& record) {
  g_firmware_layout =
      layout_from_record(std::span(record.bytes.get(), record.bytes ? record.length : 0));
}

int run_download(int fd) {
  uint8_t readback[kChunkBytes];
  const DownloadRecord* record = g_download_sequence ? g_download_sequence->head.get() : nullptr;
  for (; record; record = record->next.get()) {
    switch (record->kind) {
      case RecordKind::Transfer:
        if (send_record(fd, *record, readback) != 0) return 1;
        break;
      case RecordKind::TransferAndPoll:
        if (send_record(fd, *record, readback) != 0) return 1;
        if (poll_controller(fd) != 0) return 1;
        break;
      case RecordKind::Layout:
        take_layout(*record);
        break;
      case RecordKind::End:
      default:
        // Passed over, as is a kind of no meaning: the walk goes on to the
        // end of the list.
        break;
    }
  }
  return 0;
}

// Wakes the controller's command parser. A failure is reported by the
// channel and the identification goes on.
void send_prelude(int fd) {
  CommandFrame prelude{};
  prelude[0] = OP_PRELUDE;
  send_command(fd, prelude);
}

// The identity length the controller reports: the query is sent twice, and
// the second's read-back carries the status and the length. Result 1 for a
// failed exchange, or for a status other than 0 (with no message).
int query_identity_length(int fd, uint16_t& reported) {
  CommandFrame query{};
  query[0] = OP_QUERY;
  query[1] = ITEM_IDENTITY;
  CommandFrame reply{};
  if (send_command(fd, query) != 0) return 1;
  if (send_command(fd, query, &reply) != 0) return 1;
  if (reply[2] != 0) return 1;
  reported = get_le16(reply, 3);
  return 0;
}

// An identity of at most 11 bytes: OP_READ_SHORT, then OP_FETCH, whose
// read-back holds the n bytes.
int read_short_identity(int fd, size_t n, IdentityBlock& identity) {
  CommandFrame read_short{};
  read_short[0] = OP_READ_SHORT;
  read_short[1] = ITEM_IDENTITY;
  if (send_command(fd, read_short) != 0) return 1;
  CommandFrame fetch{};
  fetch[0] = OP_FETCH;
  CommandFrame reply{};
  if (send_command(fd, fetch, &reply) != 0) return 1;
  std::copy_n(reply.begin() + 3, n, identity.begin());
  return 0;
}

// An identity of n bytes (12-16): OP_READ_LONG, then a raw transfer of
// n + 5 bytes whose read-back replaces the buffer. Its form follows the
// layout: framed and summed for SingleBlob, 0xA5 filler otherwise.
int read_long_identity(int fd, size_t n, IdentityBlock& identity) {
  CommandFrame read_long{};
  read_long[0] = OP_READ_LONG;
  read_long[1] = ITEM_IDENTITY;
  read_long[3] = static_cast<uint8_t>(n);
  if (send_command(fd, read_long) != 0) return 1;
  const size_t size = n + 5;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]());
  if (!buffer) return 1;
  const std::span<uint8_t> bytes(buffer.get(), size);
  if (g_firmware_layout == static_cast<uint32_t>(FirmwareLayout::SingleBlob)) {
    bytes[0] = OP_READ_LONG;
    bytes[1] = ITEM_IDENTITY;
    bytes[2] = 0x01;
    bytes[3] = static_cast<uint8_t>(n);
    bytes[4] = 0x00;
    put_le16(bytes, n + 3, frame_sum(bytes.first(n + 3)));
  } else {
    std::fill(bytes.begin(), bytes.end(), 0xA5);
  }
  if (exchange_bytes(fd, bytes, bytes, WriteName::Command) != 0) return 1;
  std::copy_n(bytes.begin() + 3, n, identity.begin());
  return 0;
}

}  // namespace

DeviceInfo device_info_from_identity(const IdentityBlock& identity) {
  DeviceInfo info{};
  info.field[0] = get_le16_signed(identity, 8);
  info.field[1] = get_le16_signed(identity, 12);
  info.field[2] = get_le16_signed(identity, 14);
  info.field[3] = get_le16_signed(identity, 10);
  return info;
}

int boot_controller(int fd) {
  if (reset_handshake(fd) != 0) return 1;
  if (run_download(fd) != 0) return 1;
  touch_pause_us(kDownloadPauseUs);
  return 0;
}

int identify_controller(int fd, IdentityBlock& identity) {
  identity.fill(0);
  send_prelude(fd);
  uint16_t reported = 0;
  if (query_identity_length(fd, reported) != 0) return 1;
  const size_t n = std::min<size_t>(reported, identity.size());
  return reported <= 11 ? read_short_identity(fd, n, identity)
                        : read_long_identity(fd, n, identity);
}

void hand_off_controller(int fd, const IdentityBlock& identity) {
  const DeviceInfo info = device_info_from_identity(identity);
  touch_request_pointer(fd, TOUCH_IOC_SET_DEVICE_INFO, &info);
  for (const HandOffRegister& r : hand_off_registers(g_firmware_layout)) {
    write_register(fd, r.reg, r.data);
  }
  touch_request(fd, TOUCH_IOC_START);
}
