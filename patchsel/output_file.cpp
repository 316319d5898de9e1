#include "patchsel/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Writes, pushes a regular file's bytes to storage (the last point where a
// full disk or a network file system reports a failure), then closes.
// Gives 0 or the errno of the first failure; the descriptor is closed
// either way, except that a failed regular file is first emptied when
// `empty_on_failure` is set.
int write_and_close(int fd, std::span<const uint8_t> bytes, bool regular, bool empty_on_failure) {
  int error = write_all(fd, bytes);
  // A file system that cannot sync has nothing more to report.
  if (!error && regular && fsync(fd) != 0 && errno != EINVAL && errno != ENOSYS) error = errno;
  if (error && regular && empty_on_failure) (void)!ftruncate(fd, 0);
  if (close(fd) != 0 && !error) error = errno;
  return error;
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

// Creates a new file in the directory of `destination`; gives its
// descriptor and name, or -1.
int create_beside(const std::string& destination, const struct stat* replaced, std::string& name) {
  const size_t slash = destination.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : destination.substr(0, slash);
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = directory + "/.patchsel-" + std::to_string(getpid()) + "-" + std::to_string(attempt) + ".tmp";
    // A new output gets the usual 0666 less the umask; a replaced one its
    // old permissions, set below once the owner is.
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replaced ? 0600 : 0666);
    if (fd >= 0) {
      if (replaced) {
        (void)!fchown(fd, replaced->st_uid, replaced->st_gid);  // only root may give a file away
        fchmod(fd, replaced->st_mode & 07777);
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

int write_output_file(const char* path, std::span<const uint8_t> bytes) {
  // Where the finished file goes; empty when it cannot be replaced by
  // renaming.
  std::string destination;
  struct stat target;
  const bool exists = stat(path, &target) == 0;
  if (exists && S_ISREG(target.st_mode)) {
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

  if (!destination.empty()) {
    std::string temporary;
    const int fd = create_beside(destination, exists ? &target : nullptr, temporary);
    if (fd >= 0) {
      int error = write_and_close(fd, bytes, true, false);
      if (!error && rename(temporary.c_str(), destination.c_str()) != 0) error = errno;
      if (error) {
        unlink(temporary.c_str());
        report_write_failure(path, error);
        return 1;
      }
      return 0;
    }
    // No file can be made beside it (a directory we may not write in):
    // rewrite the file itself.
  }
  return write_in_place(path, bytes);
}
