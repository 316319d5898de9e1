// controller_boot.h - reset, download, identification and hand-off of the
// touch controller, on an open /dev/kz-touch descriptor.
//
// Every attempt replays the whole download, so g_firmware_layout ends up
// with the same value after every boot: that of the sequence's Layout
// record.
#pragma once

#include <array>
#include <cstdint>

#include "sequence/download_record.h"

// The daemon's download sequence, set once before the device is opened and
// executed by every boot. Owned by the process until the hand-off, after
// which the bring-up frees it (bring_up.h): the resident daemon holds none.
extern const DownloadSequence* g_download_sequence;

// The FirmwareLayout of the last Layout record executed; 0 until one has
// been. Values other than 1 and 2 behave like 0.
extern uint32_t g_firmware_layout;

// Identity byte k is the k-th byte the controller reported. Bytes it did
// not report are 0.
using IdentityBlock = std::array<uint8_t, 16>;

// What the driver is told about the controller: four signed 32-bit values
// in host byte order, each a sign-extended 16-bit little-endian pair of
// identity bytes (8-9, 12-13, 14-15, 10-11, in this order).
struct DeviceInfo {
  int32_t field[4];
};
static_assert(sizeof(DeviceInfo) == 16);

DeviceInfo device_info_from_identity(const IdentityBlock& identity);

// Resets the controller with the fixed handshake, then sends every record
// of g_download_sequence (a null sequence counts as empty) and pauses
// 50 ms. Result 0, or 1 at the first failing step after reporting it with
// perror. A failed wait for the boot interrupt is reported and the boot
// goes on. After a failure CS# may stay asserted.
int boot_controller(int fd);

// Reads the controller's identity into `identity`. Result 0, or 1 when the
// attempt failed: the failing step's perror message, or none for a
// non-zero status or a transfer buffer that could not be had.
int identify_controller(int fd, IdentityBlock& identity);

// Hands the DeviceInfo to the driver, writes the hand-off registers of
// g_firmware_layout and starts the driver. Failures are ignored (the
// channel may still report them).
void hand_off_controller(int fd, const IdentityBlock& identity);
