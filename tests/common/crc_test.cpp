// CRC-32 and CRC-16: the published check values, and every CRC-32 path and the sliced CRC-16
// against the plain bitwise forms, on random bytes at unaligned offsets and lengths across every
// step and block boundary of the fast paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/crc.h"
#include "support/writers.h"

namespace kdx {
namespace {

using test::RandomBytes;

uint32_t BitwiseCrc32Step(uint32_t c, uint8_t byte)
{
  c ^= byte;
  for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  return c;
}

uint32_t BitwiseCrc32(const uint8_t* p, size_t n, uint32_t c = 0xFFFFFFFFu)
{
  for (size_t i = 0; i < n; ++i) c = BitwiseCrc32Step(c, p[i]);
  return c;
}

uint16_t BitwiseCrc16Step(uint16_t c, uint8_t byte)
{
  c = static_cast<uint16_t>(c ^ (byte << 8));
  for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
  return c;
}

const char* PathName(Crc32Path path)
{
  switch (path) {
    case Crc32Path::kTables: return "Tables";
    case Crc32Path::kFold128: return "Fold128";
    case Crc32Path::kFold256: return "Fold256";
    case Crc32Path::kFold512: return "Fold512";
  }
  return "unknown";
}

TEST(Crc, PublishedCheckValues)
{
  const char* check = "123456789";
  // The stored form is the complement of the common CRC-32 (0xCBF43926).
  EXPECT_EQ(Crc32(check, 9), 0x340BC6D9u);
  EXPECT_EQ(~Crc32(check, 9), 0xCBF43926u);
  EXPECT_EQ(Crc16(check, 9), 0xFEE8u);
  EXPECT_EQ(Crc32(check, 0), 0xFFFFFFFFu);
  EXPECT_EQ(Crc16(check, 0), 0u);
}

TEST(Crc, Crc32MatchesBitwiseFormAtEveryLengthAndOffset)
{
  uint8_t data[67];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t off = 0; off < 8; ++off) {
    for (size_t len = 0; off + len <= sizeof data; ++len) {
      ASSERT_EQ(Crc32(data + off, len), BitwiseCrc32(data + off, len)) << off << " " << len;
    }
  }
  // Continuing a run equals one run over both parts.
  EXPECT_EQ(Crc32(data + 20, 47, Crc32(data, 20)), Crc32(data, 67));
}

class Crc32PathTest : public ::testing::TestWithParam<Crc32Path> {
 protected:
  void SetUp() override
  {
    if (!Crc32PathAvailable(GetParam())) GTEST_SKIP() << "this processor has no " << PathName(GetParam());
    ASSERT_TRUE(Crc32UsePath(GetParam()));
    ASSERT_EQ(Crc32ActivePath(), GetParam());
  }
  void TearDown() override { Crc32UseBestPath(); }
};

TEST_P(Crc32PathTest, CheckValue)
{
  EXPECT_EQ(Crc32("123456789", 9), 0x340BC6D9u);
  // 300 bytes reach every folding step; the expected value is the common CRC-32's complement.
  std::vector<uint8_t> a(300, 'a');
  EXPECT_EQ(Crc32(a.data(), a.size()), BitwiseCrc32(a.data(), a.size()));
}

// Every length up to 4200 bytes, past the 512-bit path's sixteenth 256-byte block, at aligned
// and odd offsets: each prefix is compared with the bitwise register after the same bytes.
TEST_P(Crc32PathTest, EveryShortLengthAtUnalignedOffsets)
{
  const std::vector<uint8_t> data = RandomBytes(4300, 1);
  for (size_t off : {0, 1, 3, 7, 8, 13, 31}) {
    uint32_t expected = 0xFFFFFFFFu;
    for (size_t len = 0; off + len <= 4200; ++len) {
      ASSERT_EQ(Crc32(data.data() + off, len), expected) << "offset " << off << " length " << len;
      expected = BitwiseCrc32Step(expected, data[off + len]);
    }
  }
}

// Lengths around the point where the table path splits a run into three lanes, lane lengths
// with every remainder after the lanes, and a few MiB, with start values other than the default.
TEST_P(Crc32PathTest, LongRunsAndStartValues)
{
  const std::vector<uint8_t> data = RandomBytes((3u << 20) + 64, 2);
  const size_t lengths[] = {16383, 16384, 16385, 16384 + 47, 16384 + 48, 32768 + 7, 65536 + 255, (3u << 20) + 5};
  for (size_t len : lengths) {
    for (uint32_t start : {0xFFFFFFFFu, 0u, 0x12345678u}) {
      const size_t off = len % 29;
      EXPECT_EQ(Crc32(data.data() + off, len, start), BitwiseCrc32(data.data() + off, len, start))
          << "length " << len << " start " << start;
    }
  }
}

// Two runs taken apart, the second from 0, joined by shifting the first over the second's
// length, equal one run, at split points around the fold's blocks and for stretches of several
// MiB.
TEST_P(Crc32PathTest, RunsTakenApartJoin)
{
  const std::vector<uint8_t> data = RandomBytes((5u << 20) + 3, 4);
  for (uint32_t start : {0xFFFFFFFFu, 0u, 0x89ABCDEFu}) {
    const uint32_t whole = BitwiseCrc32(data.data(), data.size(), start);
    for (size_t split : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{12288}, size_t{393216},
                         size_t{4u << 20}, data.size() - 1, data.size()}) {
      const uint32_t first = Crc32(data.data(), split, start);
      const uint32_t second = Crc32(data.data() + split, data.size() - split, 0);
      EXPECT_EQ(Crc32Shift(first, data.size() - split) ^ second, whole) << "split " << split << " start " << start;
    }
  }
  EXPECT_EQ(Crc32Shift(0x12345678u, 0), 0x12345678u);
  // Over 2^32 bytes of zeros the shift still follows the register byte by byte: x^(8n) for n
  // past 32 bits.
  uint32_t stepped = 0x0F1E2D3Cu;
  for (int i = 0; i < 1000; ++i) stepped = BitwiseCrc32Step(stepped, 0);
  EXPECT_EQ(Crc32Shift(0x0F1E2D3Cu, 1000), stepped);
  EXPECT_EQ(Crc32Shift(Crc32Shift(0x0F1E2D3Cu, uint64_t{1} << 33), 1000),
            Crc32Shift(0x0F1E2D3Cu, (uint64_t{1} << 33) + 1000));
}

// A run split anywhere and continued from the first part's value equals one run.
TEST_P(Crc32PathTest, ContinuedRunEqualsOneRun)
{
  const std::vector<uint8_t> data = RandomBytes(70000, 3);
  const uint32_t whole = BitwiseCrc32(data.data(), data.size());
  for (size_t split : {0, 1, 15, 63, 64, 255, 4097, 16384, 50001, 70000}) {
    EXPECT_EQ(Crc32(data.data() + split, data.size() - split, Crc32(data.data(), split)), whole) << "split " << split;
  }
}

// The CRC is that of the bytes as they were, and every byte ends XORed with the pattern byte of
// its position modulo 512, across the folded blocks and the tail; the XOR-first form undoes it
// and gives the CRC of what it leaves.
TEST_P(Crc32PathTest, ThenXorGivesTheCrcBeforeAndXorsAfter)
{
  const std::vector<uint8_t> data = RandomBytes(70000, 6);
  const std::vector<uint8_t> pattern = RandomBytes(512, 7);
  for (size_t len : {0,   1,   15,  127, 128,  255,       256,  257,  383,   511,
                     512, 513, 767, 768, 1000, 1024 + 15, 1280, 4095, 12288, 65536 + 77}) {
    for (size_t off : {0, 3}) {
      std::vector<uint8_t> bytes(data.begin() + off, data.begin() + off + len);
      const uint32_t start = len % 2 ? 0x1234567u : 0xFFFFFFFFu;
      const uint32_t crc = Crc32ThenXor512(bytes.data(), len, start, pattern.data());
      EXPECT_EQ(crc, BitwiseCrc32(data.data() + off, len, start)) << "length " << len;
      for (size_t j = 0; j < len; ++j) {
        ASSERT_EQ(bytes[j], data[off + j] ^ pattern[j % 512]) << "length " << len << " byte " << j;
      }
      // And back: XOR first, then the CRC of the result, which is the original run again.
      EXPECT_EQ(XorThenCrc32512(bytes.data(), len, start, pattern.data()), crc) << "length " << len;
      ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), data.begin() + off)) << "length " << len;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, Crc32PathTest,
                         ::testing::Values(Crc32Path::kTables, Crc32Path::kFold128, Crc32Path::kFold256,
                                           Crc32Path::kFold512),
                         [](const ::testing::TestParamInfo<Crc32Path>& p) { return PathName(p.param); });

TEST(Crc32Dispatch, UsesTheWidestFoldTheProcessorHas)
{
  Crc32UseBestPath();
  const Crc32Path expected = Crc32PathAvailable(Crc32Path::kFold512)   ? Crc32Path::kFold512
                             : Crc32PathAvailable(Crc32Path::kFold256) ? Crc32Path::kFold256
                             : Crc32PathAvailable(Crc32Path::kFold128) ? Crc32Path::kFold128
                                                                       : Crc32Path::kTables;
  EXPECT_EQ(Crc32ActivePath(), expected);
  EXPECT_TRUE(Crc32PathAvailable(Crc32Path::kTables));
}

TEST(Crc16Sliced, EqualsBitwiseFormAtEveryLengthAndOffset)
{
  EXPECT_EQ(Crc16("123456789", 9), 0xFEE8u);
  const std::vector<uint8_t> data = RandomBytes(2200, 4);
  for (size_t off : {0, 1, 2, 5, 8, 15}) {
    uint16_t expected = 0;
    for (size_t len = 0; off + len <= 2100; ++len) {
      ASSERT_EQ(Crc16(data.data() + off, len), expected) << "offset " << off << " length " << len;
      expected = BitwiseCrc16Step(expected, data[off + len]);
    }
  }
}

TEST(Crc16Sliced, EqualsBitwiseFormOverMegabytes)
{
  const std::vector<uint8_t> data = RandomBytes((2u << 20) + 9, 5);
  uint16_t expected = 0;
  for (uint8_t b : data) expected = BitwiseCrc16Step(expected, b);
  EXPECT_EQ(Crc16(data.data(), data.size()), expected);
}

}  // namespace
}  // namespace kdx
