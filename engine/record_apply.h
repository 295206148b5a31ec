// One UpdateRecord tested, descrambled and applied to the slot table: the one-record step that
// ApplyRecords (engine/record_run.h) matches over a whole stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/slot_table.h"
#include "format/update_record.h"

namespace kdx {

// Tests, descrambles and applies one record (at least 12 bytes, its payload within the buffer
// the caller checked). Answers 12 + length, or 0 on failure.
[[nodiscard]] size_t ApplyUpdateRecord(ModuleSlot* slots, size_t slotCount, uint8_t* record);

}  // namespace kdx
