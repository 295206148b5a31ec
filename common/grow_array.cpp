// Growth of GrowArray blocks.
#include "common/grow_array.h"

#include <cstring>
#include <limits>

#include "common/memory.h"

namespace kdx {

namespace {

// The element count a block of k elements of size s, count of them in use, grows to for n more
// (n >= 1, count + n > k); false when the size would overflow.
bool GrownElements(size_t k, size_t count, size_t s, size_t n, size_t* elements)
{
  const size_t maxElements = std::numeric_limits<size_t>::max() / s;
  if (count > maxElements || n > maxElements - count || n > maxElements - k) return false;
  size_t grown = k + k / 4;
  if (grown < k) grown = maxElements;  // k + k/4 wrapped
  if (grown == 0) grown = 10;
  // Raised to k + n, and never below what is in use and asked for.
  if (grown < k + n) grown = k + n;
  if (grown < count + n) grown = count + n;
  if (grown > maxElements) grown = count + n > k + n ? count + n : k + n;
  *elements = grown;
  return true;
}

}  // namespace

bool CapacityAfterSingleSteps(const GrowArray& array, size_t s, size_t steps, size_t* capacity)
{
  if (s == 0) return false;
  size_t k = array.capacity / s;
  size_t count = array.count;
  // Between two growths every step only fills the room there is; a growth comes when none is
  // left. Each growth adds a quarter, so this takes a number of rounds logarithmic in steps.
  while (steps > 0) {
    if (count < k) {
      const size_t fill = k - count < steps ? k - count : steps;
      count += fill;
      steps -= fill;
      continue;
    }
    if (!GrownElements(k, count, s, 1, &k)) return false;
  }
  *capacity = k * s;
  return true;
}

bool EnsureCapacity(GrowArray* array, size_t s, size_t n)
{
  if (array == nullptr || s == 0) return false;
  if (n == 0) n = 1;
  const size_t k = array->capacity / s;
  if (array->count <= k && n <= k - array->count) return true;

  size_t grown = 0;
  if (!GrownElements(k, array->count, s, n, &grown)) return false;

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
