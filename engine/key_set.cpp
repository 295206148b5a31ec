// The resolution of referring values against the keys: by one merge where they ascend, else
// by look-ups in the key set, part by part of the u32 range.
#include "engine/key_set.h"

#include <algorithm>

namespace kdx {
namespace {

// Below this many references the look-ups go straight into the key set.
constexpr size_t kSortReferencesFrom = 65536;

}  // namespace

// Whether every one of the n ascending references is a key, by one merge with the keys.
bool MergeResolves(const uint32_t* r, size_t n, const Counted<uint32_t>& keys)
{
  if (n == 0) return true;
  size_t k = static_cast<size_t>(std::lower_bound(keys.data, keys.data + keys.count, r[0]) - keys.data);
  for (size_t i = 0; i < n; ++i) {
    while (k < keys.count && keys.data[k] < r[i]) ++k;
    if (k == keys.count || keys.data[k] != r[i]) return false;
  }
  return true;
}

// Whether every one of the n references is in the key set, looked up one by one. The look-ups
// a few references ahead are asked for early: where the references are not in order, they go
// all over the key set.
bool LookUpAll(const uint32_t* r, size_t n, const KeySet& set)
{
  constexpr size_t kAhead = 16;
  bool sound = true;
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 * kAhead < n) set.PrefetchBucket(r[i + 2 * kAhead]);
    if (i + kAhead < n) set.PrefetchKeys(r[i + kAhead]);
    sound &= set.Holds(r[i]);
  }
  return sound;
}

// Whether every reference is a key: by one merge with the keys when the references ascend (as
// the sort keys of 103 do); else the references are first put in order of their top byte (one
// pass, into staging), so that the look-ups of each part only touch the keys and the buckets
// of that part of the key set, which stay in the processor's cache.
bool AllResolve(const References& references, const Counted<uint32_t>& keys, const KeySet& set, KeptBlock& staging)
{
  const uint32_t* r = references.values.data;
  const size_t n = references.values.count;
  if (std::is_sorted(r, r + n)) return MergeResolves(r, n, keys);
  if (n >= kSortReferencesFrom) {
    auto* sorted = Take<uint32_t>(staging, n);
    if (sorted != nullptr) {
      size_t at[256];
      size_t total = 0;
      for (size_t part = 0; part < 256; ++part) {
        at[part] = total;
        total += references.parts[part];
      }
      if (total == n) {
        for (size_t i = 0; i < n; ++i) sorted[at[r[i] >> 24]++] = r[i];
        r = sorted;
      }
    }
  }
  return LookUpAll(r, n, set);
}

// The keys of both key tables, sorted each: the keys of a that b holds too, written over a
// from its start. Branch-free, since the two sides take turns at random.
size_t IntersectInPlace(uint32_t* a, size_t aCount, const uint32_t* b, size_t bCount)
{
  size_t i = 0;
  size_t j = 0;
  size_t both = 0;
  while (i < aCount && j < bCount) {
    const uint32_t x = a[i];
    const uint32_t y = b[j];
    a[both] = x;
    both += x == y;
    i += x <= y;
    j += y <= x;
  }
  return both;
}

}  // namespace kdx
