/*
 * Simulates a touch controller reached through write, read and numbered requests, and logs what is
 * asked of it as events in the Device. A write becomes one transfer: the answer prepared by an
 * earlier frame turns into the read-back, and only then are the new bytes parsed to prepare the
 * next answer. So the reply to a frame is seen one write-and-read pair later, as long as CS is
 * set. Reads must match the length just transferred and consume the read-back. Known operations
 * pass through next_call, whose fault rule can fail or shorten them.
 */
#include "sim/device_model.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kzsim {

namespace {

constexpr uint8_t kPrelude = 0xEE;
constexpr uint8_t kQuery = 0xE3;
constexpr uint8_t kReadShort = 0xE6;
constexpr uint8_t kReadLong = 0xE7;
constexpr uint8_t kFetch = 0xE1;
constexpr uint8_t kWriteRegister = 0xE4;
constexpr uint8_t kItemIdentity = 0xD9;
constexpr uint8_t kStatusUnknownItem = 0x01;
// A 16-byte answer holds three leading bytes and a two-byte sum at 14, which leaves 11 for
// identity data.
constexpr size_t kMaxShortIdentity = 11;

struct RequestInfo {
  unsigned long number;
  // Also the key under which next_call counts the request and looks up its fault, so renaming an
  // entry changes which rules match it.
  const char* name;
  bool by_value;
};

constexpr RequestInfo kRequests[] = {
    {kSetCs, "SET_CS", true},
    {kReset, "RESET", false},
    {kStart, "START", false},
    {kEnableIrq, "ENABLE_IRQ", false},
    {kWaitBootIrq, "WAIT_BOOT_IRQ", true},
    {kSetDeviceInfo, "SET_DEVICE_INFO", false},
};

bool is_frame_opcode(uint8_t op) {
  return op == kPrelude || op == kQuery || op == kReadShort || op == kReadLong || op == kFetch ||
         op == kWriteRegister;
}

// Indexes past the end read as 0, because the lengths used by the callers come from the frame or
// reported_length, not from the identity's size.
uint8_t identity_byte(const Device& device, size_t index) {
  const std::vector<uint8_t>& identity = identity_bytes(device.config, device.attempt);
  return index < identity.size() ? identity[index] : 0;
}

// Sums the bytes before `at` and stores the low byte first, so a sum of 300 is written as 2C 01.
// The answer must hold at least at + 2 bytes.
void put_sum(std::vector<uint8_t>& answer, size_t at) {
  unsigned sum = 0;
  for (size_t i = 0; i < at; ++i) sum += answer[i];
  answer[at] = static_cast<uint8_t>(sum);
  answer[at + 1] = static_cast<uint8_t>(sum >> 8);
}

// What the controller will send back in the next selected transfer.
std::vector<uint8_t> answer_frame(Device& device, const uint8_t* frame) {
  const Config& config = device.config;
  std::vector<uint8_t> answer(16, 0);
  answer[0] = frame[0];
  answer[1] = frame[1];
  switch (frame[0]) {
    case kQuery: {
      if (frame[1] != kItemIdentity) {
        answer[2] = kStatusUnknownItem;
        break;
      }
      // The length travels in two bytes, so larger values are capped rather than wrapped.
      const uint32_t length = std::min<uint32_t>(reported_length(config, device.attempt), 65535);
      answer[2] = static_cast<uint8_t>(reported_status(config, device.attempt));
      answer[3] = static_cast<uint8_t>(length);
      answer[4] = static_cast<uint8_t>(length >> 8);
      break;
    }
    case kReadShort: {
      const size_t length =
          std::min<size_t>(reported_length(config, device.attempt), kMaxShortIdentity);
      answer[2] = static_cast<uint8_t>(length);
      for (size_t i = 0; i < length; ++i) answer[3 + i] = identity_byte(device, i);
      break;
    }
    case kReadLong: {
      const size_t n = frame[3];
      // Three leading bytes, n data bytes and two sum bytes: n = 32 gives 37 bytes with the sum at
      // 35 and 36. This case returns early because the shared put_sum below assumes a 16-byte
      // answer.
      answer.assign(n + 5, 0);
      answer[0] = frame[0];
      answer[1] = frame[1];
      answer[2] = static_cast<uint8_t>(n);
      for (size_t i = 0; i < n; ++i) answer[3 + i] = identity_byte(device, i);
      put_sum(answer, n + 3);
      return answer;
    }
    case kPrelude:
    case kFetch:
      answer[0] = 0;
      answer[1] = 0;
      break;
    case kWriteRegister:
      answer[2] = 0;  // accepted
      break;
    default:
      break;
  }
  put_sum(answer, 14);
  return answer;
}

void controller_transfer(Device& device, const uint8_t* bytes, size_t length) {
  Controller& c = device.controller;
  // An unread read-back is only noted; the new transfer still replaces it.
  if (c.readback_waiting) {
    add_note(device, "transfer of " + std::to_string(length) + " bytes before the read-back of " +
                         std::to_string(c.readback_length) + " bytes was read");
  }
  c.readback_waiting = true;
  c.readback_length = length;
  c.readback.clear();
  // Without CS the pending answer is kept, so a later selected transfer can still collect it.
  if (!c.cs) {
    c.readback_fill = 0xFF;
    return;
  }
  c.readback_fill = 0x00;
  // An answer longer than the transfer is cut and its tail lost: 37 bytes collected by a 16-byte
  // transfer lose 21. A longer transfer is filled up with 0x00.
  const size_t answered = std::min(length, c.pending.size());
  c.readback.assign(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(answered));
  c.pending.clear();
  // Other transfers leave no answer pending, so they can serve just to collect one. The length
  // test comes first and guards the reads of bytes[0] and of the whole frame.
  if (length != 16 || !is_frame_opcode(bytes[0])) return;
  if (!frame_checksum_ok(bytes)) {
    char text[64];
    std::snprintf(text, sizeof text, "frame %02X %02X with a bad checksum", bytes[0], bytes[1]);
    add_note(device, text);
    // The next selected transfer reads back FF bytes in place of an answer.
    c.pending.assign(16, 0xFF);
    return;
  }
  c.pending = answer_frame(device, bytes);
}

// Fills in the event and the caller's error only; the caller still has to add the event and return
// -1.
void injected_failure(Event& ev, const FaultRule& fault, int& error) {
  ev.result = -1;
  ev.error = fault.error;
  ev.injected = true;
  error = fault.error;
}

}  // namespace

bool frame_checksum_ok(const uint8_t* frame) {
  unsigned sum = 0;
  for (size_t i = 0; i < 14; ++i) sum += frame[i];
  return frame[14] == static_cast<uint8_t>(sum) && frame[15] == static_cast<uint8_t>(sum >> 8);
}

const FaultRule* next_call(Device& device, std::string_view operation) {
  auto it = device.calls.find(operation);
  // Starts at 0 and is incremented before the lookup, so find_fault sees the first call as number
  // 1.
  if (it == device.calls.end()) it = device.calls.emplace(std::string(operation), 0).first;
  return find_fault(device.config, operation, ++it->second);
}

void add_event(Device& device, Event ev) { device.events.push_back(std::move(ev)); }

void add_note(Device& device, std::string text) {
  Event ev;
  ev.kind = EventKind::Note;
  ev.name = std::move(text);
  add_event(device, std::move(ev));
}

int64_t device_write(Device& device, const uint8_t* bytes, size_t length, int& error) {
  Event ev;
  ev.kind = EventKind::Write;
  ev.length = length;
  ev.address = bytes;
  // Counted before the null check, so a call that ends in EFAULT still advances the count.
  const FaultRule* fault = next_call(device, "write");
  if (!bytes && length > 0) {
    ev.result = -1;
    ev.error = error = EFAULT;
    add_event(device, std::move(ev));
    return -1;
  }
  set_transfer_bytes(ev, bytes, length, device.config.hash_writes);
  // An injected failure never reaches the controller: the pending answer and any waiting read-back
  // stay as they were.
  if (fault && !fault->short_result) {
    injected_failure(ev, *fault, error);
    add_event(device, std::move(ev));
    return -1;
  }
  size_t sent = length;
  if (fault && length > 0) {
    // A 16-byte frame shortened to 15 is no longer parsed as a frame, and the read that follows
    // must ask for 15 bytes.
    sent = length - 1;
    ev.injected = true;
  }
  ev.result = static_cast<int64_t>(sent);
  // Added before the transfer so that notes from the controller follow their write in the
  // transcript.
  add_event(device, std::move(ev));
  controller_transfer(device, bytes, sent);
  return static_cast<int64_t>(sent);
}

int64_t device_read(Device& device, uint8_t* bytes, size_t length, int& error) {
  Controller& c = device.controller;
  Event ev;
  ev.kind = EventKind::Read;
  ev.length = length;
  ev.address = bytes;
  const FaultRule* fault = next_call(device, "read");
  if (fault && !fault->short_result) {
    injected_failure(ev, *fault, error);
    // An injected failure uses up the read-back, so a retry without a new write gets EIO.
    c.readback_waiting = false;
    add_event(device, std::move(ev));
    return -1;
  }
  // A wrong length leaves the read-back waiting, and a read of the right length can still fetch
  // it.
  if (!c.readback_waiting || length != c.readback_length) {
    ev.result = -1;
    ev.error = error = c.readback_waiting ? EINVAL : EIO;
    add_event(device, std::move(ev));
    add_note(device, c.readback_waiting
                         ? "read of " + std::to_string(length) + " bytes after a transfer of " +
                               std::to_string(c.readback_length)
                         : "read of " + std::to_string(length) + " bytes without a transfer");
    return -1;
  }
  if (!bytes && length > 0) {
    ev.result = -1;
    ev.error = error = EFAULT;
    add_event(device, std::move(ev));
    return -1;
  }
  size_t delivered = length;
  if (fault && length > 0) {
    delivered = length - 1;
    ev.injected = true;
  }
  if (delivered) {
    // The stored answer comes first, then the fill byte: 16 answer bytes in a 37-byte read are
    // followed by 21 fill bytes.
    const size_t head = std::min(delivered, c.readback.size());
    if (head) std::memcpy(bytes, c.readback.data(), head);
    std::memset(bytes + head, c.readback_fill, delivered - head);
  }
  // A shortened read also consumes the whole read-back; the missing last byte cannot be fetched
  // later.
  c.readback_waiting = false;
  ev.result = static_cast<int64_t>(delivered);
  set_transfer_bytes(ev, bytes, delivered, false);
  add_event(device, std::move(ev));
  return static_cast<int64_t>(delivered);
}

int64_t device_request(Device& device, unsigned long request, uint64_t argument, int& error) {
  Controller& c = device.controller;
  Event ev;
  ev.kind = EventKind::Request;
  const RequestInfo* info = nullptr;
  for (const RequestInfo& r : kRequests)
    if (r.number == request) info = &r;
  // Unknown requests are logged by number and return before next_call, so they are not counted and
  // no fault applies.
  if (!info) {
    char name[32];
    std::snprintf(name, sizeof name, "0x%lx", request);
    ev.name = name;
    ev.has_argument = true;
    ev.argument = argument;
    ev.result = -1;
    ev.error = error = ENOTTY;
    add_event(device, std::move(ev));
    return -1;
  }
  ev.name = info->name;
  if (info->by_value) {
    ev.has_argument = true;
    ev.argument = argument;
  }
  if (request == kSetDeviceInfo) {
    ev.address = reinterpret_cast<const void*>(argument);
    if (ev.address) {
      ev.has_info = true;
      // The argument is used as an address in this process, which must have sizeof ev.info
      // readable bytes.
      std::memcpy(ev.info, ev.address, sizeof ev.info);
    }
  }
  // Set before the fault lookup, so a START that is made to fail still counts for device_pause.
  if (request == kStart) device.started = true;
  const FaultRule* fault = next_call(device, info->name);
  // A fault returns ahead of the argument checks and the state changes below; a short result is
  // reported as 1.
  if (fault) {
    if (fault->short_result) {
      ev.result = 1;
      ev.injected = true;
    } else {
      injected_failure(ev, *fault, error);
    }
    const int64_t result = ev.result;
    add_event(device, std::move(ev));
    return result;
  }
  if (request == kSetCs && argument > 1) {
    ev.result = -1;
    ev.error = error = EINVAL;
    add_event(device, std::move(ev));
    add_note(device, "SET_CS takes 0 or 1 by value");
    return -1;
  }
  if (request == kSetDeviceInfo && !ev.address) {
    ev.result = -1;
    ev.error = error = EFAULT;
    add_event(device, std::move(ev));
    return -1;
  }
  ev.result = 0;
  add_event(device, std::move(ev));
  // Only requests that succeed get here, so a refused or faulted one leaves the controller
  // unchanged.
  switch (request) {
    case kSetCs:
      c.cs = argument == 1;
      break;
    case kReset:
      c.pending.clear();
      c.readback.clear();
      c.readback_length = 0;
      c.readback_waiting = false;
      // After a reset CS must be set again before transfers reach the controller; irq_enabled
      // keeps its value.
      c.cs = false;
      break;
    case kEnableIrq:
      c.irq_enabled = true;
      break;
    case kWaitBootIrq:
      if (!c.irq_enabled) add_note(device, "waiting for the boot IRQ with the IRQ disabled");
      break;
    default:
      break;
  }
  return 0;
}

PauseOutcome device_pause(Device& device, const char* function, uint64_t micros) {
  Event ev;
  ev.kind = EventKind::Pause;
  ev.name = function;
  ev.micros = micros;
  add_event(device, std::move(ev));
  device.pause_total_us += micros;
  Event end;
  end.kind = EventKind::End;
  // Tested before the limit, so a long pause after START ends as Resident even if it also exceeds
  // the total. A pause of 999999 does not qualify.
  if (device.started && micros >= 1000000) {
    end.name = "resident";
    end.result = kExitResident;
    add_event(device, std::move(end));
    return PauseOutcome::Resident;
  }
  // The limit applies to the sum of all pauses so far, and reaching it exactly still continues.
  if (device.pause_total_us > device.config.pause_limit_us) {
    end.name = "pause-limit";
    end.result = kExitPauseLimit;
    add_event(device, std::move(end));
    return PauseOutcome::PauseLimit;
  }
  return PauseOutcome::Continue;
}

}  // namespace kzsim
