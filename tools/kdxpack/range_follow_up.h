// Where the range follow-up of the update engine (RangeMoveOf, engine/range_follow_up.h) leaves
// the ranges of a range table after a run of inserts into and deletes from its member table,
// worked out without visiting every range for every member record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kdx::tools {

struct RangeBounds {
  uint32_t first = 0;
  uint32_t last = 0;
};

// Follows the first and last of every range through member operations given in the order the
// engine applies them. The operations must come as a forward edit script does: the index of an
// operation is never below the index of the one before it, and an insert whose only flag is
// OP_FLAG_JOIN_PRECEDING never comes at index 0 (Apply throws std::logic_error otherwise).
//
// How: the engine moves a bound by one when it lies at or above a threshold that is the
// operation's index, one less or one more. A bound more than one above the index moves with
// every insert and every unflagged delete, so all such bounds share one running offset; a bound
// two or more below the index is never reached again. Only bounds within one of the index are
// moved one by one, and those of the same kind and value are merged into one group, so an
// operation costs a constant amount of work whatever the number of ranges.
class RangeFollowUp {
 public:
  explicit RangeFollowUp(const std::vector<RangeBounds>& ranges);

  // The bounds of range r as the operations so far have left them.
  RangeBounds Current(size_t r);
  // One operation on the member table, as ApplyTableOperation hands it to AdjustRanges;
  // appends, replaces and flagged deletes leave every range as it is.
  void Apply(uint32_t index, uint16_t operation);
  // The bounds of every range after all operations.
  std::vector<RangeBounds> Final();

 private:
  // A bound is 2r (the first of range r) or 2r + 1 (its last).
  uint32_t ValueOf(uint32_t bound);
  uint32_t Root(uint32_t bound);
  // Puts the bound into the moving group of its kind and value, or starts that group.
  void JoinGroup(uint32_t bound, uint32_t value);

  std::vector<uint32_t> initial_;  // each bound's value before the first operation
  std::vector<uint32_t> order_;    // bounds by initial value; [front_, back_) still ride the offset
  size_t front_ = 0;
  size_t back_ = 0;
  uint32_t offset_ = 0;               // added to the initial value of every riding bound, mod 2^32
  std::vector<uint8_t> riding_;       // 1 while a bound rides the offset
  std::vector<uint32_t> parent_;      // groups of bounds that left the offset (union-find)
  std::vector<uint32_t> groupValue_;  // the value of a group, kept at its root
  std::vector<uint32_t> moving_;      // roots of the groups near the index, at most six
  int64_t lastIndex_ = -1;
};

}  // namespace kdx::tools
