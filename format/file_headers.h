// The two file headers: a module file's 28-byte WrapHeader before its scrambled payload, and an
// update image's 48-byte ModuleHeader before its payload. All fields little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/version.h"

namespace kdx {

constexpr size_t kWrapHeaderSize = 28;
constexpr size_t kModuleHeaderSize = 48;

// WrapHeader offsets.
constexpr size_t kWrapVersion = 0;
constexpr size_t kWrapPayloadLength = 16;
constexpr size_t kWrapPayloadCrc = 20;
constexpr size_t kWrapKey = 24;
static_assert(kWrapKey + 4 == kWrapHeaderSize, "a WrapHeader is 28 bytes");

struct WrapHeader {
  DataVersion version;
  uint32_t payloadLength = 0;
  uint32_t payloadCrc = 0;  // CRC-32 of the scrambled payload
  uint32_t key = 0;
};
void EncodeWrapHeader(const WrapHeader& header, uint8_t out[kWrapHeaderSize]);
void DecodeWrapHeader(const uint8_t in[kWrapHeaderSize], WrapHeader* header);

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

struct ModuleHeader {
  uint8_t magic[2] = {'P', 'P'};
  uint8_t reserved[2] = {0, 0};
  DataVersion firstVersion;    // offset 4
  DataVersion secondVersion;   // offset 20
  uint16_t kindWord = 0;       // offset 36: module number, 180, or 0x8000 | bundle entry count
  uint8_t flags = 0;           // offset 38
  uint8_t reserved2 = 0;       // offset 39
  uint32_t payloadLength = 0;  // offset 40
  uint32_t payloadCrc = 0;     // offset 44
};
// True when size bytes can hold a ModuleHeader and start with its magic "PP".
inline bool HasImageMagic(const uint8_t* bytes, size_t size)
{
  return size >= kModuleHeaderSize && bytes[0] == 'P' && bytes[1] == 'P';
}
// How the minor field is compared with kHighestMinor: the image reader of the store's package
// scan reads it as a signed number (a minor with bit 31 set is negative and passes), the
// update stream as an unsigned one.
enum class MinorField { kSigned, kUnsigned };
// The tests of an update image's header that need nothing but the header and the image's size,
// in this order: at least 48 bytes, the magic "PP", a payload length of at least 1, equal minor
// fields, the minor at most kHighestMinor, the payload inside the image. True when all pass;
// false with the failed test recorded as the failure reason. header is the decoded image start;
// it is not looked at when imageSize is below kModuleHeaderSize. The CRC-32 of the payload and
// the versions against a store are the reader's to test.
[[nodiscard]] bool TestImageHeader(const ModuleHeader& header, size_t imageSize, MinorField minor);

void EncodeModuleHeader(const ModuleHeader& header, uint8_t out[kModuleHeaderSize]);
void DecodeModuleHeader(const uint8_t in[kModuleHeaderSize], ModuleHeader* header);

}  // namespace kdx
