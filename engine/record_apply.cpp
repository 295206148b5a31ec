// One UpdateRecord applied: its table found, its width, CRC-16 and range table tested, its
// payload descrambled and its operation applied.
#include "engine/record_apply.h"

#include "common/crc.h"
#include "common/failure_reason.h"
#include "engine/table_ops.h"
#include "format/catalogue.h"
#include "format/rolling_xor.h"
#include "format/update_record.h"

namespace kdx {
namespace {

// Records why an update record is refused; answers 0, the refusal of ApplyUpdateRecord.
size_t RefuseRecord(FailureCheck check, const FailureWhere& where)
{
  (void)Refuse(0, check, where);
  return 0;
}

}  // namespace

size_t ApplyUpdateRecord(ModuleSlot* slots, size_t slotCount, uint8_t* record)
{
  if (slots == nullptr || slotCount == 0 || record == nullptr)
    return RefuseRecord(FailureCheck::kRecordUnknownTable, {});
  const UpdateRecordHeader header = DecodeUpdateRecordHeader(record);
  const size_t length = header.length;
  const FailureWhere table{.table = header.moduleNumber};
  const int position = FindSlot(slots, slotCount, header.moduleNumber);
  if (position < 0) return RefuseRecord(FailureCheck::kRecordUnknownTable, table);
  ModuleSlot& slot = slots[position];
  if (length != slot.recordWidth) {
    return RefuseRecord(FailureCheck::kRecordWidth,
                        {.table = header.moduleNumber, .hasValues = true, .value = length, .other = slot.recordWidth});
  }
  // Applying to a slot that was never loaded would later write it back over its table's file.
  if (slot.records.data == nullptr) return RefuseRecord(FailureCheck::kRecordTableNotLoaded, table);
  // An insert into or a delete from a member table moves the ranges of the table before it.
  // With that table not loaded the moves would be lost and the members written back against
  // ranges that no longer fit them, so such a record is refused.
  const uint16_t operation = header.operation;
  const uint8_t code = static_cast<uint8_t>(operation & kOperationCodeMask);
  if (IsMemberTable(slot.moduleNumber) && (code == OP_INSERT || code == OP_DELETE) &&
      (position == 0 || slots[position - 1].records.data == nullptr)) {
    return RefuseRecord(FailureCheck::kRecordRangeTableNotLoaded, table);
  }
  uint8_t* payload = record + kUpdateRecordHeaderSize;
  const uint16_t crc = Crc16(payload, length);
  if (crc != header.crc) {
    return RefuseRecord(FailureCheck::kRecordCrc,
                        {.table = header.moduleNumber, .hasValues = true, .value = header.crc, .other = crc});
  }
  RollingXor(payload, length, header.keyByte);
  if (!ApplyTableOperation(slots, static_cast<size_t>(position), operation, header.index, payload)) {
    return RefuseRecord(
        FailureCheck::kRecordOperation,
        {.table = header.moduleNumber, .hasValues = true, .value = operation, .other = slot.records.count});
  }
  return kUpdateRecordHeaderSize + length;
}

}  // namespace kdx
