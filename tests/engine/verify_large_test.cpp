// Verification of stores whose tables span many of the pieces and reads the verification works
// in, against the verdict of the plain whole-table algorithm run on the same records in memory,
// with damage placed at piece and read boundaries, in member ranges of every shape, and in
// references, on every path of the descent scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/failure_reason.h"
#include "common/memory.h"
#include "modules/descent_scan.h"
#include "engine/verify.h"
#include "platform/file_calls.h"
#include "platform/guard.h"
#include "support/fault_injection.h"
#include "support/file_call_hook.h"
#include "support/scratch.h"
#include "support/store_writer.h"

namespace kdx {
namespace {

using test::AppendRecord;
using test::CallRecord;
using test::FaultInjector;
using test::FaultMode;
using test::KeyRecord;
using test::RangeRecord;
using test::ReferenceRecord;
using test::ScratchDir;
using test::StoreFixture;

// The verification reads 384 KiB at a time and tests 12 KiB pieces: 3072 four-byte records
// per piece, 98304 per read.
constexpr size_t kPieceRecords4 = 3072;
constexpr size_t kStepRecords4 = 32 * kPieceRecords4;

uint32_t KeyAt(const std::vector<uint8_t>& table, size_t width, size_t i) { return LoadU32(table.data() + i * width); }

size_t CountOf(const StoreFixture& s, uint32_t table)
{
  const auto it = s.tables.find(table);
  return it == s.tables.end() ? 0 : it->second.size() / test::RecordWidthOf(table);
}

const std::vector<uint8_t>& TableOf(const StoreFixture& s, uint32_t table)
{
  static const std::vector<uint8_t> empty;
  const auto it = s.tables.find(table);
  return it == s.tables.end() ? empty : it->second;
}

// The verdict of the tests as stated for whole tables: every table ascends, or for a member
// table every non-empty range lies inside it and ascends; then every reference of 103, 107 and
// 159 (0xFFFFFFFF of 159 passed over) is a key of both 169 and 168, found by binary search.
Result PlainVerdict(const StoreFixture& s)
{
  bool ordered = true;
  for (const auto& table : test::kStoreTables) {
    const uint32_t m = table.moduleNumber;
    const std::vector<uint8_t>& records = TableOf(s, m);
    const size_t n = CountOf(s, m);
    if (m == 104 || m == 106) {
      const uint32_t rangeTable = m == 104 ? 103 : 105;
      const std::vector<uint8_t>& ranges = TableOf(s, rangeTable);
      for (size_t r = 0; r < CountOf(s, rangeTable); ++r) {
        const uint32_t first = LoadU32(ranges.data() + 12 * r + 4);
        const uint32_t last = LoadU32(ranges.data() + 12 * r + 8);
        if (static_cast<uint32_t>(last + 1) == first) continue;
        if (first > last || last >= n) {
          ordered = false;
          break;
        }
        for (size_t i = first + size_t{1}; i <= last; ++i) ordered &= KeyAt(records, 4, i - 1) < KeyAt(records, 4, i);
      }
    } else {
      for (size_t i = 1; i < n; ++i)
        ordered &= KeyAt(records, table.recordWidth, i - 1) < KeyAt(records, table.recordWidth, i);
    }
  }
  if (!ordered) return DFE_BAD_DATA;
  std::vector<uint32_t> keys169;
  std::vector<uint32_t> keys168;
  for (size_t i = 0; i < CountOf(s, 169); ++i) keys169.push_back(KeyAt(TableOf(s, 169), 64, i));
  for (size_t i = 0; i < CountOf(s, 168); ++i) keys168.push_back(KeyAt(TableOf(s, 168), 64, i));
  auto resolves = [&](uint32_t v) {
    return std::binary_search(keys169.begin(), keys169.end(), v) &&
           std::binary_search(keys168.begin(), keys168.end(), v);
  };
  for (size_t i = 0; i < CountOf(s, 103); ++i) {
    if (!resolves(KeyAt(TableOf(s, 103), 12, i))) return DFE_BAD_DATA;
  }
  for (uint32_t table : {107u, 159u}) {
    for (size_t i = 0; i < CountOf(s, table); ++i) {
      const uint32_t v = LoadU32(TableOf(s, table).data() + 12 * i + 4);
      if (table == 159 && v == 0xFFFFFFFFu) continue;
      if (!resolves(v)) return DFE_BAD_DATA;
    }
  }
  return 0;
}

// A sound store several reads long in its larger tables. Ranges of 103 and 105 have from 0 to
// 40 members with members between them that no range holds; member values ascend inside each
// range and start afresh, lower, at the next. The key tables hold `keyStep` apart keys (a wide
// step spreads them over most of the u32 range); 168 lacks every seventh key of 169 and holds
// keys of its own between them.
StoreFixture LargeStore(uint32_t seed, uint32_t keyStep = 5)
{
  std::mt19937 gen(seed);
  StoreFixture s;
  const size_t keyCount = 24000;  // 1.5 MiB per key table
  std::vector<uint32_t> shared;
  for (size_t i = 0; i < keyCount; ++i) {
    const auto key = static_cast<uint32_t>(7 + keyStep * i);
    AppendRecord(&s.Table(169), KeyRecord(key, 64));
    if (i % 7 == 3) {
      AppendRecord(&s.Table(168), KeyRecord(key + 1, 64));
    } else {
      AppendRecord(&s.Table(168), KeyRecord(key, 64));
      shared.push_back(key);
    }
  }
  auto pick = [&] { return shared[gen() % shared.size()]; };

  for (uint32_t pair : {103u, 105u}) {
    const uint32_t memberTable = pair + 1;
    const size_t members = pair == 103 ? 2 * kStepRecords4 + 5000 : kStepRecords4 + 77;
    size_t at = 0;
    size_t r = 0;
    std::vector<uint32_t> values(members);
    while (at < members) {
      const size_t gap = gen() % 3;
      const size_t size = std::min<size_t>(gen() % 41, members - std::min(members, at + gap));
      at += gap;
      uint32_t v = gen() % 1000;
      for (size_t k = 0; k < size; ++k) values[at + k] = v += 1 + gen() % 9;
      const uint32_t sortKey = pair == 103 ? shared[r] : static_cast<uint32_t>(3 * r + 1);
      AppendRecord(&s.Table(pair),
                   RangeRecord(sortKey, static_cast<uint32_t>(at), static_cast<uint32_t>(at + size - 1)));
      at += size;
      ++r;
      if (at >= members || r >= shared.size()) break;
    }
    for (size_t i = 0; i < members; ++i) {
      if (at <= i) values[i] = static_cast<uint32_t>(gen());
      AppendRecord(&s.Table(memberTable), KeyRecord(values[i], 4));
    }
  }
  for (size_t i = 0; i < 40000; ++i) {
    AppendRecord(&s.Table(107), ReferenceRecord(static_cast<uint32_t>(2 * i + 1), pick(), 0));
    AppendRecord(&s.Table(159),
                 ReferenceRecord(static_cast<uint32_t>(3 * i), gen() % 8 == 0 ? 0xFFFFFFFFu : pick(), 0));
  }
  for (size_t i = 0; i < 50000; ++i)
    AppendRecord(&s.Table(101), KeyRecord(static_cast<uint32_t>(4 * i + gen() % 4), 8));
  uint32_t key = 0;
  for (size_t i = 0; i < 2 * kStepRecords4 + 333; ++i) AppendRecord(&s.Table(111), KeyRecord(key += 1 + gen() % 5, 4));
  for (uint32_t table : {108u, 112u, 139u}) {
    for (uint32_t i = 0; i < 10; ++i) AppendRecord(&s.Table(table), KeyRecord(5 * i, test::RecordWidthOf(table)));
  }
  return s;
}

void SetKey(StoreFixture& s, uint32_t table, size_t i, uint32_t key)
{
  StoreU32(s.Table(table).data() + i * test::RecordWidthOf(table), key);
}

// The first range of 103 with at least `members` members that holds the given member index or
// starts after it, as (first, last).
std::pair<uint32_t, uint32_t> RangeAtOrAfter(const StoreFixture& s, size_t index, uint32_t members)
{
  const std::vector<uint8_t>& ranges = TableOf(s, 103);
  for (size_t r = 0; r < CountOf(s, 103); ++r) {
    const uint32_t first = LoadU32(ranges.data() + 12 * r + 4);
    const uint32_t last = LoadU32(ranges.data() + 12 * r + 8);
    if (last + 1 != first && last - first + 1 >= members && last >= index) return {first, last};
  }
  return {0, 0};
}

// 103's ranges in shuffled order, every tenth giving up its first member, and one more range
// nested in an earlier one.
void ShuffleRanges(StoreFixture& s)
{
  std::vector<uint8_t>& ranges = s.Table(103);
  const size_t n = CountOf(s, 103);
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  for (size_t r = 0; r < n; ++r)
    spans.emplace_back(LoadU32(ranges.data() + 12 * r + 4), LoadU32(ranges.data() + 12 * r + 8));
  std::mt19937 gen(5);
  std::shuffle(spans.begin(), spans.end(), gen);
  // Every tenth range gives up its first member.
  for (size_t r = 0; r < n; ++r) {
    auto [first, last] = spans[r];
    if (r % 10 == 0 && last + 1 != first && last > first + 2) ++first;
    StoreU32(ranges.data() + 12 * r + 4, first);
    StoreU32(ranges.data() + 12 * r + 8, last);
  }
  // A last range nested in an earlier one, with a sort key that both key tables get.
  const auto span = RangeAtOrAfter(s, 1000, 4);
  AppendRecord(&ranges, RangeRecord(0xFFFFFFF0u, span.first + 1, span.first + 3));
  AppendRecord(&s.Table(169), KeyRecord(0xFFFFFFF0u, 64));
  AppendRecord(&s.Table(168), KeyRecord(0xFFFFFFF0u, 64));
}

struct LargeCase {
  const char* name;
  std::function<void(StoreFixture&)> change;
  Result expected;
};

// Ways of sharing a verification among threads: workers, pieces per stretch, files shared from
// this many stretches on. Stretches of one piece put a seam at every piece boundary.
struct SharingCase {
  size_t workers;
  size_t pieces;
  size_t shareFrom;
};
constexpr SharingCase kSharings[] = {{3, 1, 1}, {2, 3, 2}, {7, 32, 1}, {1, 5, 1}};

void ExpectSameReason(const FailureReason& got, const FailureReason& alone)
{
  EXPECT_EQ(got.check, alone.check);
  EXPECT_EQ(got.table, alone.table);
  EXPECT_EQ(got.index, alone.index);
  EXPECT_EQ(got.offset, alone.offset);
  EXPECT_EQ(got.hasValues, alone.hasValues);
  EXPECT_EQ(got.value, alone.value);
  EXPECT_EQ(got.other, alone.other);
}

class VerifyLargeStore : public ::testing::Test {
 protected:
  void TearDown() override
  {
    DescentScanUseBestPath();
    ResetVerificationSharing();
  }

  // Each case on every scan path by the calling thread alone, then shared out in every way of
  // kSharings, which must give the same verdict and the same reason.
  static void Run(const std::vector<LargeCase>& cases, uint32_t keyStep = 5)
  {
    for (const LargeCase& c : cases) {
      SCOPED_TRACE(c.name);
      StoreFixture store = LargeStore(11, keyStep);
      c.change(store);
      ASSERT_EQ(PlainVerdict(store), c.expected) << "the case does not make the store it means to";
      ScratchDir dir;
      store.Write(dir.path());
      SetVerificationSharingForTest(0, 32, 1);
      for (DescentScanPath path :
           {DescentScanPath::kScalar, DescentScanPath::kVector128, DescentScanPath::kVector256}) {
        if (!DescentScanUsePath(path)) continue;
        EXPECT_EQ(VerifyStore(dir.path().c_str()), c.expected) << "scan path " << static_cast<int>(path);
      }
      DescentScanUseBestPath();
      ClearFailureReason();
      ASSERT_EQ(VerifyStore(dir.path().c_str()), c.expected);
      const FailureReason alone = LastFailureReason();
      for (const SharingCase& sharing : kSharings) {
        SCOPED_TRACE(testing::Message() << sharing.workers << " workers, stretches of " << sharing.pieces << " pieces");
        SetVerificationSharingForTest(sharing.workers, sharing.pieces, sharing.shareFrom);
        ClearFailureReason();
        EXPECT_EQ(VerifyStore(dir.path().c_str()), c.expected);
        ExpectSameReason(LastFailureReason(), alone);
      }
    }
  }
};

TEST_F(VerifyLargeStore, PlainTablesAcrossPieceAndReadBoundaries)
{
  auto tieAt = [](size_t i) { return [i](StoreFixture& s) { SetKey(s, 111, i, KeyAt(TableOf(s, 111), 4, i - 1)); }; };
  Run({
      {"sound", [](StoreFixture&) {}, 0},
      {"a tie across the first piece boundary", tieAt(kPieceRecords4), DFE_BAD_DATA},
      {"a tie across a read boundary", tieAt(kStepRecords4), DFE_BAD_DATA},
      {"a tie in the last record", tieAt(2 * kStepRecords4 + 332), DFE_BAD_DATA},
      {"a drop in 101 across a piece boundary (1536 eight-byte records)",
       [](StoreFixture& s) { SetKey(s, 101, 1536, 0); }, DFE_BAD_DATA},
      {"a drop in the last 64-byte record of 169", [](StoreFixture& s) { SetKey(s, 169, CountOf(s, 169) - 1, 0); },
       DFE_BAD_DATA},
  });
}

TEST_F(VerifyLargeStore, MemberRangesAcrossPieceAndReadBoundaries)
{
  // A drop inside a range that holds the member at a read boundary, and the same members'
  // values where no range reaches.
  auto dropInRangeAt = [](size_t index) {
    return [index](StoreFixture& s) {
      const auto [first, last] = RangeAtOrAfter(s, index, 3);
      const size_t i = std::max<size_t>(first + size_t{1}, std::min<size_t>(index, last));
      SetKey(s, 104, i, KeyAt(TableOf(s, 104), 4, i - 1));
    };
  };
  Run({
      {"a tie inside a range at the first read boundary", dropInRangeAt(kStepRecords4), DFE_BAD_DATA},
      {"a tie inside a range at a piece boundary", dropInRangeAt(5 * kPieceRecords4), DFE_BAD_DATA},
      {"a tie in the last range", dropInRangeAt(2 * kStepRecords4 + 4990), DFE_BAD_DATA},
      {"drops between ranges only",
       [](StoreFixture& s) {
         // Every member that no range holds becomes 0 and the one after it too if it is free.
         std::vector<bool> held(CountOf(s, 104), false);
         const std::vector<uint8_t>& ranges = TableOf(s, 103);
         for (size_t r = 0; r < CountOf(s, 103); ++r) {
           const uint32_t first = LoadU32(ranges.data() + 12 * r + 4);
           const uint32_t last = LoadU32(ranges.data() + 12 * r + 8);
           for (uint64_t i = first; last + 1 != first && i <= last; ++i) held[i] = true;
         }
         for (size_t i = 0; i < held.size(); ++i) {
           if (!held[i]) SetKey(s, 104, i, 0);
         }
       },
       0},
      {"ranges in shuffled order, overlapping and nested", [](StoreFixture& s) { ShuffleRanges(s); }, 0},
      {"ranges in shuffled order with a tie inside one of them",
       [](StoreFixture& s) {
         ShuffleRanges(s);
         // The tie goes into a range listed late, so that the ranges listed before it all
         // have to be looked past.
         const std::vector<uint8_t>& ranges = TableOf(s, 103);
         size_t r = CountOf(s, 103) - 2;
         auto members = [&](size_t at) {
           const uint32_t f = LoadU32(ranges.data() + 12 * at + 4);
           const uint32_t l = LoadU32(ranges.data() + 12 * at + 8);
           return l + 1 == f ? 0u : l - f + 1;
         };
         while (members(r) < 4) --r;
         const uint32_t first = LoadU32(ranges.data() + 12 * r + 4);
         SetKey(s, 104, first + 2, KeyAt(TableOf(s, 104), 4, first + 1));
       },
       DFE_BAD_DATA},
      {"a range past the member table",
       [](StoreFixture& s) { StoreU32(s.Table(103).data() + 8, static_cast<uint32_t>(CountOf(s, 104))); },
       DFE_BAD_DATA},
      {"a range of one member past the member table, late in 103",
       [](StoreFixture& s) {
         const auto past = static_cast<uint32_t>(CountOf(s, 104));
         AppendRecord(&s.Table(103), RangeRecord(0xFFFFFFF0u, past, past));
         AppendRecord(&s.Table(169), KeyRecord(0xFFFFFFF0u, 64));
         AppendRecord(&s.Table(168), KeyRecord(0xFFFFFFF0u, 64));
       },
       DFE_BAD_DATA},
      {"a range of one member, the last one of the member table",
       [](StoreFixture& s) {
         const auto last = static_cast<uint32_t>(CountOf(s, 104) - 1);
         AppendRecord(&s.Table(103), RangeRecord(0xFFFFFFF0u, last, last));
         AppendRecord(&s.Table(169), KeyRecord(0xFFFFFFF0u, 64));
         AppendRecord(&s.Table(168), KeyRecord(0xFFFFFFF0u, 64));
       },
       0},
  });
}

TEST_F(VerifyLargeStore, ReferencesInLongTables)
{
  auto referTo = [](uint32_t table, bool last, uint32_t value) {
    return [=](StoreFixture& s) {
      const size_t i = last ? CountOf(s, table) - 1 : CountOf(s, table) / 2;
      StoreU32(s.Table(table).data() + 12 * i + 4, value);
    };
  };
  const uint32_t onlyIn169 = 7 + 5 * 3;  // key 3: 168 holds key + 1 instead
  const uint32_t onlyIn168 = onlyIn169 + 1;
  Run({
      {"107's last record refers to a key of 169 only", referTo(107, true, onlyIn169), DFE_BAD_DATA},
      {"159's middle record refers to a key of 168 only", referTo(159, false, onlyIn168), DFE_BAD_DATA},
      {"159's last record refers to nothing", referTo(159, true, 0xFFFFFFFFu), 0},
      {"a value beyond every key", referTo(107, false, 0xFFFFFFFEu), DFE_BAD_DATA},
      {"a value below every key", referTo(107, false, 0), DFE_BAD_DATA},
  });
}

TEST_F(VerifyLargeStore, KeysSpreadOverTheWholeRange)
{
  // Keys 170 000 apart span most of the u32 range, too wide for a bitmap over them.
  const uint32_t onlyIn169 = 7 + 170000u * 3;
  Run(
      {
          {"sound", [](StoreFixture&) {}, 0},
          {"a reference to a key of 169 only",
           [=](StoreFixture& s) { StoreU32(s.Table(107).data() + 12 * 5 + 4, onlyIn169); }, DFE_BAD_DATA},
          {"a reference between two keys",
           [=](StoreFixture& s) { StoreU32(s.Table(159).data() + 12 * 9 + 4, onlyIn169 + 2); }, DFE_BAD_DATA},
      },
      170000u);
}

// More keys in both key tables, kept in order: `count` keys from `first` on, `step` apart.
void AddSharedKeys(StoreFixture& s, uint32_t first, uint32_t count, uint32_t step)
{
  for (uint32_t table : {169u, 168u}) {
    std::vector<uint32_t> keys;
    for (size_t i = 0; i < CountOf(s, table); ++i) keys.push_back(KeyAt(TableOf(s, table), 64, i));
    for (uint32_t k = 0; k < count; ++k) keys.push_back(first + k * step);
    std::sort(keys.begin(), keys.end());
    s.Table(table).clear();
    for (const uint32_t key : keys) AppendRecord(&s.Table(table), KeyRecord(key, 64));
  }
}

// 107 gets `count` more records after its own (or in place of them), whose references are
// given by value(i).
void AddReferences107(StoreFixture& s, size_t count, const std::function<uint32_t(size_t)>& value, bool replace = false)
{
  if (replace) s.Table(107).clear();
  const uint32_t after = CountOf(s, 107) == 0 ? 0 : KeyAt(TableOf(s, 107), 12, CountOf(s, 107) - 1);
  for (size_t i = 0; i < count; ++i)
    AppendRecord(&s.Table(107), ReferenceRecord(after + 1 + static_cast<uint32_t>(i), value(i), 0));
}

TEST_F(VerifyLargeStore, ManyReferencesOverSpreadAndCrowdedKeys)
{
  // Keys 170 000 apart, 24 000 of them: the look-ups go through buckets of keys. 100 000 more
  // references make 107 long enough for its references to be put in order before the look-ups;
  // they are drawn at random, or ascend (then one merge resolves them).
  const uint32_t onlyIn169 = 7 + 170000u * 3;
  auto sharedKey = [](size_t i) { return static_cast<uint32_t>(7 + 170000u * (i % 24000 / 7 * 7 + 1)); };
  auto spread = [=](size_t i) { return sharedKey(i * 7919); };
  auto many = [=](std::function<uint32_t(size_t)> value, bool replace = false) {
    return [=](StoreFixture& s) { AddReferences107(s, 100000, value, replace); };
  };
  // Ascending references: sharedKey(i / 5) stays the same over 35 references.
  auto ascending = [=](size_t i) { return sharedKey(i / 5); };
  // 2000 keys 3 apart inside one bucket, and references to them.
  const uint32_t crowdStart = 7 + 170000u * 500 + 10;
  auto crowded = [=](std::function<uint32_t(size_t)> value) {
    return [=](StoreFixture& s) {
      AddSharedKeys(s, crowdStart, 2000, 3);
      AddReferences107(s, 100000, value);
    };
  };
  Run(
      {
          {"sound, at random", many(spread), 0},
          {"sound, ascending", many(ascending, true), 0},
          {"one reference to a key of 169 only, at random",
           many([=](size_t i) { return i == 77777 ? onlyIn169 : spread(i); }), DFE_BAD_DATA},
          {"the last reference beyond every key, at random",
           many([=](size_t i) { return i == 99999 ? 0xFFFFFFFEu : spread(i); }), DFE_BAD_DATA},
          {"the first reference below every key, at random", many([=](size_t i) { return i == 0 ? 0u : spread(i); }),
           DFE_BAD_DATA},
          {"one reference past a key, still ascending",
           many([=](size_t i) { return i == 35 * 1000 + 34 ? ascending(i) + 1 : ascending(i); }, true), DFE_BAD_DATA},
          {"the last reference beyond every key, ascending",
           many([=](size_t i) { return i == 99999 ? 0xFFFFFFFEu : ascending(i); }, true), DFE_BAD_DATA},
          {"sound, into a crowded bucket",
           crowded([=](size_t i) { return i % 2 ? crowdStart + 3 * static_cast<uint32_t>(i * 13 % 2000) : spread(i); }),
           0},
          {"one reference between two crowded keys",
           crowded([=](size_t i) { return i == 4242 ? crowdStart + 3 * 1000 + 1 : spread(i); }), DFE_BAD_DATA},
      },
      170000u);
}

// A read that fails in a shared file ends the verification with that file's read failure and
// the offset of the stretch, whatever the workers still had in hand; and a fault in a worker
// leaves the verdict to the calling thread alone.
TEST_F(VerifyLargeStore, SharedReadingFailsAtTheReadThatFails)
{
  StoreFixture store = LargeStore(11);
  ScratchDir dir;
  store.Write(dir.path());
  SetVerificationSharingForTest(3, 1, 1);
  uint64_t reads169 = 0;
  std::vector<uint64_t> readCalls;
  {
    FaultInjector count(FaultMode::kCountOnly, 0);
    ASSERT_EQ(VerifyStore(dir.path().c_str()), 0u);
    for (const CallRecord& call : count.log()) {
      if (std::string(call.call) == "read" && test::EndsWith(call.path, "zt100169.dll"))
        readCalls.push_back(call.number);
    }
    reads169 = readCalls.size();
  }
  // The header, then one read per piece of 12 KiB.
  ASSERT_EQ(reads169, 1 + (CountOf(store, 169) * 64 + 12287) / 12288);
  for (size_t k : {size_t{1}, size_t{2}, readCalls.size() / 2, readCalls.size() - 1}) {
    SCOPED_TRACE(k);
    FaultInjector fail(FaultMode::kFailOnce, readCalls[k]);
    ClearFailureReason();
    EXPECT_EQ(VerifyStore(dir.path().c_str()), DFE_READ_FAILED);
    EXPECT_EQ(LastFailureReason().check, FailureCheck::kFileUnreadable);
    EXPECT_EQ(LastFailureReason().table, 169u);
    // The workers read at once, so the call that fails may be that of any stretch but the
    // header's (read first, by the calling thread).
    const int64_t offset = LastFailureReason().offset;
    EXPECT_TRUE(offset >= 28 && (offset - 28) % 12288 == 0 &&
                offset < static_cast<int64_t>(28 + CountOf(store, 169) * 64))
        << offset;
  }
  SetVerificationFaultForTest();
  EXPECT_EQ(VerifyStore(dir.path().c_str()), 0u);
  SetVerificationFaultForTest();
  SetKey(store, 111, 4000, 0);
  store.Write(dir.path());
  ClearFailureReason();
  EXPECT_EQ(VerifyStore(dir.path().c_str()), DFE_BAD_DATA);
  EXPECT_EQ(LastFailureReason().check, FailureCheck::kTableOutOfOrder);
  EXPECT_EQ(LastFailureReason().index, 4000);
}

// A file-call table that counts the handles open and makes one positioned read, the Nth from
// 1 (0: none), a processor fault, as a read from a damaged mapping would be.
class FaultingRead {
 public:
  explicit FaultingRead(uint64_t at) : calls_(NativeFileSystemCalls())
  {
    at_ = at;
    reads_ = 0;
    open_ = 0;
    calls_.openRead = OpenRead;
    calls_.close = Close;
    calls_.readAt = ReadAt;
    SetFileSystemCalls(&calls_);
  }
  ~FaultingRead() { SetFileSystemCalls(nullptr); }
  FaultingRead(const FaultingRead&) = delete;
  FaultingRead& operator=(const FaultingRead&) = delete;

  static uint64_t Reads() { return reads_.load(); }
  static long Open() { return open_.load(); }

 private:
  static FileHandle OpenRead(const char* path)
  {
    FileHandle file = NativeFileSystemCalls().openRead(path);
    if (file != nullptr) ++open_;
    return file;
  }
  static bool Close(FileHandle file)
  {
    --open_;
    return NativeFileSystemCalls().close(file);
  }
  static size_t ReadAt(FileHandle file, uint64_t offset, void* buffer, size_t bytes)
  {
    if (++reads_ == at_) RaiseAccessViolationForTest();
    return NativeFileSystemCalls().readAt(file, offset, buffer, bytes);
  }

  static inline std::atomic<uint64_t> reads_{0};
  static inline std::atomic<long> open_{0};
  static inline uint64_t at_ = 0;
  FileSystemCalls calls_;
};

struct GuardedVerification {
  const char* folder;
  Result result = ~0u;
};

void VerifyInGuard(void* context)
{
  auto* run = static_cast<GuardedVerification*>(context);
  run->result = VerifyStore(run->folder);
}

// A fault in a verification gives back what the verification held: no handle stays open and
// the next verification finds its blocks (and so allocates nothing). On the calling thread alone
// the fault goes on to the guard around the verification, as it always did; when workers share
// the work, the verification is done again on the calling thread alone and its verdict stands.
TEST_F(VerifyLargeStore, AFaultLeavesNoHandleOpenAndTheNextVerificationReusesItsBlocks)
{
  StoreFixture store = LargeStore(11);
  ScratchDir dir;
  store.Write(dir.path());
  struct Case {
    const char* name;
    size_t workers;
    bool passedOn;
  };
  for (const Case& c : {Case{"alone", 0, true}, Case{"shared", 3, false}}) {
    SCOPED_TRACE(c.name);
    SetVerificationSharingForTest(c.workers, 1, 1);
    uint64_t reads = 0;
    {
      FaultingRead count(0);
      ASSERT_EQ(VerifyStore(dir.path().c_str()), 0u);
      reads = FaultingRead::Reads();
      ASSERT_EQ(FaultingRead::Open(), 0);
    }
    ASSERT_GT(reads, 30u);
    for (const uint64_t at : {uint64_t{1}, reads / 2, reads}) {
      SCOPED_TRACE(at);
      GuardedVerification run{dir.path().c_str()};
      {
        FaultingRead fault(at);
        EXPECT_EQ(RunGuarded(VerifyInGuard, &run), !c.passedOn);
        EXPECT_GE(FaultingRead::Reads(), at);
        EXPECT_EQ(FaultingRead::Open(), 0);
      }
      if (!c.passedOn) {
        EXPECT_EQ(run.result, 0u);
      }
      SetAllocationFailureAfter(0);
      const Result next = VerifyStore(dir.path().c_str());
      SetAllocationFailureAfter(-1);
      EXPECT_EQ(next, 0u);
    }
  }
}

TEST_F(VerifyLargeStore, DamageInTheLastPieceOfALongFileFailsTheRead)
{
  StoreFixture store = LargeStore(11);
  ScratchDir dir;
  store.Write(dir.path());
  const std::string path = (dir / "zt100104.dll");
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, -3, SEEK_END), 0);
  const int c = std::fgetc(f);
  ASSERT_EQ(std::fseek(f, -3, SEEK_END), 0);
  std::fputc(c ^ 0x10, f);
  std::fclose(f);
  EXPECT_EQ(VerifyStore(dir.path().c_str()), DFE_READ_FAILED);
}

}  // namespace
}  // namespace kdx
