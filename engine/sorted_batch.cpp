// The sorted batch of a scan: its pending entries kept, then placed into the array all at once
// where one sorted insertion after another would have put them.
#include "engine/sorted_batch.h"

#include <algorithm>
#include <cstring>

#include "common/memory.h"

namespace kdx {
namespace {

void Add1(uint32_t* tree, size_t size, size_t at, uint32_t delta)
{
  for (size_t i = at + 1; i <= size; i += i & (0 - i)) tree[i - 1] += delta;
}

// The sum of the counts below index at.
uint32_t SumBelow(const uint32_t* tree, size_t at)
{
  uint32_t sum = 0;
  for (size_t i = at; i > 0; i -= i & (0 - i)) sum += tree[i - 1];
  return sum;
}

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
  Ranked* ranked;
  uint32_t* index;  // each entry's key rank, then its final index
  uint32_t* tree;
  uint32_t* place;
  uint32_t* seen;  // per key rank: the entries of that key already placed
};

// The final index of each of the `before` entries of the array (t < before) and the pending
// ones (t = before + i) into work.index[t], from the keys in work.ranked.
void FinalIndexes(const Work& work, size_t before, size_t total)
{
  std::sort(work.ranked, work.ranked + total,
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
  std::memset(work.tree, 0, total * sizeof(uint32_t));
  std::memset(work.seen, 0, total * sizeof(uint32_t));
  for (size_t t = 0; t < total; ++t) {
    const uint32_t r = work.index[t];
    if (t < before) {
      work.place[t] = static_cast<uint32_t>(t);
    } else {
      const uint32_t smaller = SumBelow(work.tree, r);
      work.place[t] = work.seen[r] == 0 ? smaller : static_cast<uint32_t>(PlaceOf(t, smaller, work.seen[r]));
    }
    Add1(work.tree, total, r, 1);
    ++work.seen[r];
  }
  // Latest first: each entry takes the free index that its place counts to. At the start
  // every index is free: a node of the tree counts all the indexes it covers.
  for (size_t i = 1; i <= total; ++i) work.tree[i - 1] = static_cast<uint32_t>(i & (0 - i));
  size_t top = 1;
  while (top * 2 <= total) top *= 2;
  for (size_t t = total; t-- > 0;) {
    size_t at = 0;  // the smallest index with place[t] + 1 free indexes up to it
    uint32_t left = work.place[t] + 1;
    for (size_t step = top; step > 0; step /= 2) {
      if (at + step <= total && work.tree[at + step - 1] < left) {
        at += step;
        left -= work.tree[at - 1];
      }
    }
    Add1(work.tree, total, at, 0u - 1u);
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
  const Work work{static_cast<Ranked*>(Allocate(total * sizeof(Ranked))),
                  static_cast<uint32_t*>(Allocate(total * sizeof(uint32_t))),
                  static_cast<uint32_t*>(Allocate(total * sizeof(uint32_t))),
                  static_cast<uint32_t*>(Allocate(total * sizeof(uint32_t))),
                  static_cast<uint32_t*>(Allocate(total * sizeof(uint32_t)))};
  auto* block = static_cast<uint8_t*>(AllocateZeroed(capacity));
  const bool room = work.ranked != nullptr && work.index != nullptr && work.tree != nullptr &&
                    work.place != nullptr && work.seen != nullptr && block != nullptr;
  if (room) {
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
    uint32_t* entryAt = work.place;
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
    block = nullptr;
  }
  Release(work.ranked);
  Release(work.index);
  Release(work.tree);
  Release(work.place);
  Release(work.seen);
  Release(block);
  return room;
}

}  // namespace kdx
