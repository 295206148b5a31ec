// Record streams applied with their table edits put off: each table's operations kept as an
// ordered list of pieces and merged once (engine/pending_table.h), the range follow-up of the
// member tables kept per bound in Fenwick trees and written once.
//
// The follow-up moves a bound by d when its value, unsigned, is at or above a threshold. Lifted
// to a 64-bit value u whose low 32 bits are the bound (a bound that wraps past 0xFFFFFFFF goes
// to 2^32 rather than 0, one that wraps below 0 goes to -1), a bound moves when u lies in
// [t - 2^32, 0), [t, 2^32) or [t + 2^32, 2^33). Every move is by one, toward or away from a
// neighbour, so bounds sorted by u stay sorted (at worst two become equal, and equal bounds
// share every later move): each of the three stretches is a run of the sorted bounds, found by
// a descent of the Fenwick tree that holds the moves, and moved by two of its updates.
#include "engine/record_run.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/failure_reason.h"
#include "common/fenwick.h"
#include "common/memory.h"
#include "common/owned_array.h"
#include "engine/pending_table.h"
#include "engine/range_follow_up.h"
#include "engine/record_apply.h"
#include "format/catalogue.h"
#include "format/rolling_xor.h"
#include "format/table_records.h"
#include "format/update_record.h"

namespace kdx {
namespace {

constexpr int64_t kWrap = int64_t{1} << 32;
constexpr uint32_t kTopBit = 0x80000000u;

bool Adds(unsigned code) { return code == OP_INSERT || code == OP_APPEND; }

// One bound (first or last) of every record of a range table, sorted by value, and the moves
// of the follow-up so far as a Fenwick tree of differences over that order.
class BoundMoves {
 public:
  // False when memory cannot be had.
  bool Build(const GrowArray& ranges, size_t offset)
  {
    count_ = ranges.count;
    offset_ = offset;
    if (!initial_.Reset(count_) || !moves_.Reset(count_)) return Fail();
    auto value = [&](size_t r) { return LoadU32(ranges.data + r * kRangeRecordSize + offset); };
    // Most range tables are sorted already; an emptied range at 0 (last 0xFFFFFFFF) leaves two
    // sorted runs, below and above 2^31, that merge in one pass; anything else is sorted.
    bool sorted = true;
    bool twoRuns = true;
    uint32_t previous = 0;
    uint32_t previousLow = 0;
    uint32_t previousHigh = kTopBit;
    for (size_t r = 0; r < count_; ++r) {
      const uint32_t v = value(r);
      if (r > 0 && v < previous) sorted = false;
      previous = v;
      if ((v & kTopBit) != 0) {
        if (v < previousHigh) twoRuns = false;
        previousHigh = v;
      } else {
        if (v < previousLow) twoRuns = false;
        previousLow = v;
      }
    }
    hasOrder_ = !sorted;
    if (sorted) {
      for (size_t r = 0; r < count_; ++r) initial_[r] = value(r);
    } else {
      if (!order_.Reset(count_)) return Fail();
      if (twoRuns) {
        // Every value of the lower run lies below every value of the upper one.
        size_t e = 0;
        for (size_t r = 0; r < count_; ++r) {
          if ((value(r) & kTopBit) == 0) order_[e++] = static_cast<uint32_t>(r);
        }
        for (size_t r = 0; r < count_; ++r) {
          if ((value(r) & kTopBit) != 0) order_[e++] = static_cast<uint32_t>(r);
        }
      } else {
        for (size_t e = 0; e < count_; ++e) order_[e] = static_cast<uint32_t>(e);
        uint32_t* first = &order_[0];
        std::sort(first, first + count_, [&](uint32_t a, uint32_t b) { return value(a) < value(b); });
      }
      for (size_t e = 0; e < count_; ++e) initial_[e] = value(order_[e]);
    }
    movedToEnd_ = 0;
    return true;
  }

  void Free()
  {
    initial_.Free();
    moves_.Free();
    order_.Free();
    count_ = 0;
  }

  // Every bound whose value, unsigned, is at least `from` (0 to 2^32) moves by d.
  void Move(int64_t from, int32_t d)
  {
    if (count_ == 0) return;
    // The lowest and highest bound, without a walk of the tree: element 0 is all of its first
    // node, and the last element has every run that reaches the end.
    const bool belowZero = int64_t{initial_[0]} + moves_.SumBelow(1) < 0;
    const bool aboveTop = int64_t{initial_[count_ - 1]} + movedToEnd_ >= kWrap;
    // All the cuts are found before any bound moves.
    const size_t wrappedFrom = belowZero ? Below(from - kWrap) : 0;
    const size_t wrappedTo = belowZero ? Below(0) : 0;
    const size_t plainFrom = Below(from);
    const size_t plainTo = aboveTop ? Below(kWrap) : count_;
    const size_t liftedFrom = aboveTop ? Below(from + kWrap) : count_;
    MoveRun(wrappedFrom, wrappedTo, d);
    MoveRun(plainFrom, plainTo, d);
    MoveRun(liftedFrom, count_, d);
  }

  // Writes every bound's final value into its record of `ranges`, then lets go of the memory.
  void Write(GrowArray* ranges)
  {
    moves_.TakePrefixSums([&](size_t e, int32_t moved) {
      const size_t r = hasOrder_ ? order_[e] : e;
      StoreU32(ranges->data + r * kRangeRecordSize + offset_, static_cast<uint32_t>(int64_t{initial_[e]} + moved));
    });
    Free();
  }

 private:
  bool Fail()
  {
    Free();
    return false;
  }

  // How many bounds have a value below x: a descent of the tree, the values ascending.
  size_t Below(int64_t x) const
  {
    return moves_.LongestPrefix([&](size_t end, int32_t moved) { return int64_t{initial_[end - 1]} + moved < x; });
  }

  void MoveRun(size_t from, size_t to, int32_t d)
  {
    if (from >= to) return;
    moves_.Add(from, d);
    if (to < count_) {
      moves_.Add(to, -d);
    } else {
      movedToEnd_ += d;
    }
  }

  size_t count_ = 0;
  size_t offset_ = 0;
  int64_t movedToEnd_ = 0;  // the moves of the last bound in the order
  bool hasOrder_ = false;
  OwnedArray<uint32_t> initial_;  // the values in ascending order
  OwnedArray<uint32_t> order_;    // the record of each, when not the identity
  FenwickTree<int32_t> moves_;    // each bound's moves, in the same order
};

// The follow-up of a member table's operations on the bounds of its range table, put off.
class RangeFollow {
 public:
  bool Active() const { return active_; }

  bool Build(const GrowArray& ranges)
  {
    if (!first_.Build(ranges, kRangeFirstOffset)) return false;
    if (!last_.Build(ranges, kRangeLastOffset)) {
      first_.Free();
      return false;
    }
    active_ = true;
    return true;
  }

  // What AdjustRanges does for one operation.
  void Apply(const RangeMove& move)
  {
    if (!move.Moves()) return;
    first_.Move(move.firstFrom, move.by);
    last_.Move(move.lastFrom, move.by);
  }

  void Write(GrowArray* ranges)
  {
    if (!active_) return;
    first_.Write(ranges);
    last_.Write(ranges);
    active_ = false;
  }

 private:
  bool active_ = false;
  BoundMoves first_;
  BoundMoves last_;
};

class StreamApply {
 public:
  StreamApply(ModuleSlot* slots, size_t slotCount, uint8_t* stream, size_t length)
      : slots_(slots), slotCount_(slotCount), stream_(stream), length_(length)
  {
    for (int16_t& p : positions_) p = kUnknown;
  }
  StreamApply(const StreamApply&) = delete;
  StreamApply& operator=(const StreamApply&) = delete;

  // The bytes of the records applied so far.
  size_t Applied() const { return applied_; }

  Result Run()
  {
    oneByOne_ = slots_ == nullptr || slotCount_ == 0 || slotCount_ > kSlotCount || length_ > 0xFFFFFFFFu;
    if (!oneByOne_) CountRecords();
    size_t& o = applied_;
    while (o < length_) {
      const size_t remaining = length_ - o;
      const FailureWhere here{.index = static_cast<int64_t>(records_), .offset = static_cast<int64_t>(o)};
      if (remaining < kUpdateRecordHeaderSize) return Fail(FailureCheck::kRecordHeaderCut, here);
      const UpdateRecordHeader header = DecodeUpdateRecordHeader(stream_ + o);
      const size_t length = header.length;
      if (length > remaining - kUpdateRecordHeaderSize) {
        return Fail(FailureCheck::kRecordBeyondPayload, {.table = header.moduleNumber,
                                                         .index = here.index,
                                                         .offset = here.offset,
                                                         .hasValues = true,
                                                         .value = length,
                                                         .other = remaining - kUpdateRecordHeaderSize});
      }
      if (oneByOne_) {
        const size_t used = ApplyUpdateRecord(slots_, slotCount_, stream_ + o);
        if (used == 0) return RefuseAfter(DFE_BAD_DATA, FailureCheck::kRecordOperation, here);
        o += used;
        ++records_;
        continue;
      }
      switch (Step(o, length)) {
        case StepResult::kApplied:
          o += kUpdateRecordHeaderSize + length;
          ++records_;
          break;
        case StepResult::kRefused:
          // Step recorded why, as ApplyUpdateRecord would have; the stream adds where.
          FlushAll();
          return RefuseAfter(DFE_BAD_DATA, FailureCheck::kRecordOperation, here);
        case StepResult::kNoMemory:
          // The tables as the records so far leave them, then the rest one by one.
          FlushAll();
          oneByOne_ = true;
          break;
      }
    }
    FlushAll();
    return 0;
  }

 private:
  static constexpr int16_t kUnknown = -2;
  enum class StepResult { kApplied, kRefused, kNoMemory };

  int PositionOf(uint8_t moduleNumber)
  {
    int16_t& p = positions_[moduleNumber];
    if (p == kUnknown) p = static_cast<int16_t>(FindSlot(slots_, slotCount_, moduleNumber));
    return p;
  }

  // How many records of the stream name each table, and how many of those add a record: the
  // most room and working memory a table can need.
  void CountRecords()
  {
    for (size_t o = 0; length_ - o >= kUpdateRecordHeaderSize;) {
      const UpdateRecordHeader header = DecodeUpdateRecordHeader(stream_ + o);
      if (header.length > length_ - o - kUpdateRecordHeaderSize) break;
      const int p = PositionOf(header.moduleNumber);
      if (p >= 0) {
        ++recordsLeft_[p];
        if (Adds(header.operation & kOperationCodeMask)) ++addsLeft_[p];
      }
      o += kUpdateRecordHeaderSize + header.length;
    }
  }

  // The record at o, tested as ApplyUpdateRecord tests it, then kept in its table's pieces.
  StepResult Step(size_t o, size_t length)
  {
    uint8_t* record = stream_ + o;
    const UpdateRecordHeader header = DecodeUpdateRecordHeader(record);
    const FailureWhere table{.table = header.moduleNumber};
    const int position = PositionOf(header.moduleNumber);
    if (position < 0) return Refused(FailureCheck::kRecordUnknownTable, table);
    ModuleSlot& slot = slots_[position];
    if (length != slot.recordWidth) {
      return Refused(FailureCheck::kRecordWidth,
                     {.table = header.moduleNumber, .hasValues = true, .value = length, .other = slot.recordWidth});
    }
    if (slot.records.data == nullptr) return Refused(FailureCheck::kRecordTableNotLoaded, table);
    const uint16_t operation = header.operation;
    const unsigned code = operation & kOperationCodeMask;
    const bool memberTable = IsMemberTable(slot.moduleNumber);
    if (memberTable && (code == OP_INSERT || code == OP_DELETE) &&
        (position == 0 || slots_[position - 1].records.data == nullptr)) {
      return Refused(FailureCheck::kRecordRangeTableNotLoaded, table);
    }
    uint8_t* payload = record + kUpdateRecordHeaderSize;
    const uint16_t crc = Crc16(payload, length);
    if (crc != header.crc) {
      return Refused(FailureCheck::kRecordCrc,
                     {.table = header.moduleNumber, .hasValues = true, .value = header.crc, .other = crc});
    }
    const uint32_t index = header.index;
    const RangeMove move = RangeMoveOf(operation, index);
    const bool follows = memberTable && position > 0 && move.Moves();
    Placed placed;
    if (!Prepare(static_cast<size_t>(position), operation, index, follows, &placed)) return StepResult::kNoMemory;
    RollingXor(payload, length, header.keyByte);
    if (placed.edit == Edit::kRefused) {
      return Refused(
          FailureCheck::kRecordOperation,
          {.table = header.moduleNumber, .hasValues = true, .value = operation, .other = tables_[position].Count()});
    }
    tables_[position].Apply(placed, static_cast<uint32_t>(o + kUpdateRecordHeaderSize));
    if (follows) follows_[position - 1].Apply(move);
    --recordsLeft_[position];
    if (Adds(code)) --addsLeft_[position];
    return StepResult::kApplied;
  }

  // Everything the record needs before it can be kept without failing: its table begun, the
  // tree if its index goes back, the follow-up of its range table built. Tables whose pending
  // state would not compose with the record are written first. False when memory cannot be had.
  bool Prepare(size_t position, uint16_t operation, uint32_t index, bool follows, Placed* placed)
  {
    ModuleSlot& slot = slots_[position];
    PendingTable& table = tables_[position];
    if (!table.Begun() && !table.Begin(&slot.records, slot.recordWidth, recordsLeft_[position], addsLeft_[position])) {
      return false;
    }
    *placed = Place(operation, index, table.Count());
    if (placed->edit == Edit::kRefused) return true;
    // A range table whose bounds are being moved takes a new record only once the moves so far
    // are written: they must not reach the new record's bounds.
    if ((placed->edit == Edit::kInsert || placed->edit == Edit::kReplace) && follows_[position].Active()) {
      Flush(position);
    }
    if (table.NeedsTree(*placed) && !table.MakeTree(recordsLeft_[position])) return false;
    if (!follows) return true;
    const size_t rangePosition = position - 1;
    GrowArray& ranges = slots_[rangePosition].records;
    if (slots_[rangePosition].recordWidth != kRangeRecordSize) return false;  // left to AdjustRanges
    // The moves reach the range records as they stand, new ones included: those go in first.
    if (tables_[rangePosition].HoldsPayloads()) Flush(rangePosition);
    return follows_[rangePosition].Active() || follows_[rangePosition].Build(ranges);
  }

  void Flush(size_t position)
  {
    follows_[position].Write(&slots_[position].records);
    tables_[position].Merge(stream_);
  }

  void FlushAll()
  {
    if (slots_ == nullptr) return;
    for (size_t p = 0; p < slotCount_ && p < kSlotCount; ++p) Flush(p);
  }

  Result Fail(FailureCheck check, const FailureWhere& where)
  {
    FlushAll();
    return Refuse(DFE_BAD_DATA, check, where);
  }

  // Records why the record is refused, as ApplyUpdateRecord records it.
  static StepResult Refused(FailureCheck check, const FailureWhere& where)
  {
    (void)Refuse(0, check, where);
    return StepResult::kRefused;
  }

  ModuleSlot* slots_;
  size_t slotCount_;
  uint8_t* stream_;
  size_t length_;
  bool oneByOne_ = false;
  size_t applied_ = 0;
  size_t records_ = 0;  // records applied so far
  int16_t positions_[256];
  size_t recordsLeft_[kSlotCount] = {};
  size_t addsLeft_[kSlotCount] = {};
  PendingTable tables_[kSlotCount];
  RangeFollow follows_[kSlotCount];
};

}  // namespace

Result ApplyRecords(ModuleSlot* slots, size_t slotCount, uint8_t* stream, size_t length, size_t* appliedBytes)
{
  StreamApply apply(slots, slotCount, stream, length);
  const Result result = apply.Run();
  if (appliedBytes != nullptr) *appliedBytes = apply.Applied();
  return result;
}

}  // namespace kdx
