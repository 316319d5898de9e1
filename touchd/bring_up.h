// bring_up.h - the daemon's bring-up of the touch controller, once
// g_download_sequence is set.
#pragma once

// Opens /dev/kz-touch, boots and identifies the controller (4 attempts in
// all, each on a fresh descriptor after a 1 s pause, each with a new reset
// and download), hands it off to the driver and stays resident holding
// the descriptor, sleeping 60 s at a time: on success it never returns.
// Right after the hand-off it tells a waiting service manager that the
// daemon is ready (notify_service_ready).
// Result 1 when the device cannot be opened (perror), when a boot fails
// (not retried; the boot has reported why) or when no attempt identified
// the controller ("touch controller did not come up correctly").
int bring_up_controller();
