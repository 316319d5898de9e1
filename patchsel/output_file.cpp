#include "patchsel/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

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
// first failure; the descriptor is closed either way, except that a failed
// regular file is first emptied when `empty_on_failure` is set.
int finish_file(int fd, int error, bool regular, bool empty_on_failure) {
  // A file system that cannot sync has nothing more to report.
  if (!error && regular && fsync(fd) != 0 && errno != EINVAL && errno != ENOSYS) error = errno;
  if (error && regular && empty_on_failure) (void)!ftruncate(fd, 0);
  if (close(fd) != 0 && !error) error = errno;
  return error;
}

int write_and_close(int fd, std::span<const uint8_t> bytes, bool regular, bool empty_on_failure) {
  return finish_file(fd, write_all(fd, bytes), regular, empty_on_failure);
}

void report_write_failure(const char* path, int error) {
  std::fprintf(stderr, "error: failed writing '%s': %s.\n", path, std::strerror(error));
}

// Writes through the path itself, as a device or FIFO needs.
int write_in_place(const char* path, std::span<const uint8_t> bytes) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::fprintf(stderr, "error: failed opening '%s' for write.\n", path);
    return 1;
  }
  struct stat opened;
  const bool regular = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  const int error = write_and_close(fd, bytes, regular, true);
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

// Creates a new file in the folder of `destination`; gives its descriptor
// and name, or -1.
int create_beside(const std::string& destination, bool replacing, std::string& name) {
  const std::string directory = folder_of(destination);
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = directory + "/.patchsel-" + std::to_string(getpid()) + "-" + std::to_string(attempt) +
           ".tmp";
    // A new output gets the usual 0666 less the umask; a replaced one its
    // old permissions, set by carry_over once it is written.
    const int fd =
        open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The names of the extended attributes of `path` (not followed), or of
// `fd` when `path` is null, each followed by a NUL; nullopt when they
// cannot be listed. A file system without extended attributes has none.
std::optional<std::string> attribute_names(const char* path, int fd) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const ssize_t size = path ? llistxattr(path, nullptr, 0) : flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return std::string();
      return std::nullopt;
    }
    std::string names(static_cast<size_t>(size), '\0');
    const ssize_t got = path ? llistxattr(path, names.data(), names.size())
                             : flistxattr(fd, names.data(), names.size());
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

// Gives the new file `fd` what the replaced file `path` was besides its
// bytes: owner, group, permissions and every extended attribute (user
// attributes, security labels, access-control lists), and no attribute
// the old file lacked. False when any of it cannot be carried over (the
// file system or the caller's rights refuse it): the old file is then to
// be written in place, so that it keeps them.
bool carry_over(int fd, const std::string& path, const struct stat& old) {
  if (fchown(fd, old.st_uid, old.st_gid) != 0) {
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_uid != old.st_uid || now.st_gid != old.st_gid) return false;
  }
  if (fchmod(fd, old.st_mode & 07777) != 0) return false;

  const std::optional<std::string> names = attribute_names(path.c_str(), -1);
  const std::optional<std::string> fresh = attribute_names(nullptr, fd);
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
    ssize_t size = lgetxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<size_t>(size));
    size = lgetxattr(path.c_str(), name, value.data(), value.size());
    if (size < 0) return false;
    if (fsetxattr(fd, name, value.data(), static_cast<size_t>(size), 0) != 0) return false;
  }
  return true;
}

// Pushes the new name in the folder of `destination` to storage. A folder
// that cannot be synced (a file system without it) is no failure: the file
// itself is.
void sync_folder(const std::string& destination) {
  const int fd = open(folder_of(destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

}  // namespace

int write_output_file(const char* path, std::span<const uint8_t> bytes) {
  // Where the finished file goes; empty when it is to be written in place.
  std::string destination;
  struct stat target;
  const bool exists = stat(path, &target) == 0;
  // A file with other names is written in place, so that they see the new
  // bytes too.
  if (exists && S_ISREG(target.st_mode) && target.st_nlink == 1) {
    // Through any symlinks, so that a link stays a link.
    if (char* resolved = realpath(path, nullptr)) {
      destination = resolved;
      std::free(resolved);
    }
  } else if (!exists && errno == ENOENT) {
    struct stat link;
    const size_t length = std::strlen(path);
    // A dangling symlink is followed, as an open would.
    if (length && path[length - 1] != '/' && lstat(path, &link) != 0) destination = path;
  }
  if (destination.empty()) return write_in_place(path, bytes);

  std::string temporary;
  const int fd = create_beside(destination, exists, temporary);
  // No file can be made beside it (a folder we may not write in): rewrite
  // the file itself.
  if (fd < 0) return write_in_place(path, bytes);
  int error = write_all(fd, bytes);
  // After the write, which would clear a set-user-ID bit or a file
  // capability given before it.
  if (!error && exists && !carry_over(fd, destination, target)) {
    close(fd);
    unlink(temporary.c_str());
    return write_in_place(path, bytes);
  }
  error = finish_file(fd, error, true, false);
  if (error) {
    unlink(temporary.c_str());
    report_write_failure(path, error);
    return 1;
  }
  if (rename(temporary.c_str(), destination.c_str()) != 0) {
    // Refused (a bind mount, a sticky folder, another file system...):
    // write the file itself, as opening it for writing would.
    unlink(temporary.c_str());
    return write_in_place(path, bytes);
  }
  sync_folder(destination);
  return 0;
}
