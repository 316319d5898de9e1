/*
 * Both nothrow forms ask refuse() first, which counts the request and decides its outcome from one
 * plan shared by the whole binary. An AllocationFailure arms that plan when constructed and clears
 * it when destroyed, so its counts must be read while it lives.
 */
#include "testing/alloc_failure.h"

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

bool refuse(size_t size) {
  if (!g_plan.armed) return false;
  g_plan.last_size = size;
  // Indices start at 0: with first 2 and count 1 the range is [2, 3), so only the third request
  // fails.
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

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (refuse(size)) return nullptr;
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (refuse(size)) return nullptr;
  try {
    return ::operator new[](size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
