#include "testing/alloc_failure.h"

#include <new>

namespace {

struct State {
  bool active = false;
  unsigned fail_at = 0;
  unsigned count = 0;
  size_t last_size = 0;
  bool failed = false;
};
State g_state;

bool refuse(size_t size) {
  if (!g_state.active) return false;
  g_state.last_size = size;
  if (++g_state.count != g_state.fail_at) return false;
  g_state.failed = true;
  return true;
}

}  // namespace

NothrowAllocations::NothrowAllocations(unsigned fail_at) {
  g_state = State{};
  g_state.active = true;
  g_state.fail_at = fail_at;
}

NothrowAllocations::~NothrowAllocations() { g_state = State{}; }

unsigned NothrowAllocations::count() const { return g_state.count; }
size_t NothrowAllocations::last_size() const { return g_state.last_size; }
bool NothrowAllocations::failed() const { return g_state.failed; }

// Both go on to the throwing forms, so a sanitizer still pairs each
// allocation with its own kind of delete.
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
