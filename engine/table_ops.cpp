// The four record operations on a table, with the range follow-up of the linked member tables.
#include "engine/table_ops.h"

#include <cstring>

#include "engine/range_follow_up.h"
#include "format/catalogue.h"

namespace kdx {
namespace {

bool MultiplyFits(size_t a, size_t b, size_t* product) { return !__builtin_mul_overflow(a, b, product); }

}  // namespace

bool ApplyTableOperation(ModuleSlot* slots, size_t position, uint16_t operation, uint32_t index, const uint8_t* payload)
{
  if (slots == nullptr || position >= kSlotCount) return false;
  ModuleSlot& slot = slots[position];
  GrowArray& records = slot.records;
  const size_t w = slot.recordWidth;
  const size_t n = records.count;
  const size_t i = index;
  unsigned code = operation & kOperationCodeMask;

  // Bounds and conversion, all before anything changes.
  if (code == OP_REPLACE && i > n) return false;
  if (code == OP_DELETE && i > n) return false;
  if (code == OP_INSERT && i > n) code = OP_APPEND;
  if (code != OP_APPEND && code != OP_INSERT && code != OP_DELETE && code != OP_REPLACE) {
    return false;
  }
  if (code != OP_DELETE && payload == nullptr) return false;

  switch (code) {
    case OP_APPEND:
    case OP_INSERT: {
      const size_t at = code == OP_APPEND ? n : i;
      size_t atOffset = 0;
      size_t tailBytes = 0;
      if (!MultiplyFits(at, w, &atOffset) || !MultiplyFits(n - at, w, &tailBytes)) return false;
      if (!EnsureCapacity(&records, w, 1)) return false;
      std::memmove(records.data + atOffset + w, records.data + atOffset, tailBytes);
      std::memcpy(records.data + atOffset, payload, w);
      records.count = n + 1;
      break;
    }
    case OP_DELETE: {
      if (i == n) break;
      size_t atOffset = 0;
      size_t tailBytes = 0;
      if (!MultiplyFits(i, w, &atOffset) || !MultiplyFits(n - i - 1, w, &tailBytes)) return false;
      std::memmove(records.data + atOffset, records.data + atOffset + w, tailBytes);
      records.count = n - 1;
      break;
    }
    case OP_REPLACE: {
      if (i == n) break;
      size_t atOffset = 0;
      if (!MultiplyFits(i, w, &atOffset)) return false;
      std::memcpy(records.data + atOffset, payload, w);
      break;
    }
  }

  // The range table sits just before its member table; it gets the operation word as the record
  // carried it, so an insert turned into an append still shifts the ranges as an insert.
  if (IsMemberTable(slot.moduleNumber) && position > 0) {
    AdjustRanges(&slots[position - 1].records, index, operation);
  }
  return true;
}

}  // namespace kdx
