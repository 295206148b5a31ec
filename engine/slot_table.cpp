// The catalogue of the thirty record tables and the setting up and release of a slot table.
#include "engine/slot_table.h"

#include <cstdio>
#include <cstring>

namespace kdx {

// Slot order carries meaning: the range table of a member table is the slot just before it,
// and positions 0 to 4 are the linked group that kind-180 images update together.
const SlotCatalogueEntry kSlotCatalogue[kSlotCount] = {
    {101, 8},  {103, 12}, {104, 4},  {105, 12}, {106, 4},  {107, 12}, {108, 8},  {159, 12},
    {169, 64}, {168, 64}, {111, 4},  {112, 4},  {120, 4},  {121, 4},  {123, 4},  {124, 4},
    {125, 4},  {127, 4},  {128, 4},  {129, 4},  {130, 4},  {131, 4},  {132, 4},  {133, 4},
    {134, 4},  {135, 4},  {136, 4},  {137, 4},  {138, 4},  {139, 4},
};

void SetUpSlotTable(ModuleSlot slots[kSlotCount])
{
  for (size_t i = 0; i < kSlotCount; ++i) {
    ModuleSlot& slot = slots[i];
    slot.reserved = 0;
    slot.recordWidth = kSlotCatalogue[i].recordWidth;
    slot.moduleNumber = kSlotCatalogue[i].moduleNumber;
    slot.version = DataVersion{};
    std::memset(slot.fileName, 0, sizeof slot.fileName);
    std::snprintf(slot.fileName, sizeof slot.fileName, "zt100%03u.dll",
                  static_cast<unsigned>(slot.moduleNumber));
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
