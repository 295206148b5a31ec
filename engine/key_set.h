// The key set: membership in the keys that both key tables hold, and the resolution of the
// referring values against it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/work_crew.h"
#include "engine/kept_block.h"

namespace kdx {

// Membership in the sorted keys that 169 and 168 both hold. A bitmap over their span when it
// takes at most eight times the bytes of the keys themselves and 64 KiB (a look-up then costs
// one load); else an index of buckets over the span, at most one per key, each naming where
// its keys begin, so that a look-up reads one bucket and the one or two keys in it. Keys that
// crowd into a bucket are searched by halving, so no look-up costs more than a binary search.
class KeySet {
 public:
  // False when no memory could be had for the bitmap or the index.
  bool Build(const Counted<uint32_t>& keys, KeptBlock& block)
  {
    keys_ = keys.data;
    count_ = keys.count;
    if (keys.count == 0) return true;
    base_ = keys.data[0];
    const uint64_t span = uint64_t{keys.data[keys.count - 1]} - base_ + 1;
    const uint64_t words = (span + 63) / 64;
    if (words * 8 <= uint64_t{keys.count} * 32 + 65536) {
      bits_ = Take<uint64_t>(block, static_cast<size_t>(words));
      if (bits_ == nullptr) return false;
      std::memset(bits_, 0, static_cast<size_t>(words) * 8);
      for (size_t i = 0; i < keys.count; ++i) {
        const uint32_t d = keys.data[i] - base_;
        bits_[d / 64] |= uint64_t{1} << (d % 64);
      }
      span_ = span;
      return true;
    }
    while (((span - 1) >> shift_) + 1 > keys.count) ++shift_;
    buckets_ = static_cast<size_t>(((span - 1) >> shift_) + 1);
    starts_ = Take<uint32_t>(block, buckets_ + 1);
    if (starts_ == nullptr) return false;
    size_t bucket = 0;
    for (size_t i = 0; i < keys.count; ++i) {
      const size_t of = (keys.data[i] - base_) >> shift_;
      while (bucket <= of) starts_[bucket++] = static_cast<uint32_t>(i);
    }
    while (bucket <= buckets_) starts_[bucket++] = static_cast<uint32_t>(keys.count);
    return true;
  }

  // The two loads of a look-up, each asked for early: first the bucket (or the bitmap word),
  // then, once the bucket is there, the keys it names.
  void PrefetchBucket(uint32_t key) const
  {
    const uint64_t d = uint64_t{key} - base_;
    if (key < base_) return;
    if (bits_ != nullptr) {
      if (d < span_) __builtin_prefetch(bits_ + d / 64);
    } else if (starts_ != nullptr && (d >> shift_) < buckets_) {
      __builtin_prefetch(starts_ + (d >> shift_));
    }
  }
  void PrefetchKeys(uint32_t key) const
  {
    const uint64_t d = uint64_t{key} - base_;
    if (starts_ != nullptr && key >= base_ && (d >> shift_) < buckets_)
      __builtin_prefetch(keys_ + starts_[d >> shift_]);
  }

  bool Holds(uint32_t key) const
  {
    if (count_ == 0 || key < base_) return false;
    const uint64_t d = uint64_t{key} - base_;
    if (bits_ != nullptr) return d < span_ && ((bits_[d / 64] >> (d % 64)) & 1) != 0;
    if ((d >> shift_) >= buckets_) return false;
    const uint32_t* begin = keys_ + starts_[d >> shift_];
    const uint32_t* end = keys_ + starts_[(d >> shift_) + 1];
    if (end - begin > 8) return std::binary_search(begin, end, key);
    bool found = false;
    for (const uint32_t* k = begin; k != end; ++k) found |= *k == key;
    return found;
  }

 private:
  const uint32_t* keys_ = nullptr;
  size_t count_ = 0;
  uint32_t base_ = 0;
  uint64_t* bits_ = nullptr;  // the bitmap, or null
  uint64_t span_ = 0;
  uint32_t* starts_ = nullptr;  // the index: buckets_ + 1 key positions, or null
  size_t buckets_ = 0;
  unsigned shift_ = 0;  // a key's bucket: (key - base_) >> shift_
};

// Referring values as they were read, with how many fall into each of 256 parts of the u32
// range (by their top byte), counted as they are gathered.
struct References {
  Counted<uint32_t> values;
  uint32_t parts[256] = {};
  void Add(uint32_t value)
  {
    values.data[values.count++] = value;
    ++parts[value >> 24];
  }
};

// Whether every one of the n ascending references is a key, by one merge with the keys.
bool MergeResolves(const uint32_t* r, size_t n, const Counted<uint32_t>& keys);

// Whether every one of the n references is in the key set, looked up one by one. The look-ups
// a few references ahead are asked for early: where the references are not in order, they go
// all over the key set.
bool LookUpAll(const uint32_t* r, size_t n, const KeySet& set);

// Whether every reference is a key: by one merge with the keys when the references ascend (as
// the sort keys of 103 do); else the references are first put in order of their top byte (one
// pass, into staging), so that the look-ups of each part only touch the keys and the buckets
// of that part of the key set, which stay in the processor's cache.
bool AllResolve(const References& references, const Counted<uint32_t>& keys, const KeySet& set, KeptBlock& staging);

// The keys of both key tables, sorted each: the keys of a that b holds too, written over a
// from its start. Branch-free, since the two sides take turns at random.
size_t IntersectInPlace(uint32_t* a, size_t aCount, const uint32_t* b, size_t bCount);

// The keys of a that b holds too (both ascending), written over a from its start, by the crew;
// answers how many. *faulted is set when a fault ended some of the work on a worker.
size_t IntersectShared(WorkCrew& crew, Counted<uint32_t>& a, const Counted<uint32_t>& b, bool* faulted);

// Whether every reference is a key, by the crew. *faulted is set when a fault ended some of the
// work on a worker.
bool ResolveShared(WorkCrew& crew, const References& references, const Counted<uint32_t>& keys, const KeySet& set,
                   bool* faulted);

}  // namespace kdx
