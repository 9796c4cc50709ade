#pragma once
#include <cstdint>

// Counts of the global operator new, which a benchmark that links AllocationCounter.cpp
// replaces: a block that must not allocate shows it as a difference of zero.
namespace allocation_counter {

// On every thread since the process started.
std::uint64_t total();
// On the calling thread since it started (another thread's allocations do not count).
std::uint64_t onThisThread();

} // namespace allocation_counter
