// Descents in runs of u32 values: a scalar form and forms on 128-bit and 256-bit vector
// registers, picked at run time from what the processor offers.
#include "modules/descent_scan.h"

#include <cstring>

#include "common/bytes.h"
#include "common/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#define KDX_DESCENT_VECTORS 1
#include <immintrin.h>
#endif

namespace kdx {
namespace {

inline uint32_t Word(const uint8_t* p) { return LoadU32Direct(p); }

inline unsigned Descends(const uint8_t* values, size_t k)
{
  return Word(values + 4 * k) >= Word(values + 4 * k + 4) ? 1u : 0u;
}

// The bytes of bits from the one that holds pair `from` (a multiple of 8) on.
void DescentBitsScalar(const uint8_t* values, size_t count, uint8_t* bits, size_t from)
{
  for (size_t k = from; k + 1 < count; k += 8) {
    unsigned byte = 0;
    for (size_t i = k; i < k + 8 && i + 1 < count; ++i) byte |= Descends(values, i) << (i - k);
    bits[k / 8] = static_cast<uint8_t>(byte);
  }
}

bool AnyDescentScalar(const uint8_t* values, size_t count, size_t from)
{
  unsigned any = 0;
  for (size_t k = from; k + 1 < count; ++k) any |= Descends(values, k);
  return any != 0;
}

#ifdef KDX_DESCENT_VECTORS

// Unsigned a >= b is max(a, b) == a.
__attribute__((target("avx2"))) inline __m256i NotBelow256(const uint8_t* values, size_t k)
{
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + 4 * k));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + 4 * k + 4));
  return _mm256_cmpeq_epi32(_mm256_max_epu32(a, b), a);
}

__attribute__((target("avx2"))) void DescentBits256(const uint8_t* values, size_t count, uint8_t* bits)
{
  size_t k = 0;
  for (; k + 9 <= count; k += 8) {
    bits[k / 8] = static_cast<uint8_t>(_mm256_movemask_ps(_mm256_castsi256_ps(NotBelow256(values, k))));
  }
  DescentBitsScalar(values, count, bits, k);
}

__attribute__((target("avx2"))) bool AnyDescent256(const uint8_t* values, size_t count)
{
  __m256i any = _mm256_setzero_si256();
  size_t k = 0;
  for (; k + 9 <= count; k += 8) any = _mm256_or_si256(any, NotBelow256(values, k));
  return !_mm256_testz_si256(any, any) || AnyDescentScalar(values, count, k);
}

// Without max on unsigned lanes: a >= b is not (b > a), compared as signed numbers with the
// top bits flipped. Four pairs per register; the mask has a bit set for each pair that ascends.
__attribute__((target("sse2"))) inline unsigned Ascending128(const uint8_t* values, size_t k)
{
  const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
  const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4 * k)), flip);
  const __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4 * k + 4)), flip);
  return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(b, a))));
}

__attribute__((target("sse2"))) void DescentBits128(const uint8_t* values, size_t count, uint8_t* bits)
{
  size_t k = 0;
  for (; k + 9 <= count; k += 8) {
    const unsigned ascending = Ascending128(values, k) | (Ascending128(values, k + 4) << 4);
    bits[k / 8] = static_cast<uint8_t>(~ascending);
  }
  DescentBitsScalar(values, count, bits, k);
}

__attribute__((target("sse2"))) bool AnyDescent128(const uint8_t* values, size_t count)
{
  unsigned ascending = 0xF;
  size_t k = 0;
  for (; k + 5 <= count; k += 4) ascending &= Ascending128(values, k);
  return ascending != 0xF || AnyDescentScalar(values, count, k);
}

#endif  // KDX_DESCENT_VECTORS

KernelPathChoice<DescentScanPath, &DescentScanPathAvailable> g_path;

}  // namespace

bool DescentScanPathAvailable(DescentScanPath path)
{
  switch (path) {
    case DescentScanPath::kScalar: return true;
#ifdef KDX_DESCENT_VECTORS
    case DescentScanPath::kVector128: return CpuHas(CpuFeature::kSse2);
    case DescentScanPath::kVector256: return CpuHas(CpuFeature::kAvx2);
#endif
    default: return false;
  }
}

bool DescentScanUsePath(DescentScanPath path) { return g_path.Use(path); }

void DescentScanUseBestPath() { g_path.UseBest(); }

DescentScanPath DescentScanActivePath() { return g_path.Active(); }

void DescentBits(const uint8_t* values, size_t count, uint8_t* bits)
{
  switch (DescentScanActivePath()) {
#ifdef KDX_DESCENT_VECTORS
    case DescentScanPath::kVector256: return DescentBits256(values, count, bits);
    case DescentScanPath::kVector128: return DescentBits128(values, count, bits);
#endif
    default: return DescentBitsScalar(values, count, bits, 0);
  }
}

bool AnyDescent(const uint8_t* values, size_t count)
{
  switch (DescentScanActivePath()) {
#ifdef KDX_DESCENT_VECTORS
    case DescentScanPath::kVector256: return AnyDescent256(values, count);
    case DescentScanPath::kVector128: return AnyDescent128(values, count);
#endif
    default: return AnyDescentScalar(values, count, 0);
  }
}

}  // namespace kdx
