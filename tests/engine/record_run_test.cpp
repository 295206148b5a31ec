// Record streams applied with their table edits put off, against the same records applied one
// by one through ApplyUpdateRecord: generated streams of every shape an update takes (ascending,
// descending, a delete and an insert at one index, delete and join pairs, range records among
// the member records, anything at random) over range tables that are sorted, emptied at 0
// (first 0, last 0xFFFFFFFF), close to the top of the u32 range or unsorted, compared byte for
// byte in every table, in the descrambled stream and in the result.
#include "engine/record_run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/failure_reason.h"
#include "common/memory.h"
#include "engine/slot_table.h"
#include "engine/record_apply.h"
#include "support/writers.h"

namespace kdx {
namespace {

using test::Bytes;

// These are positions in the slot array, not module numbers. The catalogue has no table 102, so
// 103 follows 101 directly.
constexpr size_t kPosition101 = 0;
constexpr size_t kPosition103 = 1;
constexpr size_t kPosition104 = 2;
constexpr size_t kPosition105 = 3;
constexpr size_t kPosition106 = 4;

Bytes Used(const ModuleSlot& slot)
{
  // A slot that was never loaded has no block, so it answers empty before any pointer arithmetic.
  // Only the counted records are copied, which lets tables with different spare capacity compare
  // equal.
  if (slot.records.data == nullptr) return {};
  return Bytes(slot.records.data, slot.records.data + slot.records.count * slot.recordWidth);
}

// A slot table with the linked group loaded from given records, the other tables not. `room`
// extra records of capacity spare a table any growth.
class Tables {
 public:
  Tables() { SetUpSlotTable(slots); }
  ~Tables() { ReleaseSlotTable(slots); }
  // The slots own raw blocks that the destructor releases, so a copy would release the same blocks
  // twice.
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  // `room` counts records, not bytes. With the default of 0 the capacity is exactly the bytes
  // given, so the first insert has to grow the table.
  void Set(size_t position, const Bytes& bytes, size_t room = 0)
  {
    GrowArray& records = slots[position].records;
    ClearGrowArray(&records);
    const size_t capacity = bytes.size() + room * slots[position].recordWidth;
    records.data = static_cast<uint8_t*>(Allocate(capacity));
    ASSERT_NE(records.data, nullptr);
    // An empty vector may answer a null pointer, which memcpy must not be given even for a length
    // of 0.
    if (!bytes.empty()) std::memcpy(records.data, bytes.data(), bytes.size());
    records.count = bytes.size() / slots[position].recordWidth;
    records.capacity = capacity;
  }

  ModuleSlot slots[kSlotCount];
};

// The record stream loop, one record at a time.
Result ApplyOneByOne(ModuleSlot* slots, Bytes& stream)
{
  // This loop is the reference for the tests below. Records before a refused one stay applied, and
  // the stream is changed in place, so both are part of what the tests compare.
  size_t o = 0;
  while (o < stream.size()) {
    const size_t remaining = stream.size() - o;
    // The header check has to come first: with fewer bytes left, the length read would run past
    // the stream and the subtraction on the next line would wrap to a huge allowance.
    if (remaining < kUpdateRecordHeaderSize) return DFE_BAD_DATA;
    if (LoadU16(stream.data() + o) > remaining - kUpdateRecordHeaderSize) return DFE_BAD_DATA;
    const size_t used = ApplyUpdateRecord(slots, kSlotCount, stream.data() + o);
    // A return of 0 is a refusal. It must end the loop, since the offset would otherwise never
    // move.
    if (used == 0) return DFE_BAD_DATA;
    o += used;
  }
  return 0;
}

enum class Layout { kSorted, kEmptiedAtZero, kNearTop, kUnsorted };
enum class Shape { kRandom, kAscending, kDescending, kDeleteThenInsert, kDeleteThenJoin, kRangeRecordsAmong };

const char* NameOf(Layout layout)
{
  switch (layout) {
    case Layout::kSorted: return "sorted ranges";
    case Layout::kEmptiedAtZero: return "ranges emptied at 0";
    case Layout::kNearTop: return "bounds near 0xFFFFFFFF";
    case Layout::kUnsorted: return "unsorted ranges";
  }
  return "";
}

const char* NameOf(Shape shape)
{
  switch (shape) {
    case Shape::kRandom: return "random records";
    case Shape::kAscending: return "ascending indexes";
    case Shape::kDescending: return "descending indexes";
    case Shape::kDeleteThenInsert: return "delete and insert+enclosed at one index";
    case Shape::kDeleteThenJoin: return "delete and insert+join at one index";
    case Shape::kRangeRecordsAmong: return "range records among member records";
  }
  return "";
}

// Index 0 of each array is the pair 103 and 104, index 1 the pair 105 and 106. The fixture holds
// plain bytes rather than tables, so both ways of applying start from separate but equal copies.
struct Fixture {
  Bytes plain;
  Bytes ranges[2];   // 103, 105
  Bytes members[2];  // 104, 106
  Bytes stream;
};

Bytes MakeRanges(std::mt19937& gen, Layout layout, size_t members)
{
  Bytes out;
  const size_t count = gen() % 14;
  uint32_t at = 0;
  for (size_t r = 0; r < count; ++r) {
    uint32_t first = 0;
    uint32_t last = 0;
    switch (layout) {
      case Layout::kSorted:
      case Layout::kEmptiedAtZero:
        first = at + gen() % 3;
        // The draw gives a last from first - 1 to first + 4. With first at 0 and a draw of 0, the
        // subtraction wraps to 0xFFFFFFFF, so an emptied range at 0 can turn up in the sorted
        // layout as well.
        last = first + gen() % 6 - 1;  // from first - 1 (empty) on
        // The next range starts after this one, or at the same place if this one is empty: (4, 6)
        // moves `at` to 7, while (4, 3) leaves it at 4.
        at = last + 1 > first ? last + 1 : first;
        // The first two ranges are overwritten only after `at` has moved on, so the later ranges
        // keep their ascending order.
        if (layout == Layout::kEmptiedAtZero && r < 2) {
          first = 0;
          last = 0xFFFFFFFFu;
        }
        break;
      case Layout::kNearTop:
        // Each bound is drawn on its own, half of the time from the top four values, so a last
        // below its first is common here.
        first = gen() % 2 == 0 ? 0xFFFFFFFFu - gen() % 4 : static_cast<uint32_t>(gen() % (members + 2));
        last = gen() % 2 == 0 ? 0xFFFFFFFFu - gen() % 4 : first + gen() % 4;
        break;
      case Layout::kUnsorted:
        first = static_cast<uint32_t>(gen() % (members + 3));
        // The last runs from first - 2 to first + 7, so it can lie two below first, or wrap to
        // 0xFFFFFFFE when first is 0.
        last = first + gen() % 10 - 2;
        break;
    }
    const Bytes rec = test::Rec12(static_cast<uint32_t>(100 + r), first, last);
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}

Fixture MakeFixture(std::mt19937& gen, Layout layout, Shape shape)
{
  Fixture f;
  const size_t memberCount = gen() % 8 == 0 ? 300 + gen() % 300 : gen() % 60;
  for (int pair = 0; pair < 2; ++pair) {
    const size_t n = pair == 0 ? memberCount : gen() % 20;
    for (size_t i = 0; i < n; ++i) {
      const Bytes r = test::Rec4(static_cast<uint32_t>(gen()));
      f.members[pair].insert(f.members[pair].end(), r.begin(), r.end());
    }
    f.ranges[pair] = MakeRanges(gen, layout, n);
  }
  for (uint32_t i = 0; i < 5; ++i) {
    const Bytes r = test::Rec8(i * 3, i);
    f.plain.insert(f.plain.end(), r.begin(), r.end());
  }

  // The member count as the records so far leave it, to keep most indexes in the table.
  int64_t count = static_cast<int64_t>(memberCount);
  const size_t recordCount = 1 + gen() % (memberCount > 100 ? 400 : 60);
  int64_t index = shape == Shape::kDescending ? count + static_cast<int64_t>(gen() % 3) : gen() % 4;
  auto add = [&](uint8_t module, uint16_t op, uint32_t i, bool badCrc = false) {
    Bytes payload;
    if (module == 101) payload = test::Rec8(static_cast<uint32_t>(gen()), 1);
    if (module == 103 || module == 105)
      payload = test::Rec12(static_cast<uint32_t>(gen()), static_cast<uint32_t>(gen() % (count + 3)),
                            static_cast<uint32_t>(gen() % (count + 3)));
    if (module == 104 || module == 106) payload = test::Rec4(static_cast<uint32_t>(gen()));
    if (payload.empty()) payload = test::Rec4(0);
    const Bytes rec = test::UpdateRecordBytes(module, op, i, payload, static_cast<uint8_t>(gen()), badCrc);
    f.stream.insert(f.stream.end(), rec.begin(), rec.end());
    const unsigned code = op & 0xFFu;
    if (module == 104 && (code == OP_INSERT || code == OP_APPEND)) ++count;
    if (module == 104 && code == OP_DELETE && i < count) --count;
  };
  const uint16_t codes[] = {OP_INSERT, OP_INSERT,  OP_INSERT, OP_DELETE, OP_DELETE,
                            OP_DELETE, OP_REPLACE, OP_APPEND, 0,         3};
  const uint16_t flags[] = {0, 0, 0, 0, OP_FLAG_ENCLOSED_ONLY, OP_FLAG_JOIN_PRECEDING, 0x7F00};
  for (size_t k = 0; k < recordCount; ++k) {
    const uint16_t flag = flags[gen() % 7];
    switch (shape) {
      case Shape::kRandom: {
        const uint32_t pick = gen() % 100;
        uint8_t module = 104;
        if (pick < 6) module = 101;
        if (pick >= 6 && pick < 10) module = 103;
        if (pick >= 10 && pick < 16) module = 106;
        if (pick == 16) module = 250;  // a table that no slot has
        uint32_t i = static_cast<uint32_t>(gen() % (count + 4));
        if (gen() % 30 == 0) i = 0xFFFFFFFFu;
        add(module, static_cast<uint16_t>(codes[gen() % 10] | flag), i, gen() % 80 == 0);
        break;
      }
      case Shape::kAscending:
        index += gen() % 3 == 0 ? 0 : gen() % 4;
        if (gen() % 25 == 0) index -= 3;
        if (index < 0) index = 0;
        add(104, static_cast<uint16_t>(codes[gen() % 8] | flag), static_cast<uint32_t>(index));
        break;
      case Shape::kDescending:
        index -= gen() % 3;
        if (index < 0) index = 0;
        add(104, static_cast<uint16_t>((gen() % 4 == 0 ? OP_DELETE : OP_INSERT) | flag), static_cast<uint32_t>(index));
        break;
      case Shape::kDeleteThenInsert:
      case Shape::kDeleteThenJoin:
        index += gen() % 4;
        if (index >= count) index = count > 0 ? count - 1 : 0;
        add(104, OP_DELETE, static_cast<uint32_t>(index));
        add(104,
            shape == Shape::kDeleteThenInsert ? OP_INSERT | OP_FLAG_ENCLOSED_ONLY : OP_INSERT | OP_FLAG_JOIN_PRECEDING,
            static_cast<uint32_t>(index));
        break;
      case Shape::kRangeRecordsAmong: {
        if (gen() % 3 == 0) {
          const uint16_t rangeCodes[] = {OP_REPLACE, OP_INSERT, OP_DELETE, OP_APPEND};
          add(103, rangeCodes[gen() % 4], static_cast<uint32_t>(gen() % 8));
        } else {
          add(104, static_cast<uint16_t>((gen() % 2 == 0 ? OP_DELETE : OP_INSERT) | flag),
              static_cast<uint32_t>(gen() % (count + 2)));
        }
        break;
      }
    }
  }
  return f;
}

void LoadFixture(Tables* t, const Fixture& f, size_t room)
{
  t->Set(kPosition101, f.plain, room);
  t->Set(kPosition103, f.ranges[0], room);
  t->Set(kPosition104, f.members[0], room);
  t->Set(kPosition105, f.ranges[1], room);
  t->Set(kPosition106, f.members[1], room);
}

// Applies the stream both ways and answers the result; the tables and streams must agree.
Result ExpectSameAsOneByOne(const Fixture& f, const std::string& trace, size_t room = 0)
{
  Tables expected;
  Tables actual;
  LoadFixture(&expected, f, room);
  LoadFixture(&actual, f, room);
  // Each run gets its own copy, because applying changes the stream in place.
  Bytes expectedStream = f.stream;
  Bytes actualStream = f.stream;
  ClearFailureReason();
  const Result expectedResult = ApplyOneByOne(expected.slots, expectedStream);
  const FailureReason expectedReason = LastFailureReason();
  // Without this second clearing, a reason left by the first run would pass for one recorded by
  // ApplyRecords.
  ClearFailureReason();
  const Result actualResult = ApplyRecords(actual.slots, kSlotCount, actualStream.data(), actualStream.size());
  const FailureReason actualReason = LastFailureReason();
  SCOPED_TRACE(trace);
  EXPECT_EQ(actualResult, expectedResult);
  // The reason a record was refused for, as ApplyUpdateRecord records it.
  if (expectedReason.check != FailureCheck::kNone) {
    // Index, offset and entry are not compared, as the reference loop adds no position in the
    // stream. Its own two length checks record no reason at all, and then nothing is compared
    // here.
    EXPECT_EQ(actualReason.check, expectedReason.check);
    EXPECT_EQ(actualReason.table, expectedReason.table);
    EXPECT_EQ(actualReason.value, expectedReason.value);
    EXPECT_EQ(actualReason.other, expectedReason.other);
  }
  EXPECT_EQ(actualStream, expectedStream);
  for (size_t p = 0; p < kSlotCount; ++p) {
    EXPECT_EQ(Used(actual.slots[p]), Used(expected.slots[p])) << "slot " << p;
    // The capacities of the two sides may differ, so only the bound is checked: the records must
    // fit in the block.
    EXPECT_LE(actual.slots[p].records.count * actual.slots[p].recordWidth, actual.slots[p].records.capacity);
  }
  return expectedResult;
}

TEST(RecordStream, MatchesOneByOneApplication)
{
  const Layout layouts[] = {Layout::kSorted, Layout::kEmptiedAtZero, Layout::kNearTop, Layout::kUnsorted};
  const Shape shapes[] = {Shape::kRandom,           Shape::kAscending,      Shape::kDescending,
                          Shape::kDeleteThenInsert, Shape::kDeleteThenJoin, Shape::kRangeRecordsAmong};
  std::mt19937 gen(20261224);
  size_t refused = 0;
  size_t applied = 0;
  for (const Layout layout : layouts) {
    for (const Shape shape : shapes) {
      for (int trial = 0; trial < 120; ++trial) {
        const Fixture f = MakeFixture(gen, layout, shape);
        const std::string trace =
            std::string(NameOf(layout)) + ", " + NameOf(shape) + ", trial " + std::to_string(trial);
        (ExpectSameAsOneByOne(f, trace) == 0 ? applied : refused) += 1;
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  // Both outcomes must be common for the comparison to cover them.
  EXPECT_GT(applied, 600u);
  EXPECT_GT(refused, 150u);
}

// Working memory that cannot be had at any point leaves the result of one record at a time.
// The tables have room for every insert, so one-by-one application itself needs no memory.
TEST(RecordStream, WithoutWorkingMemoryMatchesOneByOneApplication)
{
  std::mt19937 gen(7);
  for (const Shape shape : {Shape::kDescending, Shape::kRangeRecordsAmong, Shape::kDeleteThenJoin}) {
    const Fixture f = MakeFixture(gen, Layout::kEmptiedAtZero, shape);
    // Each round lets one more allocation succeed, so the failure moves through the run from its
    // first request onwards, always on the same fixture.
    for (long allowed = 0; allowed < 12; ++allowed) {
      Tables expected;
      Tables actual;
      // A stream has at most 400 steps of at most two records, so 2000 spare records are more than
      // its inserts can use.
      LoadFixture(&expected, f, 2000);
      LoadFixture(&actual, f, 2000);
      Bytes expectedStream = f.stream;
      Bytes actualStream = f.stream;
      const Result expectedResult = ApplyOneByOne(expected.slots, expectedStream);
      SetAllocationFailureAfter(allowed);
      const Result actualResult = ApplyRecords(actual.slots, kSlotCount, actualStream.data(), actualStream.size());
      // The limit is lifted before the assertions, which may leave the test and would otherwise
      // carry it into later ones.
      SetAllocationFailureAfter(-1);
      SCOPED_TRACE(std::string(NameOf(shape)) + ", allocations allowed: " + std::to_string(allowed));
      ASSERT_EQ(actualResult, expectedResult);
      ASSERT_EQ(actualStream, expectedStream);
      for (size_t p = 0; p < kSlotCount; ++p) ASSERT_EQ(Used(actual.slots[p]), Used(expected.slots[p])) << "slot " << p;
    }
  }
}

// The follow-up's unsigned arithmetic at its edges, where a bound wraps one way or the other.
TEST(RecordStream, RangeBoundsWrapAsOneByOne)
{
  struct Case {
    const char* name;
    Bytes ranges;
    size_t members;
    std::vector<std::pair<uint16_t, uint32_t>> operations;  // on 104
  };
  const Case cases[] = {
      {"an emptied range at 0 takes inserts at 0",
       test::Concat({test::Rec12(1, 0, 0xFFFFFFFFu), test::Rec12(2, 0, 2)}),
       3,
       {{OP_INSERT, 0}, {OP_INSERT, 0}, {OP_INSERT | OP_FLAG_JOIN_PRECEDING, 0}}},
      {"deletes at 0 take a last of 0 below zero and back",
       test::Concat({test::Rec12(1, 0, 0), test::Rec12(2, 1, 3)}),
       4,
       {{OP_DELETE, 0}, {OP_DELETE, 0}, {OP_INSERT, 0}, {OP_DELETE, 0}, {OP_INSERT | OP_FLAG_ENCLOSED_ONLY, 0}}},
      {"bounds at the top wrap to 0 and come back",
       test::Concat({test::Rec12(1, 0xFFFFFFFEu, 0xFFFFFFFFu), test::Rec12(2, 0, 1)}),
       2,
       {{OP_INSERT, 1}, {OP_INSERT, 0}, {OP_DELETE, 1}, {OP_DELETE, 0}, {OP_INSERT, 0xFFFFFFFFu}, {OP_DELETE, 0}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.ranges[0] = c.ranges;
    for (size_t i = 0; i < c.members; ++i)
      f.members[0] = test::Concat({f.members[0], test::Rec4(static_cast<uint32_t>(i))});
    for (const auto& [op, index] : c.operations)
      f.stream = test::Concat({f.stream, test::UpdateRecordBytes(104, op, index, test::Rec4(9), 0x5A)});
    EXPECT_EQ(ExpectSameAsOneByOne(f, c.name), 0u);
  }
}

}  // namespace
}  // namespace kdx
