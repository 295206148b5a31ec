// Growth of GrowArray blocks.
#include "common/grow_array.h"

#include <cstring>
#include <limits>

#include "common/memory.h"

namespace kdx {

bool EnsureCapacity(GrowArray* array, size_t s, size_t n)
{
  if (array == nullptr || s == 0) return false;
  if (n == 0) n = 1;
  const size_t k = array->capacity / s;
  if (array->count <= k && n <= k - array->count) return true;

  const size_t maxElements = std::numeric_limits<size_t>::max() / s;
  if (array->count > maxElements || n > maxElements - array->count || n > maxElements - k) return false;
  size_t grown = k + k / 4;
  if (grown < k) grown = maxElements;  // k + k/4 wrapped
  if (grown == 0) grown = 10;
  // Raised to k + n, and never below what is in use and asked for.
  if (grown < k + n) grown = k + n;
  if (grown < array->count + n) grown = array->count + n;
  if (grown > maxElements) grown = array->count + n > k + n ? array->count + n : k + n;

  auto* block = static_cast<uint8_t*>(AllocateZeroed(grown * s));
  if (block == nullptr) return false;
  if (array->data != nullptr) {
    std::memcpy(block, array->data, array->count * s);
    Release(array->data);
  }
  array->data = block;
  array->capacity = grown * s;
  return true;
}

void ClearGrowArray(GrowArray* array)
{
  if (array == nullptr) return;
  FreeAndNull(&array->data);
  array->count = 0;
  array->capacity = 0;
}

}  // namespace kdx
