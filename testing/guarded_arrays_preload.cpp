// guarded_arrays_preload.cpp - libkz_guarded_arrays.so, preloaded by tests
// into a built program (guarded_arrays.h): every block that operator new[]
// gives ends right before a page that may be neither read nor written, so
// that a read or a write past its end ends the program with SIGSEGV, even
// one made by a library built without the sanitizers. Only the array forms:
// the programs' arrays are of bytes, which need no alignment, so a block can
// end exactly at the page. The C++ library's nothrow and sized forms go
// through these.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace {

// Stored right before each block: the mapping it lies in.
struct Mapping {
  void* start;
  size_t size;
};

void* allocate(std::size_t size) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t usable = (size + sizeof(Mapping) + page - 1) / page * page;
  const Mapping mapping{mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0),
                        usable + page};
  if (mapping.start == MAP_FAILED) throw std::bad_alloc();
  auto* bytes = static_cast<unsigned char*>(mapping.start);
  if (mprotect(bytes + usable, page, PROT_NONE) != 0) {
    munmap(mapping.start, mapping.size);
    throw std::bad_alloc();
  }
  unsigned char* block = bytes + usable - size;
  std::memcpy(block - sizeof mapping, &mapping, sizeof mapping);
  return block;
}

void release(void* block) {
  if (!block) return;
  Mapping mapping;
  std::memcpy(&mapping, static_cast<unsigned char*>(block) - sizeof mapping, sizeof mapping);
  munmap(mapping.start, mapping.size);
}

}  // namespace

void* operator new[](std::size_t size) { return allocate(size); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
