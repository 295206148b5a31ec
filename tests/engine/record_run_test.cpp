// Runs of update records merged in one pass against the same records applied one by one:
// random streams over a linked pair and a plain table, with ascending and stray indexes, every
// operation code, both flags, bad CRCs, foreign tables and range tables that the sweep can and
// cannot take, compared byte for byte in the tables, the ranges and the descrambled stream.
#include "engine/record_run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/memory.h"
#include "engine/slot_table.h"
#include "engine/update_stream.h"
#include "support/writers.h"

namespace kdx {
namespace {

using test::Bytes;

constexpr size_t kPosition101 = 0;
constexpr size_t kPosition103 = 1;
constexpr size_t kPosition104 = 2;

void Load(GrowArray* records, const Bytes& bytes)
{
  ClearGrowArray(records);
  records->data = static_cast<uint8_t*>(Allocate(bytes.size()));
  ASSERT_NE(records->data, nullptr);
  if (!bytes.empty()) std::memcpy(records->data, bytes.data(), bytes.size());
  records->count = 0;
  records->capacity = bytes.size();
}

Bytes Used(const ModuleSlot& slot)
{
  if (slot.records.data == nullptr) return {};
  return Bytes(slot.records.data, slot.records.data + slot.records.count * slot.recordWidth);
}

// A slot table with the tables that a test loads (101, 103, 104), the others not.
class Tables {
 public:
  Tables() { SetUpSlotTable(slots); }
  ~Tables() { ReleaseSlotTable(slots); }
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  void Set(size_t position, const Bytes& bytes)
  {
    Load(&slots[position].records, bytes);
    slots[position].records.count = bytes.size() / slots[position].recordWidth;
  }

  ModuleSlot slots[kSlotCount];
};

struct Shape {
  const char* name;
  bool sortedRanges;  // firsts and lasts ascending, as the sweep wants them
  bool emptyAtZero;   // a range [0, 0xFFFFFFFF], too close to wrapping for the sweep
  bool ascending;     // indexes mostly ascending, with the odd step back
  bool rangesLoaded = true;
};

struct Fixture {
  Bytes members;
  Bytes ranges;
  Bytes plain;
  Bytes stream;
};

Fixture MakeFixture(std::mt19937& gen, const Shape& shape)
{
  Fixture f;
  const size_t memberCount = gen() % 60;
  for (size_t i = 0; i < memberCount; ++i) {
    const Bytes r = test::Rec4(static_cast<uint32_t>(gen()));
    f.members.insert(f.members.end(), r.begin(), r.end());
  }
  const size_t rangeCount = gen() % 12;
  uint32_t at = 0;
  for (size_t r = 0; r < rangeCount; ++r) {
    uint32_t first = 0;
    uint32_t last = 0;
    if (shape.sortedRanges) {
      first = at + gen() % 3;
      last = first + gen() % 8 - 1;  // from first - 1 (empty) on
      at = last + 1 > first ? last + 1 : first;
    } else {
      first = gen() % (memberCount + 3);
      last = first + gen() % 10 - 2;
    }
    if (shape.emptyAtZero && r == 0) {
      first = 0;
      last = 0xFFFFFFFFu;
    }
    const Bytes rec = test::Rec12(static_cast<uint32_t>(100 + r), first, last);
    f.ranges.insert(f.ranges.end(), rec.begin(), rec.end());
  }
  for (uint32_t i = 0; i < 5; ++i) {
    const Bytes r = test::Rec8(i * 3, i);
    f.plain.insert(f.plain.end(), r.begin(), r.end());
  }

  const uint16_t codes[] = {OP_INSERT, OP_INSERT, OP_INSERT, OP_DELETE, OP_DELETE, OP_DELETE, OP_REPLACE, OP_APPEND, 0, 3};
  const uint16_t flags[] = {0, 0, 0, 0, OP_FLAG_ENCLOSED_ONLY, OP_FLAG_JOIN_PRECEDING, 0x7F00};
  const size_t recordCount = 1 + gen() % 40;
  int64_t index = gen() % 4;
  for (size_t k = 0; k < recordCount; ++k) {
    const uint32_t pick = gen() % 100;
    uint8_t module = 104;
    if (pick < 4) module = 101;      // another table ends a run
    if (pick == 4) module = 250;     // a table that no slot has
    const uint16_t op = static_cast<uint16_t>(codes[gen() % 10] | flags[gen() % 7]);
    if (shape.ascending) {
      index += gen() % 3 == 0 ? 0 : gen() % 4;
      if (gen() % 25 == 0) index -= 3;  // a step back ends a run
      if (index < 0) index = 0;
    } else {
      index = gen() % (memberCount + 4);
    }
    uint32_t i = static_cast<uint32_t>(index);
    if (gen() % 30 == 0) i = 0xFFFFFFFFu;
    const Bytes payload = module == 101 ? test::Rec8(static_cast<uint32_t>(gen()), 1) : test::Rec4(static_cast<uint32_t>(gen()));
    const Bytes rec = test::UpdateRecordBytes(module, op, i, payload, static_cast<uint8_t>(gen()), gen() % 40 == 0);
    f.stream.insert(f.stream.end(), rec.begin(), rec.end());
  }
  return f;
}

// Walks the stream as the record stream does; `runs` lets a run go first at every record.
// Answers the bytes applied before the first record that failed (or all).
size_t Walk(ModuleSlot* slots, Bytes& stream, bool runs)
{
  size_t o = 0;
  while (o + kUpdateRecordHeaderSize <= stream.size()) {
    if (runs) {
      const size_t run = ApplyRecordRun(slots, kSlotCount, stream.data() + o, stream.size() - o);
      if (run != 0) {
        o += run;
        continue;
      }
    }
    const size_t used = ApplyUpdateRecord(slots, kSlotCount, stream.data() + o);
    if (used == 0) break;
    o += used;
  }
  return o;
}

TEST(RecordRun, MatchesOneByOneApplication)
{
  const Shape shapes[] = {
      {"sorted ranges, ascending indexes", true, false, true},
      {"unsorted ranges, ascending indexes", false, false, true},
      {"an empty range at 0, ascending indexes", true, true, true},
      {"sorted ranges, stray indexes", true, false, false},
      {"range table not loaded", true, false, true, false},
  };
  std::mt19937 gen(20240611);
  size_t runsTaken = 0;
  for (const Shape& shape : shapes) {
    for (int trial = 0; trial < 400; ++trial) {
      const Fixture f = MakeFixture(gen, shape);
      Tables expected;
      Tables actual;
      for (Tables* t : {&expected, &actual}) {
        t->Set(kPosition101, f.plain);
        if (shape.rangesLoaded) t->Set(kPosition103, f.ranges);
        t->Set(kPosition104, f.members);
      }
      Bytes expectedStream = f.stream;
      Bytes actualStream = f.stream;
      const size_t expectedBytes = Walk(expected.slots, expectedStream, false);
      const size_t actualBytes = Walk(actual.slots, actualStream, true);
      SCOPED_TRACE(std::string(shape.name) + ", trial " + std::to_string(trial));
      ASSERT_EQ(actualBytes, expectedBytes);
      ASSERT_EQ(actualStream, expectedStream);
      for (size_t p : {kPosition101, kPosition103, kPosition104}) {
        ASSERT_EQ(Used(actual.slots[p]), Used(expected.slots[p])) << "slot " << p;
        ASSERT_LE(actual.slots[p].records.count * actual.slots[p].recordWidth, actual.slots[p].records.capacity);
      }
      // Count the streams where a run was taken at the start, to know the merge was exercised.
      Tables probe;
      probe.Set(kPosition101, f.plain);
      if (shape.rangesLoaded) probe.Set(kPosition103, f.ranges);
      probe.Set(kPosition104, f.members);
      Bytes probeStream = f.stream;
      if (ApplyRecordRun(probe.slots, kSlotCount, probeStream.data(), probeStream.size()) != 0) ++runsTaken;
    }
  }
  EXPECT_GT(runsTaken, 300u) << "too few streams began with a run for the comparison to mean much";
}

TEST(RecordRun, RefusesWhatItCannotMerge)
{
  Tables t;
  t.Set(kPosition104, test::Concat({test::Rec4(1), test::Rec4(5), test::Rec4(9)}));
  struct Case {
    const char* name;
    Bytes stream;
  };
  const Case cases[] = {
      {"a single record", test::UpdateRecordBytes(104, OP_INSERT, 1, test::Rec4(3), 7)},
      {"the second record before the first",
       test::Concat({test::UpdateRecordBytes(104, OP_INSERT, 2, test::Rec4(6), 7),
                     test::UpdateRecordBytes(104, OP_INSERT, 1, test::Rec4(3), 7)})},
      {"the second record with a bad CRC",
       test::Concat({test::UpdateRecordBytes(104, OP_INSERT, 1, test::Rec4(3), 7),
                     test::UpdateRecordBytes(104, OP_INSERT, 3, test::Rec4(6), 7, true)})},
      {"a table that is not loaded",
       test::Concat({test::UpdateRecordBytes(106, OP_INSERT, 0, test::Rec4(3), 7),
                     test::UpdateRecordBytes(106, OP_INSERT, 1, test::Rec4(6), 7)})},
  };
  for (const Case& c : cases) {
    Bytes stream = c.stream;
    EXPECT_EQ(ApplyRecordRun(t.slots, kSlotCount, stream.data(), stream.size()), 0u) << c.name;
    EXPECT_EQ(stream, c.stream) << c.name << ": nothing is descrambled";
    EXPECT_EQ(Used(t.slots[kPosition104]), test::Concat({test::Rec4(1), test::Rec4(5), test::Rec4(9)})) << c.name;
  }
}

}  // namespace
}  // namespace kdx
