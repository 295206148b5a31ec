// CRC-32 and CRC-16/BUYPASS. CRC-32 has a portable table path (slicing by sixteen, run as
// three interleaved lanes over long runs and joined by multiplication modulo the polynomial)
// and, on x86, folding paths with the carry-less multiply on 128-bit, 256-bit and 512-bit
// registers, picked at run time from what the processor offers; the 256-bit and 512-bit paths
// also XOR a module payload with its 512-byte pattern in the same pass. Crc32Shift carries a
// register over zero bytes by the same multiplication. CRC-16 uses slicing by sixteen.
#include "common/crc.h"

#include <array>

#include "common/bytes.h"
#include "common/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#define KDX_CRC_FOLDING 1
#include <immintrin.h>
#endif

namespace kdx {
namespace {

constexpr uint32_t kCrc32Reflected = 0xEDB88320u;
constexpr uint64_t kCrc32Normal = 0x104C11DB7ull;  // with its x^32 term
constexpr uint16_t kCrc16Normal = 0x8005;

// Runs of at least this many bytes go as three lanes on the table path.
constexpr size_t kLaneCount = 3;
constexpr size_t kLanesFrom = 16384;

// a * b modulo the polynomial, both in the reflected form (bit 31 is x^0). Crc32Shift multiplies
// by one kept factor again and again, whose branches the processor then predicts: faster there
// than a form without branches.
constexpr uint32_t MultiplyModPoly(uint32_t a, uint32_t b)
{
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ kCrc32Reflected : b >> 1;
  }
  return product;
}

// t[k][b]: the CRC-32 register after byte b and k zero bytes, started from 0. Slicing by n
// looks byte i of an n-byte step up in t[n - 1 - i]. zeroBytes[k]: x^(8 * 2^k) modulo the
// polynomial, reflected, the factor by which 2^k zero bytes move a register.
struct Crc32Tables {
  std::array<std::array<uint32_t, 256>, 16> t{};
  std::array<uint32_t, 64> zeroBytes{};
  constexpr Crc32Tables()
  {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ kCrc32Reflected : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (size_t s = 1; s < t.size(); ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    // The reflected form of x^0 is the top bit, so x^8 is bit 23.
    zeroBytes[0] = 0x80000000u >> 8;
    for (size_t k = 1; k < zeroBytes.size(); ++k) zeroBytes[k] = MultiplyModPoly(zeroBytes[k - 1], zeroBytes[k - 1]);
  }
};

// t[k][b]: the CRC-16 register after byte b and k zero bytes, started from 0.
struct Crc16Tables {
  std::array<std::array<uint16_t, 256>, 16> t{};
  constexpr Crc16Tables()
  {
    for (uint32_t i = 0; i < 256; ++i) {
      auto c = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ kCrc16Normal : c << 1);
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (size_t s = 1; s < t.size(); ++s)
        t[s][i] = static_cast<uint16_t>((t[s - 1][i] << 8) ^ t[0][t[s - 1][i] >> 8]);
  }
};

constexpr Crc32Tables kCrc32;
constexpr Crc16Tables kCrc16;

inline uint64_t LoadU64(const uint8_t* p)
{
  return static_cast<uint64_t>(LoadU32(p)) | (static_cast<uint64_t>(LoadU32(p + 4)) << 32);
}

// x^(8 * count) modulo the polynomial, reflected: the factor by which count zero bytes move a
// register.
uint32_t ZeroBytesFactor(uint64_t count)
{
  uint32_t factor = 0x80000000u;
  for (size_t k = 0; count != 0; ++k, count >>= 1)
    if (count & 1) factor = MultiplyModPoly(factor, kCrc32.zeroBytes[k]);
  return factor;
}

// One step of slicing by sixteen. Only the first four look-ups wait for the register; the
// other twelve are joined first so that the chain from one step to the next stays short.
inline uint32_t Slice16(uint32_t crc, const uint8_t* p)
{
  const auto& t = kCrc32.t;
  const uint32_t a = LoadU32(p) ^ crc;
  const uint32_t b = LoadU32(p + 4);
  const uint32_t c = LoadU32(p + 8);
  const uint32_t d = LoadU32(p + 12);
  const uint32_t rest = (t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24]) ^
                        (t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24]) ^
                        (t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24]);
  return (t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24]) ^ rest;
}

uint32_t Crc32Slice16(const uint8_t* p, size_t length, uint32_t crc)
{
  for (; length >= 16; p += 16, length -= 16) crc = Slice16(crc, p);
  while (length-- > 0) crc = (crc >> 8) ^ kCrc32.t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

// A long run goes as three lanes side by side, each over its own third, so that the look-ups
// of one lane overlap those of the others. The later lanes start from 0: the register is
// linear in its start value and the bytes, so the run's CRC is (c0 * s + c1) * s + c2 with
// s = x^(8 * lane length), and the bytes after the lanes follow on.
uint32_t Crc32TablePath(const uint8_t* p, size_t length, uint32_t crc)
{
  if (length < kLanesFrom) return Crc32Slice16(p, length, crc);
  const size_t lane = length / kLaneCount / 16 * 16;
  uint32_t c0 = crc;
  uint32_t c1 = 0;
  uint32_t c2 = 0;
  for (size_t i = 0; i < lane; i += 16) {
    c0 = Slice16(c0, p + i);
    c1 = Slice16(c1, p + lane + i);
    c2 = Slice16(c2, p + 2 * lane + i);
  }
  const uint32_t factor = ZeroBytesFactor(lane);
  crc = MultiplyModPoly(MultiplyModPoly(c0, factor) ^ c1, factor) ^ c2;
  return Crc32Slice16(p + kLaneCount * lane, length - kLaneCount * lane, crc);
}

constexpr size_t kPatternBytes = 512;

// Bytes from..to of a run XORed with the pattern, repeated from the run's start.
void XorPattern(uint8_t* bytes, size_t from, size_t to, const uint8_t* pattern)
{
  for (size_t j = from; j < to; ++j) bytes[j] = static_cast<uint8_t>(bytes[j] ^ pattern[j % kPatternBytes]);
}

#ifdef KDX_CRC_FOLDING

// Folding. A 128-bit register loaded from 16 bytes holds, bit i being the bit of x^(127-i),
// a polynomial whose lowest term is the last bit of those bytes. The carry-less product of two
// 64-bit halves read that way is their product times x. Folding the register X = L x^64 + H
// over a distance of n bits onto later data D gives D + L x^(n+64) + H x^n, congruent modulo
// the polynomial to D + clmul(L, K1) + clmul(H, K2) with K1 = x^(n+63) and K2 = x^(n-1). Each
// constant is held as (x^(e-32) mod P) * x^32, so it fits the low 32 bits of its half.
constexpr uint64_t XPowModPoly(unsigned e)
{
  uint64_t r = 1;
  for (unsigned i = 0; i < e; ++i) {
    r <<= 1;
    if (r & (1ull << 32)) r ^= kCrc32Normal;
  }
  return r;
}

constexpr uint64_t Reflect32(uint64_t v)
{
  uint64_t r = 0;
  for (int i = 0; i < 32; ++i)
    if (v & (1ull << i)) r |= 1ull << (31 - i);
  return r;
}

constexpr uint64_t FoldConstant(unsigned exponent) { return Reflect32(XPowModPoly(exponent - 32)); }

struct FoldConstants {
  uint64_t low;   // multiplies the first 8 bytes of the register
  uint64_t high;  // multiplies the last 8
};
constexpr FoldConstants FoldOver(unsigned bits) { return {FoldConstant(bits + 63), FoldConstant(bits - 1)}; }

constexpr FoldConstants kFold128 = FoldOver(128);
constexpr FoldConstants kFold512 = FoldOver(512);
constexpr FoldConstants kFold256 = FoldOver(256);
constexpr FoldConstants kFold1024 = FoldOver(1024);
constexpr FoldConstants kFold2048 = FoldOver(2048);

// The CRC of the bytes folded into x: run as 16 bytes from a zero register.
__attribute__((target("sse2"))) uint32_t FinishFold(__m128i x, const uint8_t* p, size_t length)
{
  alignas(16) uint8_t folded[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(folded), x);
  return Crc32Slice16(p, length, Crc32Slice16(folded, sizeof folded, 0));
}

// A hint only: a line past the end of the run is never touched, so prefetching it is harmless.
inline void Prefetch(const uint8_t* p) { __builtin_prefetch(p); }

__attribute__((target("sse2,pclmul"))) inline __m128i Fold(__m128i x, __m128i k, __m128i data)
{
  return _mm_xor_si128(_mm_xor_si128(data, _mm_clmulepi64_si128(x, k, 0x00)), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("sse2"))) inline __m128i Load128(const uint8_t* p)
{
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("sse2"))) inline __m128i Constants128(const FoldConstants& k)
{
  return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}

// The bytes after the wide folds: 16 at a time into x, the rest through the tables.
__attribute__((target("sse2,pclmul"))) uint32_t FoldTail(__m128i x, const uint8_t* p, size_t length)
{
  const __m128i k128 = Constants128(kFold128);
  while (length >= 16) {
    x = Fold(x, k128, Load128(p));
    p += 16;
    length -= 16;
  }
  return FinishFold(x, p, length);
}

// FoldTail for the fused XOR: the length bytes from offset `at` of the run at begin are XORed
// with the pattern before the CRC takes them (xorFirst) or after.
template <bool xorFirst>
__attribute__((target("sse2,pclmul"))) uint32_t XorFoldTail(__m128i x, uint8_t* begin, size_t at, size_t length,
                                                            const uint8_t* pattern)
{
  if (xorFirst) XorPattern(begin, at, at + length, pattern);
  const uint32_t crc = FoldTail(x, begin + at, length);
  if (!xorFirst) XorPattern(begin, at, at + length, pattern);
  return crc;
}

// Four registers 64 bytes apart, then one; the tail under 16 bytes goes through the tables.
__attribute__((target("sse2,pclmul"))) uint32_t Crc32Fold128(const uint8_t* p, size_t length, uint32_t crc)
{
  if (length < 64) return Crc32Slice16(p, length, crc);
  // The start value enters as the first four bytes XORed with it.
  __m128i x0 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = Load128(p + 16);
  __m128i x2 = Load128(p + 32);
  __m128i x3 = Load128(p + 48);
  p += 64;
  length -= 64;
  const __m128i k512 = Constants128(kFold512);
  while (length >= 64) {
    Prefetch(p + 2048);
    x0 = Fold(x0, k512, Load128(p));
    x1 = Fold(x1, k512, Load128(p + 16));
    x2 = Fold(x2, k512, Load128(p + 32));
    x3 = Fold(x3, k512, Load128(p + 48));
    p += 64;
    length -= 64;
  }
  const __m128i k128 = Constants128(kFold128);
  x1 = Fold(x0, k128, x1);
  x2 = Fold(x1, k128, x2);
  x3 = Fold(x2, k128, x3);
  return FoldTail(x3, p, length);
}

__attribute__((target("avx2,pclmul,vpclmulqdq"))) inline __m256i Fold256(__m256i y, __m256i k, __m256i data)
{
  return _mm256_xor_si256(_mm256_xor_si256(data, _mm256_clmulepi64_epi128(y, k, 0x00)),
                          _mm256_clmulepi64_epi128(y, k, 0x11));
}

__attribute__((target("avx2"))) inline __m256i Load256(const uint8_t* p)
{
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline void Store256(uint8_t* p, __m256i v)
{
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

__attribute__((target("avx2"))) inline __m256i Constants256(const FoldConstants& k)
{
  const auto lo = static_cast<long long>(k.low);
  const auto hi = static_cast<long long>(k.high);
  return _mm256_set_epi64x(hi, lo, hi, lo);
}

// Four 256-bit registers 128 bytes apart, joined into one, whose two halves are joined into a
// 128-bit register for the last 16-byte steps.
__attribute__((target("avx2,pclmul,vpclmulqdq"))) uint32_t Crc32Fold256(const uint8_t* p, size_t length, uint32_t crc)
{
  if (length < 256) return Crc32Fold128(p, length, crc);
  __m256i y0 = _mm256_xor_si256(Load256(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(crc))));
  __m256i y1 = Load256(p + 32);
  __m256i y2 = Load256(p + 64);
  __m256i y3 = Load256(p + 96);
  p += 128;
  length -= 128;
  const __m256i k1024 = Constants256(kFold1024);
  while (length >= 128) {
    // Long runs come from memory: asking for the lines 2 KiB ahead keeps more reads in flight
    // than the processor's own prefetching does.
    Prefetch(p + 2048);
    Prefetch(p + 2048 + 64);
    y0 = Fold256(y0, k1024, Load256(p));
    y1 = Fold256(y1, k1024, Load256(p + 32));
    y2 = Fold256(y2, k1024, Load256(p + 64));
    y3 = Fold256(y3, k1024, Load256(p + 96));
    p += 128;
    length -= 128;
  }
  const __m256i k256 = Constants256(kFold256);
  y1 = Fold256(y0, k256, y1);
  y2 = Fold256(y1, k256, y2);
  y3 = Fold256(y2, k256, y3);
  const __m128i x = Fold(_mm256_castsi256_si128(y3), Constants128(kFold128), _mm256_extracti128_si256(y3, 1));
  return FoldTail(x, p, length);
}

// Crc32Fold256 with the XOR of every 128-byte block folded in: the carry-less multiplies
// leave the load and store ports free, so the XOR costs next to nothing here. xorFirst: the
// CRC is taken of the bytes after the XOR, else of the bytes before it.
template <bool xorFirst>
__attribute__((target("avx2,pclmul,vpclmulqdq"))) uint32_t Crc32XorFold256(uint8_t* p, size_t length, uint32_t crc,
                                                                           const uint8_t* pattern)
{
  if (length < 256) {
    if (xorFirst) XorPattern(p, 0, length, pattern);
    crc = Crc32Fold128(p, length, crc);
    if (!xorFirst) XorPattern(p, 0, length, pattern);
    return crc;
  }
  uint8_t* const begin = p;
  __m256i y[4];
  for (int r = 0; r < 4; ++r) {
    const __m256i data = Load256(p + 32 * r);
    const __m256i mixed = _mm256_xor_si256(data, Load256(pattern + 32 * r));
    Store256(p + 32 * r, mixed);
    y[r] = xorFirst ? mixed : data;
  }
  y[0] = _mm256_xor_si256(y[0], _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(crc))));
  p += 128;
  length -= 128;
  const __m256i k1024 = Constants256(kFold1024);
  while (length >= 128) {
    // A 128-byte block never runs past the pattern's end: 512 is a multiple of 128.
    const uint8_t* key = pattern + static_cast<size_t>(p - begin) % kPatternBytes;
    for (int r = 0; r < 4; ++r) {
      const __m256i data = Load256(p + 32 * r);
      const __m256i mixed = _mm256_xor_si256(data, Load256(key + 32 * r));
      Store256(p + 32 * r, mixed);
      y[r] = Fold256(y[r], k1024, xorFirst ? mixed : data);
    }
    p += 128;
    length -= 128;
  }
  const __m256i k256 = Constants256(kFold256);
  y[1] = Fold256(y[0], k256, y[1]);
  y[2] = Fold256(y[1], k256, y[2]);
  y[3] = Fold256(y[2], k256, y[3]);
  const __m128i x = Fold(_mm256_castsi256_si128(y[3]), Constants128(kFold128), _mm256_extracti128_si256(y[3], 1));
  return XorFoldTail<xorFirst>(x, begin, static_cast<size_t>(p - begin), length, pattern);
}

// The 512-bit paths: four registers 256 bytes apart, each carry-less multiply working on four
// 128-bit lanes at once; the XOR of three terms is one ternary-logic instruction.
#define KDX_TARGET_512 __attribute__((target("avx2,pclmul,vpclmulqdq,avx512f")))

KDX_TARGET_512 inline __m512i Fold512(__m512i z, __m512i k, __m512i data)
{
  return _mm512_ternarylogic_epi64(data, _mm512_clmulepi64_epi128(z, k, 0x00), _mm512_clmulepi64_epi128(z, k, 0x11),
                                   0x96);
}

KDX_TARGET_512 inline __m512i Load512(const uint8_t* p) { return _mm512_loadu_si512(p); }

KDX_TARGET_512 inline __m512i Constants512(const FoldConstants& k)
{
  const auto lo = static_cast<long long>(k.low);
  const auto hi = static_cast<long long>(k.high);
  return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}

// The four registers joined into one, its four lanes into one 128-bit register.
KDX_TARGET_512 inline __m128i Join512(__m512i z[4])
{
  const __m512i k512 = Constants512(kFold512);
  z[1] = Fold512(z[0], k512, z[1]);
  z[2] = Fold512(z[1], k512, z[2]);
  z[3] = Fold512(z[2], k512, z[3]);
  // The halves through the masked extraction: the plain forms' undefined source upsets gcc 12.
  const __m256i lower = _mm512_mask_extracti64x4_epi64(_mm256_setzero_si256(), 0xFF, z[3], 0);
  const __m256i upper = _mm512_mask_extracti64x4_epi64(_mm256_setzero_si256(), 0xFF, z[3], 1);
  const __m256i y = Fold256(lower, Constants256(kFold256), upper);
  return Fold(_mm256_castsi256_si128(y), Constants128(kFold128), _mm256_extracti128_si256(y, 1));
}

KDX_TARGET_512 uint32_t Crc32Fold512(const uint8_t* p, size_t length, uint32_t crc)
{
  if (length < 512) return Crc32Fold256(p, length, crc);
  __m512i z[4];
  for (int r = 0; r < 4; ++r) z[r] = Load512(p + 64 * r);
  z[0] = _mm512_xor_si512(z[0], _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
  p += 256;
  length -= 256;
  const __m512i k2048 = Constants512(kFold2048);
  while (length >= 256) {
    Prefetch(p + 4096);
    Prefetch(p + 4096 + 64);
    Prefetch(p + 4096 + 128);
    Prefetch(p + 4096 + 192);
    for (int r = 0; r < 4; ++r) z[r] = Fold512(z[r], k2048, Load512(p + 64 * r));
    p += 256;
    length -= 256;
  }
  return FoldTail(Join512(z), p, length);
}

// Crc32XorFold256 on the 512-bit registers.
template <bool xorFirst>
KDX_TARGET_512 uint32_t Crc32XorFold512(uint8_t* p, size_t length, uint32_t crc, const uint8_t* pattern)
{
  if (length < 512) return Crc32XorFold256<xorFirst>(p, length, crc, pattern);
  uint8_t* const begin = p;
  __m512i z[4];
  for (int r = 0; r < 4; ++r) {
    const __m512i data = Load512(p + 64 * r);
    const __m512i mixed = _mm512_xor_si512(data, Load512(pattern + 64 * r));
    _mm512_storeu_si512(p + 64 * r, mixed);
    z[r] = xorFirst ? mixed : data;
  }
  z[0] = _mm512_xor_si512(z[0], _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
  p += 256;
  length -= 256;
  const __m512i k2048 = Constants512(kFold2048);
  while (length >= 256) {
    // A 256-byte block never runs past the pattern's end: 512 is a multiple of 256.
    const uint8_t* key = pattern + static_cast<size_t>(p - begin) % kPatternBytes;
    for (int r = 0; r < 4; ++r) {
      const __m512i data = Load512(p + 64 * r);
      const __m512i mixed = _mm512_xor_si512(data, Load512(key + 64 * r));
      _mm512_storeu_si512(p + 64 * r, mixed);
      z[r] = Fold512(z[r], k2048, xorFirst ? mixed : data);
    }
    p += 256;
    length -= 256;
  }
  return XorFoldTail<xorFirst>(Join512(z), begin, static_cast<size_t>(p - begin), length, pattern);
}

#endif  // KDX_CRC_FOLDING

KernelPathChoice<Crc32Path, &Crc32PathAvailable, 4> g_crc32Path;

}  // namespace

bool Crc32PathAvailable(Crc32Path path)
{
  switch (path) {
    case Crc32Path::kTables: return true;
#ifdef KDX_CRC_FOLDING
    case Crc32Path::kFold128: return CpuHas(CpuFeature::kSse2) && CpuHas(CpuFeature::kPclmul);
    case Crc32Path::kFold256:
      return CpuHas(CpuFeature::kAvx2) && CpuHas(CpuFeature::kPclmul) && CpuHas(CpuFeature::kVpclmulqdq);
    case Crc32Path::kFold512: return Crc32PathAvailable(Crc32Path::kFold256) && CpuHas(CpuFeature::kAvx512f);
#endif
    default: return false;
  }
}

bool Crc32UsePath(Crc32Path path) { return g_crc32Path.Use(path); }

void Crc32UseBestPath() { g_crc32Path.UseBest(); }

Crc32Path Crc32ActivePath() { return g_crc32Path.Active(); }

uint32_t Crc32Shift(uint32_t crc, uint64_t length)
{
  // Runs of one payload are mostly of one length: the last factor is kept.
  thread_local uint64_t lastLength = 0;
  thread_local uint32_t lastFactor = 0x80000000u;  // x^0
  if (length != lastLength) {
    lastLength = length;
    lastFactor = ZeroBytesFactor(length);
  }
  return MultiplyModPoly(lastFactor, crc);
}

uint32_t Crc32(const void* bytes, size_t length, uint32_t crc)
{
  const auto* p = static_cast<const uint8_t*>(bytes);
  switch (Crc32ActivePath()) {
#ifdef KDX_CRC_FOLDING
    case Crc32Path::kFold512: return Crc32Fold512(p, length, crc);
    case Crc32Path::kFold256: return Crc32Fold256(p, length, crc);
    case Crc32Path::kFold128: return Crc32Fold128(p, length, crc);
#endif
    default: return Crc32TablePath(p, length, crc);
  }
}

uint32_t Crc32ThenXor512(uint8_t* bytes, size_t length, uint32_t crc, const uint8_t pattern[512])
{
#ifdef KDX_CRC_FOLDING
  const Crc32Path path = Crc32ActivePath();
  if (path == Crc32Path::kFold512) return Crc32XorFold512<false>(bytes, length, crc, pattern);
  if (path == Crc32Path::kFold256) return Crc32XorFold256<false>(bytes, length, crc, pattern);
#endif
  crc = Crc32(bytes, length, crc);
  XorPattern(bytes, 0, length, pattern);
  return crc;
}

uint32_t XorThenCrc32512(uint8_t* bytes, size_t length, uint32_t crc, const uint8_t pattern[512])
{
#ifdef KDX_CRC_FOLDING
  const Crc32Path path = Crc32ActivePath();
  if (path == Crc32Path::kFold512) return Crc32XorFold512<true>(bytes, length, crc, pattern);
  if (path == Crc32Path::kFold256) return Crc32XorFold256<true>(bytes, length, crc, pattern);
#endif
  XorPattern(bytes, 0, length, pattern);
  return Crc32(bytes, length, crc);
}

uint16_t Crc16(const void* bytes, size_t length)
{
  const auto* p = static_cast<const uint8_t*>(bytes);
  const auto& t = kCrc16.t;
  uint32_t crc = 0;
  for (; length >= 16; p += 16, length -= 16) {
    // The register's high byte meets the first byte and its low byte the second; the other
    // fourteen look-ups do not wait for it.
    const uint64_t a = LoadU64(p);
    const uint64_t b = LoadU64(p + 8);
    const uint32_t rest =
        (t[13][(a >> 16) & 0xFF] ^ t[12][(a >> 24) & 0xFF] ^ t[11][(a >> 32) & 0xFF] ^ t[10][(a >> 40) & 0xFF]) ^
        (t[9][(a >> 48) & 0xFF] ^ t[8][a >> 56] ^ t[7][b & 0xFF] ^ t[6][(b >> 8) & 0xFF]) ^
        (t[5][(b >> 16) & 0xFF] ^ t[4][(b >> 24) & 0xFF] ^ t[3][(b >> 32) & 0xFF] ^ t[2][(b >> 40) & 0xFF]) ^
        (t[1][(b >> 48) & 0xFF] ^ t[0][b >> 56]);
    crc = (t[15][(a ^ (crc >> 8)) & 0xFF] ^ t[14][((a >> 8) ^ crc) & 0xFF]) ^ rest;
  }
  while (length-- > 0) crc = ((crc << 8) ^ t[0][((crc >> 8) ^ *p++) & 0xFF]) & 0xFFFF;
  return static_cast<uint16_t>(crc);
}

}  // namespace kdx
