// The range follow-up at the edges of the 32-bit bounds, where a threshold wraps (a
// join-preceding insert at 0) or reaches past every bound (an insert or delete at 0xFFFFFFFF),
// through AdjustRanges on a range table; the ordinary cases are in slot_table_test.cpp.
#include "engine/range_follow_up.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "common/bytes.h"
#include "format/table_records.h"

namespace kdx {
namespace {

using Range = std::pair<uint32_t, uint32_t>;

std::vector<Range> Adjusted(const std::vector<Range>& ranges, uint16_t operation, uint32_t index)
{
  std::vector<uint8_t> bytes(ranges.size() * kRangeRecordSize);
  for (size_t r = 0; r < ranges.size(); ++r) {
    EncodeRangeRecord(RangeRecord{static_cast<uint32_t>(100 + r), ranges[r].first, ranges[r].second},
                      bytes.data() + r * kRangeRecordSize);
  }
  GrowArray table;
  table.data = bytes.data();
  table.count = ranges.size();
  table.capacity = bytes.size();
  AdjustRanges(&table, index, operation);
  std::vector<Range> out;
  for (size_t r = 0; r < ranges.size(); ++r) {
    const RangeRecord range = DecodeRangeRecord(bytes.data() + r * kRangeRecordSize);
    EXPECT_EQ(range.key, 100 + r);  // the key never moves
    out.emplace_back(range.first, range.last);
  }
  return out;
}

TEST(RangeFollowUp, BoundsAtTheEdgesOfTheirRange)
{
  constexpr uint32_t kTop = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    uint16_t operation;
    uint32_t index;
    std::vector<Range> before;
    std::vector<Range> after;
  };
  const std::vector<Case> cases = {
      {"an insert at the top moves only a last at the top, which wraps to 0",
       OP_INSERT,
       kTop,
       {{kTop, kTop}, {kTop - 1, kTop - 1}},
       {{kTop, 0}, {kTop - 1, kTop - 1}}},
      {"a join-preceding insert at 0 moves every first but only a last at the top",
       OP_INSERT | OP_FLAG_JOIN_PRECEDING,
       0,
       {{0, kTop}, {0, 0}, {1, 5}},
       {{1, 0}, {1, 0}, {2, 5}}},
      {"an enclosed-only insert at 0 moves every bound",
       OP_INSERT | OP_FLAG_ENCLOSED_ONLY,
       0,
       {{0, 0}, {kTop, kTop}},
       {{1, 1}, {0, 0}}},
      {"a delete at 0 empties a range of one member and moves the later ones down",
       OP_DELETE,
       0,
       {{0, 0}, {1, 3}},
       {{0, kTop}, {0, 2}}},
      {"a delete at the top moves only a last at the top",
       OP_DELETE,
       kTop,
       {{kTop, kTop}, {kTop - 1, kTop - 1}},
       {{kTop, kTop - 1}, {kTop - 1, kTop - 1}}},
      {"a flagged delete, an append, a replace and an invalid code move nothing",
       OP_DELETE | OP_FLAG_ENCLOSED_ONLY,
       0,
       {{0, 0}, {1, kTop}},
       {{0, 0}, {1, kTop}}},
      {"", OP_DELETE | OP_FLAG_JOIN_PRECEDING, 1, {{0, 0}, {1, kTop}}, {{0, 0}, {1, kTop}}},
      {"", OP_APPEND, 0, {{0, 0}, {1, kTop}}, {{0, 0}, {1, kTop}}},
      {"", OP_REPLACE, 0, {{0, 0}, {1, kTop}}, {{0, 0}, {1, kTop}}},
      {"", 3, 0, {{0, 0}, {1, kTop}}, {{0, 0}, {1, kTop}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " (operation 0x" << std::hex << c.operation << std::dec << ", index "
                                    << c.index << ")");
    EXPECT_EQ(Adjusted(c.before, c.operation, c.index), c.after);
    EXPECT_EQ(RangeMoveOf(c.operation, c.index).Moves(), c.before != c.after);
  }
  // A range table that is not loaded has no block to read: it is left as it is.
  GrowArray notLoaded;
  notLoaded.count = 3;
  AdjustRanges(&notLoaded, 0, OP_INSERT);
  EXPECT_EQ(notLoaded.data, nullptr);
  EXPECT_EQ(notLoaded.count, 3u);
}

}  // namespace
}  // namespace kdx
