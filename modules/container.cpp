// Module files and update images: header encoding, the rolling XOR, the per-file key, wrapping
// and unwrapping of a module file's payload, whole-file reads and writes and the image test.
#include "modules/container.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/version.h"
#include "common/bytes.h"
#include "common/crc.h"
#include "common/memory.h"
#include "platform/platform.h"
#include "store/atomic_file.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kdx {
namespace {

// WrapHeader offsets.
constexpr size_t kWrapVersion = 0;
constexpr size_t kWrapPayloadLength = 16;
constexpr size_t kWrapPayloadCrc = 20;
constexpr size_t kWrapKey = 24;
static_assert(kWrapKey + 4 == kWrapHeaderSize, "a WrapHeader is 28 bytes");

// ModuleHeader offsets.
constexpr size_t kImageMagic = 0;
constexpr size_t kImageReserved = 2;
constexpr size_t kImageFirstVersion = 4;
constexpr size_t kImageFirstMinor = 8;
constexpr size_t kImageSecondVersion = 20;
constexpr size_t kImageSecondMinor = 24;
constexpr size_t kImageKindWord = 36;
constexpr size_t kImageFlags = 38;
constexpr size_t kImageReserved2 = 39;
constexpr size_t kImagePayloadLength = 40;
constexpr size_t kImagePayloadCrc = 44;
static_assert(kImagePayloadCrc + 4 == kModuleHeaderSize, "a ModuleHeader is 48 bytes");
static_assert(kImageFirstMinor == kImageFirstVersion + 4 && kImageSecondMinor == kImageSecondVersion + 4,
              "the minor fields are the second words of the versions");

constexpr uint16_t kBundleFlag = 0x8000;
constexpr int32_t kHighestMinor = 6;

}  // namespace

void EncodeWrapHeader(const WrapHeader& header, uint8_t out[kWrapHeaderSize])
{
  StoreVersion(out + kWrapVersion, header.version);
  StoreU32(out + kWrapPayloadLength, header.payloadLength);
  StoreU32(out + kWrapPayloadCrc, header.payloadCrc);
  StoreU32(out + kWrapKey, header.key);
}

void DecodeWrapHeader(const uint8_t in[kWrapHeaderSize], WrapHeader* header)
{
  header->version = LoadVersion(in + kWrapVersion);
  header->payloadLength = LoadU32(in + kWrapPayloadLength);
  header->payloadCrc = LoadU32(in + kWrapPayloadCrc);
  header->key = LoadU32(in + kWrapKey);
}

void EncodeModuleHeader(const ModuleHeader& header, uint8_t out[kModuleHeaderSize])
{
  out[kImageMagic] = header.magic[0];
  out[kImageMagic + 1] = header.magic[1];
  out[kImageReserved] = header.reserved[0];
  out[kImageReserved + 1] = header.reserved[1];
  StoreVersion(out + kImageFirstVersion, header.firstVersion);
  StoreVersion(out + kImageSecondVersion, header.secondVersion);
  StoreU16(out + kImageKindWord, header.kindWord);
  out[kImageFlags] = header.flags;
  out[kImageReserved2] = header.reserved2;
  StoreU32(out + kImagePayloadLength, header.payloadLength);
  StoreU32(out + kImagePayloadCrc, header.payloadCrc);
}

void DecodeModuleHeader(const uint8_t in[kModuleHeaderSize], ModuleHeader* header)
{
  header->magic[0] = in[kImageMagic];
  header->magic[1] = in[kImageMagic + 1];
  header->reserved[0] = in[kImageReserved];
  header->reserved[1] = in[kImageReserved + 1];
  header->firstVersion = LoadVersion(in + kImageFirstVersion);
  header->secondVersion = LoadVersion(in + kImageSecondVersion);
  header->kindWord = LoadU16(in + kImageKindWord);
  header->flags = in[kImageFlags];
  header->reserved2 = in[kImageReserved2];
  header->payloadLength = LoadU32(in + kImagePayloadLength);
  header->payloadCrc = LoadU32(in + kImagePayloadCrc);
}

bool ReadWholeFile(const char* path, uint8_t** block, size_t* size)
{
  if (path == nullptr || block == nullptr || size == nullptr) return false;
  FileHandle file = FileOpenRead(path);
  if (file == nullptr) return false;
  uint64_t fileSize = 0;
  // An empty file counts as a failed read; one that no block of this process can hold is
  // refused before anything is allocated.
  if (!FileSize(file, &fileSize) || fileSize == 0 || fileSize > SIZE_MAX) {
    (void)FileClose(file);
    return false;
  }
  const size_t length = static_cast<size_t>(fileSize);
  auto* bytes = static_cast<uint8_t*>(Allocate(length));
  if (bytes == nullptr) {
    (void)FileClose(file);
    return false;
  }
  AdviseLargePages(bytes, length);
  if (FileRead(file, bytes, length) != length) {
    (void)FileClose(file);
    Release(bytes);
    return false;
  }
  (void)FileClose(file);
  *block = bytes;
  *size = length;
  return true;
}

bool WriteWholeFile(const char* path, const uint8_t* bytes, size_t size)
{
  // Through a flushed temporary file renamed over the old one, which is never left cut short.
  return WriteFileReplacing(path, bytes, size);
}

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

// -1 until the first call picks the best path.
std::atomic<int> g_rollingXorPath{-1};

RollingXorPath BestRollingXorPath()
{
  if (RollingXorPathAvailable(RollingXorPath::kVector256)) return RollingXorPath::kVector256;
  if (RollingXorPathAvailable(RollingXorPath::kVector128)) return RollingXorPath::kVector128;
  return RollingXorPath::kWords;
}

}  // namespace

void RollingXorKeystream(uint8_t start, uint8_t keystream[kRollingXorPeriod])
{
  for (size_t j = 0; j < kKeyPeriod; ++j) keystream[j] = static_cast<uint8_t>(kTriangle.t[j] + start);
}

bool RollingXorPathAvailable(RollingXorPath path)
{
  switch (path) {
    case RollingXorPath::kWords:
      return true;
#ifdef KDX_ROLLING_XOR_VECTORS
    case RollingXorPath::kVector128:
      __builtin_cpu_init();
      return __builtin_cpu_supports("sse2");
    case RollingXorPath::kVector256:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#endif
    default:
      return false;
  }
}

bool RollingXorUsePath(RollingXorPath path)
{
  if (!RollingXorPathAvailable(path)) return false;
  g_rollingXorPath.store(static_cast<int>(path), std::memory_order_relaxed);
  return true;
}

void RollingXorUseBestPath()
{
  g_rollingXorPath.store(static_cast<int>(BestRollingXorPath()), std::memory_order_relaxed);
}

RollingXorPath RollingXorActivePath()
{
  int path = g_rollingXorPath.load(std::memory_order_relaxed);
  if (path < 0) {
    path = static_cast<int>(BestRollingXorPath());
    g_rollingXorPath.store(path, std::memory_order_relaxed);
  }
  return static_cast<RollingXorPath>(path);
}

void RollingXor(uint8_t* bytes, size_t length, uint8_t start)
{
  // An update record's payload is a single table record: a few bytes, no call to dispatch.
  if (length < 16) {
    RollingXorTail(bytes, 0, length, start);
    return;
  }
  switch (RollingXorActivePath()) {
#ifdef KDX_ROLLING_XOR_VECTORS
    case RollingXorPath::kVector256:
      RollingXorVector256(bytes, length, start);
      return;
    case RollingXorPath::kVector128:
      RollingXorVector128(bytes, length, start);
      return;
#endif
    default:
      RollingXorWords(bytes, length, start);
      return;
  }
}

uint8_t StartByteOfKey(uint32_t key)
{
  const auto b0 = static_cast<uint8_t>(key);
  const auto b1 = static_cast<uint8_t>(key >> 8);
  const auto b2 = static_cast<uint8_t>(key >> 16);
  const auto b3 = static_cast<uint8_t>(key >> 24);
  const auto mixed = static_cast<uint8_t>(static_cast<uint8_t>(b1 - kStartByteAddendA) |
                                          static_cast<uint8_t>(b0 + kStartByteAddendB));
  return static_cast<uint8_t>((mixed & b2 & kStartByteMask) ^ b3);
}

bool NewModuleKey(uint32_t* key)
{
  if (key == nullptr) return false;
  uint8_t uuid[16];
  if (!NewUuid(uuid)) return false;
  uint8_t folded[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < sizeof uuid; ++i) folded[i % 4] = static_cast<uint8_t>(folded[i % 4] ^ uuid[i]);
  *key = LoadU32(folded);
  return true;
}

bool WrapPayload(const uint8_t* payload, size_t length, const DataVersion& version, uint8_t** block,
                 size_t* blockSize)
{
  if (block == nullptr || blockSize == nullptr || (payload == nullptr && length != 0)) return false;
  // The header's length field is 32 bits wide.
  if (length > UINT32_MAX || length > SIZE_MAX - kWrapHeaderSize) return false;
  const size_t total = kWrapHeaderSize + length;
  auto* out = static_cast<uint8_t*>(Allocate(total));
  if (out == nullptr) return false;

  WrapHeader header;
  header.version = version;
  header.payloadLength = static_cast<uint32_t>(length);
  // An empty payload keeps CRC and key at 0: no reader looks at them.
  if (length != 0) {
    if (!NewModuleKey(&header.key)) {
      Release(out);
      return false;
    }
    std::memcpy(out + kWrapHeaderSize, payload, length);
    RollingXor(out + kWrapHeaderSize, length, StartByteOfKey(header.key));
    header.payloadCrc = Crc32(out + kWrapHeaderSize, length);
  }
  EncodeWrapHeader(header, out);
  *block = out;
  *blockSize = total;
  return true;
}

bool UnwrapPayload(uint8_t* block, size_t size, size_t* payloadLength, DataVersion* version)
{
  if (block == nullptr || size < kWrapHeaderSize) return false;
  WrapHeader header;
  DecodeWrapHeader(block, &header);
  // Compared in size_t so that a file longer than any 32-bit length never matches.
  if (static_cast<size_t>(header.payloadLength) != size - kWrapHeaderSize) return false;
  const size_t length = header.payloadLength;
  if (length != 0) {
    uint8_t* payload = block + kWrapHeaderSize;
    if (Crc32(payload, length) != header.payloadCrc) return false;
    RollingXor(payload, length, StartByteOfKey(header.key));
    std::memmove(block, payload, length);
  }
  if (payloadLength != nullptr) *payloadLength = length;
  if (version != nullptr) *version = header.version;
  return true;
}

bool WriteModuleFile(const char* path, const uint8_t* records, size_t length, const DataVersion& version)
{
  uint8_t* block = nullptr;
  size_t blockSize = 0;
  if (!WrapPayload(records, length, version, &block, &blockSize)) return false;
  const bool written = WriteWholeFile(path, block, blockSize);
  Release(block);
  return written;
}

// The header is read on its own and the payload straight into the start of its block, so the
// payload never has to be moved there; each part read is checked and descrambled in one pass.
// The result is that of ReadWholeFile followed by UnwrapPayload.
bool ReadModuleFile(const char* path, uint8_t** block, size_t* length, DataVersion* version)
{
  if (path == nullptr || block == nullptr || length == nullptr) return false;
  FileHandle file = FileOpenRead(path);
  if (file == nullptr) return false;
  uint64_t fileSize = 0;
  uint8_t headerBytes[kWrapHeaderSize];
  WrapHeader header;
  bool ok = FileSize(file, &fileSize) && fileSize >= kWrapHeaderSize && fileSize <= SIZE_MAX &&
            FileRead(file, headerBytes, sizeof headerBytes) == sizeof headerBytes;
  if (ok) {
    DecodeWrapHeader(headerBytes, &header);
    // Compared in 64 bits so that a file longer than any 32-bit length never matches.
    ok = static_cast<uint64_t>(header.payloadLength) == fileSize - kWrapHeaderSize;
  }
  uint8_t* payload = nullptr;
  const size_t payloadLength = ok ? header.payloadLength : 0;
  if (ok) {
    payload = static_cast<uint8_t*>(Allocate(payloadLength));
    ok = payload != nullptr;
  }
  if (ok && payloadLength != 0) {
    AdviseLargePages(payload, payloadLength);
    // Read a few hundred KiB at a time (a multiple of the key period), each checked and
    // descrambled while it is still in the processor's cache.
    constexpr size_t kStep = 768 * kRollingXorPeriod;
    uint8_t keystream[kRollingXorPeriod];
    RollingXorKeystream(StartByteOfKey(header.key), keystream);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t at = 0; ok && at < payloadLength; at += kStep) {
      const size_t n = payloadLength - at < kStep ? payloadLength - at : kStep;
      ok = FileRead(file, payload + at, n) == n;
      if (ok) crc = Crc32ThenXor512(payload + at, n, crc, keystream);
    }
    ok = ok && crc == header.payloadCrc;
  }
  (void)FileClose(file);
  if (!ok) {
    Release(payload);
    return false;
  }
  *block = payload;
  *length = payloadLength;
  if (version != nullptr) *version = header.version;
  return true;
}

bool WriteModuleFileInPlace(const char* path, uint8_t* records, size_t length, const DataVersion& version)
{
  if (path == nullptr || (records == nullptr && length != 0)) return false;
  if (length > UINT32_MAX) return false;
  WrapHeader header;
  header.version = version;
  header.payloadLength = static_cast<uint32_t>(length);
  if (length != 0) {
    if (!NewModuleKey(&header.key)) return false;
    uint8_t keystream[kRollingXorPeriod];
    RollingXorKeystream(StartByteOfKey(header.key), keystream);
    header.payloadCrc = XorThenCrc32512(records, length, 0xFFFFFFFFu, keystream);
  }
  uint8_t headerBytes[kWrapHeaderSize];
  EncodeWrapHeader(header, headerBytes);
  // Through a temporary file renamed over the old one; the build flushes the store it wrote
  // back in one pass once it has verified it, before it commits.
  return WriteFileReplacing(path, headerBytes, sizeof headerBytes, records, length, Durability::kAtCommit);
}

Result ReadModuleHeader(const char* path, DataVersion* firstVersion, DataVersion* secondVersion,
                        uint32_t* moduleNumber)
{
  uint8_t* bytes = nullptr;
  size_t size = 0;
  if (!ReadWholeFile(path, &bytes, &size)) return DFE_READ_FAILED;

  Result result = 0;
  ModuleHeader header;
  if (size < kModuleHeaderSize) {
    result = DFE_BAD_DATA;
  } else {
    DecodeModuleHeader(bytes, &header);
    if (header.magic[0] != 'P' || header.magic[1] != 'P') {
      result = DFE_BAD_DATA;
    } else if (header.payloadLength == 0) {
      result = DFE_BAD_DATA;
    } else if (header.firstVersion.minor != header.secondVersion.minor) {
      result = DFE_BAD_DATA;
    } else if (static_cast<int32_t>(header.firstVersion.minor) > kHighestMinor) {
      // Signed on purpose: a minor field with bit 31 set counts as negative and passes.
      result = DFE_BAD_DATA;
    } else if (header.payloadLength > size - kModuleHeaderSize) {
      result = DFE_BAD_DATA;
    } else if (Crc32(bytes + kModuleHeaderSize, header.payloadLength) != header.payloadCrc) {
      result = DFE_BAD_DATA;
    }
  }
  Release(bytes);
  if (result != 0) return result;

  if (firstVersion != nullptr) *firstVersion = header.firstVersion;
  if (secondVersion != nullptr) *secondVersion = header.secondVersion;
  if (moduleNumber != nullptr) *moduleNumber = (header.kindWord & kBundleFlag) != 0 ? 0u : header.kindWord;
  return 0;
}

}  // namespace kdx
