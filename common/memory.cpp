// Heap blocks through malloc, with the allocation-failure hook used by the tests.
#include "common/memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace kdx {
namespace {

// Negative means no limit, and 0 means that each further allocation fails.
std::atomic<long> g_allocationsLeft{-1};

bool AllocationAllowed()
{
  long left = g_allocationsLeft.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (left == 0) return false;
    // A failed exchange reloads left, so threads never spend the same allowance twice: with 1
    // left, the loser sees 0 and is refused.
    if (g_allocationsLeft.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return true;
}

}  // namespace

void* Allocate(size_t size)
{
  if (!AllocationAllowed()) return nullptr;
  // malloc(0) may return null, which callers would take for failure.
  return std::malloc(size == 0 ? 1 : size);
}

void* AllocateZeroed(size_t size)
{
  if (!AllocationAllowed()) return nullptr;
  return std::calloc(size == 0 ? 1 : size, 1);
}

void* Reallocate(void* block, size_t size)
{
  // Refused before realloc runs, so the block stays intact.
  if (!AllocationAllowed()) return nullptr;
  return std::realloc(block, size == 0 ? 1 : size);
}

void Release(void* block) { std::free(block); }

void SetAllocationFailureAfter(long allowed)
{
  g_allocationsLeft.store(allowed < 0 ? -1 : allowed, std::memory_order_relaxed);
}

}  // namespace kdx
