// FenwickTree against a plain array of counts: random changes with every prefix sum, the
// descent of LongestPrefix with the sums it is handed, the fill, the prefix sums taken at the
// end, wrapping unsigned counts, and memory that cannot be had.
#include "common/fenwick.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/memory.h"

namespace kdx {
namespace {

template <typename T>
T PlainSumBelow(const std::vector<T>& counts, size_t end)
{
  T sum = 0;
  for (size_t p = 0; p < end; ++p) sum += counts[p];
  return sum;
}

// Checks every prefix sum, and a descent to every end, against the plain counts.
template <typename T>
void ExpectSameAs(const FenwickTree<T>& tree, const std::vector<T>& counts)
{
  ASSERT_EQ(tree.Size(), counts.size());
  for (size_t end = 0; end <= counts.size(); ++end) {
    ASSERT_EQ(tree.SumBelow(end), PlainSumBelow(counts, end)) << "end " << end;
    size_t asked = 0;
    const size_t found = tree.LongestPrefix([&](size_t probe, T sum) {
      EXPECT_GT(probe, 0u);
      EXPECT_LE(probe, counts.size());
      EXPECT_EQ(sum, PlainSumBelow(counts, probe)) << "probe " << probe;
      ++asked;
      return probe <= end;
    });
    EXPECT_EQ(found, end);
    EXPECT_LE(asked, 64u - static_cast<unsigned>(__builtin_clzll(counts.size() | 1)));  // log n + 1
  }
}

TEST(FenwickTree, MatchesPlainCountsThroughRandomChanges)
{
  std::mt19937 random(7);
  for (const size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 31u, 64u, 100u}) {
    SCOPED_TRACE(testing::Message() << "n " << n);
    FenwickTree<int32_t> tree;
    ASSERT_TRUE(tree.Reset(n));
    std::vector<int32_t> counts(n, 0);
    ExpectSameAs(tree, counts);
    for (int change = 0; change < 40 && n > 0; ++change) {
      const size_t at = random() % n;
      const auto delta = static_cast<int32_t>(random() % 11) - 5;
      tree.Add(at, delta);
      counts[at] += delta;
    }
    ExpectSameAs(tree, counts);
    std::vector<int32_t> taken;
    tree.TakePrefixSums([&](size_t position, int32_t sum) {
      EXPECT_EQ(position, taken.size());
      taken.push_back(sum);
    });
    ASSERT_EQ(taken.size(), n);
    for (size_t p = 0; p < n; ++p) EXPECT_EQ(taken[p], PlainSumBelow(counts, p + 1)) << "position " << p;
    EXPECT_EQ(tree.Size(), 0u);  // spent
  }
}

// The sorted batch's use: every position counts 1 (free), the k-th free one is found by a
// descent and taken away by adding 0 - 1 to an unsigned count.
TEST(FenwickTree, FillAndUnsignedCountsThatWrap)
{
  for (const size_t n : {1u, 5u, 16u, 17u}) {
    SCOPED_TRACE(testing::Message() << "n " << n);
    FenwickTree<uint32_t> tree;
    ASSERT_TRUE(tree.Reset(n));
    tree.Fill(3);
    std::vector<uint32_t> counts(n, 3);
    ExpectSameAs(tree, counts);
    tree.Fill(1);
    counts.assign(n, 1);
    // Take the free positions away in a scattered order, each found by its rank among those left.
    std::vector<size_t> left;
    for (size_t p = 0; p < n; ++p) left.push_back(p);
    for (size_t round = 0; !left.empty(); ++round) {
      const size_t rank = (round * 7) % left.size();
      const size_t at = tree.LongestPrefix([rank](size_t, uint32_t freeBefore) { return freeBefore <= rank; });
      ASSERT_EQ(at, left[rank]);
      tree.Add(at, 0u - 1u);
      counts[at] -= 1;
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(rank));
    }
    ExpectSameAs(tree, counts);
    tree.Add(0, 0u - 1u);  // below zero: the count wraps, and so do the sums
    EXPECT_EQ(tree.SumBelow(n), 0xFFFFFFFFu);
  }
}

TEST(FenwickTree, ResetZeroesAndAFailedResetLeavesNoCounts)
{
  FenwickTree<uint32_t> tree;
  ASSERT_TRUE(tree.Reset(6));
  tree.Fill(9);
  ASSERT_TRUE(tree.Reset(6));
  ExpectSameAs(tree, std::vector<uint32_t>(6, 0));
  SetAllocationFailureAfter(0);
  EXPECT_FALSE(tree.Reset(4));
  SetAllocationFailureAfter(-1);
  EXPECT_EQ(tree.Size(), 0u);
  EXPECT_EQ(tree.LongestPrefix([](size_t, uint32_t) { return true; }), 0u);
  EXPECT_FALSE(tree.Reset(SIZE_MAX / 2));  // the block's size overflows
  EXPECT_EQ(tree.Size(), 0u);
}

}  // namespace
}  // namespace kdx
