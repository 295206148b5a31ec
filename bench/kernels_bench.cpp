// Benchmarks of the checksums and the rolling XOR against their references: zlib's crc32 and
// ISA-L's crc32_gzip_refl (the fastest known, at run sizes from 4 KiB to 64 MiB) for CRC-32,
// and the plain byte loop for the rolling XOR.
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/crc.h"
#include "format/rolling_xor.h"
#include "modules/container.h"

namespace {

constexpr size_t kCrcBytes = size_t{256} << 20;
constexpr size_t kRecordWidth = 64;
constexpr size_t kRecordCount = size_t{1} << 20;
constexpr size_t kXorBytes = size_t{64} << 20;

// One buffer of pseudo-random bytes, filled and touched before any timing.
const std::vector<uint8_t>& Buffer()
{
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kCrcBytes);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& v : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = static_cast<uint8_t>(x >> 24);
    }
    return b;
  }();
  return bytes;
}

void RunCrc32(benchmark::State& state)
{
  const auto& b = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(kdx::Crc32(b.data(), b.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
  kdx::Crc32UseBestPath();
}

void BM_Crc32Dispatched(benchmark::State& state)
{
  kdx::Crc32UseBestPath();
  RunCrc32(state);
}

void BM_Crc32Path(benchmark::State& state)
{
  const auto path = static_cast<kdx::Crc32Path>(state.range(0));
  if (!kdx::Crc32UsePath(path)) {
    state.SkipWithError("the processor lacks this path");
    return;
  }
  RunCrc32(state);
}

void BM_ZlibCrc32(benchmark::State& state)
{
  const auto& b = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, b.data(), b.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

// CRC-32 of runs of state.range(0) bytes, one after another over the buffer (so that the long
// runs come from memory, the short ones mostly from the caches), by this library and by ISA-L.
template <typename Crc>
void RunSizedCrc(benchmark::State& state, Crc&& crc)
{
  const auto& b = Buffer();
  const auto size = static_cast<size_t>(state.range(0));
  // Short runs cycle over 16 MiB of the buffer, long ones over all of it.
  const size_t span = size < (size_t{1} << 20) ? size_t{16} << 20 : b.size();
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc(b.data() + at, size));
    at = at + 2 * size <= span ? at + size : 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Crc32Sized(benchmark::State& state)
{
  kdx::Crc32UseBestPath();
  RunSizedCrc(state, [](const uint8_t* p, size_t n) { return kdx::Crc32(p, n); });
}

void BM_IsalCrc32Sized(benchmark::State& state)
{
  // ISA-L's form inverts before and after: the complement of its CRC from 0 is this library's.
  RunSizedCrc(state, [](const uint8_t* p, size_t n) { return ~crc32_gzip_refl(0, p, n); });
}

// An update stream's records: each 64-byte payload checked on its own.
void BM_Crc16Records(benchmark::State& state)
{
  const auto& b = Buffer();
  for (auto _ : state) {
    uint32_t sum = 0;
    for (size_t r = 0; r < kRecordCount; ++r) sum += kdx::Crc16(b.data() + r * kRecordWidth, kRecordWidth);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecordCount));
}

std::vector<uint8_t>& XorBuffer()
{
  static std::vector<uint8_t> bytes(Buffer().begin(), Buffer().begin() + kXorBytes);
  return bytes;
}

void BM_RollingXor(benchmark::State& state)
{
  auto& b = XorBuffer();
  kdx::RollingXorUseBestPath();
  uint8_t start = 0x5A;
  for (auto _ : state) {
    kdx::RollingXor(b.data(), b.size(), start++);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

// The rolling XOR as a byte-at-a-time loop, the form that the closed form replaces.
__attribute__((noinline)) void ByteLoop(uint8_t* bytes, size_t length, uint8_t start)
{
  uint8_t k = start;
  for (size_t j = 0; j < length; ++j) {
    bytes[j] = static_cast<uint8_t>(bytes[j] ^ k);
    k = static_cast<uint8_t>(k + j);
  }
}

void BM_RollingXorByteLoop(benchmark::State& state)
{
  auto& b = XorBuffer();
  uint8_t start = 0x5A;
  for (auto _ : state) {
    ByteLoop(b.data(), b.size(), start++);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

BENCHMARK(BM_Crc32Dispatched)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Crc32Path)
    ->ArgName("path")
    ->Arg(static_cast<int>(kdx::Crc32Path::kTables))
    ->Arg(static_cast<int>(kdx::Crc32Path::kFold128))
    ->Arg(static_cast<int>(kdx::Crc32Path::kFold256))
    ->Arg(static_cast<int>(kdx::Crc32Path::kFold512))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Crc32Sized)->ArgName("bytes")->RangeMultiplier(16)->Range(4 << 10, 64 << 20)->UseRealTime();
BENCHMARK(BM_IsalCrc32Sized)->ArgName("bytes")->RangeMultiplier(16)->Range(4 << 10, 64 << 20)->UseRealTime();
BENCHMARK(BM_Crc16Records)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RollingXor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RollingXorByteLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
