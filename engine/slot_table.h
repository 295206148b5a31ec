// The thirty record tables in memory (ModuleSlot), their setting up and release; the catalogue
// they are set up from is format/catalogue.h, the operations that change them engine/table_ops.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/grow_array.h"
#include "common/version.h"
#include "format/catalogue.h"

namespace kdx {

struct ModuleSlot {
  uint16_t reserved = 0;
  uint8_t recordWidth = 0;   // 4, 8, 12 or 64
  uint8_t moduleNumber = 0;  // the three digits of the file name
  DataVersion version;       // zero until loaded
  char fileName[520] = {};   // "zt100" + number + ".dll"
  GrowArray records;         // element size recordWidth; data null: not loaded
};

// Fills slots with the catalogue values, a zero version and no records.
void SetUpSlotTable(ModuleSlot slots[kSlotCount]);
// Releases the records of every slot (FreeAndNull) and empties them.
void ReleaseSlotTable(ModuleSlot slots[kSlotCount]);
// The position of the first slot with that module number, or -1.
int FindSlot(const ModuleSlot* slots, size_t slotCount, uint32_t moduleNumber);

}  // namespace kdx
