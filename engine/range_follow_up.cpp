// AdjustRanges: the range follow-up applied to every record of a range table, one at a time.
#include "engine/range_follow_up.h"

#include "format/table_records.h"

namespace kdx {

void AdjustRanges(GrowArray* rangeRecords, uint32_t index, uint16_t operation)
{
  if (rangeRecords == nullptr || rangeRecords->data == nullptr) return;
  const RangeMove move = RangeMoveOf(operation, index);
  if (!move.Moves()) return;
  for (size_t r = 0; r < rangeRecords->count; ++r) {
    uint8_t* record = rangeRecords->data + r * kRangeRecordSize;
    RangeRecord range = DecodeRangeRecord(record);
    range.first = move.First(range.first);
    range.last = move.Last(range.last);
    EncodeRangeRecord(range, record);
  }
}

}  // namespace kdx
