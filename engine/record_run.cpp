// Record streams applied with their table edits put off: each table's operations kept as an
// ordered list of pieces and merged once, the range follow-up of the member tables kept per
// bound in Fenwick trees and written once.
//
// A table as one-by-one application would have it at any point of the stream is a sequence of
// pieces: stretches of its old records, in their old order, and payloads of records in the
// stream. While the indexes ascend the pieces are only ever appended to (the old records after
// the last one reached form one implicit stretch); an index that goes back turns the list into
// a treap keyed by position, where an operation splits at its index and costs log pieces. The
// table's block is then rewritten once: old stretches that move down from the front, those that
// move up from the back, then the payloads into the gaps.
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
#include "common/memory.h"
#include "common/owned_array.h"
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

// What an operation does to a table of n records, by the bounds rules of ApplyTableOperation:
// an insert beyond the count appends, a delete or replace at the count changes nothing.
enum class Edit { kRefused, kNothing, kInsert, kDelete, kReplace };

struct Placed {
  Edit edit = Edit::kRefused;
  size_t at = 0;
};

Placed Place(uint16_t operation, uint32_t index, size_t n)
{
  const size_t i = index;
  switch (operation & kOperationCodeMask) {
    case OP_APPEND: return {Edit::kInsert, n};
    case OP_INSERT: return {Edit::kInsert, i > n ? n : i};
    case OP_DELETE:
      if (i > n) return {};
      return {i == n ? Edit::kNothing : Edit::kDelete, i};
    case OP_REPLACE:
      if (i > n) return {};
      return {i == n ? Edit::kNothing : Edit::kReplace, i};
    default: return {};
  }
}

// A stretch of a table as the operations so far have left it: `length` old records from index
// `start`, or, with length 0, the one record whose payload lies at offset `start` of the stream.
struct Piece {
  uint32_t start;
  uint32_t length;
};

uint32_t RecordsOf(const Piece& piece) { return piece.length == 0 ? 1 : piece.length; }

// The operations of a stream on one table, kept as pieces until Merge writes the table.
class PendingTable {
 public:
  // Starts keeping the edits of `table` (width bytes a record) for at most `records` more
  // records of the stream, `adds` of which insert or append. The block is grown at once so that
  // the merge has room for the old records and the new ones side by side. False when memory
  // cannot be had; the table's records are unchanged then.
  bool Begin(GrowArray* table, size_t width, size_t records, size_t adds)
  {
    size_t most = 0;
    size_t need = 0;
    size_t pieces = 0;
    if (__builtin_add_overflow(table->count, adds, &most) || most > 0xFFFFFFFFu ||
        __builtin_mul_overflow(most, width, &need) || __builtin_mul_overflow(records, size_t{2}, &pieces)) {
      return false;
    }
    if (need > table->capacity) {
      auto* grown = static_cast<uint8_t*>(Reallocate(table->data, need));
      if (grown == nullptr) return false;
      table->data = grown;
      table->capacity = need;
    }
    if (!pieces_.Reset(pieces + 1)) return false;
    table_ = table;
    width_ = width;
    Restart();
    return true;
  }

  bool Begun() const { return table_ != nullptr; }
  size_t Count() const { return tree_ ? SizeOf(root_) : merged_ + (oldCount_ - passed_); }
  // Payloads are waiting to go into the table (the follow-up cannot move their bounds).
  bool HoldsPayloads() const { return payloads_ != 0; }

  // True when the edit goes back before the pieces appended so far: the list must become a tree.
  bool NeedsTree(const Placed& placed) const { return !tree_ && placed.edit != Edit::kNothing && placed.at < merged_; }

  // Turns the pieces into a treap with room for `records` more records. False when memory
  // cannot be had; the pieces are unchanged then.
  bool MakeTree(size_t records)
  {
    const size_t need = 2 + pieceCount_ + 3 * records;  // each record makes at most three nodes
    if (nodes_.Capacity() < need && !nodes_.Reset(need)) return false;
    nodes_[0] = Node{};
    nodeCount_ = 1;
    root_ = 0;
    for (size_t p = 0; p < pieceCount_; ++p) root_ = Join(root_, NewNode(pieces_[p]));
    if (passed_ < oldCount_) {
      root_ = Join(root_, NewNode(Piece{static_cast<uint32_t>(passed_), static_cast<uint32_t>(oldCount_ - passed_)}));
    }
    tree_ = true;
    return true;
  }

  // Keeps one edit that Place allowed on this table; `payload` is the stream offset of the
  // record's payload. Cannot fail once NeedsTree and MakeTree have been seen to.
  void Apply(const Placed& placed, uint32_t payload)
  {
    if (placed.edit == Edit::kNothing) return;
    const bool adds = placed.edit != Edit::kDelete;
    if (adds) ++payloads_;
    if (tree_) {
      ApplyToTree(placed, payload);
      return;
    }
    const size_t copy = placed.at - merged_;
    AddStretch(passed_, copy);
    passed_ += copy;
    merged_ += copy;
    if (placed.edit != Edit::kInsert) ++passed_;  // the old record dropped
    if (adds) {
      pieces_[pieceCount_++] = Piece{payload, 0};
      ++merged_;
    }
  }

  // Rewrites the table from its pieces inside its own block and starts afresh from there.
  void Merge(const uint8_t* stream)
  {
    if (table_ == nullptr || (!tree_ && pieceCount_ == 0 && passed_ == 0)) return;
    const size_t count = Count();
    const size_t w = width_;
    uint8_t* data = table_->data;
    // Old stretches that move down, from the front: each lands where no stretch still to move
    // lies. Then those that move up, from the back, likewise. Then the payloads into the gaps.
    size_t at = 0;
    ForEach(true, [&](const Piece& p) {
      if (p.length != 0 && at < p.start) std::memmove(data + at * w, data + size_t{p.start} * w, size_t{p.length} * w);
      at += RecordsOf(p);
    });
    size_t end = count;
    ForEach(false, [&](const Piece& p) {
      end -= RecordsOf(p);
      if (p.length != 0 && end > p.start)
        std::memmove(data + end * w, data + size_t{p.start} * w, size_t{p.length} * w);
    });
    at = 0;
    ForEach(true, [&](const Piece& p) {
      if (p.length == 0) std::memcpy(data + at * w, stream + p.start, w);
      at += RecordsOf(p);
    });
    table_->count = count;
    Restart();
  }

 private:
  struct Node {
    uint32_t left = 0;
    uint32_t right = 0;
    uint32_t priority = 0;
    uint32_t size = 0;  // records in the subtree
    Piece piece{0, 0};
  };

  void Restart()
  {
    oldCount_ = table_->count;
    pieceCount_ = 0;
    merged_ = 0;
    passed_ = 0;
    payloads_ = 0;
    tree_ = false;
    root_ = 0;
    nodeCount_ = 1;
  }

  void AddStretch(size_t from, size_t count)
  {
    if (count == 0) return;
    if (pieceCount_ > 0) {
      Piece& previous = pieces_[pieceCount_ - 1];
      if (previous.length != 0 && previous.start + size_t{previous.length} == from) {
        previous.length += static_cast<uint32_t>(count);
        return;
      }
    }
    pieces_[pieceCount_++] = Piece{static_cast<uint32_t>(from), static_cast<uint32_t>(count)};
  }

  // In order (forward) or in reverse, the pieces with the implicit tail of the list.
  template <typename F>
  void ForEach(bool forward, F&& f)
  {
    if (tree_) {
      Visit(root_, forward, f);
      return;
    }
    const Piece tail{static_cast<uint32_t>(passed_), static_cast<uint32_t>(oldCount_ - passed_)};
    if (!forward && tail.length != 0) f(tail);
    if (forward) {
      for (size_t p = 0; p < pieceCount_; ++p) f(pieces_[p]);
    } else {
      for (size_t p = pieceCount_; p-- > 0;) f(pieces_[p]);
    }
    if (forward && tail.length != 0) f(tail);
  }

  template <typename F>
  void Visit(uint32_t t, bool forward, F& f)
  {
    if (t == 0) return;
    Visit(forward ? nodes_[t].left : nodes_[t].right, forward, f);
    f(nodes_[t].piece);
    Visit(forward ? nodes_[t].right : nodes_[t].left, forward, f);
  }

  uint32_t SizeOf(uint32_t t) const { return nodes_[t].size; }

  void Update(uint32_t t)
  {
    Node& n = nodes_[t];
    n.size = SizeOf(n.left) + SizeOf(n.right) + RecordsOf(n.piece);
  }

  uint32_t NewNode(const Piece& piece)
  {
    // xorshift32: the tree's shape only has to be unrelated to the indexes of the stream.
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 17;
    seed_ ^= seed_ << 5;
    const uint32_t t = nodeCount_++;
    nodes_[t] = Node{0, 0, seed_, RecordsOf(piece), piece};
    return t;
  }

  uint32_t Join(uint32_t a, uint32_t b)
  {
    if (a == 0) return b;
    if (b == 0) return a;
    if (nodes_[a].priority > nodes_[b].priority) {
      nodes_[a].right = Join(nodes_[a].right, b);
      Update(a);
      return a;
    }
    nodes_[b].left = Join(a, nodes_[b].left);
    Update(b);
    return b;
  }

  // The first k records of t into *left, the rest into *right; a stretch across the cut is cut.
  void Split(uint32_t t, size_t k, uint32_t* left, uint32_t* right)
  {
    if (t == 0) {
      *left = 0;
      *right = 0;
      return;
    }
    Node& n = nodes_[t];
    const size_t before = SizeOf(n.left);
    const size_t own = RecordsOf(n.piece);
    if (k <= before) {
      uint32_t inner = 0;
      Split(n.left, k, left, &inner);
      n.left = inner;
      Update(t);
      *right = t;
    } else if (k >= before + own) {
      uint32_t inner = 0;
      Split(n.right, k - before - own, &inner, right);
      n.right = inner;
      Update(t);
      *left = t;
    } else {
      const uint32_t keep = static_cast<uint32_t>(k - before);
      const Piece rest{n.piece.start + keep, n.piece.length - keep};
      n.piece.length = keep;
      const uint32_t after = n.right;
      n.right = 0;
      Update(t);
      *left = t;
      *right = Join(NewNode(rest), after);
    }
  }

  void ApplyToTree(const Placed& placed, uint32_t payload)
  {
    uint32_t left = 0;
    uint32_t right = 0;
    Split(root_, placed.at, &left, &right);
    if (placed.edit != Edit::kInsert) {
      uint32_t dropped = 0;
      Split(right, 1, &dropped, &right);
    }
    if (placed.edit != Edit::kDelete) left = Join(left, NewNode(Piece{payload, 0}));
    root_ = Join(left, right);
  }

  GrowArray* table_ = nullptr;
  size_t width_ = 0;
  size_t oldCount_ = 0;
  // The list: pieces of the records merged so far, then old records from passed_ on.
  OwnedArray<Piece> pieces_;
  size_t pieceCount_ = 0;
  size_t merged_ = 0;
  size_t passed_ = 0;
  size_t payloads_ = 0;
  // The tree, once an index went back.
  bool tree_ = false;
  OwnedArray<Node> nodes_;
  uint32_t nodeCount_ = 1;
  uint32_t root_ = 0;
  uint32_t seed_ = 0x9E3779B9u;
};

// One bound (first or last) of every record of a range table, sorted by value, and the moves
// of the follow-up so far as a Fenwick tree of differences over that order.
class BoundMoves {
 public:
  // False when memory cannot be had.
  bool Build(const GrowArray& ranges, size_t offset)
  {
    count_ = ranges.count;
    offset_ = offset;
    if (!initial_.Reset(count_) || !tree_.Reset(count_ + 1)) return Fail();
    for (size_t e = 0; e <= count_; ++e) tree_[e] = 0;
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
      uint32_t& run = (v & kTopBit) != 0 ? previousHigh : previousLow;
      if (v < run) twoRuns = false;
      run = v;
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
    top_ = 1;
    while (top_ * 2 <= count_) top_ *= 2;
    movedToEnd_ = 0;
    return true;
  }

  void Free()
  {
    initial_.Free();
    tree_.Free();
    order_.Free();
    count_ = 0;
  }

  // Every bound whose value, unsigned, is at least `from` (0 to 2^32) moves by d.
  void Move(int64_t from, int32_t d)
  {
    if (count_ == 0) return;
    // The lowest and highest bound, without a walk of the tree: element 0 is all of tree node
    // 1, and the last element has every run that reaches the end.
    const bool belowZero = int64_t{initial_[0]} + tree_[1] < 0;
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
    // The tree's prefix sums in place, each from a shorter one.
    for (size_t i = 1; i <= count_; ++i) {
      const size_t shorter = i - (i & (~i + 1));
      if (shorter > 0) tree_[i] += tree_[shorter];
    }
    for (size_t e = 0; e < count_; ++e) {
      const size_t r = hasOrder_ ? order_[e] : e;
      StoreU32(ranges->data + r * kRangeRecordSize + offset_,
               static_cast<uint32_t>(int64_t{initial_[e]} + tree_[e + 1]));
    }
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
    size_t at = 0;
    int64_t moved = 0;
    for (size_t step = top_; step > 0; step /= 2) {
      const size_t next = at + step;
      if (next <= count_ && int64_t{initial_[next - 1]} + moved + tree_[next] < x) {
        at = next;
        moved += tree_[next];
      }
    }
    return at;
  }

  void Add(size_t from, int32_t d)
  {
    for (size_t i = from + 1; i <= count_; i += i & (~i + 1)) tree_[i] += d;
  }

  void MoveRun(size_t from, size_t to, int32_t d)
  {
    if (from >= to) return;
    Add(from, d);
    if (to < count_) {
      Add(to, -d);
    } else {
      movedToEnd_ += d;
    }
  }

  size_t count_ = 0;
  size_t offset_ = 0;
  size_t top_ = 1;
  int64_t movedToEnd_ = 0;  // the moves of the last bound in the order
  bool hasOrder_ = false;
  OwnedArray<uint32_t> initial_;  // the values in ascending order
  OwnedArray<uint32_t> order_;    // the record of each, when not the identity
  OwnedArray<int32_t> tree_;      // 1-based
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

  // What AdjustRanges does for this index and operation word.
  void Apply(uint32_t index, uint16_t operation)
  {
    const unsigned code = operation & kOperationCodeMask;
    const bool enclosedOnly = (operation & OP_FLAG_ENCLOSED_ONLY) != 0;
    const bool joinPreceding = (operation & OP_FLAG_JOIN_PRECEDING) != 0;
    const int64_t i = index;
    if (code == OP_INSERT) {
      if (enclosedOnly) {
        first_.Move(i, 1);
        last_.Move(i, 1);
      } else if (joinPreceding) {
        first_.Move(i, 1);
        last_.Move(static_cast<uint32_t>(index - 1u), 1);
      } else {
        first_.Move(i + 1, 1);
        last_.Move(i, 1);
      }
    } else if (code == OP_DELETE && !enclosedOnly && !joinPreceding) {
      first_.Move(i + 1, -1);
      last_.Move(i, -1);
    }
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

// True when AdjustRanges moves anything for this operation word.
bool MovesRanges(uint16_t operation)
{
  const unsigned code = operation & kOperationCodeMask;
  const bool flagged = (operation & (OP_FLAG_ENCLOSED_ONLY | OP_FLAG_JOIN_PRECEDING)) != 0;
  return code == OP_INSERT || (code == OP_DELETE && !flagged);
}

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
    const bool follows = memberTable && position > 0 && MovesRanges(operation);
    Placed placed;
    if (!Prepare(static_cast<size_t>(position), operation, index, follows, &placed)) return StepResult::kNoMemory;
    RollingXor(payload, length, header.keyByte);
    if (placed.edit == Edit::kRefused) {
      return Refused(
          FailureCheck::kRecordOperation,
          {.table = header.moduleNumber, .hasValues = true, .value = operation, .other = tables_[position].Count()});
    }
    tables_[position].Apply(placed, static_cast<uint32_t>(o + kUpdateRecordHeaderSize));
    if (follows) follows_[position - 1].Apply(index, operation);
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
