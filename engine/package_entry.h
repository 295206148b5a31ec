// PackageEntry: one package or live-store file of the store state, its sort key and the sorted
// insertion that keeps the state's arrays in key order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/grow_array.h"

namespace kdx {

constexpr size_t kPackageEntrySize = 276;
constexpr size_t kRelativePathSize = 260;

// One package or live-store file. The first four fields are the sort key.
struct PackageEntry {
  uint32_t lastBuild;
  uint32_t firstBuild;
  uint32_t moduleCode;
  uint32_t moduleNumber;
  char relativePath[kRelativePathSize];  // path below the store root, at most 259 characters
};
static_assert(sizeof(PackageEntry) == kPackageEntrySize, "PackageEntry is 276 bytes");

// The entries of an array of PackageEntry.
inline PackageEntry* Entries(const GrowArray& array) { return reinterpret_cast<PackageEntry*>(array.data); }

// The sort key of an entry: lastBuild, firstBuild, moduleCode, moduleNumber (CompareEntryKey).
void KeyOf(const PackageEntry& entry, uint32_t key[4]);

// Inserts the entry into the array (of PackageEntry, in ascending key order) where a binary
// search of the keys meets it; the caller made room for it (EnsureCapacity). An array without
// a block or without room for one more entry is left alone.
void InsertSorted(GrowArray* array, const PackageEntry& entry);

}  // namespace kdx
