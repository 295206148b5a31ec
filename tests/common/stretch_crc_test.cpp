// CrcInStretches: the bytes and registers of every block are those of one call over the whole
// block, whatever the sizes, the seams and the number of workers; a worker's fault before its
// stretch began is made good on the calling thread, one after it began is reported.
#include "common/stretch_crc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/crc.h"

namespace kdx {
namespace {

using Bytes = std::vector<uint8_t>;

// A function whose change to a byte depends on where in its block the byte is and on the
// block's context, so that a stretch handed the wrong offset, block or start shows.
uint32_t MixAndCrc(const void* context, uint8_t* bytes, size_t offset, size_t length, uint32_t crc)
{
  const auto salt = *static_cast<const uint8_t*>(context);
  for (size_t j = 0; j < length; ++j) bytes[j] = static_cast<uint8_t>(bytes[j] ^ ((offset + j) * 7 + salt));
  return Crc32(bytes, length, crc);
}

// The same as a plain loop over a whole block.
uint32_t Reference(Bytes& bytes, uint8_t salt, uint32_t crc)
{
  for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<uint8_t>(bytes[j] ^ (j * 7 + salt));
  return Crc32(bytes.data(), bytes.size(), crc);
}

Bytes Pattern(size_t n, uint32_t seed)
{
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(seed >> 16);
  }
  return b;
}

// Guards of the test's own: an exception stands for a fault. `faultBeforeBegun` workers' jobs
// fault before their body runs; calls counts every worker job.
std::atomic<int> g_guardCalls{0};
std::atomic<int> g_faultBeforeBegun{0};
bool TestGuard(void (*body)(void*), void* context)
{
  g_guardCalls.fetch_add(1);
  if (g_faultBeforeBegun.fetch_sub(1) > 0) return false;
  try {
    body(context);
    return true;
  } catch (...) {
    return false;
  }
}

struct Blocks {
  std::vector<Bytes> bytes;
  std::vector<uint8_t> salts;
  std::vector<CrcBlock> blocks;
};

Blocks MakeRun(const std::vector<size_t>& sizes)
{
  Blocks run;
  for (size_t b = 0; b < sizes.size(); ++b) {
    run.bytes.push_back(Pattern(sizes[b], static_cast<uint32_t>(b + 1)));
    run.salts.push_back(static_cast<uint8_t>(0x31 * (b + 1)));
  }
  for (size_t b = 0; b < sizes.size(); ++b) {
    // Each block starts from a register of its own.
    run.blocks.push_back(
        CrcBlock{run.bytes[b].data(), sizes[b], &run.salts[b], 0xFFFFFFFFu - static_cast<uint32_t>(b)});
  }
  return run;
}

void ExpectAsReference(const Blocks& run, const std::vector<size_t>& sizes, const char* what)
{
  Blocks reference = MakeRun(sizes);
  for (size_t b = 0; b < sizes.size(); ++b) {
    const uint32_t crc = Reference(reference.bytes[b], reference.salts[b], reference.blocks[b].crc);
    EXPECT_EQ(run.blocks[b].crc, crc) << what << ", block " << b;
    EXPECT_EQ(run.bytes[b], reference.bytes[b]) << what << ", block " << b;
  }
}

TEST(CrcInStretches, AnySizesSeamsAndWorkersGiveTheWholeBlocksResult)
{
  constexpr size_t kStretch = 64;
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"no blocks", {}},
      {"an empty block", {0}},
      {"one byte", {1}},
      {"one stretch less a byte", {kStretch - 1}},
      {"one stretch", {kStretch}},
      {"one stretch and a byte", {kStretch + 1}},
      {"many stretches", {37 * kStretch + 5}},
      {"blocks of every kind side by side", {0, 1, kStretch, 3 * kStretch, 0, 5 * kStretch + 63, 2}},
  };
  for (const size_t workers : {0, 1, 3, 7}) {
    for (const Case& c : cases) {
      WorkCrew crew(1, TestGuard);
      ASSERT_EQ(crew.Start(workers), workers);
      Blocks run = MakeRun(c.sizes);
      const size_t n = CrcStretchCount(run.blocks.data(), run.blocks.size(), kStretch);
      std::vector<CrcStretch> list(n);
      ASSERT_TRUE(CrcInStretches(run.blocks.data(), run.blocks.size(), kStretch, MixAndCrc, &crew, list.data(), n));
      crew.Stop();
      ExpectAsReference(run, c.sizes, c.what);
    }
  }
}

TEST(CrcInStretches, CountsWholeStretchesAndAShorterLast)
{
  Blocks run = MakeRun({0, 1, 64, 65, 128});
  EXPECT_EQ(CrcStretchCount(run.blocks.data(), run.blocks.size(), 64), 0u + 1 + 1 + 2 + 2);
  EXPECT_EQ(CrcStretchCount(run.blocks.data(), run.blocks.size(), 1), 0u + 1 + 64 + 65 + 128);
  // A stretch of 0 bytes is taken as 1.
  EXPECT_EQ(CrcStretchCount(run.blocks.data(), run.blocks.size(), 0), 258u);
}

TEST(CrcInStretches, WithoutAListLongEnoughOrWorkersTheCallingThreadRunsEachBlockWhole)
{
  const std::vector<size_t> sizes = {300, 0, 129};
  // Each block in one call: a function that counts its calls sees one per non-empty block.
  static std::atomic<int> calls;
  const auto counting = [](const void* context, uint8_t* bytes, size_t offset, size_t length, uint32_t crc) {
    calls.fetch_add(1);
    return MixAndCrc(context, bytes, offset, length, crc);
  };
  WorkCrew idle(1, TestGuard);
  WorkCrew running(1, TestGuard);
  ASSERT_EQ(running.Start(2), 2u);
  std::vector<CrcStretch> shortList(2);
  struct Way {
    const char* what;
    WorkCrew* crew;
    CrcStretch* list;
    size_t listSize;
  };
  for (const Way& way :
       {Way{"no crew", nullptr, shortList.data(), 2}, Way{"no workers", &idle, shortList.data(), 2},
        Way{"a list too short", &running, shortList.data(), 2}, Way{"no list", &running, nullptr, 0}}) {
    Blocks run = MakeRun(sizes);
    calls = 0;
    ASSERT_TRUE(CrcInStretches(run.blocks.data(), run.blocks.size(), 64, counting, way.crew, way.list, way.listSize));
    EXPECT_EQ(calls.load(), 2) << way.what;
    ExpectAsReference(run, sizes, way.what);
  }
}

// A stretch on the calling thread waits until a worker has taken one (or ten seconds have
// passed), so that the workers take their share however the threads are scheduled.
std::thread::id g_caller;
uint32_t SharedMix(const void* context, uint8_t* bytes, size_t offset, size_t length, uint32_t crc)
{
  if (std::this_thread::get_id() == g_caller) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_guardCalls.load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return MixAndCrc(context, bytes, offset, length, crc);
}

TEST(CrcInStretches, StretchesAWorkerFaultedBeforeTheyBeganAreDoneAgainOnTheCallingThread)
{
  const std::vector<size_t> sizes = {40 * 64 + 9, 64};
  for (const int faults : {1, 1000}) {
    WorkCrew crew(1, TestGuard);
    ASSERT_EQ(crew.Start(3), 3u);
    Blocks run = MakeRun(sizes);
    std::vector<CrcStretch> list(CrcStretchCount(run.blocks.data(), run.blocks.size(), 64));
    g_caller = std::this_thread::get_id();
    g_guardCalls = 0;
    g_faultBeforeBegun = faults;
    ASSERT_TRUE(CrcInStretches(run.blocks.data(), run.blocks.size(), 64, SharedMix, &crew, list.data(), list.size()));
    crew.Stop();
    g_faultBeforeBegun = 0;
    EXPECT_GT(g_guardCalls.load(), 0) << "no worker took a stretch";
    ExpectAsReference(run, sizes, faults == 1 ? "one fault" : "every worker's stretch faulted");
  }
}

// Faults on a worker once it has changed its stretch's bytes.
uint32_t FaultOnWorkerMidway(const void* context, uint8_t* bytes, size_t offset, size_t length, uint32_t crc)
{
  const uint32_t out = SharedMix(context, bytes, offset, length, crc);
  if (std::this_thread::get_id() != g_caller) throw std::runtime_error("a fault midway");
  return out;
}

TEST(CrcInStretches, AFaultOnAWorkerAfterItsStretchBeganFailsTheWork)
{
  WorkCrew crew(1, TestGuard);
  ASSERT_EQ(crew.Start(2), 2u);
  Blocks run = MakeRun({20 * 64});
  std::vector<CrcStretch> list(20);
  g_caller = std::this_thread::get_id();
  g_guardCalls = 0;
  EXPECT_FALSE(CrcInStretches(run.blocks.data(), 1, 64, FaultOnWorkerMidway, &crew, list.data(), list.size()));
  crew.Stop();
  EXPECT_GT(g_guardCalls.load(), 0);
}

}  // namespace
}  // namespace kdx
