// bare-load - the load that patchsel must do anyway, without the scan:
// open the pack, find its size, allocate, read it. Each way of getting the
// bytes into memory is one method, so that they can be timed side by side.
//
//   bare-load <method> <pack>
//
//   naive              new[] and one read(2): faults the buffer in 4 KiB
//                      pages while the kernel copies into it
//   populate           an anonymous mapping made present up front
//                      (MAP_POPULATE), then one read(2)
//   hugepage           an anonymous mapping on a 2 MiB boundary with
//                      MADV_HUGEPAGE, then one read(2)
//   hugepage-populate  as hugepage, made present (MADV_POPULATE_WRITE)
//                      before the read
//   mmap-file          the file itself mapped privately and made present:
//                      no copy, but a file cut short under it kills the
//                      reader (SIGBUS) and later writes to it show through
//   load-pack          patchsel's own load_pack

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "patchsel/pack_file.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

bool read_whole(int fd, uint8_t* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = read(fd, bytes + done, size - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

uint8_t* aligned_mapping(size_t size) {
  const size_t reserved = size + kHugePage;
  void* area = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(area);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  if (aligned > start) munmap(area, aligned - start);
  const size_t tail = start + reserved - (aligned + size);
  if (tail) munmap(reinterpret_cast<void*>(aligned + size), tail);
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<uint8_t*>(aligned);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bare-load <method> <pack>\n", stderr);
    return 2;
  }
  const char* method = argv[1];
  const char* path = argv[2];
  if (std::strcmp(method, "load-pack") == 0) return load_pack(path) ? 0 : 1;

  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  const off_t end = lseek(fd, 0, SEEK_END);
  lseek(fd, 0, SEEK_SET);
  const size_t size = static_cast<size_t>(end);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t mapped = (size + page - 1) / page * page;

  bool ok = false;
  if (std::strcmp(method, "naive") == 0) {
    uint8_t* bytes = new (std::nothrow) uint8_t[size];
    ok = bytes && read_whole(fd, bytes, size);
    delete[] bytes;
  } else if (std::strcmp(method, "populate") == 0) {
    void* bytes = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    ok = bytes != MAP_FAILED && read_whole(fd, static_cast<uint8_t*>(bytes), size);
  } else if (std::strcmp(method, "hugepage") == 0) {
    uint8_t* bytes = aligned_mapping(mapped);
    ok = bytes && read_whole(fd, bytes, size);
  } else if (std::strcmp(method, "hugepage-populate") == 0) {
    uint8_t* bytes = aligned_mapping(mapped);
    ok = bytes && madvise(bytes, mapped, MADV_POPULATE_WRITE) == 0 && read_whole(fd, bytes, size);
  } else if (std::strcmp(method, "mmap-file") == 0) {
    void* bytes = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ok = bytes != MAP_FAILED;
  } else {
    std::fprintf(stderr, "bare-load: unknown method '%s'\n", method);
    return 2;
  }
  close(fd);
  if (!ok) std::fprintf(stderr, "bare-load: %s failed on '%s'\n", method, path);
  return ok ? 0 : 1;
}
