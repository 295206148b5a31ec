// The range follow-up: which bounds of a range table an insert into or a delete from its member
// table moves, and by how much (RangeMoveOf, the one place the rule is stated), and
// AdjustRanges, which moves them in every record of the range table. The record stream's
// deferred follow-up (engine/record_run.cpp) and kdxpack's follow-up over a whole edit script
// apply the same RangeMove.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/grow_array.h"
#include "format/update_record.h"

namespace kdx {

// What one operation on a member table does to the bounds of its range table: every `first`
// whose value, unsigned, is at or above firstFrom and every `last` at or above lastFrom moves by
// `by`, modulo 2^32. The thresholds run from 0 to 2^32 (which no bound reaches); with `by` 0 no
// bound moves.
struct RangeMove {
  int32_t by = 0;
  int64_t firstFrom = 0;
  int64_t lastFrom = 0;

  constexpr bool Moves() const { return by != 0; }
  constexpr uint32_t First(uint32_t first) const { return Moved(first, firstFrom); }
  constexpr uint32_t Last(uint32_t last) const { return Moved(last, lastFrom); }

 private:
  constexpr uint32_t Moved(uint32_t bound, int64_t from) const
  {
    return int64_t{bound} >= from ? bound + static_cast<uint32_t>(by) : bound;
  }
};

// The move for an operation word exactly as the record carries it (an insert beyond the member
// table's count moves the bounds as an insert at its index) and an index i:
//   insert, no flag                 first > i, last >= i, by +1
//   insert, OP_FLAG_ENCLOSED_ONLY   first >= i, last >= i, by +1 (also with both flags)
//   insert, OP_FLAG_JOIN_PRECEDING  first >= i, last >= i - 1 modulo 2^32, by +1
//   delete, no flag                 first > i, last >= i, by -1
// and nothing for an append, a replace, a flagged delete or any other code. So an inserted
// member joins the range with first <= i <= last (no flag), first < i <= last + 1 (join
// preceding) or first < i <= last (enclosed only); a deleted one leaves the range that held it.
constexpr RangeMove RangeMoveOf(uint16_t operation, uint32_t index)
{
  const unsigned code = operation & kOperationCodeMask;
  const bool enclosedOnly = (operation & OP_FLAG_ENCLOSED_ONLY) != 0;
  const bool joinPreceding = (operation & OP_FLAG_JOIN_PRECEDING) != 0;
  const int64_t i = index;
  if (code == OP_INSERT) {
    if (enclosedOnly) return {1, i, i};
    if (joinPreceding) return {1, i, static_cast<uint32_t>(index - 1u)};
    return {1, i + 1, i};
  }
  if (code == OP_DELETE && !enclosedOnly && !joinPreceding) return {-1, i + 1, i};
  return {};
}

// Moves first and last of every 12-byte range record of rangeRecords as RangeMoveOf says for
// the index and operation word; a table that is not loaded (null) is left alone.
void AdjustRanges(GrowArray* rangeRecords, uint32_t index, uint16_t operation);

}  // namespace kdx
