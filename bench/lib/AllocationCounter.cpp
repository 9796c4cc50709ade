#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> everyThread{0};
thread_local std::uint64_t thisThread = 0;

} // namespace

std::uint64_t allocation_counter::total()
{
    return everyThread.load(std::memory_order_relaxed);
}

std::uint64_t allocation_counter::onThisThread()
{
    return thisThread;
}

void* operator new(std::size_t size)
{
    everyThread.fetch_add(1, std::memory_order_relaxed);
    ++thisThread;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// These replace the global pair, so free() is the right match for the malloc() above; the
// compiler only sees a delete meeting free().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop
