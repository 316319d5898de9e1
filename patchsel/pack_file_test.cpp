// The read(2) below stands in for the C library's; a fortified build's
// inline read in the headers would be a second definition of it.
#undef _FORTIFY_SOURCE

#include "patchsel/pack_file.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/machine_skip.h"
#include "testing/scratch.h"

// A read(2) of this test binary that fails once with this errno, as a disk
// or a file system makes it fail.
namespace read_seam {
int error = 0;  // armed while set
}  // namespace read_seam

extern "C" ssize_t read(int fd, void* bytes, size_t size) {
  if (read_seam::error) {
    errno = read_seam::error;
    read_seam::error = 0;
    return -1;
  }
  return syscall(SYS_read, fd, bytes, size);
}

namespace {

std::vector<uint8_t> made_up_bytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

TEST(LoadPack, ReadsTheWholeFile) {
  const ScratchDir dir;
  // Sizes around the page and huge page boundaries.
  for (size_t size : {size_t{1}, size_t{4095}, size_t{4097}, (size_t{2} << 20) - 1,
                      (size_t{2} << 20) + 1, (size_t{5} << 20) + 123}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> bytes = made_up_bytes(size);
    write_file(dir.file("pack.hcd"), bytes);
    const std::optional<PackBuffer> pack = load_pack(dir.file("pack.hcd").c_str());
    ASSERT_TRUE(pack);
    ASSERT_EQ(pack->size, size);
    const std::span<const uint8_t> loaded = pack_bytes(*pack);
    EXPECT_TRUE(std::equal(loaded.begin(), loaded.end(), bytes.begin(), bytes.end()));
  }
}

TEST(LoadPack, ReadsAnEmptyFileAsAnEmptyPack) {
  const ScratchDir dir;
  write_file(dir.file("empty.hcd"), std::vector<uint8_t>{});
  const std::optional<PackBuffer> pack = load_pack(dir.file("empty.hcd").c_str());
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->size, 0u);
  EXPECT_TRUE(pack_bytes(*pack).empty());
}

TEST(LoadPack, ReportsAMissingFile) {
  const ScratchDir dir;
  const std::string path = dir.file("missing.hcd");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_pack(path.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: failed opening '" + path + "'.\n");
}

TEST(LoadPack, RefusesAPipe) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], "4C FC", 5), 5);
  close(ends[1]);
  const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_pack(path.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: failed finding the size of '" + path + "': Illegal seek.\n");
  close(ends[0]);
}

TEST(LoadPack, RefusesAFileThatHoldsLessThanItsSize) {
  // Kernel attribute files claim a page and hold a few bytes.
  const std::string path = "/sys/kernel/mm/transparent_hugepage/hpage_pmd_size";
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) MACHINE_SKIP() << path << " is not there";
  char text[64];
  const ssize_t held = read(fd, text, sizeof text);
  const off_t claimed = lseek(fd, 0, SEEK_END);
  close(fd);
  if (held <= 0 || claimed <= held) MACHINE_SKIP() << path << " holds what it claims";

  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_pack(path.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: failed reading '" + path + "': it ended after " + std::to_string(held) +
                " of " + std::to_string(claimed) + " bytes.\n");
}

// A read that fails gives its reason; one that a signal interrupted is
// taken again.
TEST(LoadPack, ReportsAReadThatFailsWithItsReason) {
  const struct {
    const char* name;
    int error;
    bool loaded;
  } cases[] = {
      {"a disk that fails", EIO, false},
      {"an interrupted read", EINTR, true},
  };
  const ScratchDir dir;
  const std::string path = dir.file("pack.hcd");
  const std::vector<uint8_t> bytes = made_up_bytes(5000);
  write_file(path, bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    read_seam::error = c.error;
    const std::optional<PackBuffer> pack = load_pack(path.c_str());
    const bool read_once = read_seam::error == 0;
    read_seam::error = 0;
    EXPECT_TRUE(read_once);
    const std::string message = testing::internal::GetCapturedStderr();
    if (c.loaded) {
      EXPECT_EQ(message, "");
      ASSERT_TRUE(pack);
      const std::span<const uint8_t> loaded = pack_bytes(*pack);
      EXPECT_TRUE(std::equal(loaded.begin(), loaded.end(), bytes.begin(), bytes.end()));
    } else {
      EXPECT_FALSE(pack);
      EXPECT_EQ(message, "error: failed reading '" + path + "': " + std::strerror(c.error) + ".\n");
    }
  }
}

TEST(LoadPack, ReportsAFolder) {
  const ScratchDir dir;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_pack(dir.path.c_str()));
  const std::string err = testing::internal::GetCapturedStderr();
  // A folder's size depends on its file system; the read always fails.
  EXPECT_EQ(err, "error: failed reading '" + dir.path + "': Is a directory.\n");
}

TEST(LoadPack, ReportsAPackTooLargeForMemory) {
  // Without overcommit limits the mapping would succeed and the read
  // would fill memory: run only where a huge request is refused.
  FILE* setting = std::fopen("/proc/sys/vm/overcommit_memory", "r");
  const int mode = setting ? std::fgetc(setting) : -1;
  if (setting) std::fclose(setting);
  if (mode != '0' && mode != '2') GTEST_SKIP() << "memory is overcommitted freely here";

  const ScratchDir dir;
  const std::string path = dir.file("huge.hcd");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const off_t size = off_t{1} << 40;  // sparse: takes no room on disk
  const bool sized = ftruncate(fd, size) == 0;
  close(fd);
  if (!sized) MACHINE_SKIP() << "this file system holds no 1 TiB file";

  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_pack(path.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: failed allocating 1099511627776 bytes for '" + path + "'.\n");
}

}  // namespace
