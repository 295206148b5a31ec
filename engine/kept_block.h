// The blocks a verification keeps for the next one, and the counted runs of values it fills
// in them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/owned_array.h"
#include "platform/system.h"

namespace kdx {

// A block kept from one verification to the next and grown when a larger one is asked for, so
// that a verification of a store of the same size as the last one allocates nothing and the
// kernel does not have to hand out (and zero) fresh pages for it. One of a large page or more
// starts on a large-page boundary, with the large-page hint, so that filling it the first time
// costs a few page faults instead of one every 4 KiB; a smaller one on a cache line.
using KeptBlock = OwnedArray<uint8_t>;
inline constexpr BlockPlacement kKeptBlockPlacement{64, kLargePageSize, AdviseLargePages};

// Room for at least n elements of T at the start of the block, whose contents are not kept;
// null when the size overflows or no memory can be had.
template <typename T>
T* Take(KeptBlock& block, size_t n)
{
  if (n > SIZE_MAX / sizeof(T)) return nullptr;
  if (!block.Reserve(n * sizeof(T), kKeptBlockPlacement)) return nullptr;
  return reinterpret_cast<T*>(block.Data());
}

// Elements of T at the start of a kept block, counted as they are filled.
template <typename T>
struct Counted {
  T* data = nullptr;
  size_t count = 0;
  // Room for n elements, none counted yet; false when none can be had.
  bool Reserve(KeptBlock& block, size_t n)
  {
    count = 0;
    data = Take<T>(block, n);
    return data != nullptr;
  }
};

}  // namespace kdx
