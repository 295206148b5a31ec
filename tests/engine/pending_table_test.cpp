// PendingTable against the same operations applied one at a time by ApplyTableOperation: random
// operations with ascending, descending and random indexes (the list alone, the treap from the
// start, the list turned into a treap midway), merged midway and at the end, the table compared
// byte for byte; and memory that cannot be had for the start or the treap.
#include "engine/pending_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/memory.h"
#include "engine/slot_table.h"
#include "engine/table_ops.h"

namespace kdx {
namespace {

using Bytes = std::vector<uint8_t>;

enum class Order { kAscending, kDescending, kRandom };

// One operation of a generated stream: its payload lies at `payload` in the stream.
struct Operation {
  uint16_t word;
  uint32_t index;
  uint32_t payload;
};

// A table of the slot table (101, 8 bytes a record, or 111, 4 bytes) with `count` records of
// distinct bytes, in a block of exactly their size, as a table read from its file has.
class Table {
 public:
  Table(size_t position, size_t count) : position_(position)
  {
    SetUpSlotTable(slots_);
    GrowArray& records = slots_[position].records;
    const size_t bytes = count * Width();
    records.data = static_cast<uint8_t*>(Allocate(bytes));
    for (size_t b = 0; b < bytes; ++b) records.data[b] = static_cast<uint8_t>(b * 7 + 1);
    records.count = count;
    records.capacity = bytes;
  }
  ~Table() { ReleaseSlotTable(slots_); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  size_t Width() const { return slots_[position_].recordWidth; }
  GrowArray* Records() { return &slots_[position_].records; }
  Bytes Used() const
  {
    const GrowArray& records = slots_[position_].records;
    return Bytes(records.data, records.data + records.count * Width());
  }
  // One operation by the table operations themselves; false where they refuse it.
  bool ApplyOne(const Operation& op, const Bytes& stream)
  {
    return ApplyTableOperation(slots_, position_, op.word, op.index, stream.data() + op.payload);
  }

 private:
  size_t position_;
  ModuleSlot slots_[kSlotCount];
};

struct Stream {
  std::vector<Operation> operations;
  Bytes bytes;  // the payloads, one after another
};

Stream MakeStream(std::mt19937& gen, Order order, size_t records, size_t width, size_t count)
{
  Stream stream;
  uint32_t index = order == Order::kDescending ? static_cast<uint32_t>(records + count) : 0;
  for (size_t k = 0; k < count; ++k) {
    static constexpr uint16_t kWords[] = {OP_INSERT, OP_INSERT, OP_DELETE, OP_REPLACE, OP_APPEND, 3};
    const uint16_t word = kWords[gen() % 6];
    switch (order) {
      case Order::kAscending: index += gen() % 3; break;
      case Order::kDescending: index -= index == 0 ? 0 : gen() % 3; break;
      case Order::kRandom: index = static_cast<uint32_t>(gen() % (records + k + 3)); break;
    }
    stream.operations.push_back({word, index, static_cast<uint32_t>(stream.bytes.size())});
    for (size_t b = 0; b < width; ++b) stream.bytes.push_back(static_cast<uint8_t>(gen()));
  }
  return stream;
}

bool Adds(uint16_t word) { return word == OP_INSERT || word == OP_APPEND; }

// Keeps the operations in a PendingTable over one table and applies them one by one to an
// equal one, merging after every `mergeEvery` operations (0: only at the end).
void ExpectSameAsOneByOne(const Stream& stream, size_t position, size_t records, size_t mergeEvery,
                          const std::string& trace)
{
  SCOPED_TRACE(trace);
  Table expected(position, records);
  Table actual(position, records);
  size_t adds = 0;
  for (const Operation& op : stream.operations) adds += Adds(op.word) ? 1 : 0;
  PendingTable pending;
  ASSERT_TRUE(pending.Begin(actual.Records(), actual.Width(), stream.operations.size(), adds));
  for (size_t k = 0; k < stream.operations.size(); ++k) {
    const Operation& op = stream.operations[k];
    const Placed placed = Place(op.word, op.index, pending.Count());
    ASSERT_EQ(placed.edit != Edit::kRefused, expected.ApplyOne(op, stream.bytes)) << "operation " << k;
    if (placed.edit != Edit::kRefused) {
      if (pending.NeedsTree(placed)) {
        ASSERT_TRUE(pending.MakeTree(stream.operations.size() - k));
      }
      pending.Apply(placed, op.payload);
    }
    ASSERT_EQ(pending.Count(), expected.Used().size() / expected.Width()) << "operation " << k;
    if (mergeEvery != 0 && (k + 1) % mergeEvery == 0) {
      pending.Merge(stream.bytes.data());
      EXPECT_FALSE(pending.HoldsPayloads());
      ASSERT_EQ(actual.Used(), expected.Used()) << "merged after operation " << k;
    }
  }
  pending.Merge(stream.bytes.data());
  EXPECT_EQ(actual.Used(), expected.Used());
  EXPECT_LE(actual.Records()->count * actual.Width(), actual.Records()->capacity);
}

TEST(PendingTable, MatchesOneByOneOperations)
{
  std::mt19937 gen(20270104);
  for (const Order order : {Order::kAscending, Order::kDescending, Order::kRandom}) {
    for (const size_t position : {size_t{0}, size_t{10}}) {  // 8 and 4 bytes a record
      for (int trial = 0; trial < 40; ++trial) {
        const size_t records = gen() % 30;
        const size_t count = 1 + gen() % 60;
        const Stream stream = MakeStream(gen, order, records, position == 0 ? 8 : 4, count);
        const size_t mergeEvery = trial % 3 == 0 ? 1 + gen() % 8 : 0;
        ExpectSameAsOneByOne(stream, position, records, mergeEvery,
                             "order " + std::to_string(static_cast<int>(order)) + ", position " +
                                 std::to_string(position) + ", trial " + std::to_string(trial));
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// Ascending inserts and deletes, then one that goes back: the list must become a treap.
TEST(PendingTable, AnIndexThatGoesBackNeedsTheTreeAndWithoutMemoryTheListStaysWhole)
{
  Bytes payloads(4 * 8);
  for (size_t b = 0; b < payloads.size(); ++b) payloads[b] = static_cast<uint8_t>(0xA0 + b);
  const std::vector<Operation> ascending = {{OP_INSERT, 1, 0}, {OP_DELETE, 3, 4}, {OP_INSERT, 5, 8}};
  const Operation back{OP_REPLACE, 0, 12};
  for (const bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "with memory for the tree" : "without memory for the tree");
    Table expected(10, 6);
    Table actual(10, 6);
    PendingTable pending;
    ASSERT_TRUE(pending.Begin(actual.Records(), actual.Width(), 4, 2));
    for (const Operation& op : ascending) {
      const Placed placed = Place(op.word, op.index, pending.Count());
      ASSERT_FALSE(pending.NeedsTree(placed));
      pending.Apply(placed, op.payload);
      ASSERT_TRUE(expected.ApplyOne(op, payloads));
    }
    EXPECT_TRUE(pending.HoldsPayloads());
    const Placed placed = Place(back.word, back.index, pending.Count());
    ASSERT_TRUE(pending.NeedsTree(placed));
    SetAllocationFailureAfter(memory ? -1 : 0);
    const bool tree = pending.MakeTree(1);
    SetAllocationFailureAfter(-1);
    ASSERT_EQ(tree, memory);
    if (tree) {
      pending.Apply(placed, back.payload);
      ASSERT_TRUE(expected.ApplyOne(back, payloads));
    }
    // Without the tree the pieces so far are merged as they stand, the last record left out.
    pending.Merge(payloads.data());
    EXPECT_EQ(actual.Used(), expected.Used());
  }
}

TEST(PendingTable, BeginWithoutMemoryLeavesTheTable)
{
  Table table(0, 5);
  const Bytes before = table.Used();
  const GrowArray records = *table.Records();
  PendingTable pending;
  SetAllocationFailureAfter(0);
  EXPECT_FALSE(pending.Begin(table.Records(), table.Width(), 10, 4));  // the block cannot grow
  SetAllocationFailureAfter(1);
  EXPECT_FALSE(pending.Begin(table.Records(), table.Width(), 10, 4));  // it grew; no pieces
  SetAllocationFailureAfter(-1);
  EXPECT_FALSE(pending.Begun());
  EXPECT_EQ(table.Records()->count, records.count);
  EXPECT_EQ(table.Used(), before);
  // A table of more than 2^32 - 1 records after its adds cannot be kept as pieces.
  EXPECT_FALSE(pending.Begin(table.Records(), table.Width(), 1, size_t{0xFFFFFFFFu}));
  EXPECT_EQ(table.Used(), before);
}

}  // namespace
}  // namespace kdx
