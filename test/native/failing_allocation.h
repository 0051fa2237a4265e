// Makes large allocations fail on demand, for the paths where running out of
// memory must become a failure value. The test binary replaces the global
// operator new (failing_allocation.cpp); unarmed, it is plain malloc.
#pragma once

#include <cstddef>

namespace velmora::testing {

// While alive, allocations of at least `bytes` fail: the first `times` of
// them, or all with a negative count.
class FailingAllocations {
 public:
  FailingAllocations(std::size_t bytes, int times);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace velmora::testing
