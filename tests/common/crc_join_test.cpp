// Crc32Join: stretches checksummed on their own and joined in any order, by several threads at
// once, give the CRC-32 of one pass over the whole run, from any start register.
#include "common/crc_join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "common/crc.h"

namespace kdx {
namespace {

std::vector<uint8_t> Bytes(size_t n, uint32_t seed)
{
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 23);
  }
  return bytes;
}

// The stretches [begin, end) that cut n bytes at the given lengths, the last taking the rest.
std::vector<std::pair<size_t, size_t>> Cut(size_t n, const std::vector<size_t>& lengths)
{
  std::vector<std::pair<size_t, size_t>> stretches;
  size_t at = 0;
  for (size_t i = 0; at < n; ++i) {
    const size_t length = i < lengths.size() ? std::min(lengths[i], n - at) : n - at;
    stretches.emplace_back(at, at + length);
    at += length;
  }
  return stretches;
}

TEST(Crc32Join, StretchesJoinedInAnyOrderGiveOnePassOverTheRun)
{
  struct Case {
    size_t length;
    std::vector<size_t> cuts;
  };
  const Case cases[] = {
      {0, {}},                      // no stretch at all: the start register
      {1, {}},                      // one byte
      {4096, {}},                   // one stretch
      {4097, {4096}},               // a stretch and one byte
      {100000, {1, 7, 512, 3000}},  // uneven stretches, the rest in one
      {65536 * 5 + 3, {65536, 65536, 65536, 65536, 65536}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = Bytes(c.length, static_cast<uint32_t>(c.length));
    auto stretches = Cut(c.length, c.cuts);
    for (const uint32_t start : {0xFFFFFFFFu, 0x12345678u}) {
      const uint32_t whole = Crc32(bytes.data(), bytes.size(), start);
      // In order, backwards and with the last first.
      for (int order = 0; order < 3; ++order) {
        SCOPED_TRACE("length " + std::to_string(c.length) + " order " + std::to_string(order));
        auto taken = stretches;
        if (order == 1) std::reverse(taken.begin(), taken.end());
        if (order == 2 && !taken.empty()) std::rotate(taken.begin(), taken.end() - 1, taken.end());
        Crc32Join join(c.length, start);
        for (const auto& [begin, end] : taken) join.Add(end, Crc32(bytes.data() + begin, end - begin, 0));
        EXPECT_EQ(join.Value(), whole);
      }
    }
  }
}

TEST(Crc32Join, ThreadsAddingAtOnceAndARestartedJoin)
{
  const std::vector<uint8_t> bytes = Bytes(1 << 20, 7);
  constexpr size_t kStretch = 4096;
  Crc32Join join;
  EXPECT_EQ(join.Value(), 0xFFFFFFFFu);  // an empty run
  join.Restart(bytes.size(), 0xFFFFFFFFu);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t at = t * kStretch; at < bytes.size(); at += 4 * kStretch) {
        join.Add(at + kStretch, Crc32(bytes.data() + at, kStretch, 0));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(join.Value(), Crc32(bytes.data(), bytes.size()));
  // A stretch left out is missed.
  join.Restart(bytes.size());
  for (size_t at = kStretch; at < bytes.size(); at += kStretch)
    join.Add(at + kStretch, Crc32(bytes.data() + at, kStretch, 0));
  EXPECT_NE(join.Value(), Crc32(bytes.data(), bytes.size()));
}

}  // namespace
}  // namespace kdx
