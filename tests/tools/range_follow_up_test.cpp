// The range follow-up worked out over a whole script, against the engine's AdjustRanges run on
// every range for every operation.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/bytes.h"
#include "common/grow_array.h"
#include "engine/range_follow_up.h"
#include "kdxpack/range_follow_up.h"
#include "kdxpack/seeded_random.h"

namespace kdx::test {
namespace {

using tools::RangeBounds;
using tools::RangeFollowUp;

// The engine's view: range records of 12 bytes that AdjustRanges moves one operation at a time.
class EngineRanges {
 public:
  explicit EngineRanges(const std::vector<RangeBounds>& ranges) : bytes_(ranges.size() * 12, 0)
  {
    for (size_t r = 0; r < ranges.size(); ++r) {
      StoreU32(&bytes_[r * 12 + 4], ranges[r].first);
      StoreU32(&bytes_[r * 12 + 8], ranges[r].last);
    }
  }
  void Apply(uint32_t index, uint16_t operation)
  {
    GrowArray records;
    records.data = bytes_.data();
    records.count = bytes_.size() / 12;
    records.capacity = bytes_.size();
    AdjustRanges(&records, index, operation);
  }
  RangeBounds At(size_t r) const { return {LoadU32(&bytes_[r * 12 + 4]), LoadU32(&bytes_[r * 12 + 8])}; }

 private:
  std::vector<uint8_t> bytes_;
};

// A bound as stores hold them, and as they look after updates: inside the member table or
// just past it, an empty range's last one before its first (0xFFFFFFFF before 0), or far away.
uint32_t SomeBound(tools::SeededRandom& random, uint32_t members)
{
  switch (random.Below(6)) {
    case 0: return 0xFFFFFFFFu - random.Below(3);
    case 1: return random.Next();
    default: return random.Below(members + 3);
  }
}

std::vector<RangeBounds> SomeRanges(tools::SeededRandom& random, uint32_t members)
{
  std::vector<RangeBounds> ranges(random.Below(14));
  for (RangeBounds& range : ranges) {
    range.first = SomeBound(random, members);
    // Half of them empty (last = first - 1), the rest any pair.
    range.last = random.Below(2) == 0 ? range.first - 1 : SomeBound(random, members);
  }
  // Several ranges with the same bounds: the follow-up merges their groups.
  if (!ranges.empty() && random.Below(3) == 0)
    ranges.push_back(ranges[random.Below(static_cast<uint32_t>(ranges.size()))]);
  return ranges;
}

TEST(RangeFollowUpTest, MovesEveryRangeAsTheEngineDoesThroughForwardScripts)
{
  const uint16_t insertFlags[] = {0, OP_FLAG_ENCLOSED_ONLY, OP_FLAG_JOIN_PRECEDING,
                                  OP_FLAG_ENCLOSED_ONLY | OP_FLAG_JOIN_PRECEDING};
  for (uint64_t seed = 1; seed <= 3000; ++seed) {
    tools::SeededRandom random(seed);
    uint32_t members = random.Below(24);
    const std::vector<RangeBounds> ranges = SomeRanges(random, members);
    RangeFollowUp followUp(ranges);
    EngineRanges engine(ranges);
    // A forward script: the cursor only moves on; an insert leaves it after the new member, a
    // delete where it was; keeps move it on without an operation, now and then by a lot.
    uint32_t cursor = 0;
    const uint32_t steps = random.Below(40);
    for (uint32_t step = 0; step < steps; ++step) {
      uint16_t operation = 0;
      const uint32_t pick = random.Below(10);
      if (pick < 4) {
        operation = OP_INSERT | insertFlags[random.Below(4)];
        if (cursor == 0) operation &= static_cast<uint16_t>(~OP_FLAG_JOIN_PRECEDING);
      } else if (pick < 7 && cursor < members) {
        operation = OP_DELETE | (random.Below(6) == 0 ? OP_FLAG_ENCLOSED_ONLY : 0);
      } else if (pick == 7) {
        operation = random.Below(2) == 0 ? OP_REPLACE : OP_APPEND;
      } else {
        cursor = std::min(members, cursor + 1 + random.Below(pick == 9 ? 8 : 1));
        continue;
      }
      followUp.Apply(cursor, operation);
      engine.Apply(cursor, operation);
      if ((operation & 0xFF) == OP_INSERT) {
        ++members;
        ++cursor;
      } else if ((operation & 0xFF) == OP_DELETE) {
        --members;
      } else if ((operation & 0xFF) == OP_REPLACE && cursor < members) {
        ++cursor;
      }
      const size_t r = ranges.empty() ? 0 : random.Below(static_cast<uint32_t>(ranges.size()));
      if (!ranges.empty()) {
        const RangeBounds now = followUp.Current(r);
        ASSERT_EQ(now.first, engine.At(r).first) << "seed " << seed << " step " << step << " range " << r;
        ASSERT_EQ(now.last, engine.At(r).last) << "seed " << seed << " step " << step << " range " << r;
      }
    }
    const std::vector<RangeBounds> final = followUp.Final();
    ASSERT_EQ(final.size(), ranges.size());
    for (size_t r = 0; r < ranges.size(); ++r) {
      ASSERT_EQ(final[r].first, engine.At(r).first) << "seed " << seed << " range " << r;
      ASSERT_EQ(final[r].last, engine.At(r).last) << "seed " << seed << " range " << r;
    }
  }
}

TEST(RangeFollowUpTest, TheBoundaryCasesOfTheEngine)
{
  struct Case {
    const char* what;
    RangeBounds before;
    uint32_t index;
    uint16_t operation;
    RangeBounds after;
  };
  const Case cases[] = {
      {"an insert at a range's start joins it", {3, 5}, 3, OP_INSERT, {3, 6}},
      {"a join-preceding insert after a range's end joins it", {0, 2}, 3, OP_INSERT | OP_FLAG_JOIN_PRECEDING, {0, 3}},
      {"an enclosed-only insert at a range's start moves it", {3, 5}, 3, OP_INSERT | OP_FLAG_ENCLOSED_ONLY, {4, 6}},
      {"deleting the only member at 0 leaves 0 and 0xFFFFFFFF", {0, 0}, 0, OP_DELETE, {0, 0xFFFFFFFFu}},
      {"an insert at 0 fills the empty range at 0 through the wrap", {0, 0xFFFFFFFFu}, 0, OP_INSERT, {0, 0}},
      {"an enclosed-only insert at 0 keeps it empty", {0, 0xFFFFFFFFu}, 0, OP_INSERT | OP_FLAG_ENCLOSED_ONLY, {1, 0}},
      {"a delete moves the last 0xFFFFFFFF of an empty range at 0", {0, 0xFFFFFFFFu}, 4, OP_DELETE, {0, 0xFFFFFFFEu}},
      {"an enclosed-only insert at an empty range's place breaks it",
       {3, 2},
       3,
       OP_INSERT | OP_FLAG_ENCLOSED_ONLY,
       {4, 2}},
      {"a flagged delete changes nothing", {3, 5}, 4, OP_DELETE | OP_FLAG_JOIN_PRECEDING, {3, 5}},
  };
  for (const Case& c : cases) {
    RangeFollowUp followUp({c.before});
    followUp.Apply(c.index, c.operation);
    const RangeBounds after = followUp.Final().front();
    EXPECT_EQ(after.first, c.after.first) << c.what;
    EXPECT_EQ(after.last, c.after.last) << c.what;
  }
}

TEST(RangeFollowUpTest, RefusesWhatNoForwardScriptDoes)
{
  RangeFollowUp backwards({{0, 4}});
  backwards.Apply(3, OP_DELETE);
  EXPECT_THROW(backwards.Apply(2, OP_INSERT), std::logic_error);
  RangeFollowUp joinAtZero({{0, 4}});
  EXPECT_THROW(joinAtZero.Apply(0, OP_INSERT | OP_FLAG_JOIN_PRECEDING), std::logic_error);
}

}  // namespace
}  // namespace kdx::test
