// The simulated device inside the test process: it must pass everything
// that is not the device through untouched, since the whole test binary
// runs on top of it.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/device_model.h"
#include "testing/sim_session.h"

extern "C" {
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
ssize_t __read_chk(int fd, void* buffer, size_t length, size_t buffer_length);
}

namespace {

using kzsim_test::transcript_lines;

class Interpose : public kzsim_test::SimTest {};

TEST_F(Interpose, OtherFilesPassThrough) {
  const std::string path = ::testing::TempDir() + "kzsim_pass_through";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(5, write(fd, "hello", 5));
  ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
  char buffer[8] = {};
  EXPECT_EQ(5, read(fd, buffer, sizeof buffer));
  EXPECT_STREQ("hello", buffer);
  ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
  EXPECT_EQ(2, __read_chk(fd, buffer, 2, sizeof buffer));
  int pending = -1;
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  ASSERT_EQ(3, write(pipe_fds[1], "abc", 3));
  EXPECT_EQ(0, ioctl(pipe_fds[0], FIONREAD, &pending));
  EXPECT_EQ(3, pending);
  EXPECT_EQ(0, close(pipe_fds[0]));
  EXPECT_EQ(0, close(pipe_fds[1]));
  EXPECT_EQ(0, close(fd));
  const int again = openat(AT_FDCWD, path.c_str(), O_RDONLY);
  EXPECT_GE(again, 0);
  EXPECT_EQ(0, close(again));
  std::remove(path.c_str());
  EXPECT_TRUE(transcript_lines().empty());
}

TEST_F(Interpose, PassThroughFailuresKeepTheirErrno) {
  errno = 0;
  EXPECT_EQ(-1, open("/nonexistent/kzsim", O_RDONLY));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  char byte;
  EXPECT_EQ(-1, read(-1, &byte, 1));
  EXPECT_EQ(EBADF, errno);
  errno = 0;
  EXPECT_EQ(-1, ioctl(-1, FIONREAD, nullptr));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(-1, close(-1));
  EXPECT_EQ(EBADF, errno);
}

TEST_F(Interpose, EveryOpenFormReachesTheDevice) {
  std::vector<int> fds = {
      open("/dev/kz-touch", O_RDWR),
      open64("/dev/kz-touch", O_RDWR),
      __open_2("/dev/kz-touch", O_RDWR),
      __open64_2("/dev/kz-touch", O_RDWR),
      openat(AT_FDCWD, "/dev/kz-touch", O_RDWR),
      openat64(AT_FDCWD, "/dev/kz-touch", O_RDWR),
      __openat_2(AT_FDCWD, "/dev/kz-touch", O_RDWR),
      __openat64_2(AT_FDCWD, "/dev/kz-touch", O_RDWR | O_CLOEXEC),
  };
  // Real descriptors: a file opened now cannot get one of their numbers.
  const int other = open("/dev/null", O_RDONLY);
  ASSERT_GE(other, 0);
  for (int fd : fds) {
    ASSERT_GE(fd, 0);
    EXPECT_NE(other, fd);
  }
  close(other);
  const std::vector<std::string> lines = transcript_lines();
  ASSERT_EQ(fds.size(), lines.size());
  for (size_t i = 0; i < fds.size(); ++i) {
    const std::string flags = i + 1 == fds.size() ? "O_RDWR|O_CLOEXEC" : "O_RDWR";
    EXPECT_EQ("open /dev/kz-touch " + flags + " = " + std::to_string(fds[i]), lines[i]);
  }
  for (int fd : fds) EXPECT_EQ(0, close(fd));
  EXPECT_EQ(2 * fds.size(), transcript_lines().size());
  // Closed descriptors are no longer the device's.
  char byte;
  EXPECT_EQ(-1, read(fds[0], &byte, 1));
}

// What reaches a device descriptor without write() (here through a copy
// of it, as perror writes to standard error) is noted at the next call.
TEST_F(Interpose, NotesBytesWrittenPastWrite) {
  const int fd = open("/dev/kz-touch", O_RDWR);
  ASSERT_GE(fd, 0);
  const int copy = dup(fd);
  ASSERT_GE(copy, 0);
  EXPECT_EQ(6, write(copy, "oops!\n", 6));
  EXPECT_EQ(0, close(copy));
  EXPECT_EQ(0, ioctl(fd, kzsim::kReset));
  EXPECT_EQ(0, close(fd));
  EXPECT_EQ((std::vector<std::string>{"open /dev/kz-touch O_RDWR = " + std::to_string(fd),
                                      "! 6 bytes written past write()", "ioctl RESET = 0",
                                      "close " + std::to_string(fd) + " = 0"}),
            transcript_lines());
}

TEST_F(Interpose, TransfersFollowTheDriverContract) {
  const int fd = open("/dev/kz-touch", O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t bytes[4] = {1, 2, 3, 4};
  errno = 0;
  EXPECT_EQ(-1, read(fd, bytes, 4));  // nothing to read back yet
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(4, write(fd, bytes, 4));
  EXPECT_EQ(-1, read(fd, bytes, 3));  // not the length written
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(4, write(fd, bytes, 4));
  EXPECT_EQ(4, read(fd, bytes, 4));
  EXPECT_EQ(-1, ioctl(fd, 0x6807));
  EXPECT_EQ(ENOTTY, errno);
  EXPECT_EQ(-1, ioctl(fd, kzsim::kSetCs, &bytes));  // an address where a value belongs
  EXPECT_EQ(EINVAL, errno);
  close(fd);
  const std::vector<std::string> lines = transcript_lines();
  for (const char* note :
       {"! read of 4 bytes without a transfer", "! read of 3 bytes after a transfer of 4",
        "! transfer of 4 bytes before the read-back of 4 bytes was read",
        "! SET_CS takes 0 or 1 by value"}) {
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), note)) << note;
  }
}

TEST_F(Interpose, FaultsCountCallsPerOperation) {
  set("KZSIM_FAIL", "write:2, read:1:short, RESET:2+:ETIMEDOUT, touch_ioc_start:1:short");
  const int fd = open("/dev/kz-touch", O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t bytes[4] = {};
  EXPECT_EQ(4, write(fd, bytes, 4));
  EXPECT_EQ(3, read(fd, bytes, 4));
  errno = 0;
  EXPECT_EQ(-1, write(fd, bytes, 4));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(4, write(fd, bytes, 4));
  EXPECT_EQ(4, read(fd, bytes, 4));
  EXPECT_EQ(0, ioctl(fd, kzsim::kReset));
  for (int i = 0; i < 3; ++i) {
    errno = 0;
    EXPECT_EQ(-1, ioctl(fd, kzsim::kReset));
    EXPECT_EQ(ETIMEDOUT, errno);
  }
  EXPECT_EQ(1, ioctl(fd, kzsim::kStart));
  EXPECT_EQ(0, ioctl(fd, kzsim::kStart));
  close(fd);
}

TEST_F(Interpose, SettingsAreChecked) {
  const char* const kBad[][2] = {
      {"KZSIM_BOGUS", "1"},
      {"KZSIM_STATUS", "256"},
      {"KZSIM_STATUS", "1,x"},
      {"KZSIM_IDENTITY", "ABC"},
      {"KZSIM_IDENTITY", "XY"},
      {"KZSIM_IDENTITY", "01;0"},
      {"KZSIM_IDENTITY_LENGTH", "70000"},
      {"KZSIM_FAIL", "write"},
      {"KZSIM_FAIL", "write:0"},
      {"KZSIM_FAIL", "seek:1"},
      {"KZSIM_FAIL", "open:1:short"},
      {"KZSIM_FAIL", "read:1:EWHAT"},
      {"KZSIM_PAUSE_LIMIT", "0"},
      {"KZSIM_HASH", "no"},
  };
  for (const auto& bad : kBad) {
    SCOPED_TRACE(std::string(bad[0]) + "=" + bad[1]);
    EXPECT_EQ(-1, kzsim_set(bad[0], bad[1]));
  }
  EXPECT_EQ(-1, kzsim_set(nullptr, "1"));
  EXPECT_EQ(0, kzsim_set("KZSIM_FAIL", ""));
  EXPECT_EQ(0, kzsim_set("KZSIM_IDENTITY", "01:02 0a,0B"));
}

TEST_F(Interpose, LongWritesCanGoWithoutHash) {
  const int fd = open("/dev/kz-touch", O_RDWR);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> bytes(33, 0x11);
  set("KZSIM_HASH", "off");
  ASSERT_EQ(33, write(fd, bytes.data(), bytes.size()));
  set("KZSIM_HASH", "on");
  ASSERT_EQ(33, write(fd, bytes.data(), bytes.size()));
  close(fd);
  const std::vector<std::string> lines = transcript_lines();
  const std::string first16 = "11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 ...";
  EXPECT_EQ("write 33 " + first16 + " = 33", lines[1]);
  char hash[24];
  std::snprintf(hash, sizeof hash, "#%016llx",
                static_cast<unsigned long long>(kzsim_hash(bytes.data(), bytes.size())));
  EXPECT_EQ("write 33 " + std::string(hash) + " " + first16 + " = 33", lines[2]);
}

TEST_F(Interpose, PausesAreRecordedAndNotSlept) {
  const timespec fifty_ms{0, 50000000};
  const timespec two_s{2, 1000};
  EXPECT_EQ(0, usleep(1000));
  EXPECT_EQ(0u, sleep(3));
  EXPECT_EQ(0, nanosleep(&fifty_ms, nullptr));
  EXPECT_EQ(0, clock_nanosleep(CLOCK_MONOTONIC, 0, &two_s, nullptr));
  const timespec bad{0, 1000000000};
  errno = 0;
  EXPECT_EQ(-1, nanosleep(&bad, nullptr));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ((std::vector<std::string>{"usleep 1000", "sleep 3", "nanosleep 0.050000",
                                      "clock_nanosleep 2.000001"}),
            transcript_lines());
}

TEST_F(Interpose, IdentityAnswersArriveOneExchangeLate) {
  set("KZSIM_IDENTITY", "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB");
  set("KZSIM_STATUS", "7,0");
  const int fd = open("/dev/kz-touch", O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t query[16] = {0xE3, 0xD9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBC, 0x01};
  uint8_t reply[16];
  ASSERT_EQ(0, ioctl(fd, kzsim::kSetCs, 1ul));
  ASSERT_EQ(16, write(fd, query, 16));
  ASSERT_EQ(16, read(fd, reply, 16));
  EXPECT_EQ(0, reply[2]);  // the answer to nothing yet
  EXPECT_EQ(0, reply[3]);
  ASSERT_EQ(16, write(fd, query, 16));
  ASSERT_EQ(16, read(fd, reply, 16));
  EXPECT_EQ(7, reply[2]);   // status of the first attempt
  EXPECT_EQ(12, reply[3]);  // the identity's length
  EXPECT_EQ(0, reply[4]);
  EXPECT_TRUE(kzsim::frame_checksum_ok(reply));
  // A frame with a bad checksum is answered with all ones.
  query[14] = 0;
  ASSERT_EQ(16, write(fd, query, 16));
  ASSERT_EQ(16, read(fd, reply, 16));
  ASSERT_EQ(16, write(fd, query, 16));
  ASSERT_EQ(16, read(fd, reply, 16));
  EXPECT_EQ(0xFF, reply[2]);
  close(fd);
  // The second open is the second attempt, with its own identity.
  set("KZSIM_IDENTITY", "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB; B0 B1 B2");
  const int again = open("/dev/kz-touch", O_RDWR);
  ASSERT_GE(again, 0);
  query[14] = 0xBC;
  ASSERT_EQ(0, ioctl(again, kzsim::kSetCs, 1ul));
  ASSERT_EQ(16, write(again, query, 16));
  ASSERT_EQ(16, read(again, reply, 16));
  ASSERT_EQ(16, write(again, query, 16));
  ASSERT_EQ(16, read(again, reply, 16));
  EXPECT_EQ(0, reply[2]);
  EXPECT_EQ(3, reply[3]);
  close(again);
}

TEST_F(Interpose, ResidentDaemonEndsTheProcess) {
  const int fd = open("/dev/kz-touch", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0u, sleep(1));  // not yet started: an ordinary pause
  ASSERT_EQ(0, ioctl(fd, kzsim::kStart));
  EXPECT_EQ(0, usleep(999999));  // too short to mean resident
  EXPECT_EXIT(sleep(60), ::testing::ExitedWithCode(kzsim::kExitResident), "");
  close(fd);
}

TEST_F(Interpose, EndlessPausingEndsTheProcess) {
  set("KZSIM_PAUSE_LIMIT", "10");
  EXPECT_EQ(0u, sleep(10));
  EXPECT_EXIT(usleep(1), ::testing::ExitedWithCode(kzsim::kExitPauseLimit), "");
}

TEST_F(Interpose, ResetClosesLeftoverDescriptors) {
  const int fd = open("/dev/kz-touch", O_RDWR);
  ASSERT_GE(fd, 0);
  kzsim_reset();
  EXPECT_TRUE(transcript_lines().empty());
  errno = 0;
  EXPECT_EQ(-1, close(fd));  // already closed by the reset
  EXPECT_EQ(EBADF, errno);
}

}  // namespace
