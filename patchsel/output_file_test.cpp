#include "patchsel/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scratch.h"

namespace {

const std::vector<uint8_t> kImage = {0x4C, 0xFC, 0x02, 0x01, 0x02, 0x4E, 0xFC, 0x00};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WriteOutputFile, CreatesANewFileWithTheUsualPermissions) {
  const ScratchDir dir;
  const std::string path = dir.file("out.hcd");
  const mode_t mask = umask(022);
  EXPECT_EQ(write_output_file(path.c_str(), kImage), 0);
  umask(mask);
  EXPECT_EQ(read_bytes(path), kImage);
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out.hcd"});
}

TEST(WriteOutputFile, ReplacesAFileAndKeepsItsPermissions) {
  const ScratchDir dir;
  const std::string path = dir.file("out.hcd");
  write_file(path, std::vector<uint8_t>(5000, 0x33));
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  EXPECT_EQ(write_output_file(path.c_str(), kImage), 0);
  EXPECT_EQ(read_bytes(path), kImage);
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out.hcd"});
}

TEST(WriteOutputFile, WritesThroughASymlinkAndKeepsIt) {
  const ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
  const std::string target = dir.file("real/fw.hcd");
  write_file(target, std::vector<uint8_t>{1, 2, 3});
  ASSERT_EQ(symlink("real/fw.hcd", dir.file("link.hcd").c_str()), 0);

  EXPECT_EQ(write_output_file(dir.file("link.hcd").c_str(), kImage), 0);
  struct stat st {};
  ASSERT_EQ(lstat(dir.file("link.hcd").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_bytes(target), kImage);
  EXPECT_EQ(list_dir(dir.file("real")), std::vector<std::string>{"fw.hcd"});
}

TEST(WriteOutputFile, CreatesTheTargetOfADanglingSymlink) {
  const ScratchDir dir;
  ASSERT_EQ(symlink("fw.hcd", dir.file("link.hcd").c_str()), 0);
  EXPECT_EQ(write_output_file(dir.file("link.hcd").c_str(), kImage), 0);
  EXPECT_EQ(read_bytes(dir.file("fw.hcd")), kImage);
  struct stat st {};
  ASSERT_EQ(lstat(dir.file("link.hcd").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(WriteOutputFile, WritesARelativePathInTheWorkingFolder) {
  const ScratchDir dir;
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  const int status = write_output_file("out.hcd", kImage);
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_bytes(dir.file("out.hcd")), kImage);
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out.hcd"});
}

TEST(WriteOutputFile, ReportsFailuresByPath) {
  const ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.file("missing/out.hcd"),
       "error: failed opening '" + dir.file("missing/out.hcd") + "' for write.\n"},
      {dir.file("folder"), "error: failed opening '" + dir.file("folder") + "' for write.\n"},
      {dir.file("folder/"), "error: failed opening '" + dir.file("folder/") + "' for write.\n"},
      {dir.file("new/"), "error: failed opening '" + dir.file("new/") + "' for write.\n"},
      {"/dev/full", "error: failed writing '/dev/full': No space left on device.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_output_file(c.path.c_str(), kImage), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"folder"});
  EXPECT_TRUE(list_dir(dir.file("folder")).empty());
}

TEST(WriteOutputFile, WritesADeviceInPlace) {
  EXPECT_EQ(write_output_file("/dev/null", kImage), 0);
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
