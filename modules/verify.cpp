// Verification of a store folder: the thirty module files read in slot order, the ordering of
// every table and the references of tables 103, 107 and 159 to the key tables 169 and 168.
#include "modules/verify.h"

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/paths.h"
#include "engine/slot_table.h"
#include "modules/container.h"

namespace kdx {
namespace {

// Slot positions of the catalogue that the tests name.
constexpr size_t kPosition103 = 1;  // range table of 104
constexpr size_t kPosition104 = 2;  // member table
constexpr size_t kPosition105 = 3;  // range table of 106
constexpr size_t kPosition106 = 4;  // member table
constexpr size_t kPosition107 = 5;
constexpr size_t kPosition159 = 7;
constexpr size_t kPosition169 = 8;
constexpr size_t kPosition168 = 9;

// A range record: sort key, first and last member index (inclusive).
constexpr size_t kRangeWidth = 12;
constexpr size_t kRangeFirstOffset = 4;
constexpr size_t kRangeLastOffset = 8;
constexpr size_t kMemberWidth = 4;
// The referring field of tables 107 and 159, and the value of 159 that refers to nothing.
constexpr size_t kReferenceOffset = 4;
constexpr uint32_t kNoReference = 0xFFFFFFFFu;

uint32_t KeyAt(const ModuleSlot& slot, size_t index)
{
  return LoadU32(slot.records.data + index * slot.recordWidth);
}

// Every two neighbours of the table ascend strictly by their leading u32.
bool TableAscends(const ModuleSlot& slot)
{
  for (size_t i = 1; i < slot.records.count; ++i) {
    if (KeyAt(slot, i - 1) >= KeyAt(slot, i)) return false;
  }
  return true;
}

// Inside every range of the range table, the member values ascend strictly. An empty range
// (last = first - 1, modulo 2^32) holds nothing and passes wherever it points; a range that
// would reach outside the member table fails, so nothing beyond the member records is read.
bool RangesAscend(const ModuleSlot& ranges, const ModuleSlot& members)
{
  if (ranges.recordWidth != kRangeWidth || members.recordWidth != kMemberWidth) return false;
  const size_t memberCount = members.records.count;
  for (size_t r = 0; r < ranges.records.count; ++r) {
    const uint8_t* range = ranges.records.data + r * kRangeWidth;
    const uint32_t first = LoadU32(range + kRangeFirstOffset);
    const uint32_t last = LoadU32(range + kRangeLastOffset);
    if (static_cast<uint32_t>(last + 1) == first) continue;
    if (first > last || last >= memberCount) return false;
    for (size_t i = size_t{first} + 1; i <= last; ++i) {
      if (KeyAt(members, i - 1) >= KeyAt(members, i)) return false;
    }
  }
  return true;
}

bool OrderingHolds(const ModuleSlot* slots, size_t position)
{
  if (position == kPosition104) return RangesAscend(slots[kPosition103], slots[kPosition104]);
  if (position == kPosition106) return RangesAscend(slots[kPosition105], slots[kPosition106]);
  return TableAscends(slots[position]);
}

// Binary search over a table the ordering test has shown to ascend strictly.
bool HoldsKey(const ModuleSlot& slot, uint32_t key)
{
  size_t low = 0;
  size_t high = slot.records.count;
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    const uint32_t here = KeyAt(slot, mid);
    if (here == key) return true;
    if (here < key) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return false;
}

// Tests the field at offset of every record of the slot against both key tables; true when
// every reference resolves. Every record is tested, as one group.
bool ReferencesResolve(const ModuleSlot* slots, size_t position, size_t offset, bool skipNone)
{
  const ModuleSlot& slot = slots[position];
  bool sound = true;
  for (size_t i = 0; i < slot.records.count; ++i) {
    const uint32_t reference = LoadU32(slot.records.data + i * slot.recordWidth + offset);
    if (skipNone && reference == kNoReference) continue;
    if (!HoldsKey(slots[kPosition169], reference) || !HoldsKey(slots[kPosition168], reference)) {
      sound = false;
    }
  }
  return sound;
}

Result VerifyLoaded(ModuleSlot* slots, const char* storeDirectory)
{
  Result result = 0;
  for (size_t p = 0; p < kSlotCount; ++p) {
    ModuleSlot& slot = slots[p];
    char path[kPathSlotSize];
    if (!JoinPath(path, sizeof path, {storeDirectory, slot.fileName})) return DFE_READ_FAILED;
    uint8_t* block = nullptr;
    size_t length = 0;
    DataVersion version;
    if (!ReadModuleFile(path, &block, &length, &version)) return DFE_READ_FAILED;
    slot.records.data = block;
    slot.records.capacity = length;
    slot.records.count = slot.recordWidth != 0 ? length / slot.recordWidth : 0;
    slot.version = version;
    // An ordering failure does not stop the reading: a later unreadable file still decides.
    if (!OrderingHolds(slots, p)) result = DFE_BAD_DATA;
  }
  if (result != 0) return result;
  if (!ReferencesResolve(slots, kPosition103, 0, false)) return DFE_BAD_DATA;
  if (!ReferencesResolve(slots, kPosition107, kReferenceOffset, false)) return DFE_BAD_DATA;
  if (!ReferencesResolve(slots, kPosition159, kReferenceOffset, true)) return DFE_BAD_DATA;
  return 0;
}

}  // namespace

Result VerifyStore(const char* storeDirectory)
{
  if (storeDirectory == nullptr) return DFE_READ_FAILED;
  ModuleSlot slots[kSlotCount];
  SetUpSlotTable(slots);
  const Result result = VerifyLoaded(slots, storeDirectory);
  ReleaseSlotTable(slots);
  return result;
}

}  // namespace kdx
