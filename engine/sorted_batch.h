// SortedBatch: the entries a scan adds to one of the store state's arrays, kept while the scan
// runs and put into the array at its end where one sorted insertion after another would have
// put them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/grow_array.h"
#include "common/owned_array.h"
#include "engine/package_entry.h"

namespace kdx {

// The entries a scan adds to one of the state's arrays, in the order the walk found them, put
// into the array at the end of the scan where one insertion after another would have put them.
// Each entry's place among those already there follows from how many of them have a smaller
// key and how many an equal one (the binary search of InsertSorted compares keys only), which
// a count per key rank answers; the places then give every entry's final index, latest first,
// each taking the free index its place names. So a scan of n files costs O(n log n) instead of
// the O(n^2) moves of inserting one by one.
//
// While the scan runs an entry is kept as its key and its relative path in a block of text;
// at the end the array gets, in one allocation, the block that one EnsureCapacity after another
// would have grown it to, and every entry is written once, at its final index. Without memory
// for that the pending entries are inserted one by one, each with its own EnsureCapacity, as a
// scan without a batch adds them, and so are the entries after them.
class SortedBatch {
 public:
  // The batch adds to `array` (of PackageEntry, in ascending key order), which stays the
  // caller's and must outlive the batch.
  explicit SortedBatch(GrowArray* array) : array_(array) {}
  SortedBatch(const SortedBatch&) = delete;
  SortedBatch& operator=(const SortedBatch&) = delete;

  // Keeps the entry for Finish, or, once memory ran out, inserts it at once (an entry that no
  // memory can be had for is left out, as InsertSorted after a failed EnsureCapacity leaves it).
  void Add(const PackageEntry& entry);
  // Puts the pending entries into the array.
  void Finish();

 private:
  struct Pending {
    uint32_t key[4];
    size_t textAt;  // the relative path: length bytes of text_ from here
    size_t length;
  };

  PackageEntry EntryOf(const Pending& p) const;
  // The key and path of p into an entry that is all zeros.
  void WriteEntry(const Pending& p, PackageEntry* entry) const;
  void InsertNow(const PackageEntry& entry);
  // Every pending entry written at its final index into a new block of the array. False, with
  // the array unchanged, when memory cannot be had.
  bool PlaceAll();

  GrowArray* array_;
  OwnedArray<Pending> pending_;
  size_t count_ = 0;
  OwnedArray<char> text_;
  size_t textUsed_ = 0;
  bool oneByOne_ = false;
};

}  // namespace kdx
