// The range follow-up over a whole edit script: bounds far above the operations share one
// offset, bounds near them are moved by the engine's own rule (RangeMoveOf), one group at a
// time.
#include "kdxpack/range_follow_up.h"

#include <algorithm>
#include <stdexcept>

#include "engine/range_follow_up.h"

namespace kdx::tools {
namespace {

constexpr uint32_t kTopValue = 0xFFFFFFFFu;

bool IsLast(uint32_t bound) { return (bound & 1u) != 0; }

// What the engine's follow-up does to one bound of the given kind and value.
uint32_t EngineMove(const RangeMove& move, bool last, uint32_t value)
{
  return last ? move.Last(value) : move.First(value);
}

// True when both thresholds of the move lie within one of the index, as the grouping of the
// bounds near the index needs: every move but that of an insert whose only flag is
// OP_FLAG_JOIN_PRECEDING at index 0, whose last threshold wraps to 0xFFFFFFFF.
bool NearTheIndex(const RangeMove& move, uint32_t index)
{
  const auto near = [index](int64_t from) { return from >= int64_t{index} - 1 && from <= int64_t{index} + 1; };
  return near(move.firstFrom) && near(move.lastFrom);
}

}  // namespace

RangeFollowUp::RangeFollowUp(const std::vector<RangeBounds>& ranges)
    : initial_(ranges.size() * 2),
      order_(ranges.size() * 2),
      riding_(ranges.size() * 2, 1),
      parent_(ranges.size() * 2),
      groupValue_(ranges.size() * 2, 0)
{
  for (size_t r = 0; r < ranges.size(); ++r) {
    initial_[2 * r] = ranges[r].first;
    initial_[2 * r + 1] = ranges[r].last;
  }
  for (uint32_t b = 0; b < order_.size(); ++b) {
    order_[b] = b;
    parent_[b] = b;
  }
  // The bounds by value: four stable passes of one byte each, in time linear in their number.
  auto byValue = [this](uint32_t a, uint32_t b) { return initial_[a] < initial_[b]; };
  if (!std::is_sorted(order_.begin(), order_.end(), byValue)) {
    std::vector<uint32_t> sorted(order_.size());
    for (unsigned shift = 0; shift < 32; shift += 8) {
      size_t start[257] = {};
      for (const uint32_t b : order_) ++start[((initial_[b] >> shift) & 0xFFu) + 1];
      for (size_t digit = 1; digit <= 256; ++digit) start[digit] += start[digit - 1];
      for (const uint32_t b : order_) sorted[start[(initial_[b] >> shift) & 0xFFu]++] = b;
      order_.swap(sorted);
    }
  }
  back_ = order_.size();
}

uint32_t RangeFollowUp::Root(uint32_t bound)
{
  uint32_t root = bound;
  while (parent_[root] != root) root = parent_[root];
  while (parent_[bound] != root) {
    const uint32_t next = parent_[bound];
    parent_[bound] = root;
    bound = next;
  }
  return root;
}

uint32_t RangeFollowUp::ValueOf(uint32_t bound)
{
  if (riding_[bound]) return initial_[bound] + offset_;
  return groupValue_[Root(bound)];
}

RangeBounds RangeFollowUp::Current(size_t r)
{
  return {ValueOf(static_cast<uint32_t>(2 * r)), ValueOf(static_cast<uint32_t>(2 * r + 1))};
}

void RangeFollowUp::JoinGroup(uint32_t bound, uint32_t value)
{
  riding_[bound] = 0;
  for (const uint32_t root : moving_) {
    if (IsLast(root) == IsLast(bound) && groupValue_[root] == value) {
      parent_[bound] = root;
      return;
    }
  }
  parent_[bound] = bound;
  groupValue_[bound] = value;
  moving_.push_back(bound);
}

void RangeFollowUp::Apply(uint32_t index, uint16_t operation)
{
  const RangeMove move = RangeMoveOf(operation, index);
  if (!move.Moves()) return;
  if (static_cast<int64_t>(index) < lastIndex_)
    throw std::logic_error("member operations out of order for the range follow-up");
  if (!NearTheIndex(move, index)) throw std::logic_error("a join-preceding insert at index 0");
  lastIndex_ = index;

  // Bounds that reached the index leave the offset. Riding bounds keep their order: all move
  // together, and the ones that wrap past the top are taken off the back as they do. A bound
  // two or more below the index stays where it is from now on and joins no moving group, so a
  // first operation far into the table costs one step for each bound it passes.
  while (front_ < back_ && initial_[order_[front_]] + offset_ <= index) {
    const uint32_t bound = order_[front_++];
    const uint32_t value = initial_[bound] + offset_;
    if (int64_t{value} + 2 <= int64_t{index}) {
      riding_[bound] = 0;
      parent_[bound] = bound;
      groupValue_[bound] = value;
      continue;
    }
    JoinGroup(bound, value);
  }

  // Groups two or more below the index stay where they are from now on.
  std::vector<uint32_t> kept;
  for (const uint32_t root : moving_) {
    if (static_cast<int64_t>(groupValue_[root]) + 2 > static_cast<int64_t>(index)) kept.push_back(root);
  }
  moving_.swap(kept);

  // The groups near the index move as the engine moves them; groups that meet are merged.
  kept.clear();
  for (const uint32_t root : moving_) {
    const uint32_t moved = EngineMove(move, IsLast(root), groupValue_[root]);
    uint32_t into = root;
    for (const uint32_t other : kept) {
      if (IsLast(other) == IsLast(root) && groupValue_[other] == moved) into = other;
    }
    if (into == root) {
      groupValue_[root] = moved;
      kept.push_back(root);
    } else {
      parent_[root] = into;
    }
  }
  moving_.swap(kept);

  // Every riding bound lies above every threshold of this operation and moves by one.
  if (move.by > 0) {
    while (front_ < back_ && initial_[order_[back_ - 1]] + offset_ == kTopValue) {
      const uint32_t bound = order_[--back_];
      JoinGroup(bound, 0);  // wrapped from 0xFFFFFFFF
    }
  }
  offset_ += static_cast<uint32_t>(move.by);
}

std::vector<RangeBounds> RangeFollowUp::Final()
{
  std::vector<RangeBounds> out(initial_.size() / 2);
  for (size_t r = 0; r < out.size(); ++r) out[r] = Current(r);
  return out;
}

}  // namespace kdx::tools
