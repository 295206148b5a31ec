// Runs of update records applied to one table in a single pass, with the same result as
// applying them one after another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/slot_table.h"

namespace kdx {

// Applies the longest run of records at the start of `stream` (`length` bytes of a record
// stream) that all name the same loaded table, pass their length and CRC-16 tests, would each
// succeed when applied one by one, and each change the table at or after the place where the
// record before it left off (ascending indexes, as an update writes them). The table is merged
// once from its old records, the payloads and the skipped records, and the ranges of the range
// table before a member table are moved once for the whole run: the records, the ranges and
// the descrambled payloads in the stream end byte for byte as one-by-one application leaves
// them. Answers the bytes of the records applied, or 0 when fewer than two records qualify or
// no memory can be had for the merged table; nothing has changed then, and the caller applies
// the first record by itself.
[[nodiscard]] size_t ApplyRecordRun(ModuleSlot* slots, size_t slotCount, uint8_t* stream, size_t length);

}  // namespace kdx
