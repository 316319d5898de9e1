#include "common/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace {

// Linux 5.14 and later; older C library headers do not name it.
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif

}  // namespace

void prepare_large_buffer(void* bytes, size_t size) {
  if (!bytes || size < kLargeBufferSize) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(bytes);
  const uintptr_t first = (start + page - 1) & ~(page - 1);
  const uintptr_t end = (start + size) & ~(page - 1);
  if (end <= first) return;
  void* whole = static_cast<uint8_t*>(bytes) + (first - start);
  const size_t length = end - first;
  // Refusals are harmless: the pages then come one fault at a time. They
  // leave errno as it was, so that a refusal for want of memory here is not
  // taken later for a step that ran out of it.
  const int saved = errno;
  madvise(whole, length, MADV_HUGEPAGE);
  madvise(whole, length, kPopulateWrite);
  errno = saved;
}

namespace {

template <typename Byte>
std::unique_ptr<Byte[]> new_prepared(size_t size) {
  std::unique_ptr<Byte[]> buffer(new (std::nothrow) Byte[size]);
  prepare_large_buffer(buffer.get(), size);
  return buffer;
}

}  // namespace

std::unique_ptr<uint8_t[]> new_buffer(size_t size) { return new_prepared<uint8_t>(size); }

std::unique_ptr<char[]> new_char_buffer(size_t size) { return new_prepared<char>(size); }
