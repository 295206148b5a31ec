// The order tests against plain loops: the descents of a run at every width, the first descent
// the ascent and member tests record as they are fed piece by piece, and the pair intervals
// that a range table's ranges become.
#include "engine/order_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/bytes.h"
#include "common/failure_reason.h"

namespace kdx {
namespace {

// count records of width bytes whose leading u32s are keys.
std::vector<uint8_t> Records(const std::vector<uint32_t>& keys, size_t width)
{
  std::vector<uint8_t> records(keys.size() * width, 0xA5);
  for (size_t i = 0; i < keys.size(); ++i) StoreU32(records.data() + i * width, keys[i]);
  return records;
}

// The first i with keys[i - 1] >= keys[i] among the pairs that `counts` says are tested; -1
// for none.
template <typename Counts>
int64_t FirstDescent(const std::vector<uint32_t>& keys, Counts counts)
{
  for (size_t i = 1; i < keys.size(); ++i) {
    if (keys[i - 1] >= keys[i] && counts(i)) return static_cast<int64_t>(i);
  }
  return -1;
}

// Ascending keys with a few made to descend or repeat, at chosen places.
std::vector<uint32_t> KeysWithFaultsAt(size_t n, const std::vector<size_t>& at, bool repeat)
{
  std::vector<uint32_t> keys;
  for (size_t i = 0; i < n; ++i) keys.push_back(static_cast<uint32_t>(10 + 3 * i));
  for (size_t i : at) keys[i] = repeat ? keys[i - 1] : keys[i - 1] - 1;
  return keys;
}

TEST(OrderChecks, DescentsAndTheAscentTestFindTheFirstFaultAtEveryWidth)
{
  struct Case {
    size_t n;
    std::vector<size_t> faults;
    bool repeat;
  };
  const Case cases[] = {
      {0, {}, false},
      {1, {}, false},
      {2, {1}, true},
      {5000, {}, false},
      {5000, {1}, false},
      {5000, {4999}, true},
      {5000, {3071, 3072}, false},
      {5000, {2000, 100}, true},
  };
  for (const size_t width : {size_t{4}, size_t{8}, size_t{12}, size_t{20}, size_t{64}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "width " << width << ", " << c.n << " records");
      const std::vector<uint32_t> keys = KeysWithFaultsAt(c.n, c.faults, c.repeat);
      const std::vector<uint8_t> records = Records(keys, width);
      const int64_t expected = FirstDescent(keys, [](size_t) { return true; });
      EXPECT_EQ(DescentsOfWidth(records.data(), c.n, width) != 0, expected >= 0);
      // Fed in pieces of 1000 records, from record 7 of the table on.
      ClearFailureReason();
      AscentTest ascent(101, 7);
      for (size_t at = 0; at < c.n; at += 1000)
        ascent.Feed(records.data() + at * width, std::min<size_t>(1000, c.n - at), width);
      EXPECT_EQ(ascent.Holds(), expected < 0);
      if (expected >= 0) {
        EXPECT_EQ(LastFailureReason().check, FailureCheck::kTableOutOfOrder);
        EXPECT_EQ(LastFailureReason().table, 101u);
        EXPECT_EQ(LastFailureReason().index, expected + 7);
        EXPECT_EQ(LastFailureReason().value, keys[static_cast<size_t>(expected)]);
      }
    }
  }
}

TEST(OrderChecks, RangesBecomeTheSortedJoinedPairIntervalsTheyRequire)
{
  std::mt19937 gen(5);
  for (int round = 0; round < 300; ++round) {
    const size_t members = 1 + gen() % 200;
    std::vector<uint64_t> ranges;
    std::vector<bool> covered(members + 1, false);
    bool inside = true;
    const size_t count = gen() % 12;
    for (size_t r = 0; r < count; ++r) {
      uint32_t first = static_cast<uint32_t>(gen() % (members + 2));
      uint32_t last = first + static_cast<uint32_t>(gen() % 30) - 3;
      if (gen() % 8 == 0) last = first - 1;                        // empty, wherever it points
      if (gen() % 50 == 0) last = static_cast<uint32_t>(members);  // reaches past the members
      ranges.push_back(PackPair(first, last));
      if (last + 1 == first) continue;
      if (first > last || last >= members) {
        inside = false;
        continue;
      }
      for (uint32_t i = first + 1; i <= last; ++i) covered[i] = true;
    }
    SCOPED_TRACE(round);
    Counted<uint64_t> intervals{ranges.data(), ranges.size()};
    ASSERT_EQ(RangesToIntervals(&intervals, members), inside);
    if (!inside) continue;
    for (size_t k = 1; k < intervals.count; ++k) {
      ASSERT_LT(uint64_t{LowHalf(intervals.data[k - 1])} + 1, HighHalf(intervals.data[k])) << "joined and sorted";
    }
    for (size_t i = 0; i <= members; ++i) ASSERT_EQ(PairCovered(intervals, i), covered[i]) << i;
  }
}

TEST(OrderChecks, TheMemberTestRecordsTheFirstDescentInsideAnInterval)
{
  // Members 0..n-1 over intervals [100, 900] and [2000, 4100]; descents inside and outside.
  const size_t n = 5000;
  std::vector<uint64_t> storage = {PackPair(100, 900), PackPair(2000, 4100)};
  const Counted<uint64_t> intervals{storage.data(), storage.size()};
  const auto covered = [](size_t i) { return (i >= 100 && i <= 900) || (i >= 2000 && i <= 4100); };
  const std::vector<std::vector<size_t>> faults = {{},           {50},         {99},         {100}, {901, 950},
                                                   {1500, 3072}, {3071, 4100}, {4101, 4999}, {2000}};
  for (const std::vector<size_t>& at : faults) {
    const std::vector<uint32_t> values = KeysWithFaultsAt(n, at, false);
    const std::vector<uint8_t> records = Records(values, 4);
    // Fed from record 0 in pieces of the most a feed takes, and from record 1000 on (the pairs
    // before are a seam's, tested elsewhere).
    for (const size_t from : {size_t{0}, size_t{1000}}) {
      SCOPED_TRACE(testing::Message() << (at.empty() ? 0 : at[0]) << " from " << from);
      ClearFailureReason();
      MemberTest members(intervals, 104, from);
      for (size_t k = from; k < n; k += kMostMembersPerFeed)
        members.Feed(records.data() + 4 * k, std::min(kMostMembersPerFeed, n - k));
      const int64_t first = FirstDescent(values, [&](size_t i) { return i > from && covered(i); });
      EXPECT_EQ(members.Holds(), first < 0);
      if (first >= 0) {
        EXPECT_EQ(LastFailureReason().check, FailureCheck::kMembersOutOfOrder);
        EXPECT_EQ(LastFailureReason().index, first);
      }
    }
  }
}

}  // namespace
}  // namespace kdx
