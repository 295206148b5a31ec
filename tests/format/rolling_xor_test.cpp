// Every RollingXor path against the plain byte loop, for every start byte, unaligned runs of
// every short length and runs of megabytes, with the bytes around each run left alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "format/rolling_xor.h"
#include "modules/container.h"
#include "support/writers.h"

namespace kdx {
namespace {

using test::RandomBytes;

// The rolling XOR as its definition states it: XOR with k, then k += j.
void ByteLoop(uint8_t* bytes, size_t length, uint8_t start)
{
  // Before byte j, k equals start + j(j-1)/2 modulo 256: a start of 5 gives 5, 5, 6, 8, 11. That
  // sequence repeats every 512 bytes.
  uint8_t k = start;
  for (size_t j = 0; j < length; ++j) {
    bytes[j] = static_cast<uint8_t>(bytes[j] ^ k);
    k = static_cast<uint8_t>(k + j);
  }
}

const char* PathName(RollingXorPath path)
{
  switch (path) {
    case RollingXorPath::kWords: return "Words";
    case RollingXorPath::kVector128: return "Vector128";
    case RollingXorPath::kVector256: return "Vector256";
  }
  return "unknown";
}

class RollingXorPathTest : public ::testing::TestWithParam<RollingXorPath> {
 protected:
  void SetUp() override
  {
    // The skip returns from SetUp, so neither the selection below nor the test body runs on a
    // processor without this path.
    if (!RollingXorPathAvailable(GetParam())) GTEST_SKIP() << "this processor has no " << PathName(GetParam());
    ASSERT_TRUE(RollingXorUsePath(GetParam()));
    ASSERT_EQ(RollingXorActivePath(), GetParam());
  }
  void TearDown() override { RollingXorUseBestPath(); }

  // Runs the path on [off, off + len) of a copy of data; the whole copy, guard bytes included,
  // must equal the byte loop's result.
  static void ExpectSameAsByteLoop(const std::vector<uint8_t>& data, size_t off, size_t len, uint8_t start)
  {
    std::vector<uint8_t> fast = data;
    std::vector<uint8_t> plain = data;
    RollingXor(fast.data() + off, len, start);
    ByteLoop(plain.data() + off, len, start);
    // A mismatch returns only from this helper; the calling loops go on to their next case.
    ASSERT_EQ(fast, plain) << "offset " << off << " length " << len << " start " << int(start);
  }
};

TEST_P(RollingXorPathTest, EveryStartByteAcrossStepSizesAndThePeriod)
{
  const std::vector<uint8_t> data = RandomBytes(1700, 1);
  const size_t lengths[] = {0,  1,  2,   7,   8,   9,   15,  16,  17,   31,   32,   33,  63,
                            64, 65, 127, 128, 129, 511, 512, 513, 1023, 1024, 1025, 1537};
  for (unsigned start = 0; start < 256; ++start)
    for (size_t len : lengths) ExpectSameAsByteLoop(data, 1 + start % 61, len, static_cast<uint8_t>(start));
}

TEST_P(RollingXorPathTest, EveryShortLengthAtUnalignedOffsets)
{
  const std::vector<uint8_t> data = RandomBytes(2200, 2);
  for (size_t off : {0, 1, 3, 8, 13, 31}) {
    const auto start = static_cast<uint8_t>(off * 41 + 7);
    // Lengths rise by one up to 600, then by 37; stopping below 2150 keeps at least 50 guard bytes
    // after the run.
    for (size_t len = 0; off + len < 2150; len += (len < 600 ? 1 : 37)) ExpectSameAsByteLoop(data, off, len, start);
  }
}

TEST_P(RollingXorPathTest, MegabytesAndItsOwnInverse)
{
  const std::vector<uint8_t> data = RandomBytes((3u << 20) + 40, 3);
  for (uint8_t start : {0x00, 0x5A, 0xFF}) ExpectSameAsByteLoop(data, 5, (3u << 20) + 27, start);

  std::vector<uint8_t> twice = data;
  RollingXor(twice.data() + 3, twice.size() - 3, 0xC3);
  // Without this check, a RollingXor that changed nothing would pass the round trip.
  EXPECT_NE(twice, data);
  RollingXor(twice.data() + 3, twice.size() - 3, 0xC3);
  EXPECT_EQ(twice, data);
}

INSTANTIATE_TEST_SUITE_P(AllPaths, RollingXorPathTest,
                         ::testing::Values(RollingXorPath::kWords, RollingXorPath::kVector128,
                                           RollingXorPath::kVector256),
                         [](const ::testing::TestParamInfo<RollingXorPath>& p) { return PathName(p.param); });

TEST(RollingXorKeystream, IsTheByteLoopOverZeros)
{
  for (unsigned start = 0; start < 256; start += 51) {
    std::vector<uint8_t> zeros(1024, 0);
    // Zero XOR k is k, so the buffer ends up holding the keystream itself.
    ByteLoop(zeros.data(), zeros.size(), static_cast<uint8_t>(start));
    uint8_t keystream[kRollingXorPeriod];
    RollingXorKeystream(static_cast<uint8_t>(start), keystream);
    for (size_t j = 0; j < zeros.size(); ++j) ASSERT_EQ(keystream[j % kRollingXorPeriod], zeros[j]) << j;
  }
}

TEST(RollingXorDispatch, UsesTheWidestVectorsTheProcessorHas)
{
  RollingXorUseBestPath();
  const RollingXorPath expected = RollingXorPathAvailable(RollingXorPath::kVector256)   ? RollingXorPath::kVector256
                                  : RollingXorPathAvailable(RollingXorPath::kVector128) ? RollingXorPath::kVector128
                                                                                        : RollingXorPath::kWords;
  EXPECT_EQ(RollingXorActivePath(), expected);
}

}  // namespace
}  // namespace kdx
