#include "testing/alloc_failure.h"

#include <cstddef>
#include <new>

namespace {

struct FailurePlan {
  bool armed = false;
  int64_t seen = 0;
  int64_t first = 0;
  int64_t end = 0;
};
FailurePlan plan;

bool should_fail() {
  if (!plan.armed) return false;
  const int64_t index = plan.seen++;
  return index >= plan.first && index < plan.end;
}

}  // namespace

AllocationFailure::AllocationFailure(int64_t first, int64_t count) {
  plan = FailurePlan{true, 0, first, first + count};
}

AllocationFailure::~AllocationFailure() { plan.armed = false; }

int64_t AllocationFailure::seen() const { return plan.seen; }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (should_fail()) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (should_fail()) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}
