#include "touchd/touch_device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "testing/sim_session.h"

namespace {

using kzsim_test::count_prefix;
using kzsim_test::transcript_lines;

class TouchDeviceHolder : public kzsim_test::SimTest {};

// The descriptor is closed once, by whoever holds it last: when the holder
// goes, when it is closed by hand, or when another takes its place.
TEST_F(TouchDeviceHolder, ClosesTheDescriptorItHoldsOnce) {
  {
    TouchDevice device = TouchDevice::open();
    ASSERT_TRUE(device.is_open());
    TouchDevice moved = std::move(device);
    EXPECT_FALSE(device.is_open());
    EXPECT_TRUE(moved.is_open());
  }
  EXPECT_EQ(1u, count_prefix(transcript_lines(), "close "));
  {
    TouchDevice device = TouchDevice::open();
    EXPECT_EQ(0, device.close());
    EXPECT_FALSE(device.is_open());
    EXPECT_EQ(0, device.close());
    device = TouchDevice::open();
    device = TouchDevice::open();
  }
  const std::vector<std::string> lines = transcript_lines();
  EXPECT_EQ(4u, count_prefix(lines, "open "));
  EXPECT_EQ(4u, count_prefix(lines, "close "));
}

// A device that cannot be opened is held by none, with open's errno; a
// close that fails gives its errno.
TEST_F(TouchDeviceHolder, GivesTheErrorsOfOpenAndClose) {
  set("KZSIM_FAIL", "open:1:EBUSY");
  errno = 0;
  TouchDevice refused = TouchDevice::open();
  EXPECT_EQ(EBUSY, errno);
  EXPECT_FALSE(refused.is_open());
  EXPECT_EQ(0, refused.close());

  TouchDevice device = TouchDevice::open();
  ASSERT_TRUE(device.is_open());
  // Closed behind its back: its own close finds no such descriptor.
  ASSERT_EQ(0, ::close(device.fd()));
  EXPECT_EQ(EBADF, device.close());
  EXPECT_FALSE(device.is_open());
}

}  // namespace
