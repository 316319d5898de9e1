// memory_failure.cpp - libkz_memory_failure.so, preloaded by tests into a
// built program (allocation_fault.h): one allocation fails as when memory
// runs out, so that a test reaches what the program does then, wherever
// that is.
//
// KZ_NEW_FAILURE=N: the Nth allocation (from 1) by the throwing operator
// new or new[] throws std::bad_alloc. The C++ library's nothrow forms
// allocate through these (and give null where they throw), so they count,
// and fail, too. A program that links the C++ library in (patchsel) keeps
// its own operator new, which this one does not replace.
// KZ_MALLOC_FAILURE=N: the Nth call of malloc, calloc or realloc gives
// null (the operator new above takes its memory past them).
// KZ_FAILURE_COUNT=PATH: at a normal exit, the calls of each kind asked
// for, "NEW MALLOC\n" in decimal, so that a test knows how many there are.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* bytes, size_t size);
}

namespace {

struct Counter {
  const char* setting;
  long long asked = 0;
  long long failing = -1;  // -1: the setting is not read yet

  // Counts one call; true when it is the one to fail.
  bool fails() {
    if (failing < 0) {
      const char* value = std::getenv(setting);
      failing = value ? std::atoll(value) : 0;
    }
    return ++asked == failing;
  }
};

Counter new_calls{"KZ_NEW_FAILURE"};
Counter malloc_calls{"KZ_MALLOC_FAILURE"};

void* allocate(std::size_t size) {
  if (new_calls.fails()) throw std::bad_alloc();
  if (void* bytes = __libc_malloc(size ? size : 1)) return bytes;
  throw std::bad_alloc();
}

[[gnu::destructor]] void write_counts() {
  const char* path = std::getenv("KZ_FAILURE_COUNT");
  if (!path) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char text[64];
  const int length =
      std::snprintf(text, sizeof text, "%lld %lld\n", new_calls.asked, malloc_calls.asked);
  if (length > 0) (void)!write(fd, text, static_cast<size_t>(length));
  close(fd);
}

}  // namespace

extern "C" {
void* malloc(size_t size) { return malloc_calls.fails() ? nullptr : __libc_malloc(size); }
void* calloc(size_t count, size_t size) {
  return malloc_calls.fails() ? nullptr : __libc_calloc(count, size);
}
void* realloc(void* bytes, size_t size) {
  return malloc_calls.fails() ? nullptr : __libc_realloc(bytes, size);
}
}

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* bytes) noexcept { std::free(bytes); }
void operator delete[](void* bytes) noexcept { std::free(bytes); }
void operator delete(void* bytes, std::size_t) noexcept { std::free(bytes); }
void operator delete[](void* bytes, std::size_t) noexcept { std::free(bytes); }
