// Runs of update records applied to one table in a single merge pass inside the table's own
// block, and the range follow-up of the whole run in a single sweep over the range table.
//
// While a run is merged, the table as one-by-one application would have it is the records
// merged so far followed by the old records not yet reached. A record whose index lies at or
// after the merged part only copies the old records up to its index, then adds its payload
// (insert, append), drops an old record (delete) or does both (replace).
//
// The follow-up moves `first` by d when first >= t and `last` by d when last >= t', with
// thresholds t and t' that each record's index and flags give. When the range table's firsts
// and lasts each ascend, every move shifts a tail of them and keeps them ascending, so a cursor
// per field walks each range once: a range before the cursor has its final value, a range at
// or after it its old value plus the moves so far. A record whose threshold would reach a range
// before the cursor ends the run.
#include "engine/record_run.h"

#include <cstring>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/memory.h"
#include "format/catalogue.h"
#include "format/rolling_xor.h"
#include "format/table_records.h"
#include "format/update_record.h"

namespace kdx {
namespace {

// A record of the run as its header gives it.
struct RunRecord {
  uint16_t operation;
  uint32_t index;
  uint8_t keyByte;
  uint8_t* payload;
};

RunRecord ReadRunRecord(uint8_t* record)
{
  const UpdateRecordHeader header = DecodeUpdateRecordHeader(record);
  return RunRecord{header.operation, header.index, header.keyByte, record + kUpdateRecordHeaderSize};
}

// What one record does to the table: copy `copy` old records, then add the payload, drop an
// old record, or both.
struct Move {
  size_t copy = 0;
  bool adds = false;
  bool drops = false;
};

struct MergeState {
  size_t merged;  // records merged before the stretch
  size_t passed;  // old records passed before it
  size_t copy;    // old records in it
};

class MergePlan {
 public:
  explicit MergePlan(size_t oldCount) : old_(oldCount) {}

  size_t Count() const { return merged_ + (old_ - passed_); }
  size_t Merged() const { return merged_; }
  size_t Passed() const { return passed_; }

  // The move of a record, or false when one-by-one application would refuse it (invalid code,
  // delete or replace beyond the count) or it would change the records already merged.
  bool Place(uint16_t operation, uint32_t index, Move* move) const
  {
    const size_t n = Count();
    const size_t i = index;
    *move = Move{};
    switch (operation & kOperationCodeMask) {
      case OP_APPEND:
        move->copy = old_ - passed_;
        move->adds = true;
        return true;
      case OP_INSERT:
        if (i > n) {  // carried out as an append
          move->copy = old_ - passed_;
          move->adds = true;
          return true;
        }
        if (i < merged_) return false;
        move->copy = i - merged_;
        move->adds = true;
        return true;
      case OP_DELETE:
      case OP_REPLACE:
        if (i > n) return false;
        if (i == n) return true;  // succeeds and changes nothing
        if (i < merged_) return false;
        move->copy = i - merged_;
        move->drops = true;
        move->adds = (operation & kOperationCodeMask) == OP_REPLACE;
        return true;
      default:
        return false;
    }
  }

  void Commit(const Move& move)
  {
    merged_ += move.copy + (move.adds ? 1 : 0);
    passed_ += move.copy + (move.drops ? 1 : 0);
  }

 private:
  size_t old_;
  size_t merged_ = 0;
  size_t passed_ = 0;
};

// One field (first or last) of every range, walked by a cursor as above.
class RangeSweep {
 public:
  RangeSweep(uint8_t* ranges, size_t count, size_t offset) : ranges_(ranges), count_(count), offset_(offset) {}

  // False when a range before the cursor would have to move too.
  bool Allows(int64_t threshold) const { return at_ == 0 || int64_t{Value(at_ - 1)} < threshold; }

  void Move(int64_t threshold, int64_t d)
  {
    while (at_ < count_ && Value(at_) + shift_ < threshold) {
      Set(at_, Value(at_) + shift_);
      ++at_;
    }
    shift_ += d;
  }

  void Finish()
  {
    for (; at_ < count_; ++at_) Set(at_, Value(at_) + shift_);
  }

 private:
  uint32_t Value(size_t r) const { return LoadU32(ranges_ + r * kRangeRecordSize + offset_); }
  void Set(size_t r, int64_t v) { StoreU32(ranges_ + r * kRangeRecordSize + offset_, static_cast<uint32_t>(v)); }

  uint8_t* ranges_;
  size_t count_;
  size_t offset_;
  size_t at_ = 0;
  int64_t shift_ = 0;
};

// The follow-up of one record: d and the thresholds of first and last; d = 0 when the ranges
// stay as they are.
struct Follow {
  int64_t d = 0;
  int64_t firstFrom = 0;  // first moves when first >= firstFrom
  int64_t lastFrom = 0;   // last moves when last >= lastFrom
};

Follow FollowOf(uint16_t operation, uint32_t index)
{
  Follow f;
  const unsigned code = operation & kOperationCodeMask;
  const bool enclosedOnly = (operation & OP_FLAG_ENCLOSED_ONLY) != 0;
  const bool joinPreceding = (operation & OP_FLAG_JOIN_PRECEDING) != 0;
  const int64_t i = index;
  if (code == OP_INSERT) {
    f.d = 1;
    if (enclosedOnly) {
      f.firstFrom = i;
      f.lastFrom = i;
    } else if (joinPreceding) {
      f.firstFrom = i;
      f.lastFrom = static_cast<uint32_t>(index - 1u);  // i - 1 modulo 2^32
    } else {
      f.firstFrom = i + 1;
      f.lastFrom = i;
    }
  } else if (code == OP_DELETE && !enclosedOnly && !joinPreceding) {
    f.d = -1;
    f.firstFrom = i + 1;
    f.lastFrom = i;
  }
  return f;
}

// True when the sweep can stand for AdjustRanges over a run of up to `records` records: firsts
// and lasts each ascend, and no value can reach 0xFFFFFFFF, where a move would wrap.
bool SweepFits(const GrowArray& ranges, size_t records)
{
  uint32_t first = 0;
  uint32_t last = 0;
  uint64_t highest = 0;
  for (size_t r = 0; r < ranges.count; ++r) {
    const RangeRecord range = DecodeRangeRecord(ranges.data + r * kRangeRecordSize);
    const uint32_t f = range.first;
    const uint32_t l = range.last;
    if (r > 0 && (f < first || l < last)) return false;
    first = f;
    last = l;
    if (f > highest) highest = f;
    if (l > highest) highest = l;
  }
  return highest + records < 0xFFFFFFFFull;
}

// Moves the ranges for the first `records` records of the run; answers how many of them it
// moved them for, fewer when a record's moves would not keep to the sweep.
size_t SweepRanges(GrowArray* ranges, uint8_t* stream, size_t records, size_t width)
{
  RangeSweep firsts(ranges->data, ranges->count, kRangeFirstOffset);
  RangeSweep lasts(ranges->data, ranges->count, kRangeLastOffset);
  size_t done = 0;
  for (uint8_t* record = stream; done < records; record += kUpdateRecordHeaderSize + width, ++done) {
    const RunRecord r = ReadRunRecord(record);
    const Follow f = FollowOf(r.operation, r.index);
    if (f.d == 0) continue;
    // A delete at 0 would take a last of 0 below zero.
    if (f.d < 0 && f.lastFrom <= 0) break;
    if (!firsts.Allows(f.firstFrom) || !lasts.Allows(f.lastFrom)) break;
    firsts.Move(f.firstFrom, f.d);
    lasts.Move(f.lastFrom, f.d);
  }
  firsts.Finish();
  lasts.Finish();
  return done;
}

}  // namespace

size_t ApplyRecordRun(ModuleSlot* slots, size_t slotCount, uint8_t* stream, size_t length)
{
  if (slots == nullptr || stream == nullptr || length < kUpdateRecordHeaderSize) return 0;
  const int position = FindSlot(slots, slotCount, stream[kRecordModuleNumberOffset]);
  if (position < 0) return 0;
  ModuleSlot& slot = slots[position];
  GrowArray& table = slot.records;
  const size_t width = slot.recordWidth;
  if (table.data == nullptr || width == 0) return 0;

  // A member table's inserts and deletes move the ranges of the table before it; with that
  // table not loaded they are left to the record-by-record path, which refuses them.
  const bool member = IsMemberTable(slot.moduleNumber);
  GrowArray* ranges = nullptr;
  if (member && position > 0 && slots[position - 1].records.data != nullptr) ranges = &slots[position - 1].records;

  // The run: records that one-by-one application would apply, each after the one before.
  MergePlan plan(table.count);
  size_t records = 0;
  size_t peak = table.count;  // the most records the table holds at any point of the run
  size_t bytes = 0;
  while (length - bytes >= kUpdateRecordHeaderSize) {
    uint8_t* record = stream + bytes;
    const UpdateRecordHeader header = DecodeUpdateRecordHeader(record);
    const size_t payloadLength = header.length;
    if (payloadLength > length - bytes - kUpdateRecordHeaderSize) break;
    if (header.moduleNumber != slot.moduleNumber || payloadLength != width) break;
    if (Crc16(record + kUpdateRecordHeaderSize, payloadLength) != header.crc) break;
    const RunRecord r = ReadRunRecord(record);
    const unsigned code = r.operation & kOperationCodeMask;
    if (member && ranges == nullptr && (code == OP_INSERT || code == OP_DELETE)) break;
    Move move;
    if (!plan.Place(r.operation, r.index, &move)) break;
    plan.Commit(move);
    if (plan.Count() > peak) peak = plan.Count();
    ++records;
    bytes += kUpdateRecordHeaderSize + width;
  }
  if (records < 2) return 0;

  // Where each record found the merge: the records merged and the old records passed before
  // it, and the old records it copied. The merge then works inside the table's own block.
  size_t room = 0;
  size_t stateBytes = 0;
  if (__builtin_mul_overflow(peak, width, &room) || __builtin_mul_overflow(records + 1, sizeof(MergeState), &stateBytes)) {
    return 0;
  }
  auto* states = static_cast<MergeState*>(Allocate(stateBytes));
  if (states == nullptr) return 0;
  if (room > table.capacity) {
    auto* grown = static_cast<uint8_t*>(Reallocate(table.data, room));
    if (grown == nullptr) {
      Release(states);
      return 0;
    }
    table.data = grown;
    table.capacity = room;
  }

  // The follow-up: swept once when the range table allows it, else record by record below.
  bool rangesSwept = false;
  if (ranges != nullptr && SweepFits(*ranges, records)) {
    records = SweepRanges(ranges, stream, records, width);
    rangesSwept = true;
  }

  MergePlan again(table.count);
  uint8_t* record = stream;
  for (size_t k = 0; k < records; ++k, record += kUpdateRecordHeaderSize + width) {
    const RunRecord r = ReadRunRecord(record);
    RollingXor(r.payload, width, r.keyByte);
    Move move;
    (void)again.Place(r.operation, r.index, &move);  // placed alike by the first walk
    states[k] = MergeState{again.Merged(), again.Passed(), move.copy};
    again.Commit(move);
    if (ranges != nullptr && !rangesSwept) AdjustRanges(ranges, r.index, r.operation);
  }
  states[records] = MergeState{again.Merged(), again.Passed(), table.count - again.Passed()};

  // Stretch k of old records moves from `passed` to `merged`. Those that move down go first,
  // from the front, each into room that no stretch still to move occupies; then those that
  // move up, from the back, likewise; then the payloads go into the gaps left between them.
  uint8_t* data = table.data;
  auto move = [data, width](const MergeState& s) {
    std::memmove(data + s.merged * width, data + s.passed * width, s.copy * width);
  };
  for (size_t k = 0; k <= records; ++k) {
    if (states[k].merged <= states[k].passed) move(states[k]);
  }
  for (size_t k = records + 1; k-- > 0;) {
    if (states[k].merged > states[k].passed) move(states[k]);
  }
  record = stream;
  for (size_t k = 0; k < records; ++k, record += kUpdateRecordHeaderSize + width) {
    const size_t at = states[k].merged + states[k].copy;
    if (at < states[k + 1].merged) std::memcpy(data + at * width, record + kUpdateRecordHeaderSize, width);
  }
  Release(states);
  table.count = again.Count();
  return static_cast<size_t>(record - stream);
}

}  // namespace kdx
