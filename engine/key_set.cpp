// The resolution of referring values against the keys: by one merge where they ascend, else
// by look-ups in the key set, part by part of the u32 range.
#include "engine/key_set.h"

#include <algorithm>

namespace kdx {
namespace {

// Below this many references the look-ups go straight into the key set.
constexpr size_t kSortReferencesFrom = 65536;

// The last steps shared out among threads: the keys both key tables hold, and the look-ups of
// the references, each split into this many jobs.
constexpr size_t kMostJobs = 32;

// The keys of a that b holds too, in slices of a: every slice is intersected where it lies, with
// the keys of b from its first key up to the next slice's first (found before the jobs run, so
// that no job reads where another writes), then the slices are moved together.
struct IntersectJobs {
  uint32_t* a;
  size_t aCount;
  const uint32_t* b;
  size_t parts;
  size_t from[kMostJobs + 1];   // of a
  size_t bFrom[kMostJobs + 1];  // of b
  size_t both[kMostJobs];
};

void IntersectJob(void* context, size_t j)
{
  auto& w = *static_cast<IntersectJobs*>(context);
  w.both[j] =
      IntersectInPlace(w.a + w.from[j], w.from[j + 1] - w.from[j], w.b + w.bFrom[j], w.bFrom[j + 1] - w.bFrom[j]);
}

// The references in stretches, each resolved by a merge when it ascends, else by look-ups.
struct ResolveJobs {
  const uint32_t* r;
  size_t n;
  const Counted<uint32_t>* keys;
  const KeySet* set;
  size_t parts;
  bool sound[kMostJobs];
};

void ResolveJob(void* context, size_t j)
{
  auto& w = *static_cast<ResolveJobs*>(context);
  const size_t from = w.n * j / w.parts;
  const size_t to = w.n * (j + 1) / w.parts;
  const uint32_t* r = w.r + from;
  w.sound[j] = std::is_sorted(r, w.r + to) ? MergeResolves(r, to - from, *w.keys) : LookUpAll(r, to - from, *w.set);
}

// How many jobs the last steps are split into: a few per thread, so that the threads end at
// about the same time, and none for fewer than a few thousand values.
size_t JobsFor(const WorkCrew& crew, size_t values)
{
  const size_t threads = crew.Threads() + 1;
  return std::max<size_t>(1, std::min({kMostJobs, 4 * threads, values / 4096}));
}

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

// The keys of a that b holds too (both ascending), written over a from its start, by the crew.
size_t IntersectShared(WorkCrew& crew, Counted<uint32_t>& a, const Counted<uint32_t>& b, bool* faulted)
{
  IntersectJobs w;
  w.a = a.data;
  w.aCount = a.count;
  w.b = b.data;
  w.parts = JobsFor(crew, a.count);
  for (size_t j = 0; j <= w.parts; ++j) {
    w.from[j] = a.count * j / w.parts;
    w.bFrom[j] = j == 0 ? 0
                 : j == w.parts
                     ? b.count
                     : static_cast<size_t>(std::lower_bound(b.data, b.data + b.count, a.data[w.from[j]]) - b.data);
  }
  if (!crew.RunJobs(w.parts, IntersectJob, &w)) *faulted = true;
  size_t both = 0;
  for (size_t j = 0; j < w.parts; ++j) {
    if (both != w.from[j]) std::memmove(a.data + both, a.data + w.from[j], w.both[j] * sizeof(uint32_t));
    both += w.both[j];
  }
  return both;
}

// Whether every reference is a key, by the crew.
bool ResolveShared(WorkCrew& crew, const References& references, const Counted<uint32_t>& keys, const KeySet& set,
                   bool* faulted)
{
  ResolveJobs w;
  w.r = references.values.data;
  w.n = references.values.count;
  w.keys = &keys;
  w.set = &set;
  w.parts = JobsFor(crew, w.n);
  if (!crew.RunJobs(w.parts, ResolveJob, &w)) *faulted = true;
  return std::all_of(w.sound, w.sound + w.parts, [](bool sound) { return sound; });
}

}  // namespace kdx
