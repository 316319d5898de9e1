// bring_up.h - the daemon's bring-up of the touch controller, once
// g_download_sequence is set, and its resident tail.
#pragma once

#include "touchd/course.h"

// Attempts in all: the first, and at most three more.
inline constexpr int kBringUpAttempts = 4;

// Opens /dev/kz-touch, boots and identifies the controller (4 attempts in
// all, each on a fresh descriptor after a 1 s pause, each with a new reset
// and download), hands it off to the driver and stays resident holding
// the descriptor, sleeping 60 s at a time: on success it never returns.
// Before it sleeps it frees g_download_sequence (which must come from new)
// and sets it to null, gives back what `course` kept, and returns the
// heap's free memory to the system.
// Result 1 when the device cannot be opened (perror), when a boot fails
// (not retried; the boot has reported why) or when no attempt identified
// the controller ("touch controller did not come up correctly").
// Each step is told to `course` as it begins, the failure that ends the
// daemon too, and, right after the hand-off, that the daemon is ready,
// with what now runs.
int bring_up_controller(Course& course);
