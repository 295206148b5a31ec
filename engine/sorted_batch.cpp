// The sorted batch of a scan: its pending entries kept, then placed into the array all at once
// where one sorted insertion after another would have put them.
#include "engine/sorted_batch.h"

#include <algorithm>
#include <cstring>

#include "common/fenwick.h"
#include "common/memory.h"

namespace kdx {
namespace {

// Where InsertSorted puts an entry into count sorted entries of which `smaller` have a smaller
// key and `equal` the same key: its search, with every comparison answered by rank.
size_t PlaceOf(size_t count, size_t smaller, size_t equal)
{
  if (count == 0) return 0;
  auto order = [&](size_t i) { return i < smaller ? -1 : i < smaller + equal ? 0 : 1; };
  size_t lo = 0;
  size_t hi = count - 1;
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    const int o = order(mid);
    if (o == 0) return mid;
    if (o > 0)
      hi = mid;
    else
      lo = mid;
  }
  if (order(lo) >= 0) return lo;
  if (order(hi) >= 0) return hi;
  return hi + 1;
}

// An entry's key as two numbers whose order is that of CompareEntryKey, and the entry.
struct Ranked {
  uint64_t high;  // lastBuild, firstBuild
  uint64_t low;   // moduleCode, moduleNumber
  uint32_t t;
};

// Work blocks of PlaceAll, total values each.
struct Work {
  OwnedArray<Ranked> ranked;
  OwnedArray<uint32_t> index;  // each entry's key rank, then its final index
  FenwickTree<uint32_t> tree;  // per key rank, then per final index
  OwnedArray<uint32_t> place;
  OwnedArray<uint32_t> seen;  // per key rank: the entries of that key already placed

  // False when memory cannot be had.
  bool Reset(size_t total)
  {
    return ranked.Reset(total) && index.Reset(total) && tree.Reset(total) && place.Reset(total) && seen.Reset(total);
  }
};

// The final index of each of the `before` entries of the array (t < before) and the pending
// ones (t = before + i) into work.index[t], from the keys in work.ranked.
void FinalIndexes(Work& work, size_t before, size_t total)
{
  std::sort(work.ranked.Data(), work.ranked.Data() + total,
            [](const Ranked& a, const Ranked& b) { return a.high != b.high ? a.high < b.high : a.low < b.low; });
  uint32_t rank = 0;
  for (size_t i = 0; i < total; ++i) {
    const Ranked& r = work.ranked[i];
    if (i > 0 && (r.high != work.ranked[i - 1].high || r.low != work.ranked[i - 1].low)) ++rank;
    work.index[r.t] = rank;
  }
  // Each entry's place when it came: the entries already there went in at the end, each in
  // turn; an entry whose key none before it has goes just past the smaller ones (the search
  // meets no equal key); one whose key is there already goes where the search meets it.
  std::memset(work.seen.Data(), 0, total * sizeof(uint32_t));
  for (size_t t = 0; t < total; ++t) {
    const uint32_t r = work.index[t];
    if (t < before) {
      work.place[t] = static_cast<uint32_t>(t);
    } else {
      const uint32_t smaller = work.tree.SumBelow(r);
      work.place[t] = work.seen[r] == 0 ? smaller : static_cast<uint32_t>(PlaceOf(t, smaller, work.seen[r]));
    }
    work.tree.Add(r, 1);
    ++work.seen[r];
  }
  // Latest first: each entry takes the free index that its place counts to. At the start
  // every index is free.
  work.tree.Fill(1);
  for (size_t t = total; t-- > 0;) {
    // The smallest index with place[t] + 1 free indexes up to it: as many as have at most
    // place[t] free ones before them.
    const uint32_t place = work.place[t];
    const size_t at = work.tree.LongestPrefix([place](size_t, uint32_t freeBefore) { return freeBefore <= place; });
    work.tree.Add(at, 0u - 1u);
    work.index[t] = static_cast<uint32_t>(at);
  }
}

Ranked RankedOf(const uint32_t key[4], size_t t)
{
  return Ranked{(uint64_t{key[0]} << 32) | key[1], (uint64_t{key[2]} << 32) | key[3], static_cast<uint32_t>(t)};
}

}  // namespace

void SortedBatch::Add(const PackageEntry& entry)
{
  if (oneByOne_) return InsertNow(entry);
  const size_t length = std::strlen(entry.relativePath);
  if ((count_ == pending_.Capacity() && !pending_.GrowTo(count_ + 1)) ||
      (textUsed_ + length >= text_.Capacity() && !text_.GrowTo(textUsed_ + length + 1)) ||
      count_ >= UINT32_MAX - array_->count) {
    // From here on one by one, after what is pending.
    Finish();
    oneByOne_ = true;
    return InsertNow(entry);
  }
  Pending& p = pending_[count_++];
  KeyOf(entry, p.key);
  p.textAt = textUsed_;
  p.length = length;
  std::memcpy(text_.Data() + textUsed_, entry.relativePath, length);
  textUsed_ += length;
}

void SortedBatch::Finish()
{
  if (count_ > 0 && !PlaceAll()) {
    for (size_t i = 0; i < count_; ++i) InsertNow(EntryOf(pending_[i]));
  }
  count_ = 0;
  textUsed_ = 0;
}

PackageEntry SortedBatch::EntryOf(const Pending& p) const
{
  PackageEntry entry{};
  WriteEntry(p, &entry);
  return entry;
}

void SortedBatch::WriteEntry(const Pending& p, PackageEntry* entry) const
{
  entry->lastBuild = p.key[0];
  entry->firstBuild = p.key[1];
  entry->moduleCode = p.key[2];
  entry->moduleNumber = p.key[3];
  std::memcpy(entry->relativePath, text_.Data() + p.textAt, p.length);
}

void SortedBatch::InsertNow(const PackageEntry& entry)
{
  if (EnsureCapacity(array_, kPackageEntrySize, 1)) InsertSorted(array_, entry);
}

bool SortedBatch::PlaceAll()
{
  const size_t before = array_->count;
  const size_t total = before + count_;
  size_t capacity = 0;
  if (total > SIZE_MAX / sizeof(Ranked) || !CapacityAfterSingleSteps(*array_, kPackageEntrySize, count_, &capacity))
    return false;
  Work work;
  if (!work.Reset(total)) return false;
  auto* block = static_cast<uint8_t*>(AllocateZeroed(capacity));
  if (block == nullptr) return false;
  const PackageEntry* existing = Entries(*array_);
  for (size_t t = 0; t < before; ++t) {
    uint32_t key[4];
    KeyOf(existing[t], key);
    work.ranked[t] = RankedOf(key, t);
  }
  for (size_t i = 0; i < count_; ++i) work.ranked[before + i] = RankedOf(pending_[i].key, before + i);
  FinalIndexes(work, before, total);
  // Written in the order of the block, which is met page by page, from the entry each index
  // takes.
  uint32_t* entryAt = work.place.Data();
  for (size_t t = 0; t < total; ++t) entryAt[work.index[t]] = static_cast<uint32_t>(t);
  auto* entries = reinterpret_cast<PackageEntry*>(block);
  for (size_t at = 0; at < total; ++at) {
    const size_t t = entryAt[at];
    if (t < before)
      entries[at] = existing[t];
    else
      WriteEntry(pending_[t - before], &entries[at]);
  }
  Release(array_->data);
  array_->data = block;
  array_->capacity = capacity;
  array_->count = total;
  return true;
}

}  // namespace kdx
