// Shared pieces of the fuzz targets: the failure report and the reference forms of fields,
// checksums and the scrambler.
#include "harness.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "format/rolling_xor.h"
#include "modules/container.h"
#include "platform/guard.h"

namespace kdx::fuzz {

#if defined(KDX_FUZZER_BUILD)
namespace {
// A fuzzer must run guarded regions unguarded: a guard would turn the faults it looks for into
// a quiet rollback. A body that throws tells which kind of guard this build has.
[[maybe_unused]] const bool g_guardsOff = [] {
  bool escaped = false;
  try {
    (void)RunGuarded([](void*) { throw 1; }, nullptr);
  } catch (int) {
    escaped = true;
  }
  if (!escaped) {
    std::fprintf(stderr,
                 "this fuzzer was built with the fault guards on: build it with the fuzz preset, "
                 "which defines KDX_NO_FAULT_GUARD\n");
    std::abort();
  }
  return true;
}();
}  // namespace
#endif

void Fail(const char* file, int line, const char* condition, const std::string& detail)
{
  std::fprintf(stderr, "%s:%d: oracle broken: %s%s%s\n", file, line, condition, detail.empty() ? "" : ": ",
               detail.c_str());
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

void Trace(const std::string& line)
{
  // The environment is read once, at the first call; setting the variable later has no effect.
  static const bool enabled = std::getenv("KDX_FUZZ_TRACE") != nullptr;
  if (enabled) std::fprintf(stderr, "  %s\n", line.c_str());
}

const char* StoreRootForFuzz()
{
#if defined(_WIN32)
  return "C:\\kdxfuzz\\ZT11\\";
#else
  return "/kdxfuzz/ZT11/";
#endif
}

const char* IncomingFolderForFuzz()
{
#if defined(_WIN32)
  return "C:\\kdxfuzz\\incoming\\";
#else
  return "/kdxfuzz/incoming/";
#endif
}

uint16_t RefU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] + 256u * p[1]); }

uint32_t RefU32(const uint8_t* p)
{
  // Works from the highest byte down: the bytes 01 02 00 00 end as 2 * 256 + 1 = 513.
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v * 256u + p[i];
  return v;
}

// Reads 16 bytes from p, so the caller must have made sure that they exist.
DataVersion RefVersion(const uint8_t* p)
{
  DataVersion v;
  v.major = RefU32(p);
  v.minor = RefU32(p + 4);
  v.build = RefU32(p + 8);
  v.serial = RefU32(p + 12);
  return v;
}

bool SameVersion(const DataVersion& a, const DataVersion& b)
{
  return a.major == b.major && a.minor == b.minor && a.build == b.build && a.serial == b.serial;
}

std::string VersionText(const DataVersion& v)
{
  // Four numbers of at most ten digits, three dots and the terminator take 44 characters, so the
  // text is never cut.
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(v.major), static_cast<unsigned>(v.minor),
                static_cast<unsigned>(v.build), static_cast<unsigned>(v.serial));
  return text;
}

uint32_t RefCrc32(const uint8_t* bytes, size_t length)
{
  // A byte table of its own, each entry made bit by bit: fast enough for long inputs.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
  // Returned as it stands, so an empty input gives 0xFFFFFFFF.
  return crc;
}

uint16_t RefCrc16(const uint8_t* bytes, size_t length)
{
  uint32_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc ^= static_cast<uint32_t>(bytes[i]) << 8;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000u) != 0 ? ((crc << 1) ^ 0x8005u) & 0xFFFFu : (crc << 1) & 0xFFFFu;
  }
  return static_cast<uint16_t>(crc);
}

void RefScramble(uint8_t* bytes, size_t length, uint8_t start)
{
  for (size_t j = 0; j < length; ++j) {
    // j(j-1)/2 modulo 256 repeats every 512 bytes.
    const uint64_t r = j % 512;
    // Offsets 0 to 3 give 0, 0, 1 and 3, so a start of 10 XORs those bytes with 10, 10, 11 and 13.
    // A second pass with the same start restores the input.
    const uint64_t triangle = r == 0 ? 0 : r * (r - 1) / 2;
    bytes[j] = static_cast<uint8_t>(bytes[j] ^ ((start + triangle) % 256));
  }
}

uint8_t RefStartByte(uint32_t key)
{
  const unsigned b0 = key % 256, b1 = (key >> 8) % 256, b2 = (key >> 16) % 256, b3 = key >> 24;
  const unsigned left = (b1 + 256u - kStartByteAddendA) % 256u;
  const unsigned right = (b0 + kStartByteAddendB) % 256u;
  // b3 is XORed in after the mask, so bits outside the mask come from b3 alone.
  return static_cast<uint8_t>(((left | right) & b2 & kStartByteMask) ^ b3);
}

// Text without digits, or a position past its end, gives 0.
uint32_t RefDecimal(const std::string& text, size_t at)
{
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  uint64_t value = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0)
    value = (value * 10 + static_cast<uint64_t>(text[at++] - '0')) % 4294967296ull;
  // A minus sign counts down from 2^32: "-1" becomes 4294967295 and "-0" stays 0.
  return static_cast<uint32_t>(negative ? (4294967296ull - value) % 4294967296ull : value);
}

RefParsedVersion RefParseVersion(const std::string& text)
{
  RefParsedVersion p;
  p.fields[0] = RefDecimal(text, 0);
  p.fieldsWritten = 1;
  size_t dot = text.find('.');
  for (int field = 1; field < 3; ++field) {
    // Stops with what was found: "7.2" leaves 7 and 2, with fieldsWritten 2 and complete false.
    if (dot == std::string::npos) return p;
    p.fields[field] = RefDecimal(text, dot + 1);
    p.fieldsWritten = field + 1;
    dot = text.find('.', dot + 1);
  }
  // The fourth field counts as written even without a third dot: "1.2.3" gives serial 0 and
  // fieldsWritten 4.
  p.fields[3] = dot == std::string::npos ? 0 : RefDecimal(text, dot + 1);
  p.fieldsWritten = 4;
  p.complete = true;
  return p;
}

int32_t RefModuleNumber(const std::string& path)
{
  const size_t separator = path.find_last_of("/\\");
  const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
  if (name.size() <= 5) return 0;
  // For "zt100170.dll" reading starts at the sixth character, which gives 170.
  return static_cast<int32_t>(RefDecimal(name, 5));
}

}  // namespace kdx::fuzz
