// GrowArray: its growth steps, room already there, the capacity single steps reach, and
// allocation failure.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "common/grow_array.h"
#include "common/memory.h"

namespace kdx {
namespace {

TEST(GrowArray, GrowthSteps)
{
  struct Case {
    size_t capacityElements;
    size_t grownElements;
  };
  // From 0 the array starts at 10 elements; otherwise it grows by a quarter, rounded down, but at
  // least to what is asked. So 8 gives 8 + 2 = 10, while 3 gives 3 + 0, raised to 4.
  const Case cases[] = {{0, 10}, {1, 2}, {3, 4}, {4, 5}, {8, 10}, {100, 125}};
  for (const auto& c : cases) {
    GrowArray a;
    if (c.capacityElements > 0) {
      a.data = static_cast<uint8_t*>(AllocateZeroed(c.capacityElements * 8));
      a.capacity = c.capacityElements * 8;
      // A non-zero fill lets the check below tell bytes carried over from the old block from the
      // zeroed ones after them.
      std::memset(a.data, 0xAB, a.capacity);
    }
    // Full to its capacity, so that room for one more element forces a growth.
    a.count = c.capacityElements;
    ASSERT_TRUE(EnsureCapacity(&a, 8, 1));
    EXPECT_EQ(a.capacity, c.grownElements * 8) << c.capacityElements;
    for (size_t i = 0; i < a.capacity; ++i) ASSERT_EQ(a.data[i], i < c.capacityElements * 8 ? 0xAB : 0) << i;
    ClearGrowArray(&a);
  }
}

TEST(GrowArray, RoomAlreadyThereAndBadArguments)
{
  GrowArray a;
  EXPECT_FALSE(EnsureCapacity(&a, 0, 1));
  ASSERT_TRUE(EnsureCapacity(&a, 4, 0));  // n = 0 counts as 1
  EXPECT_EQ(a.capacity, 40u);
  uint8_t* before = a.data;
  // 9 + 1 elements just fill the 10 there are, so the block must neither move nor grow.
  a.count = 9;
  ASSERT_TRUE(EnsureCapacity(&a, 4, 1));
  EXPECT_EQ(a.data, before);
  a.count = 10;
  ASSERT_TRUE(EnsureCapacity(&a, 4, 5));  // 10 + 10/4 = 12 < 15: raised to 15
  EXPECT_EQ(a.capacity, 60u);
  ClearGrowArray(&a);
}

// The raised size counts from the capacity, not from the elements in use.
TEST(GrowArray, RaisedSizeCountsFromTheCapacity)
{
  struct Case {
    size_t capacityElements;
    size_t count;
    size_t n;
    size_t grownElements;
  };
  const Case cases[] = {
      {10, 8, 5, 15},  // 8 + 5 > 10; 12 < 10 + 5
      {10, 9, 2, 12},  // 9 + 2 > 10; 12 is not below 10 + 2
      {4, 0, 7, 11},   // 0 + 7 > 4; 5 < 4 + 7
  };
  for (const auto& c : cases) {
    GrowArray a;
    a.data = static_cast<uint8_t*>(AllocateZeroed(c.capacityElements * 4));
    a.capacity = c.capacityElements * 4;
    std::memset(a.data, 0xCD, a.capacity);
    a.count = c.count;
    ASSERT_TRUE(EnsureCapacity(&a, 4, c.n));
    EXPECT_EQ(a.capacity, c.grownElements * 4) << c.capacityElements << " " << c.count << " " << c.n;
    // Only elements in use are carried over. With 8 of 10 in use, bytes 32 to 39 held 0xCD in the
    // old block and must read zero in the new one.
    for (size_t i = 0; i < a.capacity; ++i) ASSERT_EQ(a.data[i], i < c.count * 4 ? 0xCD : 0) << i;
    ClearGrowArray(&a);
  }
}

// The capacity many single steps reach, worked out without allocating, is the one they reach.
TEST(GrowArray, CapacityAfterSingleStepsIsWhatTheStepsLeave)
{
  struct Case {
    size_t capacityElements;
    size_t count;
    size_t s;
    size_t steps;
  };
  // Step counts sit on both sides of a growth: from empty, 10 steps fit the first 10 elements and
  // the 11th makes 12; with 1 of 4 in use, 3 steps fit and the 4th makes 5.
  const Case cases[] = {
      {0, 0, 276, 0}, {0, 0, 276, 1}, {0, 0, 276, 10}, {0, 0, 276, 11},   {0, 0, 276, 30000},
      {4, 4, 276, 1}, {4, 1, 276, 3}, {4, 1, 276, 4},  {13, 13, 8, 1000}, {100, 37, 1, 5000},
  };
  for (const auto& c : cases) {
    GrowArray a;
    if (c.capacityElements != 0) {
      a.data = static_cast<uint8_t*>(AllocateZeroed(c.capacityElements * c.s));
      a.capacity = c.capacityElements * c.s;
    }
    a.count = c.count;
    size_t worked = 0;
    // Asked before the loop, because the steps change the count and capacity it works from.
    ASSERT_TRUE(CapacityAfterSingleSteps(a, c.s, c.steps, &worked));
    for (size_t i = 0; i < c.steps; ++i) {
      ASSERT_TRUE(EnsureCapacity(&a, c.s, 1));
      // EnsureCapacity only makes room; the caller counts the element, and without this no later
      // step would grow the array.
      ++a.count;
    }
    EXPECT_EQ(worked, a.capacity) << c.capacityElements << " " << c.count << " " << c.steps;
    ClearGrowArray(&a);
  }
  GrowArray a;
  size_t capacity = 0;
  EXPECT_FALSE(CapacityAfterSingleSteps(a, 0, 1, &capacity));
  // The largest count whose size in 8-byte elements still fits size_t; no block is needed behind
  // it.
  a.count = std::numeric_limits<size_t>::max() / 8;
  EXPECT_FALSE(CapacityAfterSingleSteps(a, 8, 2, &capacity));  // the element count would overflow
}

TEST(GrowArray, AllocationFailureLeavesArrayUnchanged)
{
  GrowArray a;
  ASSERT_TRUE(EnsureCapacity(&a, 4, 10));
  a.count = 10;
  uint8_t* before = a.data;
  SetAllocationFailureAfter(0);
  EXPECT_FALSE(EnsureCapacity(&a, 4, 1));
  // Turned off before the checks, so that later allocations, in other tests too, succeed again.
  SetAllocationFailureAfter(-1);
  EXPECT_EQ(a.data, before);
  EXPECT_EQ(a.count, 10u);
  EXPECT_EQ(a.capacity, 40u);
  ClearGrowArray(&a);
}

}  // namespace
}  // namespace kdx
