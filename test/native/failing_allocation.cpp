/*
 * Sends every replaced operator new through one malloc wrapper, which returns null while two
 * process-wide atomics tell it to. A FailingAllocations object sets them and its destructor resets
 * them, so all threads share one setting, and the end of one guard disarms any other still alive.
 */
#include "failing_allocation.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

std::atomic<std::size_t> failFrom{std::numeric_limits<std::size_t>::max()};
std::atomic<int> failuresLeft{0};

void* allocate(std::size_t size) noexcept {
  if (size >= failFrom.load(std::memory_order_relaxed)) {
    // With a count of 2, two large requests get null as it drops to 1 and then 0, and later ones
    // reach malloc. A negative count is never lowered.
    int left = failuresLeft.load(std::memory_order_relaxed);
    while (left != 0) {
      if (left < 0 || failuresLeft.compare_exchange_weak(left, left - 1)) return nullptr;
    }
  }
  // malloc(0) may return null, which operator new would take for a failure.
  return std::malloc(size > 0 ? size : 1);
}

}  // namespace

namespace velmora::testing {

FailingAllocations::FailingAllocations(std::size_t bytes, int times) {
  // The count goes in first: until the limit drops, no allocation looks at it.
  failuresLeft.store(times);
  failFrom.store(bytes);
}

FailingAllocations::~FailingAllocations() {
  failFrom.store(std::numeric_limits<std::size_t>::max());
  failuresLeft.store(0);
}

}  // namespace velmora::testing

// The array forms and the sized and nothrow deletes default to these.
void* operator new(std::size_t size) {
  if (void* memory = allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
