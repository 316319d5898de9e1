// machine_skip.h - a test that this machine cannot run: skipped with its
// reason, except where every test must run.
//
// A test that needs root, another user, a mount, a namespace or a file
// system's features skips where they are missing. The suite is proved as
// root under CI (CI=true), where all of them are there: a skip there would
// hide a test that did not run, so there it fails the test with its reason.
// Elsewhere (a developer without root, outside CI) it stays a skip, with its
// message. testing/machine_skip.sh is the same rule for shell and CMake
// checks.
//
//   if (mounted != 0) MACHINE_SKIP() << "mounting a small tmpfs: " << std::strerror(errno);
//
// A skip that is right on any machine stays a GTEST_SKIP: this machine has
// the real device, which the test would drive; memory is overcommitted
// freely, so that the test would fill it.
#pragma once

#include <gtest/gtest.h>

// True where a test skipped for want of something on this machine fails:
// as root, with CI=true in the environment.
bool machine_skips_fail();

// The first line of such a failure.
inline constexpr char kMachineSkipFails[] =
    "not run on this machine, though root under CI=true runs every test:";

// Returns from the test (as GTEST_SKIP does) with the message streamed into
// it: a skip, or where machine_skips_fail(), a fatal failure.
#define MACHINE_SKIP()                                                                      \
  return ::testing::internal::AssertHelper(machine_skips_fail()                             \
                                               ? ::testing::TestPartResult::kFatalFailure   \
                                               : ::testing::TestPartResult::kSkip,          \
                                           __FILE__, __LINE__,                              \
                                           machine_skips_fail() ? kMachineSkipFails : "") = \
             ::testing::Message()
