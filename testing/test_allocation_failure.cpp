#include "testing/test_allocation_failure.h"

#include <cerrno>
#include <cstddef>
#include <new>

namespace {

struct FailurePlan {
  bool armed = false;
  int64_t seen = 0;   // allocations asked for since arming
  int64_t first = 0;  // the range [first, end) of indices that fail
  int64_t end = 0;
  size_t last_size = 0;
  bool failed = false;
};
FailurePlan g_plan;

void* refused() {
  errno = ENOMEM;
  return nullptr;
}

bool refuse(size_t size) {
  if (!g_plan.armed) return false;
  g_plan.last_size = size;
  const int64_t index = g_plan.seen++;
  if (index < g_plan.first || index >= g_plan.end) return false;
  g_plan.failed = true;
  return true;
}

}  // namespace

AllocationFailure::AllocationFailure(int64_t first, int64_t count) {
  g_plan = FailurePlan{};
  g_plan.armed = true;
  g_plan.first = first;
  g_plan.end = first + count;
}
AllocationFailure::~AllocationFailure() { g_plan = FailurePlan{}; }
int64_t AllocationFailure::seen() const { return g_plan.seen; }
size_t AllocationFailure::last_size() const { return g_plan.last_size; }
bool AllocationFailure::failed() const { return g_plan.failed; }

// A refused allocation leaves errno ENOMEM, as the C library's allocator
// does under operator new.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (refuse(size)) return refused();
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (refuse(size)) return refused();
  try {
    return ::operator new[](size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace {

struct MallocPlan {
  bool armed = false;
  size_t size = 0;   // the size that fails
  int64_t seen = 0;  // calls of that size since arming
  int64_t nth = 0;   // the index among them that fails
  bool failed = false;
};
MallocPlan g_malloc_plan;

}  // namespace

MallocFailure::MallocFailure(size_t size, int64_t nth) {
  g_malloc_plan = MallocPlan{};
  g_malloc_plan.armed = true;
  g_malloc_plan.size = size;
  g_malloc_plan.nth = nth;
}
MallocFailure::~MallocFailure() { g_malloc_plan = MallocPlan{}; }
bool MallocFailure::failed() const { return g_malloc_plan.failed; }

#if defined(__SANITIZE_ADDRESS__)

bool MallocFailure::available() { return false; }

#else

bool MallocFailure::available() { return true; }

namespace {

bool refuse_malloc(size_t size) {
  if (!g_malloc_plan.armed || size != g_malloc_plan.size) return false;
  if (g_malloc_plan.seen++ != g_malloc_plan.nth) return false;
  g_malloc_plan.failed = true;
  return true;
}

}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* bytes, size_t size);

void* malloc(size_t size) { return refuse_malloc(size) ? refused() : __libc_malloc(size); }
void* calloc(size_t count, size_t size) {
  // A product that does not fit is the C library's to refuse.
  size_t total = 0;
  if (!__builtin_mul_overflow(count, size, &total) && refuse_malloc(total)) return refused();
  return __libc_calloc(count, size);
}
void* realloc(void* bytes, size_t size) {
  return refuse_malloc(size) ? refused() : __libc_realloc(bytes, size);
}
}

#endif
