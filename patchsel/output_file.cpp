#include "patchsel/output_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "patchsel/descriptor.h"
#include "patchsel/temporary_file.h"

namespace {

// Every signal the process can hold, held while this lives; those that
// came meanwhile are delivered as it goes.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t every;
    sigfillset(&every);
    sigprocmask(SIG_BLOCK, &every, &before_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_{};
};

// Where the finished file goes: a name in an open folder, and the file that
// the name holds now (none for a new file); or the path itself, written in
// place as an open of it would write it.
struct Destination {
  bool in_place = false;
  Descriptor folder;
  std::string name;
  Descriptor old;  // open for its attributes
  struct stat old_status {};
};

// What replace did: the new file took the output's name, or the write
// failed (after its message), or nothing was done because the path itself
// is to be written instead.
enum class Replaced { Done, Failed, NotHere };

// The story first: write_output_file, then replace and write_in_place.
// The steps they take follow: the output's name, what the new file is
// given besides its bytes, and the writes.
Replaced replace(const char* path, std::span<const uint8_t> bytes);
int write_in_place(const char* path, std::span<const uint8_t> bytes);
int find_destination(const char* path, Destination& where);
bool carry_over(int fd, int old_fd, const struct stat& old);
int write_all(int fd, std::span<const uint8_t> bytes);
int finish_file(Descriptor& file, int error, bool regular, bool empty_on_failure);
bool unchanged(const char* path, const Destination& where);
bool refused(int error);
void sync_folder(int folder);
int reserve(int fd, size_t size);
void report_write_failure(const char* path, int error);

}  // namespace

// The output's names and attributes are all of patchsel that takes memory
// which may run out (the pack is mapped, its catalogue fixed in size): the
// write then fails with that reason, its new file removed on the way out.
int write_output_file(const char* path, std::span<const uint8_t> bytes) try {
  switch (replace(path, bytes)) {
    case Replaced::Done:
      return 0;
    case Replaced::Failed:
      return 1;
    case Replaced::NotHere:
      break;
  }
  return write_in_place(path, bytes);
} catch (const std::bad_alloc&) {
  report_write_failure(path, ENOMEM);
  return 1;
}

namespace {

// Replaces the file at `path` by a new one that holds `bytes`, or creates
// it. NotHere, with nothing done, where the path itself is to be written
// instead: a file that is not to be replaced, a folder or a rename that
// refuses the new file, and an old file whose owner, permissions or
// attributes it cannot be given.
Replaced replace(const char* path, std::span<const uint8_t> bytes) {
  Destination where;
  if (find_destination(path, where) != 0) return Replaced::Failed;
  if (where.in_place) return Replaced::NotHere;
  const bool replacing = where.old.get() >= 0;

  TemporaryFile temporary;
  // A new output gets the usual 0666 less the umask; a replaced one its
  // old permissions, set by carry_over.
  int error = temporary.create(where.folder.get(), replacing ? 0600 : 0666);
  if (refused(error) || (!error && replacing &&
                         !carry_over(temporary.file().get(), where.old.get(), where.old_status)))
    return Replaced::NotHere;
  if (!error)
    error = finish_file(temporary.file(), write_all(temporary.file().get(), bytes), true, false);
  if (error) {
    report_write_failure(path, error);
    return Replaced::Failed;
  }
  if (!unchanged(path, where)) return Replaced::Failed;
  error = temporary.rename_to(where.name);
  // Refused (a bind mount, a sticky folder, another file system...):
  // write the file itself, as opening it for writing would.
  if (refused(error)) return Replaced::NotHere;
  if (error) {
    report_write_failure(path, error);
    return Replaced::Failed;
  }
  sync_folder(where.folder.get());
  return Replaced::Done;
}

// Writes through the path itself, as a shell redirection does: the kernel
// follows a symlink under its own rules. A regular file keeps its bytes
// until the new ones are sure to fit where that can be known beforehand;
// one cut short afterwards is emptied. Whatever signal comes meanwhile, it
// holds its old bytes or the new ones: every signal is held from its first
// byte written until it is cut, synced and closed (or emptied), and
// delivered then. A device or FIFO is written directly, where a signal
// still ends a write that waits.
int write_in_place(const char* path, std::span<const uint8_t> bytes) {
  Descriptor file(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    std::fprintf(stderr, "error: failed opening '%s' for write.\n", path);
    return 1;
  }
  struct stat opened;
  const bool regular = fstat(file.get(), &opened) == 0 && S_ISREG(opened.st_mode);
  int error = 0;
  if (regular) {
    error = reserve(file.get(), bytes.size());
    if (error) {
      report_write_failure(path, error);
      return 1;
    }
  }
  {
    std::optional<SignalsHeld> held;
    if (regular) held.emplace();
    error = write_all(file.get(), bytes);
    if (!error && regular && ftruncate(file.get(), static_cast<off_t>(bytes.size())) != 0)
      error = errno;
    error = finish_file(file, error, regular, true);
  }
  if (error) {
    report_write_failure(path, error);
    return 1;
  }
  return 0;
}

// The folder part of `path`.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The last part of `path`.
std::string name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Chooses to write the path itself, which is no failure: 0.
int choose_in_place(Destination& where) {
  where.in_place = true;
  return 0;
}

void report_changed(const char* path, const char* what) {
  std::fprintf(stderr, "error: not writing '%s': %s meanwhile.\n", path, what);
}

// What changed, where the name holds another file than the one looked at.
constexpr char kTookItsPlace[] = "another file took its place";

// Where a name cannot be opened: written in place, as an open of the path
// would try; but out of descriptors or memory (where an open of the path
// would fail too, or write in place what was to be replaced) the write
// fails with its reason. 0, or 1 after the message.
int not_opened(const char* path, Destination& where) {
  if (errno != EMFILE && errno != ENFILE && errno != ENOMEM) return choose_in_place(where);
  report_write_failure(path, errno);
  return 1;
}

// The file an open descriptor is, as the folder it is in and its name
// there, checked to be the same file; written in place when that cannot be
// found. 0, or 1 after the message.
int locate(const char* output, int fd, const struct stat& status, Destination& where) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string path(4096, '\0');
  const ssize_t length = readlink(link, path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) >= path.size() || path[0] != '/')
    return choose_in_place(where);
  path.resize(static_cast<size_t>(length));
  where.folder = Descriptor(open(folder_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (where.folder.get() < 0) return not_opened(output, where);
  where.name = name_of(path);
  struct stat there;
  if (fstatat(where.folder.get(), where.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(there, status))
    return choose_in_place(where);
  return 0;
}

// Opens the file to be replaced, which the name held as `seen`, for its
// owner, permissions and attributes, read from this very file: 0, or 1
// after the message when another file took its place.
int open_old(const char* path, const struct stat& seen, Destination& where) {
  int old = openat(where.folder.get(), where.name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (old < 0 && errno == EACCES)
    old = openat(where.folder.get(), where.name.c_str(),
                 O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (old < 0) {
    if (errno != ENOENT && errno != ELOOP) return not_opened(path, where);
    report_changed(path, kTookItsPlace);
    return 1;
  }
  where.old = Descriptor(old);
  if (fstat(old, &where.old_status) != 0) return choose_in_place(where);
  if (same_file(where.old_status, seen)) return 0;
  report_changed(path, kTookItsPlace);
  return 1;
}

// Finds what `path` names: a regular file with one name (or a symlink to
// one, followed by the kernel as an open would) to replace, a free name to
// create, or anything else, to be written in place. 0, or 1 after the
// message (the name changed meanwhile, or the process is out of
// descriptors).
int find_destination(const char* path, Destination& where) {
  const std::string whole = path;
  where.name = name_of(whole);
  if (where.name.empty() || where.name == "." || where.name == "..") return choose_in_place(where);
  where.folder = Descriptor(open(folder_of(whole).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (where.folder.get() < 0) return not_opened(path, where);

  Descriptor at(openat(where.folder.get(), where.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (at.get() < 0) return errno == ENOENT ? 0 : not_opened(path, where);
  struct stat status;
  if (fstat(at.get(), &status) != 0) return choose_in_place(where);
  if (S_ISLNK(status.st_mode)) {
    // The kernel follows it, refusing where its rules say so (a symlink of
    // another user's in a sticky folder); a dangling one is created in
    // place, as an open would.
    at = Descriptor(openat(where.folder.get(), where.name.c_str(), O_PATH | O_CLOEXEC));
    if (at.get() < 0) return not_opened(path, where);
    if (fstat(at.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1)
      return choose_in_place(where);
    if (locate(path, at.get(), status, where) != 0) return 1;
    if (where.in_place) return 0;
  }
  // A file with other names is written in place, so that they see the new
  // bytes too.
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) return choose_in_place(where);
  return open_old(path, status, where);
}

// Whether the name still holds the file it held (or still none); when not,
// reports what changed.
bool unchanged(const char* path, const Destination& where) {
  const bool replacing = where.old.get() >= 0;
  struct stat now;
  const bool there =
      fstatat(where.folder.get(), where.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  const char* what = nullptr;
  if (replacing && !there) {
    what = "it was removed";
  } else if (replacing && !same_file(now, where.old_status)) {
    what = kTookItsPlace;
  } else if (!replacing && there) {
    what = "another file was made there";
  }
  if (what) report_changed(path, what);
  return what == nullptr;
}

// The names of the extended attributes of `fd`, each followed by a NUL;
// nullopt when they cannot be listed. A file system without extended
// attributes has none.
std::optional<std::string> attribute_names(int fd) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return std::string();
      return std::nullopt;
    }
    std::string names(static_cast<size_t>(size), '\0');
    const ssize_t got = flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      return names;
    }
    if (errno != ERANGE) return std::nullopt;  // ERANGE: it grew meanwhile
  }
  return std::nullopt;
}

bool listed(const std::string& names, const char* name) {
  for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    if (names.compare(at, names.find('\0', at) - at, name) == 0) return true;
  }
  return false;
}

// Gives the new file `fd` what the replaced file `old_fd` (whose status is
// `old`) was besides its bytes: owner, group, permissions and every
// extended attribute (user attributes, security labels, access-control
// lists) but a file capability, and no attribute the old file lacked.
// Done before the bytes are written, so that the write then takes from
// the new file what it would take from the old one written in place (a
// set-user-ID bit, for a caller that may not keep it). False when any of
// it cannot be carried over (the file system or the caller's rights
// refuse it): the old file is then to be written in place, so that it
// keeps them.
bool carry_over(int fd, int old_fd, const struct stat& old) {
  if (fchown(fd, old.st_uid, old.st_gid) != 0) {
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_uid != old.st_uid || now.st_gid != old.st_gid) return false;
  }
  if (fchmod(fd, old.st_mode & 07777) != 0) return false;

  const std::optional<std::string> names = attribute_names(old_fd);
  const std::optional<std::string> fresh = attribute_names(fd);
  if (!names || !fresh) return false;
  // One the new file was given (a folder's default access-control list)
  // that the old one did not have.
  for (size_t at = 0; at < fresh->size(); at = fresh->find('\0', at) + 1) {
    const char* name = fresh->c_str() + at;
    if (!listed(*names, name) && fremovexattr(fd, name) != 0) return false;
  }
  std::string value;
  for (size_t at = 0; at < names->size(); at = names->find('\0', at) + 1) {
    const char* name = names->c_str() + at;
    // A write in place removes it: new bytes get no privilege of the old.
    if (std::strcmp(name, "security.capability") == 0) continue;
    ssize_t size = fgetxattr(old_fd, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<size_t>(size));
    size = fgetxattr(old_fd, name, value.data(), value.size());
    if (size < 0) return false;
    if (fsetxattr(fd, name, value.data(), static_cast<size_t>(size), 0) != 0) return false;
  }
  return true;
}

// Gives 0 once every byte is written, or the errno of the failure.
int write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return 0;
}

// After a write that gave `error` (0 or an errno): pushes a regular file's
// bytes to storage (the last point where a full disk or a network file
// system reports a failure), then closes. Gives 0 or the errno of the
// first failure; the file is closed either way, except that a failed
// regular file is first emptied when `empty_on_failure` is set.
int finish_file(Descriptor& file, int error, bool regular, bool empty_on_failure) {
  // A file system that cannot sync has nothing more to report.
  if (!error && regular && fsync(file.get()) != 0 && errno != EINVAL && errno != ENOSYS)
    error = errno;
  if (error && regular && empty_on_failure) (void)!ftruncate(file.get(), 0);
  const int closed = file.close();
  return error ? error : closed;
}

// Makes room for `size` bytes in the regular file `fd` before any of its
// bytes are touched, where the file system can: gives 0, or the errno
// that the write would meet (no space, a file size limit).
int reserve(int fd, size_t size) {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      size > limit.rlim_cur)
    return EFBIG;
  if (size == 0) return 0;
  int result;
  do {
    result = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  if (result == 0) return 0;
  // No reservation on this file system: the write finds out.
  return errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == EIO ? errno : 0;
}

void report_write_failure(const char* path, int error) {
  std::fprintf(stderr, "error: failed writing '%s': %s.\n", path, std::strerror(error));
}

// Pushes the new name in `folder` to storage. A folder that cannot be
// synced (a file system without it) is no failure: the file itself is.
void sync_folder(int folder) {
  const Descriptor readable(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.get() >= 0) (void)fsync(readable.get());
}

// A refusal to make a name in the folder, or to rename over the file: the
// file itself may still be written, as an open would.
bool refused(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == EBUSY || error == EXDEV;
}

}  // namespace
