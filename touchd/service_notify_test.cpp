#include "touchd/service_notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/notify_listener.h"
#include "testing/scratch.h"

namespace {

using Datagrams = std::vector<std::string>;

class ServiceNotify : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("NOTIFY_SOCKET"); }
  ScratchDir dir_;
};

TEST_F(ServiceNotify, SendsOneReadyDatagramToAPathOrAnAbstractSocket) {
  for (const std::string& name :
       {dir_.file("notify"), "@kz-touchd-test-" + std::to_string(getpid())}) {
    SCOPED_TRACE(name);
    NotifyListener listener(name);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    notify_service_ready();
    EXPECT_EQ(Datagrams{"READY=1"}, listener.received());
  }
}

// Nothing to tell, or nobody to tell it to: nothing happens, quietly.
TEST_F(ServiceNotify, DoesNothingWithoutAUsableSocket) {
  NotifyListener listener(dir_.file("notify"));
  const std::string too_long = "/" + std::string(200, 'x');
  const std::string no_socket = dir_.file("absent");
  const std::string relative = "notify";
  for (const char* value : {static_cast<const char*>(nullptr), "", "@", relative.c_str(),
                            no_socket.c_str(), too_long.c_str()}) {
    SCOPED_TRACE(value ? value : "(unset)");
    if (value) {
      setenv("NOTIFY_SOCKET", value, 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
    testing::internal::CaptureStderr();
    notify_service_ready();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
  }
  EXPECT_EQ(Datagrams{}, listener.received());
}

}  // namespace
