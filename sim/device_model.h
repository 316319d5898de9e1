// device_model.h - the touch driver behind /dev/kz-touch and the controller
// behind it, as simulated: no system calls here, only state and the
// transcript of what was asked of it.
//
// Driver: a write of n bytes is one SPI transfer; the read of n bytes that
// follows returns its read-back. Six requests of type 'h'.
// Controller: answers a command frame in the read-back of the next transfer
// made under CS#. A transfer without CS# reads back 0xFF (idle line) and
// does not reach the controller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sim_config.h"
#include "sim/transcript.h"

namespace kzsim {

// Request numbers of the driver; the two 4-byte arguments come by value.
inline constexpr unsigned long kSetCs = 0x40046801;
inline constexpr unsigned long kReset = 0x6802;
inline constexpr unsigned long kStart = 0x6803;
inline constexpr unsigned long kEnableIrq = 0x6804;
inline constexpr unsigned long kWaitBootIrq = 0x40046805;
inline constexpr unsigned long kSetDeviceInfo = 0x40106806;

// Exit statuses with which the simulated device ends a run.
inline constexpr int kExitResident = 86;
inline constexpr int kExitPauseLimit = 87;
inline constexpr int kExitBadSetting = 88;

struct Controller {
  std::vector<uint8_t> pending;  // answer that the next selected transfer reads back
  // Read-back of the last transfer, until read: readback_length bytes, the
  // first of them `readback`, the rest readback_fill.
  std::vector<uint8_t> readback;
  size_t readback_length = 0;
  uint8_t readback_fill = 0;
  bool readback_waiting = false;
  bool cs = false;
  bool irq_enabled = false;
};

struct Device {
  Config config = default_config();
  Controller controller;
  std::vector<Event> events;
  std::map<std::string, uint64_t, std::less<>> calls;  // per fault operation
  uint64_t attempt = 0;                                // successful opens so far
  uint64_t pause_total_us = 0;
  bool started = false;  // TOUCH_IOC_START was issued
};

// Counts one call of `operation`; the fault armed for it, if any.
const FaultRule* next_call(Device& device, std::string_view operation);

void add_event(Device& device, Event ev);
void add_note(Device& device, std::string text);

// The device operations: their result as the C library would return it,
// with `error` set when it is -1.
int64_t device_write(Device& device, const uint8_t* bytes, size_t length, int& error);
int64_t device_read(Device& device, uint8_t* bytes, size_t length, int& error);
int64_t device_request(Device& device, unsigned long request, uint64_t argument, int& error);

enum class PauseOutcome { Continue, Resident, PauseLimit };

// Records a pause of `micros` made through `function`. After
// TOUCH_IOC_START a pause of a second or more means the daemon has gone
// resident.
PauseOutcome device_pause(Device& device, const char* function, uint64_t micros);

// Sum of bytes 0-13 against bytes 14-15, little-endian.
bool frame_checksum_ok(const uint8_t* frame);

}  // namespace kzsim
