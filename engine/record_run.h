// A record stream applied with its table edits put off: the same tables, ranges and
// descrambled payloads as applying its UpdateRecords one after another, in time linear in the
// tables it touches plus records times log records, whatever the order of the indexes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"
#include "engine/slot_table.h"

namespace kdx {

// Applies the UpdateRecords that fill `stream` (`length` bytes) back to back, exactly as calling
// ApplyUpdateRecord on each in turn would: every record's header, length and CRC-16 tested once,
// its payload descrambled in place, its operation refused where one-by-one application would
// refuse it. Answers 0 when every record was applied; DFE_BAD_DATA at the first record that
// does not fit in the rest of the stream or is refused: the records before it stay applied, as
// they would one by one, and the tables hold exactly what one-by-one application leaves there.
// *appliedBytes (when not null) gets the bytes of the records applied: the offset of the record
// that failed, or `length`.
//
// How: each table's operations are kept as an ordered list of pieces (stretches of its old
// records and payloads in the stream), appended to while the indexes ascend and held in a
// balanced tree from the first index that goes back; the table is merged from its pieces once,
// inside its own block, when the stream ends (or the table must be read). A member table's
// inserts and deletes move the bounds of its range table; those moves are kept per bound in a
// Fenwick tree over the bounds sorted by value and written once. Working memory that cannot be
// had makes the rest of the stream go one record at a time, with the same result.
[[nodiscard]] Result ApplyRecords(ModuleSlot* slots, size_t slotCount, uint8_t* stream, size_t length,
                                  size_t* appliedBytes = nullptr);

}  // namespace kdx
