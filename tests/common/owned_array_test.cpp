// OwnedArray: the three ways of making room, their placement, and what a failure leaves.
#include "common/owned_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/memory.h"

namespace kdx {
namespace {

struct NoAllocations {
  NoAllocations() { SetAllocationFailureAfter(0); }
  ~NoAllocations() { SetAllocationFailureAfter(-1); }
};

bool AlignedTo(const void* p, size_t alignment) { return reinterpret_cast<uintptr_t>(p) % alignment == 0; }

TEST(OwnedArray, ResetGivesExactlyTheCountInAFreshBlock)
{
  OwnedArray<uint32_t> a;
  EXPECT_EQ(a.Data(), nullptr);
  EXPECT_EQ(a.Capacity(), 0u);
  ASSERT_TRUE(a.Reset(5));
  EXPECT_EQ(a.Capacity(), 5u);
  for (uint32_t i = 0; i < 5; ++i) a[i] = i;
  ASSERT_TRUE(a.Reset(0));
  EXPECT_NE(a.Data(), nullptr);  // an empty array still has its block
  EXPECT_EQ(a.Capacity(), 0u);
  {
    NoAllocations none;
    EXPECT_FALSE(a.Reset(3));  // even a smaller count takes a fresh block
  }
  EXPECT_EQ(a.Data(), nullptr);
  EXPECT_EQ(a.Capacity(), 0u);
  EXPECT_FALSE(a.Reset(SIZE_MAX / 2));  // the byte count overflows
  EXPECT_EQ(a.Data(), nullptr);
}

TEST(OwnedArray, ReserveKeepsABlockLargeEnoughAndAllocatesNothingForIt)
{
  OwnedArray<uint64_t> a;
  ASSERT_TRUE(a.Reserve(800));
  EXPECT_EQ(a.Capacity(), 900u);  // an eighth more than asked
  const uint64_t* first = a.Data();
  {
    NoAllocations none;
    for (size_t n : {size_t{0}, size_t{1}, size_t{800}, size_t{900}}) {
      ASSERT_TRUE(a.Reserve(n)) << n;
      EXPECT_EQ(a.Data(), first) << n;
      EXPECT_EQ(a.Capacity(), 900u) << n;
    }
    // One more than it holds needs a new block, which cannot be had: the array is empty.
    EXPECT_FALSE(a.Reserve(901));
    EXPECT_EQ(a.Data(), nullptr);
    EXPECT_EQ(a.Capacity(), 0u);
  }
  ASSERT_TRUE(a.Reserve(901));
  EXPECT_EQ(a.Capacity(), 901u + 901u / 8);
  EXPECT_FALSE(a.Reserve(SIZE_MAX / 4));  // the byte count overflows
  EXPECT_EQ(a.Data(), nullptr);
  EXPECT_FALSE(a.Reserve(SIZE_MAX - 1));  // so does the eighth more
  ASSERT_TRUE(a.Reserve(0));
  EXPECT_NE(a.Data(), nullptr);
}

std::vector<std::pair<void*, size_t>> g_told;
void Tell(void* start, size_t bytes) { g_told.emplace_back(start, bytes); }

TEST(OwnedArray, ReservePlacesSmallAndLargeBlocksOnTheirBoundaries)
{
  constexpr size_t kLarge = 64 * 1024;
  const BlockPlacement placement{64, kLarge, Tell};
  struct Case {
    size_t n;  // bytes asked for
    bool large;
    size_t told;  // bytes onLarge hears of
  };
  // n + n/8 bytes decide: 58254 + 7281 = 65535 is small, 58255 + 7281 = 65536 large.
  const Case cases[] = {
      {1, false, 0},
      {58254, false, 0},
      {58255, true, kLarge},
      {kLarge, true, 2 * kLarge},  // 73728 bytes: two whole multiples
      {3 * kLarge, true, 4 * kLarge},
  };
  for (const Case& c : cases) {
    g_told.clear();
    OwnedArray<uint8_t> a;
    ASSERT_TRUE(a.Reserve(c.n, placement)) << c.n;
    EXPECT_TRUE(AlignedTo(a.Data(), c.large ? kLarge : 64)) << c.n;
    if (!c.large) {
      EXPECT_TRUE(g_told.empty()) << c.n;
      continue;
    }
    ASSERT_EQ(g_told.size(), 1u) << c.n;
    EXPECT_EQ(g_told[0].first, a.Data()) << c.n;
    EXPECT_EQ(g_told[0].second, c.told) << c.n;
    // The block owns every byte it told of (the sanitizers see a write past it).
    std::memset(a.Data(), 0xA5, g_told[0].second);
  }
  // Without a large size, every block is small; alignment never goes below the element's.
  OwnedArray<uint64_t> b;
  ASSERT_TRUE(b.Reserve(1 << 20, BlockPlacement{1, 0, Tell}));
  EXPECT_TRUE(AlignedTo(b.Data(), alignof(uint64_t)));
  g_told.clear();
  ASSERT_TRUE(b.Reserve(1 << 21, BlockPlacement{4096, 0, Tell}));
  EXPECT_TRUE(AlignedTo(b.Data(), 4096));
  EXPECT_TRUE(g_told.empty());
}

// GrowTo against a plain reference: after every growth the array holds what was written.
void FillAndGrow(OwnedArray<uint32_t>& a, size_t upTo)
{
  std::vector<uint32_t> model;
  for (size_t i = 0; i < upTo; ++i) {
    ASSERT_TRUE(a.GrowTo(i + 1));
    ASSERT_GE(a.Capacity(), i + 1);
    a[i] = static_cast<uint32_t>(i * 2654435761u);
    model.push_back(a[i]);
  }
  ASSERT_EQ(std::memcmp(a.Data(), model.data(), upTo * sizeof(uint32_t)), 0);
}

TEST(OwnedArray, GrowToDoublesAndKeepsTheElements)
{
  OwnedArray<uint32_t> a;
  ASSERT_TRUE(a.GrowTo(1));
  EXPECT_EQ(a.Capacity(), 64u);
  ASSERT_TRUE(a.GrowTo(65));
  EXPECT_EQ(a.Capacity(), 128u);
  ASSERT_TRUE(a.GrowTo(1000));
  EXPECT_EQ(a.Capacity(), 1024u);
  ASSERT_TRUE(a.GrowTo(3));  // never shrinks
  EXPECT_EQ(a.Capacity(), 1024u);
  a.Free();
  FillAndGrow(a, 5000);

  // A block Reserve placed on a boundary stays on it as it grows.
  OwnedArray<uint32_t> placed;
  ASSERT_TRUE(placed.Reserve(10, BlockPlacement{4096}));
  EXPECT_EQ(placed.Capacity(), 11u);
  FillAndGrow(placed, 3000);
  EXPECT_TRUE(AlignedTo(placed.Data(), 4096));
  EXPECT_EQ(placed.Capacity(), 11u * 512);
}

TEST(OwnedArray, GrowToFailingLeavesTheArrayAsItWas)
{
  for (const bool placed : {false, true}) {
    OwnedArray<uint32_t> a;
    if (placed) {
      ASSERT_TRUE(a.Reserve(63, BlockPlacement{256}));
    } else {
      ASSERT_TRUE(a.GrowTo(64));
    }
    const size_t capacity = a.Capacity();
    for (uint32_t i = 0; i < capacity; ++i) a[i] = i + 7;
    const uint32_t* before = a.Data();
    {
      NoAllocations none;
      EXPECT_FALSE(a.GrowTo(capacity + 1)) << placed;
    }
    EXPECT_FALSE(a.GrowTo(SIZE_MAX / 4)) << placed;  // doubling would overflow
    ASSERT_EQ(a.Data(), before) << placed;
    ASSERT_EQ(a.Capacity(), capacity) << placed;
    for (uint32_t i = 0; i < capacity; ++i) ASSERT_EQ(a[i], i + 7) << placed << " " << i;
  }
}

}  // namespace
}  // namespace kdx
