// The patterns and boxes of a publication's routing, against plain arithmetic: a pattern that
// misses one number, or takes a text with a leading zero, routes a client to the wrong answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "kdxpack/publish_routes.h"

namespace kdx::tools {
namespace {

bool Matches(const std::string& pattern, const std::string& text)
{
  return std::regex_match(text, std::regex(pattern));
}

// The numbers where a range's pattern can go wrong: its ends and their neighbours, the
// boundaries of each digit count, and the largest 32-bit values.
std::vector<uint64_t> Probes(uint32_t low, uint32_t high)
{
  std::vector<uint64_t> probes{0, 1, 9, 10, 99, 100, 4294967294, 4294967295, 4294967296, 9999999999};
  for (const uint64_t end : {uint64_t{low}, uint64_t{high}})
    for (int delta = -2; delta <= 2; ++delta)
      if (static_cast<int64_t>(end) + delta >= 0) probes.push_back(end + delta);
  for (uint64_t power = 10; power <= 10000000000; power *= 10)
    probes.insert(probes.end(), {power - 1, power, power + 1});
  return probes;
}

TEST(PublishRoutes, ADecimalRangePatternTakesExactlyTheNumbersOfTheRange)
{
  const std::pair<uint32_t, uint32_t> ranges[] = {
      {0, 0},          {0, 9},
      {3, 4294967295}, {1, 4294967293},
      {0, 4294967295}, {1205, 1205},
      {1199, 1201},    {1206, 1207},
      {999, 1000},     {10, 99},
      {19, 91},        {1000000, 4294967295},
      {123, 98765432}, {4294967295, 4294967295},
  };
  for (const auto& [low, high] : ranges) {
    const std::string pattern = DecimalRangePattern(low, high);
    for (const uint64_t n : Probes(low, high)) {
      const bool inside = n >= low && n <= high;
      EXPECT_EQ(Matches(pattern, std::to_string(n)), inside) << n << " against [" << low << ", " << high << "]";
      // Written with a leading zero or a sign, no number is "%u"'s text.
      EXPECT_FALSE(Matches(pattern, "0" + std::to_string(n))) << "0" << n;
      EXPECT_FALSE(Matches(pattern, "+" + std::to_string(n))) << "+" << n;
    }
    EXPECT_FALSE(Matches(pattern, ""));
  }
}

TEST(PublishRoutes, AVersionBoxPatternTakesTheClientsTextsOfItsVersionsOnly)
{
  VersionBox box;
  box.field[0] = {2, 2};
  box.field[1] = {6, 6};
  box.field[2] = {1206, 1208};
  const std::string pattern = VersionBoxPattern(box);
  for (const char* inside : {"2.6.1206.000000", "2.6.1208.999999", "2.6.1207.1234567", "2.6.1207.4294967295"})
    EXPECT_TRUE(Matches(pattern, inside)) << inside;
  for (const char* outside : {"2.6.1205.000000", "2.6.1209.000000", "2.6.1207", "2.6.1207.00000",
                              "2.6.1207.12345678901", "02.6.1207.000000", "2.6.1207.000000 ", "2.7.1207.000000"})
    EXPECT_FALSE(Matches(pattern, outside)) << outside;
}

int Compare(const VersionPoint& a, const VersionPoint& b) { return CompareVersionPoints(a, b); }

bool InBox(const VersionBox& box, const VersionPoint& v)
{
  for (int i = 0; i < 3; ++i)
    if (v.field[i] < box.field[i].low || v.field[i] > box.field[i].high) return false;
  return true;
}

// Field values near the ones that matter, so that random versions land on every side of them.
uint32_t NearField(std::mt19937& random, uint32_t around)
{
  const uint32_t choices[] = {0, 1, around - 1, around, around + 1, UINT32_MAX - 1, UINT32_MAX};
  return choices[random() % 7];
}

TEST(PublishRoutes, BoxesCoverEveryVersionOnceAndNeverStraddleACutOrABuildPoint)
{
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<VersionPoint> cuts(3);
    for (VersionPoint& cut : cuts)
      for (uint32_t& field : cut.field) field = NearField(random, 5);
    const std::vector<uint32_t> builds{NearField(random, 5), NearField(random, 5), 5};
    const std::vector<VersionBox> boxes = CutVersionSpace(cuts, builds);
    for (int probe = 0; probe < 200; ++probe) {
      VersionPoint v;
      for (uint32_t& field : v.field) field = NearField(random, 5);
      size_t holding = 0;
      const VersionBox* home = nullptr;
      for (const VersionBox& box : boxes) {
        if (InBox(box, v)) {
          ++holding;
          home = &box;
        }
      }
      ASSERT_EQ(holding, 1u) << "round " << round;
      // Every version of its box lies on the same side of each cut as v, and a build point
      // is a box's only build.
      VersionPoint low, high;
      for (int i = 0; i < 3; ++i) {
        low.field[i] = home->field[i].low;
        high.field[i] = home->field[i].high;
      }
      for (const VersionPoint& cut : cuts) {
        EXPECT_EQ(Compare(low, cut) < 0, Compare(v, cut) < 0);
        EXPECT_EQ(Compare(high, cut) < 0, Compare(v, cut) < 0);
      }
      for (const uint32_t build : builds) {
        if (v.field[2] == build) {
          EXPECT_EQ(home->field[2].low, home->field[2].high);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kdx::tools
