// Every path of the descent scans against a plain comparison of neighbours, on runs of every
// short length at unaligned offsets, with values around the sign bit where a signed compare
// would go wrong.
#include "modules/descent_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/bytes.h"

namespace kdx {
namespace {

// The names also become part of the test names, where gtest accepts just letters, digits and
// underscores, and each must be unique.
const char* PathName(DescentScanPath path)
{
  switch (path) {
    case DescentScanPath::kScalar: return "Scalar";
    case DescentScanPath::kVector128: return "Vector128";
    case DescentScanPath::kVector256: return "Vector256";
  }
  return "unknown";
}

// Mostly ascending values with planted ties and drops, many of them across 0x80000000.
std::vector<uint8_t> Values(size_t count, uint32_t seed)
{
  std::mt19937 gen(seed);
  // The 64 spare bytes hold 16 further values, filled by the loop below, so shifted reads still
  // find real data.
  std::vector<uint8_t> out(4 * count + 64);
  // 256 below 0x80000000, so rising steps of 1 to 40 soon cross the sign bit.
  uint32_t v = 0x7FFFFF00u;
  for (size_t i = 0; i < count + 16; ++i) {
    const uint32_t r = gen() % 16;
    if (r == 0) {
      // keeps v: a tie
    } else if (r == 1) {
      v -= gen() % 300;  // a drop, often back below the sign bit
    } else if (r == 2) {
      v = gen() % 2 ? 0xFFFFFFFFu : 0u;
    } else {
      v += 1 + gen() % 40;
    }
    if (4 * i + 4 <= out.size()) StoreU32(out.data() + 4 * i, v);
  }
  return out;
}

class DescentScanTest : public ::testing::TestWithParam<DescentScanPath> {
 protected:
  void SetUp() override
  {
    if (!DescentScanPathAvailable(GetParam())) GTEST_SKIP() << "this processor has no " << PathName(GetParam());
    // Forces the path under test, even where a better one would be chosen. The choice outlives the
    // test, so TearDown puts the best path back.
    ASSERT_TRUE(DescentScanUsePath(GetParam()));
  }
  void TearDown() override { DescentScanUseBestPath(); }
};

TEST_P(DescentScanTest, BitsAndAnyMatchNeighbourComparisons)
{
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    const std::vector<uint8_t> data = Values(400, seed);
    for (size_t off : {0, 1, 4, 6}) {
      for (size_t count = 0; 4 * count + off + 4 <= 4 * 400; ++count) {
        const uint8_t* values = data.data() + off;
        std::vector<uint8_t> bits((count + 6) / 8 + 1, 0xAA);
        const std::vector<uint8_t> guard = bits;
        DescentBits(values, count, bits.data());
        bool any = false;
        for (size_t k = 0; k + 1 < count; ++k) {
          const bool descends = LoadU32(values + 4 * k) >= LoadU32(values + 4 * k + 4);
          any |= descends;
          ASSERT_EQ(((bits[k / 8] >> (k % 8)) & 1) != 0, descends)
              << "seed " << seed << " count " << count << " pair " << k;
        }
        const size_t written = (count + 6) / 8;
        if (count >= 2 && (count - 1) % 8 != 0) {
          ASSERT_EQ(bits[written - 1] >> ((count - 1) % 8), 0) << "bits past the last pair are clear";
        }
        ASSERT_EQ(bits[written], guard[written]) << "nothing written past the last byte";
        ASSERT_EQ(AnyDescent(values, count), any) << "seed " << seed << " count " << count;
      }
    }
  }
}

TEST_P(DescentScanTest, SignBitAndEqualValues)
{
  struct Case {
    std::vector<uint32_t> values;
    bool any;
  };
  const Case cases[] = {
      {{0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0, 0, 0, 0, 0}, true},
      {{0, 1, 2, 0x7FFFFFFFu, 0x80000000u, 0x90000000u, 0xA0000000u, 0xB0000000u, 0xC0000000u, 0xFFFFFFFFu}, false},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 8}, true},
      {{0x80000000u, 0x7FFFFFFFu, 1, 2, 3, 4, 5, 6, 7, 8}, true},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes;
    for (uint32_t v : c.values) {
      bytes.resize(bytes.size() + 4);
      StoreU32(bytes.data() + bytes.size() - 4, v);
    }
    EXPECT_EQ(AnyDescent(bytes.data(), c.values.size()), c.any);
  }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, DescentScanTest,
                         ::testing::Values(DescentScanPath::kScalar, DescentScanPath::kVector128,
                                           DescentScanPath::kVector256),
                         [](const ::testing::TestParamInfo<DescentScanPath>& p) { return PathName(p.param); });

}  // namespace
}  // namespace kdx
