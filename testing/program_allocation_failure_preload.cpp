// program_allocation_failure_preload.cpp -
// libkz_program_allocation_failure.so, preloaded by tests into a built
// program (program_allocation_failure.h): one allocation fails as when
// memory runs out, so that a test reaches what the program does then,
// wherever that is.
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
// When a signal ends the program instead (a crash), "crash SITE\n": SITE
// is the base name of the file (program or shared library) of the
// innermost code on the stack that is not the C library's, the loader's,
// the kernel's return from the signal or this library's; "unknown" when
// there is none. So a test tells a crash inside a library that the program
// calls (a string function of the C library called by it included) from
// one in the program's own code.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* bytes, size_t size);
}

namespace {

// While set, allocations are neither counted nor failed: this library's
// own, as it gets ready to tell a crash.
bool g_own_work = false;

struct Counter {
  const char* setting;
  long long asked = 0;
  long long failing = -1;  // -1: the setting is not read yet

  // Counts one call; true when it is the one to fail.
  bool fails() {
    if (g_own_work) return false;
    if (failing < 0) {
      const char* value = std::getenv(setting);
      failing = value ? std::atoll(value) : 0;
    }
    return ++asked == failing;
  }
};

Counter new_calls{"KZ_NEW_FAILURE"};
Counter malloc_calls{"KZ_MALLOC_FAILURE"};

// Null with errno ENOMEM, as the C library's allocator refuses.
void* refused() {
  errno = ENOMEM;
  return nullptr;
}

// Where operator new throws, the allocator under it has refused: errno is
// ENOMEM then too.
void* allocate(std::size_t size) {
  if (new_calls.fails()) {
    errno = ENOMEM;
    throw std::bad_alloc();
  }
  if (void* bytes = __libc_malloc(size ? size : 1)) return bytes;
  throw std::bad_alloc();
}

void write_result(std::string_view text) {
  const char* path = std::getenv("KZ_FAILURE_COUNT");
  if (!path) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

[[gnu::destructor]] void write_counts() {
  char text[64];
  const int length =
      std::snprintf(text, sizeof text, "%lld %lld\n", new_calls.asked, malloc_calls.asked);
  if (length > 0) write_result(std::string_view(text, static_cast<size_t>(length)));
}

// The base address of this library, where the crash report leaves it out.
void* g_own_base = nullptr;

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Writes where the crash happened, then lets the signal end the program
// as it would have without this handler.
void tell_crash(int signal_number) {
  void* frames[64];
  const int count = backtrace(frames, 64);
  const char* site = "unknown";
  for (int i = 0; i < count; ++i) {
    Dl_info info{};
    if (!dladdr(frames[i], &info) || !info.dli_fname || info.dli_fbase == g_own_base) continue;
    const std::string_view name = base_name(info.dli_fname);
    if (name.starts_with("libc.so") || name.starts_with("ld-linux") ||
        name.starts_with("linux-vdso"))
      continue;
    site = base_name(info.dli_fname);
    break;
  }
  char text[256];
  std::snprintf(text, sizeof text, "crash %s\n", site);
  write_result(text);
  raise(signal_number);
}

// The handler needs the unwinder loaded beforehand: the first backtrace
// loads it, which takes memory (neither counted nor failed here).
[[gnu::constructor]] void prepare_crash_report() {
  if (!std::getenv("KZ_FAILURE_COUNT")) return;
  Dl_info own{};
  if (dladdr(reinterpret_cast<void*>(&tell_crash), &own)) g_own_base = own.dli_fbase;
  g_own_work = true;
  void* frame;
  backtrace(&frame, 1);
  g_own_work = false;
  struct sigaction action {};
  action.sa_handler = tell_crash;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (const int signal_number : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE})
    sigaction(signal_number, &action, nullptr);
}

}  // namespace

// A refused call leaves errno ENOMEM, as the C library's allocator does.
extern "C" {
void* malloc(size_t size) { return malloc_calls.fails() ? refused() : __libc_malloc(size); }
void* calloc(size_t count, size_t size) {
  return malloc_calls.fails() ? refused() : __libc_calloc(count, size);
}
void* realloc(void* bytes, size_t size) {
  return malloc_calls.fails() ? refused() : __libc_realloc(bytes, size);
}
}

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* bytes) noexcept { std::free(bytes); }
void operator delete[](void* bytes) noexcept { std::free(bytes); }
void operator delete(void* bytes, std::size_t) noexcept { std::free(bytes); }
void operator delete[](void* bytes, std::size_t) noexcept { std::free(bytes); }
