// The sort key of a PackageEntry and the insertion of one entry into a sorted array.
#include "engine/package_entry.h"

#include <cstring>

#include "format/version.h"

namespace kdx {
namespace {

int CompareEntries(const PackageEntry& a, const PackageEntry& b)
{
  uint32_t ka[4];
  uint32_t kb[4];
  KeyOf(a, ka);
  KeyOf(b, kb);
  return CompareEntryKey(ka, kb);
}

}  // namespace

void KeyOf(const PackageEntry& entry, uint32_t key[4])
{
  key[0] = entry.lastBuild;
  key[1] = entry.firstBuild;
  key[2] = entry.moduleCode;
  key[3] = entry.moduleNumber;
}

void InsertSorted(GrowArray* array, const PackageEntry& entry)
{
  if (array == nullptr || array->data == nullptr) return;
  // The caller made room; an array without room for one more element is left alone.
  if (array->count >= array->capacity / kPackageEntrySize) return;

  PackageEntry* entries = Entries(*array);
  size_t place = 0;
  if (array->count > 0) {
    size_t lo = 0;
    size_t hi = array->count - 1;
    bool found = false;
    while (hi - lo > 1) {
      const size_t mid = lo + (hi - lo) / 2;
      const int order = CompareEntries(entries[mid], entry);
      if (order == 0) {
        place = mid;
        found = true;
        break;
      }
      if (order > 0)
        hi = mid;
      else
        lo = mid;
    }
    if (!found) {
      if (CompareEntries(entries[lo], entry) >= 0)
        place = lo;
      else if (CompareEntries(entries[hi], entry) >= 0)
        place = hi;
      else
        place = hi + 1;
    }
  }
  std::memmove(&entries[place + 1], &entries[place], (array->count - place) * kPackageEntrySize);
  std::memcpy(&entries[place], &entry, kPackageEntrySize);
  ++array->count;
}

}  // namespace kdx
