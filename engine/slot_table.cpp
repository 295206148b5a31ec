// The setting up and release of a slot table, and the search for a table in it.
#include "engine/slot_table.h"

#include <cstring>

namespace kdx {

void SetUpSlotTable(ModuleSlot slots[kSlotCount])
{
  for (size_t i = 0; i < kSlotCount; ++i) {
    ModuleSlot& slot = slots[i];
    slot.reserved = 0;
    slot.recordWidth = kSlotCatalogue[i].recordWidth;
    slot.moduleNumber = kSlotCatalogue[i].moduleNumber;
    slot.version = DataVersion{};
    std::memset(slot.fileName, 0, sizeof slot.fileName);
    FormatModuleFileName(slot.moduleNumber, slot.fileName);
    slot.records = GrowArray{};
  }
}

void ReleaseSlotTable(ModuleSlot slots[kSlotCount])
{
  for (size_t i = 0; i < kSlotCount; ++i) ClearGrowArray(&slots[i].records);
}

int FindSlot(const ModuleSlot* slots, size_t slotCount, uint32_t moduleNumber)
{
  if (slots == nullptr) return -1;
  for (size_t i = 0; i < slotCount; ++i) {
    if (slots[i].moduleNumber == moduleNumber) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace kdx
