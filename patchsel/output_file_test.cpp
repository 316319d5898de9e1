#include "patchsel/output_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/machine_skip.h"
#include "testing/scratch.h"

// The attribute calls of this test binary, to stand for file systems and
// policies that the machine running the tests may not have.
namespace attribute_seam {
enum class Mode { Real, Unsupported, Unremovable };
Mode mode = Mode::Real;
// Unremovable: listed on every file, and never removed (as a label that a
// security policy puts on each new file).
const char kLabel[] = "user.kz_label";
}  // namespace attribute_seam

extern "C" ssize_t flistxattr(int fd, char* list, size_t size) noexcept {
  using attribute_seam::Mode;
  if (attribute_seam::mode == Mode::Unsupported) {
    errno = ENOTSUP;
    return -1;
  }
  const long got = syscall(SYS_flistxattr, fd, list, size);
  if (attribute_seam::mode == Mode::Real || got < 0) return got;
  std::string names(static_cast<size_t>(got) + sizeof attribute_seam::kLabel, '\0');
  const long real = syscall(SYS_flistxattr, fd, names.data(), names.size());
  if (real < 0) return real;
  names.resize(static_cast<size_t>(real));
  if (names.find(std::string(attribute_seam::kLabel) + '\0') == std::string::npos)
    names.append(attribute_seam::kLabel, sizeof attribute_seam::kLabel);
  if (size == 0) return static_cast<ssize_t>(names.size());
  if (size < names.size()) {
    errno = ERANGE;
    return -1;
  }
  std::memcpy(list, names.data(), names.size());
  return static_cast<ssize_t>(names.size());
}

extern "C" int fremovexattr(int fd, const char* name) noexcept {
  if (attribute_seam::mode == attribute_seam::Mode::Unremovable &&
      std::strcmp(name, attribute_seam::kLabel) == 0) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fremovexattr, fd, name));
}

// Another user's move, made at a set point of the write: the first look at
// the output's name through stat(2), or else the sync of the new file.
namespace swap_seam {
std::string folder, first, second;  // armed while folder is set
void swap_now() {
  if (folder.empty()) return;
  const std::string names[] = {folder + "/" + first, folder + "/" + second};
  folder.clear();
  EXPECT_EQ(syscall(SYS_renameat2, AT_FDCWD, names[0].c_str(), AT_FDCWD, names[1].c_str(),
                    RENAME_EXCHANGE),
            0);
}
}  // namespace swap_seam

extern "C" int stat(const char* path, struct stat* status) noexcept {
  const int result = static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, status, 0));
  swap_seam::swap_now();
  return result;
}

// A signal sent to the process at a set point of the write: the first
// write(2) of the image, the sync of the new file, or the cut of a file
// written in place to the image's length.
namespace signal_seam {
int at_write = 0, at_sync = 0, at_cut = 0;  // the signal, or 0
void send(int& signal) {
  const int number = signal;
  signal = 0;
  if (number) raise(number);
}
}  // namespace signal_seam

// A call of the write that fails once, as a disk, a file system or a
// policy makes it fail: "write", "fsync", "renameat", "fallocate",
// "ftruncate", "fchmod", "openat" or "open", with this errno; where `path`
// is set, only a call on that path fails ("open").
namespace fail_seam {
std::string call;  // armed while set
std::string path;
int error = 0;
bool fails_now(const char* name, const char* on = nullptr) {
  if (call != name || (!path.empty() && (on == nullptr || path != on))) return false;
  call.clear();
  path.clear();
  errno = error;
  return true;
}
}  // namespace fail_seam

// The signal mask and the handler of SIGTERM, as the write's calls of a
// kind find them, in order: the new file's openat(2) and renameat(2), and
// each write(2).
namespace mask_seam {
struct Seen {
  std::string call;
  sigset_t mask;
  struct sigaction term;
};
bool watching = false;
std::vector<Seen> seen;
void look(const char* call) {
  if (!watching) return;
  Seen now{call, {}, {}};
  sigprocmask(SIG_BLOCK, nullptr, &now.mask);
  sigaction(SIGTERM, nullptr, &now.term);
  seen.push_back(now);
}
}  // namespace mask_seam

// The kernel's random bytes, refused by flags: a kernel before 5.6 refuses
// GRND_INSECURE (EINVAL), and one whose pool is not ready yet refuses
// GRND_NONBLOCK (EAGAIN).
namespace random_seam {
bool insecure_refused = false, nonblocking_refused = false;
}  // namespace random_seam

extern "C" ssize_t getrandom(void* bytes, size_t size, unsigned flags) {
  if (random_seam::insecure_refused && (flags & 0x0004) != 0) {
    errno = EINVAL;
    return -1;
  }
  if (random_seam::nonblocking_refused && (flags & GRND_NONBLOCK) != 0) {
    errno = EAGAIN;
    return -1;
  }
  return syscall(SYS_getrandom, bytes, size, flags);
}

// What someone else does at a set point of the write, once: right after
// the first fstat(2) (the first look at what the output's name holds), or
// at the sync of the new file.
namespace action_seam {
std::function<void()> after_look, at_sync;
void run(std::function<void()>& action) {
  if (!action) return;
  const std::function<void()> now = std::move(action);
  action = nullptr;
  now();
}
}  // namespace action_seam

extern "C" int fsync(int fd) {
  swap_seam::swap_now();
  signal_seam::send(signal_seam::at_sync);
  action_seam::run(action_seam::at_sync);
  if (fail_seam::fails_now("fsync")) return -1;
  return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" ssize_t write(int fd, const void* bytes, size_t size) {
  mask_seam::look("write");
  signal_seam::send(signal_seam::at_write);
  if (fail_seam::fails_now("write")) return -1;
  return syscall(SYS_write, fd, bytes, size);
}

extern "C" int renameat(int from_folder, const char* from, int to_folder, const char* to) noexcept {
  mask_seam::look("renameat");
  if (fail_seam::fails_now("renameat")) return -1;
  return static_cast<int>(syscall(SYS_renameat2, from_folder, from, to_folder, to, 0));
}

extern "C" int ftruncate(int fd, off_t length) noexcept {
  signal_seam::send(signal_seam::at_cut);
  if (fail_seam::fails_now("ftruncate")) return -1;
  return static_cast<int>(syscall(SYS_ftruncate, fd, length));
}

extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
  if (fail_seam::fails_now("fallocate")) return -1;
  return static_cast<int>(syscall(SYS_fallocate, fd, mode, offset, length));
}

extern "C" int openat(int folder, const char* name, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (std::strncmp(name, ".patchsel-", 10) == 0) mask_seam::look("openat");
  if (fail_seam::fails_now("openat")) return -1;
  return static_cast<int>(syscall(SYS_openat, folder, name, flags, mode));
}

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (fail_seam::fails_now("open", path)) return -1;
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

extern "C" int fchmod(int fd, mode_t mode) noexcept {
  if (fail_seam::fails_now("fchmod")) return -1;
  return static_cast<int>(syscall(SYS_fchmod, fd, mode));
}

extern "C" int fstat(int fd, struct stat* status) noexcept {
  const int result = static_cast<int>(syscall(SYS_fstat, fd, status));
  action_seam::run(action_seam::after_look);
  return result;
}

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

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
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

// An existing file named by a relative path is replaced in its own folder,
// with nothing left behind there or anywhere else.
TEST(WriteOutputFile, ReplacesARelativePathInItsOwnFolder) {
  for (const char* path : {"out.hcd", "d/out.hcd"}) {
    SCOPED_TRACE(path);
    const ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
    write_file(dir.file(path), std::vector<uint8_t>(40, 0x22));
    const ino_t before = inode_of(dir.file(path));
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    const int status = write_output_file(path, kImage);
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_bytes(dir.file(path)), kImage);
    EXPECT_NE(inode_of(dir.file(path)), before);
    EXPECT_EQ(list_dir(dir.file("d")), std::string(path) == "d/out.hcd"
                                           ? std::vector<std::string>{"out.hcd"}
                                           : std::vector<std::string>{});
  }
}

// Names a process could be expected to use for its temporary file, made
// beforehand by someone else, do not move the write off its course.
TEST(WriteOutputFile, ReplacesTheFileWhateverNamesAreTakenBesideIt) {
  const ScratchDir dir;
  const std::string path = dir.file("out.hcd");
  write_file(path, std::vector<uint8_t>(40, 0x22));
  const ino_t before = inode_of(path);
  std::vector<std::string> names{"out.hcd"};
  for (int n = 0; n < 100; ++n) {
    names.push_back(".patchsel-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".tmp");
    write_file(dir.file(names.back()), std::string());
  }
  EXPECT_EQ(write_output_file(path.c_str(), kImage), 0);
  EXPECT_EQ(read_bytes(path), kImage);
  EXPECT_NE(inode_of(path), before);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(list_dir(dir.path), names);
}

// Attribute calls that behave as other systems' do: the file is still
// replaced by a new one, not written in place.
TEST(WriteOutputFile, ReplacesTheFileWhereAttributesDifferFromHere) {
  const struct {
    const char* name;
    attribute_seam::Mode mode;
  } cases[] = {
      {"a file system without extended attributes", attribute_seam::Mode::Unsupported},
      {"a label on every new file that cannot be removed", attribute_seam::Mode::Unremovable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    const std::string path = dir.file("out.hcd");
    write_file(path, std::vector<uint8_t>(40, 0x22));
    if (c.mode == attribute_seam::Mode::Unremovable &&
        setxattr(path.c_str(), attribute_seam::kLabel, "x", 1, 0) != 0) {
      MACHINE_SKIP() << "needs user attributes in the scratch folder";
    }
    const ino_t before = inode_of(path);
    attribute_seam::mode = c.mode;
    const int status = write_output_file(path.c_str(), kImage);
    attribute_seam::mode = attribute_seam::Mode::Real;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_bytes(path), kImage);
    EXPECT_NE(inode_of(path), before);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out.hcd"});
  }
}

// Someone who may write the output's folder swaps the output's name, a
// file of their own, with their symlink to a file only root may write,
// after the program has looked at the name. The root-only file keeps its
// owner and bytes, the write fails with what changed, and the folder holds
// no new file.
TEST(WriteOutputFile, RefusesANameSwappedWhileItWrites) {
  if (geteuid() != 0) MACHINE_SKIP() << "needs root, to make files of another user";
  const uid_t nobody = 65534;
  const ScratchDir dir;
  const std::string secret = dir.file("key.hcd");
  write_file(secret, std::string("root only"));
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const std::string box = dir.file("box");
  ASSERT_EQ(mkdir(box.c_str(), 0755), 0);
  const std::string out = box + "/out.hcd";
  write_file(out, std::vector<uint8_t>(40, 0x22));
  ASSERT_EQ(symlink(secret.c_str(), (box + "/decoy").c_str()), 0);
  ASSERT_EQ(chown(out.c_str(), nobody, nobody), 0);
  ASSERT_EQ(lchown((box + "/decoy").c_str(), nobody, nobody), 0);
  ASSERT_EQ(chown(box.c_str(), nobody, nobody), 0);

  swap_seam::first = "out.hcd";
  swap_seam::second = "decoy";
  testing::internal::CaptureStderr();
  swap_seam::folder = box;
  const int status = write_output_file(out.c_str(), kImage);
  const std::string message = testing::internal::GetCapturedStderr();
  swap_seam::folder.clear();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(message, "error: not writing '" + out + "': another file took its place meanwhile.\n");
  struct stat st {};
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(secret), "root only");
  EXPECT_EQ(read_bytes(box + "/decoy"), std::vector<uint8_t>(40, 0x22));
  EXPECT_EQ(list_dir(box), (std::vector<std::string>{"decoy", "out.hcd"}));
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"box", "key.hcd"}));
}

// Out of inodes or of space, the write fails whole with its message and
// the old file keeps every byte, whether it was to be replaced or written
// in place.
TEST(WriteOutputFile, LeavesTheOldFileWhenAFileSystemIsFull) {
  const std::vector<uint8_t> old(10, 0x44);
  const std::vector<uint8_t> larger(6000, 0x55);
  const struct {
    const char* name;
    const char* options;
    std::function<void(const std::string&)> fill;
    std::vector<std::string> names_after;
  } cases[] = {
      {"no inode for a new file", "nr_inodes=2,size=64k", [](const std::string&) {}, {"out.hcd"}},
      {"no room for the bytes of a file written in place",
       "nr_inodes=16,size=8k",
       [](const std::string& folder) {
         EXPECT_EQ(link((folder + "/out.hcd").c_str(), (folder + "/other.hcd").c_str()), 0);
         write_file(folder + "/filler", std::vector<uint8_t>(4096, 0));
       },
       {"filler", "other.hcd", "out.hcd"}},
  };
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    const std::string folder = dir.file("full");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, c.options) != 0) {
      skipped = std::string("mounting a small tmpfs: ") + std::strerror(errno);
      continue;
    }
    const std::string path = folder + "/out.hcd";
    write_file(path, old);
    c.fill(folder);
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_output_file(path.c_str(), larger), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: failed writing '" + path + "': No space left on device.\n");
    EXPECT_EQ(read_bytes(path), old);
    EXPECT_EQ(list_dir(folder), c.names_after);
    EXPECT_EQ(umount2(folder.c_str(), MNT_DETACH), 0);
  }
  if (!skipped.empty()) MACHINE_SKIP() << skipped;
}

// A signal that ends the program while it writes (SIGTERM, SIGINT, SIGHUP)
// leaves no new file behind: the old file as it was, or none. The program
// still ends by that signal; one that its caller ignores changes nothing.
TEST(WriteOutputFile, LeavesNoNewFileWhenASignalEndsTheWrite) {
  const std::vector<uint8_t> old(40, 0x22);
  const struct {
    const char* name;
    int signal;
    int* at;  // the seam's point
    bool replacing;
    bool ignored = false;
  } cases[] = {
      {"SIGTERM at the first write of a new file", SIGTERM, &signal_seam::at_write, false},
      {"SIGTERM at the sync of a new file", SIGTERM, &signal_seam::at_sync, false},
      {"SIGINT at the sync of a replacement", SIGINT, &signal_seam::at_sync, true},
      {"SIGHUP at the first write of a replacement", SIGHUP, &signal_seam::at_write, true},
      {"SIGHUP ignored by the caller (nohup)", SIGHUP, &signal_seam::at_sync, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    const std::string path = dir.file("out.hcd");
    if (c.replacing) write_file(path, old);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.ignored) signal(c.signal, SIG_IGN);
      *c.at = c.signal;
      _exit(write_output_file(path.c_str(), kImage));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (c.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(read_bytes(path), kImage);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
      EXPECT_EQ(read_bytes(path), c.replacing ? std::optional(old) : std::nullopt);
    }
    EXPECT_EQ(list_dir(dir.path), c.replacing || c.ignored ? std::vector<std::string>{"out.hcd"}
                                                           : std::vector<std::string>{});
  }
}

// Every signal whose default action ends a process, that a handler may
// catch.
const int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP,  SIGABRT,
                              SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2,  SIGPIPE,
                              SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ,  SIGVTALRM,
                              SIGPROF, SIGIO,   SIGPWR,    SIGSYS,  SIGRTMIN, SIGRTMAX};
// And those whose default action does not, SIGKILL and SIGSTOP aside.
const int kOtherSignals[] = {SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH};

// Whether the process can hold `signal`, and so have it delivered: qemu's
// user emulation, which runs the ARM64 tests, keeps the last real-time
// signals for itself and drops them.
bool can_hold(int signal) {
  sigset_t one, before, held;
  sigemptyset(&one);
  sigaddset(&one, signal);
  sigprocmask(SIG_BLOCK, &one, &before);
  sigprocmask(SIG_SETMASK, &before, &held);
  return sigismember(&held, signal) == 1;
}

// Whichever signal ends the program while it writes, it leaves the old
// file or the new one, never a mix of both, and no new file behind. On
// the way of the new file it ends the program at once, which removes the
// new file first; a file written in place holds it until the file is
// whole, and the program then ends by it.
TEST(WriteOutputFile, LeavesTheOldFileOrTheNewWhicheverSignalEndsTheWrite) {
  const std::vector<uint8_t> old(5000, 0x22);
  const std::vector<uint8_t> image(2048, 0x4C);
  enum class After { None, Old, New };
  const struct {
    const char* name;
    int* at;  // the seam's point
    bool exists;
    bool second_link;  // so written in place
    After after;
  } cases[] = {
      {"at the first write of a new file", &signal_seam::at_write, false, false, After::None},
      {"at the first write of a replacement", &signal_seam::at_write, true, false, After::Old},
      {"at the sync of a replacement", &signal_seam::at_sync, true, false, After::Old},
      {"at the first write of a file written in place", &signal_seam::at_write, true, true,
       After::New},
      {"at the cut of a file written in place", &signal_seam::at_cut, true, true, After::New},
  };
  for (const int signal : kEndingSignals) {
    if (!can_hold(signal)) continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(strsignal(signal)) + " " + c.name);
      const ScratchDir dir;
      const std::string path = dir.file("out.hcd");
      if (c.exists) write_file(path, old);
      if (c.second_link) {
        ASSERT_EQ(link(path.c_str(), dir.file("other.hcd").c_str()), 0);
      }
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // No core file for SIGQUIT, SIGSEGV... (nor qemu's own).
        prctl(PR_SET_DUMPABLE, 0);
        const rlimit no_core{};
        setrlimit(RLIMIT_CORE, &no_core);
        std::signal(signal, SIG_DFL);  // a sanitizer's handler of SIGSEGV ends otherwise
        *c.at = signal;
        _exit(write_output_file(path.c_str(), image));
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
      EXPECT_EQ(read_bytes(path), c.after == After::None  ? std::nullopt
                                  : c.after == After::Old ? std::optional(old)
                                                          : std::optional(image));
      std::vector<std::string> names;
      if (c.second_link) names.emplace_back("other.hcd");
      if (c.exists) names.emplace_back("out.hcd");
      EXPECT_EQ(list_dir(dir.path), names);
    }
  }
}

// Sets every byte of the stack below the caller's frame, so that a set of
// signals that was never emptied holds them all.
[[gnu::noinline]] void dirty_the_stack() {
  volatile unsigned char bytes[64 << 10];
  for (auto& byte : bytes) byte = 0xFF;
}

bool holds(const sigset_t& set, const int signal) { return sigismember(&set, signal) == 1; }

// The signals held at each step, and those held by the handler that
// removes the new file: while the new file is made and renamed, and in
// the handler, the signals that end the program and only those; while it
// is written, none but the caller's; while a file is written in place,
// every one. Afterwards the caller's mask is as it was.
TEST(WriteOutputFile, HoldsTheSignalsEachStepNeedsAndNoOthers) {
  const struct {
    const char* name;
    bool exists;
    bool second_link;
    std::vector<std::string> calls;
  } cases[] = {
      {"a new file", false, false, {"openat", "write", "renameat"}},
      {"a replacement", true, false, {"openat", "write", "renameat"}},
      {"a file written in place", true, true, {"write"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    const std::string path = dir.file("out.hcd");
    if (c.exists) write_file(path, std::vector<uint8_t>(40, 0x22));
    if (c.second_link) {
      ASSERT_EQ(link(path.c_str(), dir.file("other.hcd").c_str()), 0);
    }
    sigset_t caller, before, after;
    sigemptyset(&caller);
    sigaddset(&caller, SIGUSR2);  // one the caller holds itself
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &caller, &before), 0);
    mask_seam::seen.clear();
    mask_seam::watching = true;
    dirty_the_stack();
    const int status = write_output_file(path.c_str(), kImage);
    mask_seam::watching = false;
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &before, &after), 0);
    EXPECT_EQ(status, 0);
    for (int signal = 1; signal < NSIG; ++signal) {
      EXPECT_EQ(holds(after, signal), signal == SIGUSR2) << strsignal(signal);
    }
    std::vector<std::string> calls;
    for (const mask_seam::Seen& seen : mask_seam::seen) {
      calls.push_back(seen.call);
      SCOPED_TRACE(seen.call);
      const bool in_place = c.second_link;
      const bool new_file_named = seen.call != "write";
      // The handler is there from the new file's making to its rename.
      const bool armed = !in_place && seen.call != "openat";
      for (const int signal : kEndingSignals) {
        if (!can_hold(signal)) continue;
        SCOPED_TRACE(strsignal(signal));
        EXPECT_EQ(holds(seen.mask, signal), in_place || new_file_named || signal == SIGUSR2);
        if (armed) {
          EXPECT_TRUE(holds(seen.term.sa_mask, signal));
        }
      }
      for (const int signal : kOtherSignals) {
        SCOPED_TRACE(strsignal(signal));
        EXPECT_EQ(holds(seen.mask, signal), in_place);
        if (armed) {
          EXPECT_FALSE(holds(seen.term.sa_mask, signal));
        }
      }
    }
    EXPECT_EQ(calls, c.calls);
  }
}

// Leaves the process exactly `free` descriptors to open while it lives: the
// limit lowered, and every lower number taken.
class FreeDescriptors {
 public:
  explicit FreeDescriptors(int free) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlim_t highest = 0;
    for (const std::string& name : list_dir("/proc/self/fd"))
      highest = std::max<rlim_t>(highest, std::stoul(name));
    rlimit lower = saved_;
    lower.rlim_cur = std::min(highest + 17, saved_.rlim_max);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
    for (int i = 0; i < free; ++i) {
      close(taken_.back());
      taken_.pop_back();
    }
  }
  ~FreeDescriptors() {
    for (const int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  FreeDescriptors(const FreeDescriptors&) = delete;
  FreeDescriptors& operator=(const FreeDescriptors&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// Out of descriptors, the write fails with its reason and the old file
// stays as it was: it is never written in place for want of one. Three are
// all a write takes (the folder, the old file, the new one).
TEST(WriteOutputFile, FailsWholeWhenOutOfDescriptors) {
  const std::vector<uint8_t> old(40, 0x22);
  const struct {
    const char* name;
    bool exists;
    bool symlink;
  } cases[] = {
      {"a new file", false, false},
      {"a file", true, false},
      {"a symlink to a file", true, true},
  };
  for (const auto& c : cases) {
    for (int free = 0; free <= 3; ++free) {
      SCOPED_TRACE(std::string(c.name) + ", descriptors free: " + std::to_string(free));
      const ScratchDir dir;
      const std::string target = dir.file("fw.hcd");
      const std::string path = c.symlink ? dir.file("link.hcd") : target;
      if (c.exists) write_file(target, old);
      if (c.symlink) {
        ASSERT_EQ(symlink("fw.hcd", path.c_str()), 0);
      }
      const ino_t before = c.exists ? inode_of(target) : 0;
      const std::vector<std::string> names = list_dir(dir.path);
      testing::internal::CaptureStderr();
      int status = -1;
      {
        const FreeDescriptors limit(free);
        status = write_output_file(path.c_str(), kImage);
      }
      const std::string message = testing::internal::GetCapturedStderr();
      if (status == 0) {
        EXPECT_EQ(message, "");
        EXPECT_EQ(read_bytes(target), kImage);
        if (c.exists) {
          EXPECT_NE(inode_of(target), before);
        }
        EXPECT_EQ(list_dir(dir.path), (c.symlink ? std::vector<std::string>{"fw.hcd", "link.hcd"}
                                                 : std::vector<std::string>{"fw.hcd"}));
      } else {
        EXPECT_EQ(status, 1);
        EXPECT_EQ(message, "error: failed writing '" + path + "': Too many open files.\n");
        EXPECT_EQ(read_bytes(target), c.exists ? std::optional(old) : std::nullopt);
        if (c.exists) {
          EXPECT_EQ(inode_of(target), before);
        }
        EXPECT_EQ(list_dir(dir.path), names);
      }
      EXPECT_TRUE(status == 0 || free < 3) << message;
    }
  }
}

// Each call of the write that a disk or a file system can fail, failing
// once: the write fails with its reason, and the old file keeps its bytes
// with no new file left behind, or, written in place, is emptied (never
// left cut). A file system that cannot sync has nothing to report.
TEST(WriteOutputFile, FailsWithTheReasonOfACallThatFails) {
  const std::vector<uint8_t> old(40, 0x22);
  enum class After { Replaced, OldKept, NoneMade, Emptied };
  const struct {
    const char* name;
    const char* call;
    int error;
    bool exists;
    bool second_link;  // so written in place
    After after;
  } cases[] = {
      {"the sync of a new file", "fsync", EIO, false, false, After::NoneMade},
      {"the sync of a replacement", "fsync", EIO, true, false, After::OldKept},
      {"the sync of a file written in place", "fsync", EIO, true, true, After::Emptied},
      {"a write of a replacement", "write", EIO, true, false, After::OldKept},
      {"a write refused by a policy", "write", EPERM, true, false, After::OldKept},
      {"a write in place", "write", ENOSPC, true, true, After::Emptied},
      {"the room for a file written in place", "fallocate", ENOSPC, true, true, After::OldKept},
      {"the rename over the old file", "renameat", EIO, true, false, After::OldKept},
      {"a sync the file system does not do", "fsync", EINVAL, true, false, After::Replaced},
      {"the look at the old file, out of memory", "openat", ENOMEM, true, false, After::OldKept},
      {"the cut of a file written in place", "ftruncate", EIO, true, true, After::Emptied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    const std::string path = dir.file("out.hcd");
    if (c.exists) write_file(path, old);
    if (c.second_link) {
      ASSERT_EQ(link(path.c_str(), dir.file("other.hcd").c_str()), 0);
    }
    const ino_t before = c.exists ? inode_of(path) : 0;
    testing::internal::CaptureStderr();
    fail_seam::error = c.error;
    fail_seam::call = c.call;
    const int status = write_output_file(path.c_str(), kImage);
    fail_seam::call.clear();
    const std::string message = testing::internal::GetCapturedStderr();
    if (c.after == After::Replaced) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(message, "");
      EXPECT_EQ(read_bytes(path), kImage);
      EXPECT_NE(inode_of(path), before);
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(message, "error: failed writing '" + path + "': " + std::strerror(c.error) + ".\n");
    }
    if (c.after == After::OldKept) {
      EXPECT_EQ(read_bytes(path), old);
      EXPECT_EQ(inode_of(path), before);
    }
    if (c.after == After::Emptied) {
      EXPECT_EQ(read_bytes(path), std::vector<uint8_t>{});
      EXPECT_EQ(inode_of(path), before);
    }
    std::vector<std::string> names;
    if (c.second_link) names.emplace_back("other.hcd");
    if (c.after != After::NoneMade) names.emplace_back("out.hcd");
    EXPECT_EQ(list_dir(dir.path), names);
  }
}

// The output's name removed, or given to a symlink, by someone else between
// the program's look at it and its open of the file it saw: nothing is
// written anywhere, and the write fails with what changed.
TEST(WriteOutputFile, RefusesANameChangedBetweenTheLookAndTheOpen) {
  const struct {
    const char* name;
    bool symlink;
    std::vector<std::string> names_after;
  } cases[] = {
      {"removed", false, {"elsewhere.hcd"}},
      {"a symlink in its place", true, {"elsewhere.hcd", "out.hcd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    const std::string path = dir.file("out.hcd");
    write_file(path, std::vector<uint8_t>(40, 0x22));
    write_file(dir.file("elsewhere.hcd"), std::string("kept"));
    testing::internal::CaptureStderr();
    action_seam::after_look = [&] {
      EXPECT_EQ(unlink(path.c_str()), 0);
      if (c.symlink) {
        EXPECT_EQ(symlink("elsewhere.hcd", path.c_str()), 0);
      }
    };
    const int status = write_output_file(path.c_str(), kImage);
    action_seam::after_look = nullptr;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: not writing '" + path + "': another file took its place meanwhile.\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_file(dir.file("elsewhere.hcd")), "kept");
    EXPECT_EQ(list_dir(dir.path), c.names_after);
  }
}

// The output's name changed by someone else while the new file was
// written (here at its sync): the new file is not renamed over whatever
// the name holds now, nothing is left beside it, and the write fails with
// what changed.
TEST(WriteOutputFile, RefusesANameChangedWhileItWrites) {
  const std::vector<uint8_t> old(40, 0x22);
  const struct {
    const char* name;
    bool exists;
    std::function<void(const std::string&)> change;
    const char* what;
    std::optional<std::vector<uint8_t>> after;
  } cases[] = {
      {"the old file removed", true, [](const std::string& path) { unlink(path.c_str()); },
       "it was removed", std::nullopt},
      {"the old file replaced by another", true,
       [](const std::string& path) {
         unlink(path.c_str());
         write_file(path, std::string("other"));
       },
       "another file took its place", std::vector<uint8_t>{'o', 't', 'h', 'e', 'r'}},
      {"a file made where there was none", false,
       [](const std::string& path) { write_file(path, std::string("other")); },
       "another file was made there", std::vector<uint8_t>{'o', 't', 'h', 'e', 'r'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    const std::string path = dir.file("out.hcd");
    if (c.exists) write_file(path, old);
    action_seam::at_sync = [&] { c.change(path); };
    testing::internal::CaptureStderr();
    const int status = write_output_file(path.c_str(), kImage);
    action_seam::at_sync = nullptr;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: not writing '" + path + "': " + c.what + " meanwhile.\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_bytes(path), c.after);
    EXPECT_EQ(list_dir(dir.path),
              c.after ? std::vector<std::string>{"out.hcd"} : std::vector<std::string>{});
  }
}

// A file written in place, larger than the file size limit allows: the
// write fails before any old byte is touched.
TEST(WriteOutputFile, KeepsAFileWrittenInPlaceThatTheSizeLimitRefuses) {
  const ScratchDir dir;
  const std::string path = dir.file("out.hcd");
  const std::vector<uint8_t> old(40, 0x22);
  write_file(path, old);
  ASSERT_EQ(link(path.c_str(), dir.file("other.hcd").c_str()), 0);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // Room for the captured message, not for the image.
  const std::vector<uint8_t> image(1000, 0x4C);
  rlimit small = before;
  small.rlim_cur = image.size() - 1;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const sighandler_t signal_before = std::signal(SIGXFSZ, SIG_IGN);
  testing::internal::CaptureStderr();
  const int status = write_output_file(path.c_str(), image);
  const std::string message = testing::internal::GetCapturedStderr();
  std::signal(SIGXFSZ, signal_before);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(message, "error: failed writing '" + path + "': " + std::strerror(EFBIG) + ".\n");
  EXPECT_EQ(read_bytes(path), old);
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"other.hcd", "out.hcd"}));
}

// The new file is made beside the output under a name no one can guess:
// twelve random letters and digits, others at each write.
TEST(WriteOutputFile, MakesTheNewFileUnderANameNoOneCanGuess) {
  const ScratchDir dir;
  const std::string path = dir.file("out.hcd");
  write_file(path, std::vector<uint8_t>(40, 0x22));
  std::vector<std::string> names;
  for (int run = 0; run < 2; ++run) {
    action_seam::at_sync = [&] {
      for (const std::string& name : list_dir(dir.path))
        if (name != "out.hcd") names.push_back(name);
    };
    EXPECT_EQ(write_output_file(path.c_str(), kImage), 0);
  }
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& name : names) {
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.patchsel-[A-Za-z0-9]{12}\.tmp)"))) << name;
  }
  EXPECT_NE(names[0], names[1]);
}

// Where the kernel gives less: the first source of random bytes refused
// (a kernel before 5.6), and the second too (its pool not ready yet, early
// in a boot). The names are still twelve letters and digits, others at
// each write, and a file left under a name such a kernel could have given
// changes nothing.
TEST(WriteOutputFile, MakesTheNewFileUnderANameNoOneCanGuessOnAnyKernel) {
  const struct {
    const char* name;
    bool nonblocking_refused;
  } cases[] = {
      {"without random bytes that never wait", false},
      {"with no random bytes yet", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    const std::string path = dir.file("out.hcd");
    write_file(path, std::vector<uint8_t>(40, 0x22));
    const std::string taken = ".patchsel-AAAAAAAAAAAA.tmp";
    write_file(dir.file(taken), std::string("someone's"));
    std::vector<std::string> names;
    random_seam::insecure_refused = true;
    random_seam::nonblocking_refused = c.nonblocking_refused;
    for (int run = 0; run < 2; ++run) {
      action_seam::at_sync = [&] {
        for (const std::string& name : list_dir(dir.path))
          if (name != "out.hcd" && name != taken) names.push_back(name);
      };
      testing::internal::CaptureStderr();
      EXPECT_EQ(write_output_file(path.c_str(), kImage), 0);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    random_seam::insecure_refused = random_seam::nonblocking_refused = false;
    action_seam::at_sync = nullptr;
    EXPECT_EQ(read_bytes(path), kImage);
    EXPECT_EQ(read_file(dir.file(taken)), "someone's");
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
      EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.patchsel-[A-Za-z0-9]{12}\.tmp)"))) << name;
    }
    EXPECT_NE(names[0], names[1]);
  }
}

// A folder that cannot be opened for want of a descriptor in the system or
// of memory, the output's own or the folder of the file its symlink names:
// the write fails with that one reason, on one line, and the file stays as
// it was.
TEST(WriteOutputFile, FailsWholeWhenAFolderCannotBeOpened) {
  const std::vector<uint8_t> old(40, 0x22);
  const ScratchDir scratch;
  char* real = realpath(scratch.path.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string top = real;
  free(real);
  const struct {
    const char* name;
    std::string folder;
    int error;
  } cases[] = {
      {"the output's folder", top, ENFILE},
      {"the folder of the symlink's target", top + "/real", ENFILE},
      {"the folder of the symlink's target, out of memory", top + "/real", ENOMEM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mkdir((top + "/real").c_str(), 0755), 0);
    const std::string target = top + "/real/fw.hcd";
    write_file(target, old);
    ASSERT_EQ(symlink("real/fw.hcd", (top + "/link.hcd").c_str()), 0);
    const std::string path = top + "/link.hcd";
    const ino_t before = inode_of(target);
    testing::internal::CaptureStderr();
    fail_seam::error = c.error;
    fail_seam::path = c.folder;
    fail_seam::call = "open";
    const int status = write_output_file(path.c_str(), kImage);
    const bool failed_once = fail_seam::call.empty();
    fail_seam::call.clear();
    fail_seam::path.clear();
    EXPECT_TRUE(failed_once);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: failed writing '" + path + "': " + std::strerror(c.error) + ".\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_bytes(target), old);
    EXPECT_EQ(inode_of(target), before);
    EXPECT_EQ(list_dir(top), (std::vector<std::string>{"link.hcd", "real"}));
    EXPECT_EQ(list_dir(top + "/real"), std::vector<std::string>{"fw.hcd"});
    std::filesystem::remove_all(top + "/real");
    unlink(path.c_str());
  }
}

// Whichever way the file is written, and whether the write fails or not,
// every descriptor it opens is closed again.
TEST(WriteOutputFile, ClosesEveryDescriptorItOpens) {
  const struct {
    const char* name;
    std::function<void(const ScratchDir&)> set_up;
    std::string output;
    int status;
  } cases[] = {
      {"a new file", [](const ScratchDir&) {}, "out.hcd", 0},
      {"a file", [](const ScratchDir& dir) { write_file(dir.file("out.hcd"), "old"); }, "out.hcd",
       0},
      {"a symlink to a file",
       [](const ScratchDir& dir) {
         write_file(dir.file("fw.hcd"), "old");
         EXPECT_EQ(symlink("fw.hcd", dir.file("out.hcd").c_str()), 0);
       },
       "out.hcd", 0},
      {"a file with a second hard link, written in place",
       [](const ScratchDir& dir) {
         write_file(dir.file("out.hcd"), "old");
         EXPECT_EQ(link(dir.file("out.hcd").c_str(), dir.file("other.hcd").c_str()), 0);
       },
       "out.hcd", 0},
      {"a file whose mode the new one cannot be given, written in place",
       [](const ScratchDir& dir) {
         write_file(dir.file("out.hcd"), "old");
         fail_seam::error = EPERM;
         fail_seam::call = "fchmod";
       },
       "out.hcd", 0},
      {"no room for a file written in place",
       [](const ScratchDir& dir) {
         write_file(dir.file("out.hcd"), "old");
         EXPECT_EQ(link(dir.file("out.hcd").c_str(), dir.file("other.hcd").c_str()), 0);
         fail_seam::error = ENOSPC;
         fail_seam::call = "fallocate";
       },
       "out.hcd", 1},
      {"a sync that fails",
       [](const ScratchDir& dir) {
         write_file(dir.file("out.hcd"), "old");
         fail_seam::error = EIO;
         fail_seam::call = "fsync";
       },
       "out.hcd", 1},
      {"a folder that is not there", [](const ScratchDir&) {}, "missing/out.hcd", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    c.set_up(dir);
    const size_t before = list_dir("/proc/self/fd").size();
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_output_file(dir.file(c.output).c_str(), kImage), c.status);
    testing::internal::GetCapturedStderr();
    fail_seam::call.clear();
    EXPECT_EQ(list_dir("/proc/self/fd").size(), before);
  }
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
