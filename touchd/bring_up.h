// bring_up.h - the daemon's bring-up of the touch controller, once
// g_download_sequence is set.
#pragma once

#include <ctime>

#include "touchd/firmware_selection.h"

// What main gathered for the service manager's notices, when one waits
// for them (service_notify_wanted).
struct BringUpNotes {
  FirmwareChoice firmware{};  // the pair that built g_download_sequence
  timespec started{};         // CLOCK_MONOTONIC at the start of main
};

// Opens /dev/kz-touch, boots and identifies the controller (4 attempts in
// all, each on a fresh descriptor after a 1 s pause, each with a new reset
// and download), hands it off to the driver and stays resident holding
// the descriptor, sleeping 60 s at a time: on success it never returns.
// Result 1 when the device cannot be opened (perror), when a boot fails
// (not retried; the boot has reported why) or when no attempt identified
// the controller ("touch controller did not come up correctly").
// With `notes`, the service manager is told each step as it begins
// (notify_service_status), the failure that ends the daemon
// (notify_service_failure), and, right after the hand-off, that the daemon
// is ready, with what now runs (notify_service_ready).
int bring_up_controller(const BringUpNotes* notes = nullptr);
