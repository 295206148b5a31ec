// The library's heap blocks: one allocation and one release for every block a read hands out,
// with a test hook that makes allocations fail.
#pragma once

#include <cstddef>

namespace kdx {

// A block of size bytes (uninitialised), or null. Size 0 gives a valid one-byte block.
void* Allocate(size_t size);
// A block of size bytes filled with zeros, or null.
void* AllocateZeroed(size_t size);
// The block resized to size bytes, its first bytes kept up to the smaller size, the rest
// uninitialised; it may have moved. Null when no memory can be had: the block is then
// unchanged and still the caller's. A large block usually grows without being copied.
void* Reallocate(void* block, size_t size);
// Releases a block from Allocate, AllocateZeroed or Reallocate; null is accepted.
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
