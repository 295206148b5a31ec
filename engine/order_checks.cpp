// The order tests: the descents of a run of records, and the ranges of a range table as the
// pair intervals of its member table.
#include "engine/order_checks.h"

#include <algorithm>

namespace kdx {
namespace {

// Nonzero when some record of the run does not have a larger leading u32 than the one before.
template <size_t W>
unsigned Descents(const uint8_t* records, size_t count)
{
  unsigned bad = 0;
  for (size_t i = 1; i < count; ++i) bad |= WordAt(records + (i - 1) * W) >= WordAt(records + i * W);
  return bad;
}

}  // namespace

unsigned DescentsOfWidth(const uint8_t* records, size_t count, size_t width)
{
  switch (width) {
    case 4: return AnyDescent(records, count) ? 1u : 0u;
    case 8: return Descents<8>(records, count);
    case 12: return Descents<12>(records, count);
    case 64: return Descents<64>(records, count);
    default: break;
  }
  unsigned bad = 0;
  for (size_t i = 1; i < count; ++i) bad |= WordAt(records + (i - 1) * width) >= WordAt(records + i * width);
  return bad;
}

// The ranges of a range table as the pair intervals they require of the member table with
// memberCount records, sorted and joined, written over the ranges; false when a range is
// neither empty nor inside the member table (it would reach outside the records, and fails).
bool RangesToIntervals(Counted<uint64_t>* ranges, size_t memberCount)
{
  uint64_t* v = ranges->data;
  size_t n = 0;
  bool sorted = true;
  for (size_t r = 0; r < ranges->count; ++r) {
    const uint32_t first = HighHalf(v[r]);
    const uint32_t last = LowHalf(v[r]);
    if (static_cast<uint32_t>(last + 1) == first) continue;  // empty, wherever it points
    if (first > last || last >= memberCount) return false;
    if (first == last) continue;  // one member: no pair
    if (n > 0 && uint64_t{HighHalf(v[n - 1])} > uint64_t{first} + 1) sorted = false;
    v[n++] = PackPair(first + 1, last);  // n <= r: written where a range was already read
  }
  if (!sorted) std::sort(v, v + n);
  size_t joined = 0;
  for (size_t k = 0; k < n; ++k) {
    if (joined > 0 && uint64_t{HighHalf(v[k])} <= uint64_t{LowHalf(v[joined - 1])} + 1) {
      if (LowHalf(v[k]) > LowHalf(v[joined - 1])) v[joined - 1] = PackPair(HighHalf(v[joined - 1]), LowHalf(v[k]));
    } else {
      v[joined++] = v[k];
    }
  }
  ranges->count = joined;
  return true;
}

// Whether the pair (i - 1, i) lies in one of the sorted, joined pair intervals.
bool PairCovered(const Counted<uint64_t>& intervals, uint64_t i)
{
  const uint64_t* begin = intervals.data;
  const uint64_t* end = begin + intervals.count;
  const uint64_t* at = std::partition_point(begin, end, [i](uint64_t v) { return LowHalf(v) < i; });
  return at != end && HighHalf(*at) <= i;
}

}  // namespace kdx
