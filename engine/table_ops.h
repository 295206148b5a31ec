// The four record operations on a table of the slot table; the range follow-up of the linked
// member tables that they run is engine/range_follow_up.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/grow_array.h"
#include "engine/slot_table.h"
#include "format/update_record.h"

namespace kdx {

// Applies one operation (OP_* of the operation word) to slots[position].records with a payload
// of recordWidth bytes; runs AdjustRanges on the slot before a member table (104, 106). A
// failure leaves the table as it was.
[[nodiscard]] bool ApplyTableOperation(ModuleSlot* slots, size_t position, uint16_t operation, uint32_t index,
                                       const uint8_t* payload);

}  // namespace kdx
