// The library's heap blocks: one allocation and one release for every block a read hands out,
// with a test hook that makes allocations fail.
#pragma once

#include <cstddef>

namespace kdx {

// A block of size bytes (uninitialised), or null. Size 0 gives a valid one-byte block.
void* Allocate(size_t size);
// A block of size bytes filled with zeros, or null.
void* AllocateZeroed(size_t size);
// Releases a block from Allocate or AllocateZeroed; null is accepted.
void Release(void* block);

// FreeAndNull: when variable is not null and holds a block, releases it and clears it. Always true.
template <typename T>
bool FreeAndNull(T** variable)
{
  if (variable != nullptr && *variable != nullptr) {
    Release(const_cast<void*>(static_cast<const void*>(*variable)));
    *variable = nullptr;
  }
  return true;
}

// Test hook: after `allowed` more successful allocations, every allocation fails until the hook
// is cleared with a negative value (the default). Counts across all threads.
void SetAllocationFailureAfter(long allowed);

}  // namespace kdx
