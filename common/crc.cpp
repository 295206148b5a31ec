// Table-driven CRC-32 (slicing by eight) and CRC-16/BUYPASS.
#include "common/crc.h"

#include <array>

#include "common/bytes.h"

namespace kdx {
namespace {

struct Crc32Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  constexpr Crc32Tables()
  {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};

struct Crc16Table {
  std::array<uint16_t, 256> t{};
  constexpr Crc16Table()
  {
    for (uint32_t i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b)
        c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
      t[i] = c;
    }
  }
};

constexpr Crc32Tables kCrc32;
constexpr Crc16Table kCrc16;

}  // namespace

uint32_t Crc32(const void* bytes, size_t length, uint32_t crc)
{
  const auto* p = static_cast<const uint8_t*>(bytes);
  const auto& t = kCrc32.t;
  while (length >= 8) {
    const uint32_t lo = LoadU32(p) ^ crc;
    const uint32_t hi = LoadU32(p + 4);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

uint16_t Crc16(const void* bytes, size_t length)
{
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i)
    crc = static_cast<uint16_t>((crc << 8) ^ kCrc16.t[((crc >> 8) ^ p[i]) & 0xFF]);
  return crc;
}

}  // namespace kdx
