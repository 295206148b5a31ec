// SealModulePayloads: every payload ends scrambled with its own key and its header holds the
// CRC of the scrambled bytes, however the work is shared; a worker's fault before it touched a
// stretch changes nothing, one after goes on to the caller's fault guard.
#include "modules/module_sealing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/crc.h"
#include "format/rolling_xor.h"
#include "platform/guard.h"
#include "support/writers.h"

namespace kdx {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Plain(size_t n, size_t salt)
{
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 29 + (i >> 9) + salt);
  return out;
}

class SealModulePayloadsTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetSealingSharing(); }

  // Seals payloads of the sizes and checks each against the plain scrambler.
  void SealAndCheck(const std::vector<size_t>& sizes)
  {
    std::vector<Bytes> plain;
    std::vector<Bytes> given;
    std::vector<PayloadSeal> seals(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      plain.push_back(Plain(sizes[i], i));
      given.push_back(plain.back());
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
      seals[i] = PayloadSeal{given[i].data(), sizes[i], WrapHeader{}};
      seals[i].header.version = test::Version(1, 2, 3, static_cast<uint32_t>(i));
      // What the sealing must overwrite.
      seals[i].header.key = 0xBADu;
      seals[i].header.payloadCrc = 0xBADu;
    }
    ASSERT_EQ(SealModulePayloads(seals.data(), seals.size()), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "payload " << i << " of " << sizes[i] << " bytes");
      const WrapHeader& h = seals[i].header;
      EXPECT_EQ(h.payloadLength, sizes[i]);
      EXPECT_EQ(h.version.serial, i);
      if (sizes[i] == 0) {
        EXPECT_EQ(h.key, 0u);
        EXPECT_EQ(h.payloadCrc, 0u);
        continue;
      }
      EXPECT_EQ(given[i], test::ScrambleForTest(plain[i], test::StartByteForTest(h.key)));
      EXPECT_EQ(h.payloadCrc, Crc32(given[i].data(), given[i].size()));
    }
  }
};

TEST_F(SealModulePayloadsTest, ScramblesAndChecksEveryPayloadHoweverTheWorkIsShared)
{
  const size_t p = kRollingXorPeriod;
  const std::vector<std::vector<size_t>> sets = {
      {},
      {0},
      {1},
      {p - 1, p, p + 1},
      {7 * p + 5, 0, 3, 40 * p},
      // More payloads than are sealed at a time.
      std::vector<size_t>(45, 2 * p + 1),
  };
  struct Sharing {
    size_t workers;
    size_t periods;
    size_t shareFrom;
  };
  for (const Sharing s :
       {Sharing{0, 1, 1}, Sharing{1, 1, 1}, Sharing{3, 1, 1}, Sharing{3, 2, 1000}, Sharing{7, 3, 2}}) {
    SetSealingSharingForTest(s.workers, s.periods, s.shareFrom);
    for (const auto& sizes : sets) {
      SCOPED_TRACE(testing::Message() << s.workers << " workers, " << sizes.size() << " payloads");
      SealAndCheck(sizes);
    }
  }
  // As the processor count has it.
  ResetSealingSharing();
  SealAndCheck({3 * 1024 * 1024 + 17, 5 * 1024 * 1024, 1});
}

TEST_F(SealModulePayloadsTest, AWorkersFaultBeforeItsStretchBeganIsMadeGood)
{
  SetSealingSharingForTest(3, 1, 1);
  for (int round = 0; round < 4; ++round) {
    SetSealingWorkerFaultForTest();
    SealAndCheck({200 * kRollingXorPeriod + 9, 64 * kRollingXorPeriod});
  }
}

struct Sealing {
  std::vector<Bytes> payloads;
  std::vector<PayloadSeal> seals;
  size_t sealed = 0;
};

void SealBody(void* context)
{
  auto& s = *static_cast<Sealing*>(context);
  s.sealed = SealModulePayloads(s.seals.data(), s.seals.size());
}

TEST_F(SealModulePayloadsTest, AFaultOnceAStretchWasScrambledGoesOnToTheCallersGuard)
{
  for (const size_t workers : {0, 3}) {
    SCOPED_TRACE(workers);
    SetSealingSharingForTest(workers, 1, 1);
    Sealing s;
    s.payloads = {Plain(100 * kRollingXorPeriod, 1), Plain(10, 2)};
    for (Bytes& b : s.payloads) s.seals.push_back(PayloadSeal{b.data(), b.size(), WrapHeader{}});
    SetSealingMidwayFaultForTest();
    EXPECT_FALSE(RunGuarded(SealBody, &s));
    EXPECT_EQ(s.sealed, 0u) << "the sealing never answered";
    // The crew is gone and the fault spent: the next sealing works.
    SealAndCheck({50 * kRollingXorPeriod});
  }
}

}  // namespace
}  // namespace kdx
