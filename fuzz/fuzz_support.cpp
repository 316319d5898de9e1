/*
 * Hands fuzz input to the code under test either through a memory file with a path or through a
 * text copy that ends at an unreadable page, and splits one input into parts. A failed system call
 * while setting up or filling prints its error and aborts, so callers have no error to handle.
 */
#include "fuzz/fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void fuzz_check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

MemFile::MemFile(const char* name) {
  fd_ = memfd_create(name, MFD_CLOEXEC);
  if (fd_ < 0) {
    std::fprintf(stderr, "fuzz: memfd_create: %s\n", std::strerror(errno));
    std::abort();
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemFile::~MemFile() { close(fd_); }

void MemFile::fill(std::span<const uint8_t> bytes) {
  // Emptying the file first drops the tail of a longer earlier input.
  if (ftruncate(fd_, 0) != 0) {
    std::fprintf(stderr, "fuzz: ftruncate: %s\n", std::strerror(errno));
    std::abort();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote =
        pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    // Zero counts as a failure too: going on after it could loop without end.
    if (wrote <= 0) {
      std::fprintf(stderr, "fuzz: pwrite: %s\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<size_t>(wrote);
  }
}

void MemFile::fill(std::string_view text) { fill(as_bytes(text)); }

GuardedText::GuardedText() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Room for kMaxSize bytes and the NUL in whole pages: with 4096-byte pages, 1048577 bytes take
  // 257 pages.
  const size_t usable = (kMaxSize + 1 + page - 1) / page * page;
  void* area =
      mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) {
    std::fprintf(stderr, "fuzz: mmap: %s\n", std::strerror(errno));
    std::abort();
  }
  guard_ = static_cast<char*>(area) + usable;
  if (mprotect(guard_, page, PROT_NONE) != 0) {
    std::fprintf(stderr, "fuzz: mprotect: %s\n", std::strerror(errno));
    std::abort();
  }
}

const char* GuardedText::place(std::string_view text) {
  if (text.size() > kMaxSize) return nullptr;
  // Puts the NUL on the last readable byte: a text of 3 bytes starts at guard_ - 4.
  char* copy = guard_ - text.size() - 1;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

std::string_view take_part(std::string_view& rest, std::string_view separator) {
  const size_t at = rest.find(separator);
  std::string_view part = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + separator.size());
  return part;
}

std::string as_argument(std::string_view text) {
  return std::string(text.substr(0, text.find('\0')));
}
