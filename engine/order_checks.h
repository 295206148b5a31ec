// The order tests of the verification: strict ascent of a table's keys and, over the pair
// intervals its range table requires, of a member table's values, fed a piece of records at a
// time; the first descent is recorded as the failure reason.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "common/failure_reason.h"
#include "common/result.h"
#include "engine/kept_block.h"
#include "modules/descent_scan.h"

namespace kdx {

// The most records of a member table (4 bytes each) that one MemberTest::Feed takes.
constexpr size_t kMostMembersPerFeed = 3072;

// A range (first, last) and a pair interval (from, to) of a member table are held in one u64,
// the first number in the high half, so that sorting the u64s sorts by it. The pair interval
// [from, to] stands for every pair (i - 1, i) with from <= i <= to: both lie inside some range,
// so they must ascend.
inline uint64_t PackPair(uint32_t high, uint32_t low) { return (uint64_t{high} << 32) | low; }
inline uint32_t HighHalf(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
inline uint32_t LowHalf(uint64_t v) { return static_cast<uint32_t>(v); }

// The little-endian u32 at p, in one load (LoadU32Direct).
inline uint32_t WordAt(const uint8_t* p) { return LoadU32Direct(p); }

// Nonzero when some record of the run (count records of width bytes) does not have a larger
// leading u32 than the one before.
unsigned DescentsOfWidth(const uint8_t* records, size_t count, size_t width);

// Strict ascent of the leading u32 of every record, across the pieces of one stretch whose
// first record is record `first` of the table. The first descent is recorded as the failure
// reason.
class AscentTest {
 public:
  AscentTest(uint32_t table, size_t first) : table_(table), fed_(first) {}

  void Feed(const uint8_t* records, size_t count, size_t width)
  {
    if (count == 0 || !holds_) return;
    unsigned bad = DescentsOfWidth(records, count, width);
    if (seen_) bad |= last_ >= WordAt(records);
    if (bad != 0) NoteDescent(records, count, width);
    last_ = WordAt(records + (count - 1) * width);
    seen_ = true;
    fed_ += count;
  }
  bool Holds() const { return holds_; }

 private:
  // The first record of the piece not above the one before it, found again one by one.
  void NoteDescent(const uint8_t* records, size_t count, size_t width)
  {
    holds_ = false;
    uint32_t before = last_;
    for (size_t i = seen_ ? 0 : 1; i < count; ++i) {
      if (i > 0) before = WordAt(records + (i - 1) * width);
      const uint32_t key = WordAt(records + i * width);
      if (before >= key) {
        (void)Refuse(DFE_BAD_DATA, FailureCheck::kTableOutOfOrder,
                     {.table = table_,
                      .index = static_cast<int64_t>(fed_ + i),
                      .hasValues = true,
                      .value = key,
                      .other = before});
        return;
      }
    }
  }

  uint32_t table_;
  bool seen_ = false;
  bool holds_ = true;
  uint32_t last_ = 0;
  size_t fed_;  // index of the first record of the piece to come
};

// The ranges of a range table as the pair intervals they require of the member table with
// memberCount records, sorted and joined, written over the ranges; false when a range is
// neither empty nor inside the member table (it would reach outside the records, and fails).
bool RangesToIntervals(Counted<uint64_t>* ranges, size_t memberCount);

// Whether the pair (i - 1, i) lies in one of the sorted, joined pair intervals.
bool PairCovered(const Counted<uint64_t>& intervals, uint64_t i);

// Strict ascent of the member values over the pairs that the intervals cover, across the pieces
// of one stretch whose first record is record `first` of the table (the pair that ends there is
// the seam's, tested where the stretches are joined). Descents are found eight pairs at a time;
// only a pair that descends is looked up in the intervals, which a cursor walks once from the
// stretch's first pair, since the pairs come in ascending order.
class MemberTest {
 public:
  MemberTest(const Counted<uint64_t>& intervals, uint32_t table, size_t first)
      : intervals_(intervals), table_(table), next_(first)
  {
    const uint64_t* v = intervals.data;
    const uint64_t* end = v + intervals.count;
    at_ = static_cast<size_t>(std::partition_point(v, end, [first](uint64_t x) { return LowHalf(x) < first; }) - v);
  }

  void Feed(const uint8_t* records, size_t count)
  {
    if (count == 0 || !holds_) return;
    const uint64_t low = next_;
    if (seen_ && previous_ >= WordAt(records) && Covered(low)) NoteDescent(low, WordAt(records), previous_);
    uint8_t bits[kMostMembersPerFeed / 8];
    DescentBits(records, count, bits);
    // Bit k: the pair (low + k, low + k + 1), pair index low + k + 1.
    for (size_t w = 0; holds_ && w * 8 + 1 < count; w += 8) {
      uint64_t word = 0;
      std::memcpy(&word, bits + w, (count - 1 + 7) / 8 - w < 8 ? (count - 1 + 7) / 8 - w : 8);
      for (; holds_ && word != 0; word &= word - 1) {
        const size_t k = w * 8 + static_cast<unsigned>(__builtin_ctzll(word));
        if (Covered(low + k + 1)) NoteDescent(low + k + 1, WordAt(records + 4 * (k + 1)), WordAt(records + 4 * k));
      }
    }
    previous_ = WordAt(records + 4 * (count - 1));
    next_ = low + count;
    seen_ = true;
  }
  bool Holds() const { return holds_; }

 private:
  void NoteDescent(uint64_t record, uint32_t member, uint32_t before)
  {
    holds_ = false;
    (void)Refuse(
        DFE_BAD_DATA, FailureCheck::kMembersOutOfOrder,
        {.table = table_, .index = static_cast<int64_t>(record), .hasValues = true, .value = member, .other = before});
  }

  // Whether pair i lies in an interval; i never goes down from one call to the next.
  bool Covered(uint64_t i)
  {
    const uint64_t* v = intervals_.data;
    while (at_ < intervals_.count && LowHalf(v[at_]) < i) ++at_;
    return at_ < intervals_.count && HighHalf(v[at_]) <= i;
  }

  const Counted<uint64_t>& intervals_;
  uint32_t table_;
  uint64_t next_;  // index of the next record to come
  size_t at_ = 0;
  uint32_t previous_ = 0;
  bool seen_ = false;
  bool holds_ = true;
};

}  // namespace kdx
