// The rolling XOR that scrambles module-file payloads and update-record payloads, with its
// portable and vector paths, and the start byte of a module file's key.
#include "format/rolling_xor.h"

#include <cstring>

#include "common/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kdx {
namespace {

// The rolling XOR in closed form: byte j is XORed with start + j(j-1)/2 (mod 256), and
// j(j-1)/2 mod 256 repeats every 512 bytes, so one table of those 512 values serves every
// start byte: the key byte of position j is kTriangle[j % 512] + start. Every path steps
// through the bytes in units that divide 512, so a unit never runs past the table's end.
constexpr size_t kKeyPeriod = kRollingXorPeriod;

struct TriangleTable {
  alignas(64) uint8_t t[kKeyPeriod] = {};
  constexpr TriangleTable()
  {
    for (size_t j = 0; j < kKeyPeriod; ++j) t[j] = static_cast<uint8_t>((j * (j + kKeyPeriod - 1) / 2) & 0xFF);
  }
};
constexpr TriangleTable kTriangle;

void RollingXorTail(uint8_t* bytes, size_t from, size_t length, uint8_t start)
{
  for (size_t j = from; j < length; ++j)
    bytes[j] = static_cast<uint8_t>(bytes[j] ^ static_cast<uint8_t>(kTriangle.t[j % kKeyPeriod] + start));
}

// Eight bytes at a time; the eight key bytes are the table's bytes plus the start byte, added
// lane by lane without carries between the bytes.
void RollingXorWords(uint8_t* bytes, size_t length, uint8_t start)
{
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  constexpr uint64_t kHigh1 = 0x8080808080808080ull;
  const uint64_t s = 0x0101010101010101ull * start;
  const uint64_t sLow = s & kLow7;
  const uint64_t sHigh = s & kHigh1;
  size_t j = 0;
  for (; length - j >= 8; j += 8) {
    uint64_t t;
    uint64_t w;
    std::memcpy(&t, kTriangle.t + (j % kKeyPeriod), 8);
    std::memcpy(&w, bytes + j, 8);
    const uint64_t key = ((t & kLow7) + sLow) ^ ((t & kHigh1) ^ sHigh);
    w ^= key;
    std::memcpy(bytes + j, &w, 8);
  }
  RollingXorTail(bytes, j, length, start);
}

#if defined(__x86_64__) || defined(__i386__)
#define KDX_ROLLING_XOR_VECTORS 1

__attribute__((target("sse2"))) void RollingXorVector128(uint8_t* bytes, size_t length, uint8_t start)
{
  const __m128i s = _mm_set1_epi8(static_cast<char>(start));
  size_t j = 0;
  for (; length - j >= 64; j += 64) {
    const uint8_t* t = kTriangle.t + (j % kKeyPeriod);
    for (size_t u = 0; u < 64; u += 16) {
      auto* p = reinterpret_cast<__m128i*>(bytes + j + u);
      const __m128i key = _mm_add_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(t + u)), s);
      _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), key));
    }
  }
  for (; length - j >= 16; j += 16) {
    auto* p = reinterpret_cast<__m128i*>(bytes + j);
    const __m128i key =
        _mm_add_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(kTriangle.t + (j % kKeyPeriod))), s);
    _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), key));
  }
  RollingXorTail(bytes, j, length, start);
}

__attribute__((target("avx2"))) void RollingXorVector256(uint8_t* bytes, size_t length, uint8_t start)
{
  const __m256i s = _mm256_set1_epi8(static_cast<char>(start));
  size_t j = 0;
  for (; length - j >= 128; j += 128) {
    const uint8_t* t = kTriangle.t + (j % kKeyPeriod);
    for (size_t u = 0; u < 128; u += 32) {
      auto* p = reinterpret_cast<__m256i*>(bytes + j + u);
      const __m256i key = _mm256_add_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(t + u)), s);
      _mm256_storeu_si256(p, _mm256_xor_si256(_mm256_loadu_si256(p), key));
    }
  }
  for (; length - j >= 32; j += 32) {
    auto* p = reinterpret_cast<__m256i*>(bytes + j);
    const __m256i key =
        _mm256_add_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(kTriangle.t + (j % kKeyPeriod))), s);
    _mm256_storeu_si256(p, _mm256_xor_si256(_mm256_loadu_si256(p), key));
  }
  RollingXorTail(bytes, j, length, start);
}

#endif  // KDX_ROLLING_XOR_VECTORS

KernelPathChoice<RollingXorPath, &RollingXorPathAvailable> g_rollingXorPath;

}  // namespace

void RollingXorKeystream(uint8_t start, uint8_t keystream[kRollingXorPeriod])
{
  for (size_t j = 0; j < kKeyPeriod; ++j) keystream[j] = static_cast<uint8_t>(kTriangle.t[j] + start);
}

bool RollingXorPathAvailable(RollingXorPath path)
{
  switch (path) {
    case RollingXorPath::kWords: return true;
#ifdef KDX_ROLLING_XOR_VECTORS
    case RollingXorPath::kVector128: return CpuHas(CpuFeature::kSse2);
    case RollingXorPath::kVector256: return CpuHas(CpuFeature::kAvx2);
#endif
    default: return false;
  }
}

bool RollingXorUsePath(RollingXorPath path) { return g_rollingXorPath.Use(path); }

void RollingXorUseBestPath() { g_rollingXorPath.UseBest(); }

RollingXorPath RollingXorActivePath() { return g_rollingXorPath.Active(); }

void RollingXor(uint8_t* bytes, size_t length, uint8_t start)
{
  // An update record's payload is a single table record: a few bytes, no call to dispatch.
  if (length < 16) {
    RollingXorTail(bytes, 0, length, start);
    return;
  }
  switch (RollingXorActivePath()) {
#ifdef KDX_ROLLING_XOR_VECTORS
    case RollingXorPath::kVector256: RollingXorVector256(bytes, length, start); return;
    case RollingXorPath::kVector128: RollingXorVector128(bytes, length, start); return;
#endif
    default: RollingXorWords(bytes, length, start); return;
  }
}

uint8_t StartByteOfKey(uint32_t key)
{
  const auto b0 = static_cast<uint8_t>(key);
  const auto b1 = static_cast<uint8_t>(key >> 8);
  const auto b2 = static_cast<uint8_t>(key >> 16);
  const auto b3 = static_cast<uint8_t>(key >> 24);
  const auto mixed =
      static_cast<uint8_t>(static_cast<uint8_t>(b1 - kStartByteAddendA) | static_cast<uint8_t>(b0 + kStartByteAddendB));
  return static_cast<uint8_t>((mixed & b2 & kStartByteMask) ^ b3);
}

}  // namespace kdx
