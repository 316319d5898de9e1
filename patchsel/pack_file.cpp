#include "patchsel/pack_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "patchsel/descriptor.h"

namespace {

// Transparent huge pages on the targets' 4 KiB-page kernels.
constexpr size_t kHugePageSize = size_t{2} << 20;
// Linux 5.14 and later; older C library headers do not name it.
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif
// Linux moves at most this much in one read(2); larger packs take more.
constexpr size_t kMaxReadSize = 0x7ffff000;

// A private anonymous mapping for `size` bytes. From 2 MiB up it is placed
// on a 2 MiB boundary, advised to use huge pages (fewer page faults) and
// made present in one call before the read (figures in docs/benchmarks.md).
// Without huge pages the advice is ignored; a kernel older than 5.14
// refuses to make it present (EINVAL) and the read faults the pages in.
// The buffer is the same size either way.
PackBytes map_buffer(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t length = (size + page - 1) / page * page;
  if (length < size) return PackBytes(nullptr, {});  // wrapped
  if (length < kHugePageSize) {
    void* bytes = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED) return PackBytes(nullptr, {});
    return PackBytes(static_cast<uint8_t*>(bytes), {length});
  }

  // Reserve a huge page's worth more and trim both ends to the boundary.
  if (length > std::numeric_limits<size_t>::max() - kHugePageSize) return PackBytes(nullptr, {});
  const size_t reserved = length + kHugePageSize;
  void* area = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return PackBytes(nullptr, {});
  // The trimmed pointers are made from the mapping's own, offset by what
  // the address says, so that none is made up from an integer.
  const uintptr_t start = reinterpret_cast<uintptr_t>(area);
  const size_t head = (kHugePageSize - start % kHugePageSize) % kHugePageSize;
  const size_t tail = reserved - head - length;
  uint8_t* const aligned = static_cast<uint8_t*>(area) + head;
  if (head) munmap(area, head);
  if (tail) munmap(aligned + length, tail);
  madvise(aligned, length, MADV_HUGEPAGE);
  madvise(aligned, length, kPopulateWrite);
  return PackBytes(aligned, {length});
}

// Finds the size of the open pack `fd` by seeking to its end, then seeks
// back to its start: true, or false after its message.
bool find_size(int fd, const char* path, uint64_t& size) {
  // Some file systems give a folder's end as the largest offset there is.
  struct stat opened;
  if (fstat(fd, &opened) == 0 && S_ISDIR(opened.st_mode)) {
    std::fprintf(stderr, "error: failed reading '%s': %s.\n", path, std::strerror(EISDIR));
    return false;
  }

  // The size comes from seeking, which also works for block devices,
  // whose inode size is 0.
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) {
    std::fprintf(stderr, "error: failed finding the size of '%s': %s.\n", path,
                 std::strerror(errno));
    return false;
  }
  size = static_cast<uint64_t>(end);
  return true;
}

// Reads the whole pack from `fd` into its buffer: true, or false after its
// message. One read(2) straight into the buffer; only a pack over 2 GiB or
// an interrupted read takes another.
bool read_whole(int fd, const char* path, PackBuffer& pack) {
  uint64_t done = 0;
  while (done < pack.size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(pack.size - done, kMaxReadSize));
    const ssize_t got = read(fd, pack.bytes.get() + done, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::fprintf(stderr, "error: failed reading '%s': %s.\n", path, std::strerror(errno));
      return false;
    }
    if (got == 0) {
      // The file shrank, or claims more than it holds: the bytes past
      // what was read must never be scanned.
      std::fprintf(stderr,
                   "error: failed reading '%s': it ended after %" PRIu64 " of %" PRIu64 " bytes.\n",
                   path, done, pack.size);
      return false;
    }
    done += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

void PackMappingRelease::operator()(uint8_t* bytes) const {
  if (bytes) munmap(bytes, mapped);
}

std::optional<PackBuffer> load_pack(const char* path) {
  const Descriptor file(open(path, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    std::fprintf(stderr, "error: failed opening '%s'.\n", path);
    return std::nullopt;
  }
  PackBuffer pack;
  if (!find_size(file.get(), path, pack.size)) return std::nullopt;
  if (pack.size == 0) return pack;
  if (pack.size > std::numeric_limits<size_t>::max() ||
      !(pack.bytes = map_buffer(static_cast<size_t>(pack.size)))) {
    std::fprintf(stderr, "error: failed allocating %" PRIu64 " bytes for '%s'.\n", pack.size, path);
    return std::nullopt;
  }
  if (!read_whole(file.get(), path, pack)) return std::nullopt;
  return pack;
}
