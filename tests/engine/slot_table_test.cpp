// The slot table's catalogue, the four record operations and the range follow-up.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/memory.h"
#include "engine/slot_table.h"
#include "engine/table_ops.h"

namespace kdx {
namespace {

// A record of width w whose first four bytes are key and whose other bytes follow from it, so
// that a misplaced or half-copied record shows.
std::vector<uint8_t> MakeRecord(size_t w, uint32_t key)
{
  // The width must be at least 4. The fill comes first because the key then overwrites the first
  // four bytes. For key 10, byte 4 is 70 + 52 + 1 = 123 and byte 5 is 136, so a shift by one byte
  // or a mix of two records changes the contents.
  std::vector<uint8_t> r(w);
  for (size_t b = 0; b < w; ++b) r[b] = static_cast<uint8_t>(key * 7 + b * 13 + 1);
  StoreU32(r.data(), key);
  return r;
}

// Serves both to load a table and to state the contents expected after an operation, so a
// comparison covers every byte of the records and not just their keys.
std::vector<uint8_t> TableBytes(const std::vector<uint32_t>& keys, size_t w)
{
  std::vector<uint8_t> bytes;
  for (uint32_t k : keys) {
    const auto r = MakeRecord(w, k);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  return bytes;
}

// Fills records as a table read from its file: capacity exactly the record bytes.
void LoadBytes(GrowArray* records, const std::vector<uint8_t>& bytes, size_t w)
{
  // Tests reload the same slot in a loop, so the old block has to be released before its pointer
  // is overwritten.
  ClearGrowArray(records);
  records->data = static_cast<uint8_t*>(Allocate(bytes.size()));
  ASSERT_NE(records->data, nullptr);
  if (!bytes.empty()) std::memcpy(records->data, bytes.data(), bytes.size());
  records->count = bytes.size() / w;
  // No spare room is left, so any operation that adds a record right after loading has to grow the
  // block.
  records->capacity = bytes.size();
}

void LoadKeys(ModuleSlot* slot, const std::vector<uint32_t>& keys)
{
  LoadBytes(&slot->records, TableBytes(keys, slot->recordWidth), slot->recordWidth);
}

using Range = std::pair<uint32_t, uint32_t>;

void LoadRanges(ModuleSlot* slot, const std::vector<Range>& ranges)
{
  // A range record is 12 bytes: a key at 0, the first member's index at 4 and the last one's at 8.
  // The keys count up from 1000, so they cannot be mistaken for the small bounds the tests use.
  std::vector<uint8_t> bytes(ranges.size() * 12);
  for (size_t r = 0; r < ranges.size(); ++r) {
    StoreU32(&bytes[r * 12], static_cast<uint32_t>(1000 + r));
    StoreU32(&bytes[r * 12 + 4], ranges[r].first);
    StoreU32(&bytes[r * 12 + 8], ranges[r].second);
  }
  LoadBytes(&slot->records, bytes, 12);
}

// Reads back the bounds only. A test that cares about the keys of the range records has to check
// them itself.
std::vector<Range> Ranges(const ModuleSlot& slot)
{
  std::vector<Range> out;
  for (size_t r = 0; r < slot.records.count; ++r) {
    const uint8_t* p = slot.records.data + r * 12;
    out.emplace_back(LoadU32(p + 4), LoadU32(p + 8));
  }
  return out;
}

std::vector<uint8_t> Used(const ModuleSlot& slot)
{
  const size_t n = slot.records.count * slot.recordWidth;
  if (slot.records.data == nullptr) return {};
  return std::vector<uint8_t>(slot.records.data, slot.records.data + n);
}

class SlotTableTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUpSlotTable(slots); }
  void TearDown() override
  {
    // An assertion can leave a test while allocations are still set to fail. Lifting the limit
    // here keeps that from reaching the next test.
    SetAllocationFailureAfter(-1);
    ReleaseSlotTable(slots);
  }
  ModuleSlot& Slot(uint32_t moduleNumber)
  {
    const int p = FindSlot(slots, kSlotCount, moduleNumber);
    EXPECT_GE(p, 0) << moduleNumber;
    // An unknown number is reported by the check above, and slot 0 stands in so that the reference
    // is still valid. The reference itself lasts as long as the fixture, but the record block
    // inside it may move when the table grows.
    return slots[p < 0 ? 0 : p];
  }
  // The module number must be in the catalogue, since the position is used unchecked. The payload
  // takes its width from the slot, so one key serves tables of every width.
  bool Apply(uint32_t moduleNumber, uint16_t op, uint32_t index, uint32_t payloadKey)
  {
    const int p = FindSlot(slots, kSlotCount, moduleNumber);
    const auto payload = MakeRecord(slots[p].recordWidth, payloadKey);
    return ApplyTableOperation(slots, static_cast<size_t>(p), op, index, payload.data());
  }

  ModuleSlot slots[kSlotCount];
};

TEST_F(SlotTableTest, CatalogueOrderWidthsAndNames)
{
  const uint8_t numbers[kSlotCount] = {101, 103, 104, 105, 106, 107, 108, 159, 169, 168, 111, 112, 120, 121, 123,
                                       124, 125, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139};
  for (size_t i = 0; i < kSlotCount; ++i) {
    SCOPED_TRACE(i);
    const uint8_t expectedWidth = i == 0 || i == 6                       ? 8
                                  : i == 1 || i == 3 || i == 5 || i == 7 ? 12
                                  : i == 8 || i == 9                     ? 64
                                                                         : 4;
    EXPECT_EQ(kSlotCatalogue[i].moduleNumber, numbers[i]);
    EXPECT_EQ(slots[i].moduleNumber, numbers[i]);
    EXPECT_EQ(slots[i].recordWidth, expectedWidth);
    EXPECT_EQ(slots[i].reserved, 0);
    const std::string name = "zt100" + std::to_string(numbers[i]) + ".dll";
    EXPECT_STREQ(slots[i].fileName, name.c_str());
    for (size_t b = name.size(); b < sizeof slots[i].fileName; ++b) ASSERT_EQ(slots[i].fileName[b], '\0') << b;
    EXPECT_EQ(slots[i].version.major | slots[i].version.minor | slots[i].version.build | slots[i].version.serial, 0u);
    EXPECT_EQ(slots[i].records.data, nullptr);
    EXPECT_EQ(slots[i].records.count, 0u);
    EXPECT_EQ(slots[i].records.capacity, 0u);
  }
}

TEST_F(SlotTableTest, FindSlotTakesTheFirstWithinTheCount)
{
  EXPECT_EQ(FindSlot(slots, kSlotCount, 101), 0);
  EXPECT_EQ(FindSlot(slots, kSlotCount, 169), 8);
  EXPECT_EQ(FindSlot(slots, kSlotCount, 168), 9);
  EXPECT_EQ(FindSlot(slots, kSlotCount, 139), 29);
  // 101 + 256 has the same low byte as 101, so a search that cut the number to 8 bits would
  // wrongly find slot 0.
  for (uint32_t missing : {0u, 102u, 110u, 122u, 126u, 140u, 101u + 256u})
    EXPECT_EQ(FindSlot(slots, kSlotCount, missing), -1) << missing;
  // Table 107 is at position 5, the first one outside a count of 5.
  EXPECT_EQ(FindSlot(slots, 5, 107), -1);
  EXPECT_EQ(FindSlot(slots, 0, 101), -1);
  slots[20].moduleNumber = 101;  // a duplicate later in the table is never the one found
  EXPECT_EQ(FindSlot(slots, kSlotCount, 101), 0);
}

TEST_F(SlotTableTest, ReleaseEmptiesEverySlot)
{
  LoadKeys(&Slot(101), {1, 2});
  LoadKeys(&Slot(139), {3});
  // TearDown releases the same slots again, so releasing an already emptied table has to be
  // harmless.
  ReleaseSlotTable(slots);
  for (const auto& s : slots) {
    EXPECT_EQ(s.records.data, nullptr);
    EXPECT_EQ(s.records.count, 0u);
    EXPECT_EQ(s.records.capacity, 0u);
  }
}

// Bounds, conversion and codes on a table of three records {10, 20, 30}, for each record
// width; the payload's key is 99. A failing case must leave the table exactly as it was.
TEST_F(SlotTableTest, OperationBoundsAndCodes)
{
  struct Case {
    uint16_t op;
    uint32_t index;
    bool ok;
    std::vector<uint32_t> after;
  };
  const std::vector<uint32_t> kBefore = {10, 20, 30};
  const std::vector<Case> cases = {
      {OP_APPEND, 0, true, {10, 20, 30, 99}},
      {OP_APPEND, 0xFFFFFFFFu, true, {10, 20, 30, 99}},
      {OP_INSERT, 0, true, {99, 10, 20, 30}},
      {OP_INSERT, 1, true, {10, 99, 20, 30}},
      {OP_INSERT, 3, true, {10, 20, 30, 99}},  // at the count: an append
      {OP_INSERT, 4, true, {10, 20, 30, 99}},  // beyond the count: an append
      {OP_INSERT, 0xFFFFFFFFu, true, {10, 20, 30, 99}},
      {OP_DELETE, 0, true, {20, 30}},
      {OP_DELETE, 1, true, {10, 30}},
      {OP_DELETE, 2, true, {10, 20}},
      {OP_DELETE, 3, true, {10, 20, 30}},  // at the count: nothing
      {OP_DELETE, 4, false, {}},
      {OP_DELETE, 0xFFFFFFFFu, false, {}},
      {OP_REPLACE, 0, true, {99, 20, 30}},
      {OP_REPLACE, 2, true, {10, 20, 99}},
      {OP_REPLACE, 3, true, {10, 20, 30}},  // at the count: nothing
      {OP_REPLACE, 4, false, {}},
      {0, 0, false, {}},
      {3, 0, false, {}},
      {3, 7, false, {}},
      {5, 1, false, {}},
      {6, 1, false, {}},
      {7, 1, false, {}},
      {9, 1, false, {}},
      {16, 1, false, {}},
      {255, 1, false, {}},
      {0x3F00, 1, false, {}},  // bits 8-13 do not make a code
      // Bits 8 to 13 are ignored; the flags mean nothing outside a member table.
      {0x3F00 | OP_INSERT, 1, true, {10, 99, 20, 30}},
      {0x0100 | OP_DELETE, 0, true, {20, 30}},
      {0x2000 | OP_REPLACE, 1, true, {10, 99, 30}},
      {0x1000 | OP_APPEND, 0, true, {10, 20, 30, 99}},
      {OP_FLAG_ENCLOSED_ONLY | OP_FLAG_JOIN_PRECEDING | OP_INSERT, 0, true, {99, 10, 20, 30}},
      {OP_FLAG_JOIN_PRECEDING | OP_DELETE, 1, true, {10, 30}},
  };
  for (uint32_t table : {111u, 101u, 107u, 169u}) {  // widths 4, 8, 12 and 64
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "table " << table << " op 0x" << std::hex << c.op << std::dec << " index "
                                      << c.index);
      ModuleSlot& s = Slot(table);
      LoadKeys(&s, kBefore);
      const uint8_t* dataBefore = s.records.data;
      const size_t capacityBefore = s.records.capacity;
      const bool ok = Apply(table, c.op, c.index, 99);
      ASSERT_EQ(ok, c.ok);
      if (!c.ok) {
        EXPECT_EQ(s.records.data, dataBefore);
        EXPECT_EQ(s.records.capacity, capacityBefore);
        EXPECT_EQ(Used(s), TableBytes(kBefore, s.recordWidth));
        continue;
      }
      EXPECT_EQ(s.records.count, c.after.size());
      EXPECT_EQ(Used(s), TableBytes(c.after, s.recordWidth));
      EXPECT_LE(s.records.count * s.recordWidth, s.records.capacity);
      if (c.after.size() <= kBefore.size()) {
        EXPECT_EQ(s.records.capacity, capacityBefore);  // never shrinks, never grows needlessly
      }
    }
  }
}

TEST_F(SlotTableTest, OperationsOnAnEmptyTable)
{
  ModuleSlot& s = Slot(108);
  // Table 108 was never loaded, so its count is 0 and it has no block. Index 1 is past the count
  // and refused; index 0 equals the count and is accepted without effect.
  EXPECT_FALSE(Apply(108, OP_DELETE, 1, 1));
  EXPECT_TRUE(Apply(108, OP_DELETE, 0, 1));
  EXPECT_TRUE(Apply(108, OP_REPLACE, 0, 1));
  // The two accepted operations changed nothing, so they must not have allocated either.
  EXPECT_EQ(s.records.data, nullptr);
  // Index 5 is past the end of the empty table, so key 7 is appended at position 0. The next
  // insert at 0 then puts key 3 in front of it.
  ASSERT_TRUE(Apply(108, OP_INSERT, 5, 7));
  ASSERT_TRUE(Apply(108, OP_INSERT, 0, 3));
  // The first growth makes room for ten 8-byte records, so the second insert fits without another
  // one.
  EXPECT_EQ(s.records.capacity, 10u * 8);  // the first growth of an empty table
  EXPECT_EQ(Used(s), TableBytes({3, 7}, 8));
}

// Follow-up of an operation on member table 104 in the ranges of table 103. The member table
// holds six records {0..5} unless a case says otherwise.
TEST_F(SlotTableTest, RangeFollowUp)
{
  struct Case {
    const char* name;
    std::vector<Range> ranges;
    uint16_t op;
    uint32_t index;
    std::vector<Range> after;
  };
  const uint32_t kEmptyLast = 0xFFFFFFFFu;
  const std::vector<Case> cases = {
      {"insert at a boundary joins the range that starts there", {{0, 2}, {3, 5}}, OP_INSERT, 3, {{0, 2}, {3, 6}}},
      {"join-preceding insert at a boundary joins the range that ends before it",
       {{0, 2}, {3, 5}},
       OP_INSERT | OP_FLAG_JOIN_PRECEDING,
       3,
       {{0, 3}, {4, 6}}},
      {"enclosed-only insert at a boundary joins no range",
       {{0, 2}, {3, 5}},
       OP_INSERT | OP_FLAG_ENCLOSED_ONLY,
       3,
       {{0, 2}, {4, 6}}},
      {"with both flags the enclosed-only rule holds",
       {{0, 2}, {3, 5}},
       OP_INSERT | OP_FLAG_ENCLOSED_ONLY | OP_FLAG_JOIN_PRECEDING,
       3,
       {{0, 2}, {4, 6}}},
      {"insert inside a range widens it and shifts the later ones",
       {{0, 2}, {3, 5}},
       OP_INSERT | 0x3F00,
       1,
       {{0, 3}, {4, 6}}},
      {"delete removes the member from its range", {{0, 2}, {3, 5}}, OP_DELETE, 3, {{0, 2}, {3, 4}}},
      {"join-preceding delete leaves the ranges",
       {{0, 2}, {3, 5}},
       OP_DELETE | OP_FLAG_JOIN_PRECEDING,
       3,
       {{0, 2}, {3, 5}}},
      {"enclosed-only delete leaves the ranges",
       {{0, 2}, {3, 5}},
       OP_DELETE | OP_FLAG_ENCLOSED_ONLY,
       3,
       {{0, 2}, {3, 5}}},
      {"deleting the only member leaves an empty range",
       {{0, 0}, {1, 3}, {4, 5}},
       OP_DELETE,
       0,
       {{0, kEmptyLast}, {0, 2}, {3, 4}}},
      {"insert beyond the count leaves consistent ranges", {{0, 2}, {3, 5}}, OP_INSERT, 9, {{0, 2}, {3, 5}}},
      {"insert beyond the count still adjusts as an insert at its index",
       {{0, 2}, {3, 20}},
       OP_INSERT,
       8,
       {{0, 2}, {3, 21}}},
      {"append adjusts nothing", {{0, 2}, {3, 5}}, OP_APPEND, 3, {{0, 2}, {3, 5}}},
      {"replace adjusts nothing", {{0, 2}, {3, 5}}, OP_REPLACE, 3, {{0, 2}, {3, 5}}},
      {"delete at the count changes no consistent range", {{0, 2}, {3, 5}}, OP_DELETE, 6, {{0, 2}, {3, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadRanges(&Slot(103), c.ranges);
    LoadKeys(&Slot(104), {0, 1, 2, 3, 4, 5});
    ASSERT_TRUE(Apply(104, c.op, c.index, 99));
    EXPECT_EQ(Ranges(Slot(103)), c.after);
    // The sort keys of the range records never move.
    for (size_t r = 0; r < Slot(103).records.count; ++r) EXPECT_EQ(LoadU32(Slot(103).records.data + r * 12), 1000 + r);
  }
}

TEST_F(SlotTableTest, SecondPairAndMemberContents)
{
  LoadRanges(&Slot(105), {{0, 1}, {2, 3}});
  LoadKeys(&Slot(106), {10, 11, 20, 21});
  // Table 103 gets the same bounds as 105, so a follow-up applied to the wrong pair would change
  // it visibly.
  LoadRanges(&Slot(103), {{0, 1}, {2, 3}});
  ASSERT_TRUE(Apply(106, OP_INSERT | OP_FLAG_JOIN_PRECEDING, 2, 12));
  EXPECT_EQ(Used(Slot(106)), TableBytes({10, 11, 12, 20, 21}, 4));
  // The new member at 2 joins (0, 1), which becomes (0, 2), and pushes (2, 3) to (3, 4). The
  // delete at 0 further down takes both ranges back to where they began.
  EXPECT_EQ(Ranges(Slot(105)), (std::vector<Range>{{0, 2}, {3, 4}}));
  EXPECT_EQ(Ranges(Slot(103)), (std::vector<Range>{{0, 1}, {2, 3}}));  // the other pair
  ASSERT_TRUE(Apply(106, OP_DELETE, 0, 0));
  EXPECT_EQ(Used(Slot(106)), TableBytes({11, 12, 20, 21}, 4));
  EXPECT_EQ(Ranges(Slot(105)), (std::vector<Range>{{0, 1}, {2, 3}}));
}

TEST_F(SlotTableTest, GrowthFailureLeavesTheTablesAsTheyWere)
{
  struct Case {
    uint32_t table;
    uint16_t op;
    uint32_t index;
  };
  const Case cases[] = {
      {101, OP_APPEND, 0},
      {101, OP_INSERT, 1},
      {101, OP_INSERT, 50},
      {104, OP_INSERT, 1},
      {104, OP_INSERT | OP_FLAG_JOIN_PRECEDING, 3},
      {104, OP_INSERT, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.table << " " << c.op << " " << c.index);
    LoadKeys(&Slot(c.table), {1, 2, 3, 4});  // capacity full: the operation must grow it
    LoadRanges(&Slot(103), {{0, 1}, {2, 3}});
    const GrowArray before = Slot(c.table).records;
    const auto bytes = Used(Slot(c.table));
    SetAllocationFailureAfter(0);
    EXPECT_FALSE(Apply(c.table, c.op, c.index, 99));
    SetAllocationFailureAfter(-1);
    EXPECT_EQ(Slot(c.table).records.data, before.data);
    EXPECT_EQ(Slot(c.table).records.count, before.count);
    EXPECT_EQ(Slot(c.table).records.capacity, before.capacity);
    EXPECT_EQ(Used(Slot(c.table)), bytes);
    EXPECT_EQ(Ranges(Slot(103)), (std::vector<Range>{{0, 1}, {2, 3}}));
  }
  // With memory back the same operation goes through.
  ASSERT_TRUE(Apply(104, OP_INSERT, 1, 99));
  EXPECT_EQ(Ranges(Slot(103)), (std::vector<Range>{{0, 2}, {3, 4}}));
}

TEST_F(SlotTableTest, OperationsTouchOnlyTheirTableAndAMemberTablesRanges)
{
  for (size_t i = 0; i < kSlotCount; ++i) LoadKeys(&slots[i], {5, 6, 7});
  LoadRanges(&Slot(103), {{0, 1}, {2, 2}});
  LoadRanges(&Slot(105), {{0, 1}, {2, 2}});
  std::vector<std::vector<uint8_t>> before;
  for (const auto& s : slots) before.push_back(Used(s));

  struct Case {
    uint32_t table;
    uint16_t op;
    uint32_t index;
  };
  const Case cases[] = {
      {101, OP_APPEND, 0},
      {107, OP_INSERT, 0},
      {139, OP_DELETE, 1},
      {168, OP_REPLACE, 2},
      {103, OP_INSERT, 0},
      {103, OP_DELETE, 0},
      {105, OP_INSERT | OP_FLAG_JOIN_PRECEDING, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.table << " " << c.op << " " << c.index);
    ASSERT_TRUE(Apply(c.table, c.op, c.index, 1));
    const int changed = FindSlot(slots, kSlotCount, c.table);
    for (size_t i = 0; i < kSlotCount; ++i) {
      if (static_cast<int>(i) == changed) continue;
      EXPECT_EQ(Used(slots[i]), before[i]) << "slot " << i;
    }
    EXPECT_NE(Used(slots[changed]), before[changed]);
    before[changed] = Used(slots[changed]);
  }
}

TEST_F(SlotTableTest, RefusesMissingArguments)
{
  LoadKeys(&Slot(101), {1});
  // The payload is a temporary that lives until the end of the full expression, so its pointer is
  // valid for the whole call.
  EXPECT_FALSE(ApplyTableOperation(nullptr, 0, OP_APPEND, 0, MakeRecord(8, 1).data()));
  // The position equals the slot count, the first value outside the table.
  EXPECT_FALSE(ApplyTableOperation(slots, kSlotCount, OP_APPEND, 0, MakeRecord(8, 1).data()));
  EXPECT_FALSE(ApplyTableOperation(slots, 0, OP_APPEND, 0, nullptr));
  EXPECT_EQ(Used(Slot(101)), TableBytes({1}, 8));
  // The same null payload that made the append fail is accepted here, and the table's only record
  // goes.
  EXPECT_TRUE(ApplyTableOperation(slots, 0, OP_DELETE, 0, nullptr));  // a delete reads no payload
  EXPECT_EQ(Slot(101).records.count, 0u);
}

}  // namespace
}  // namespace kdx
