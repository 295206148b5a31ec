// The thirty record tables in memory (ModuleSlot) and the operations that change them; the
// catalogue they are set up from is format/catalogue.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/grow_array.h"
#include "common/version.h"
#include "format/catalogue.h"
#include "format/update_record.h"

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

// Applies one operation (OP_* of the operation word) to slots[position].records with a payload
// of recordWidth bytes; runs AdjustRanges on the slot before a member table (104, 106). A failure leaves the table as
// it was.
[[nodiscard]] bool ApplyTableOperation(ModuleSlot* slots, size_t position, uint16_t operation, uint32_t index,
                                       const uint8_t* payload);
// Moves first and last of every 12-byte range record after an insert or delete at index.
void AdjustRanges(GrowArray* rangeRecords, uint32_t index, uint16_t operation);

}  // namespace kdx
