// GrowArray: a growable array of fixed-size elements, and its growth step EnsureCapacity.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdx {

struct GrowArray {
  uint8_t* data = nullptr;  // null when nothing was ever allocated
  size_t count = 0;         // elements in use
  size_t capacity = 0;      // bytes allocated
};

// Makes room for n more elements of size s (n = 0 counts as 1). With k = capacity / s, nothing
// changes while count + n <= k; otherwise the block grows to k + k/4 elements (10 when that is
// 0, k + n when still smaller), zero-filled, the count * s used bytes copied over. Fails, with
// the array unchanged, when s is 0, the size overflows or the allocation fails. Never shrinks.
[[nodiscard]] bool EnsureCapacity(GrowArray* array, size_t s, size_t n);

// The capacity in bytes that `steps` rounds of EnsureCapacity(array, s, 1) followed by one more
// element in use would leave the array with, none failing for want of memory; nothing is
// allocated. False when s is 0 or a growth on the way would overflow. Lets a caller that adds
// many elements at once make the block they grow into in one allocation.
[[nodiscard]] bool CapacityAfterSingleSteps(const GrowArray& array, size_t s, size_t steps, size_t* capacity);

// Releases the block and empties the array.
void ClearGrowArray(GrowArray* array);

}  // namespace kdx
