// The two file headers: a module file's 28-byte WrapHeader before its scrambled payload, and an
// update image's 48-byte ModuleHeader before its payload. All fields little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/version.h"

namespace kdx {

constexpr size_t kWrapHeaderSize = 28;
constexpr size_t kModuleHeaderSize = 48;

struct WrapHeader {
  DataVersion version;
  uint32_t payloadLength = 0;
  uint32_t payloadCrc = 0;  // CRC-32 of the scrambled payload
  uint32_t key = 0;
};
void EncodeWrapHeader(const WrapHeader& header, uint8_t out[kWrapHeaderSize]);
void DecodeWrapHeader(const uint8_t in[kWrapHeaderSize], WrapHeader* header);

struct ModuleHeader {
  uint8_t magic[2] = {'P', 'P'};
  uint8_t reserved[2] = {0, 0};
  DataVersion firstVersion;   // offset 4
  DataVersion secondVersion;  // offset 20
  uint16_t kindWord = 0;      // offset 36: module number, 180, or 0x8000 | bundle entry count
  uint8_t flags = 0;          // offset 38
  uint8_t reserved2 = 0;      // offset 39
  uint32_t payloadLength = 0;  // offset 40
  uint32_t payloadCrc = 0;     // offset 44
};
// True when size bytes can hold a ModuleHeader and start with its magic "PP".
inline bool HasImageMagic(const uint8_t* bytes, size_t size)
{
  return size >= kModuleHeaderSize && bytes[0] == 'P' && bytes[1] == 'P';
}
// The tests of an update image's header that need nothing but the header and the image's size,
// in the order they are made. The CRC-32 of the payload and the versions against a store are
// the reader's to test.
enum class ImageHeaderCheck : uint8_t {
  kPassed,
  kTooShort,             // fewer bytes than a ModuleHeader
  kMagic,                // not "PP"
  kEmptyPayload,         // payload length 0
  kMinorsDiffer,         // the two versions' minor fields differ
  kMinorTooHigh,         // the minor field is above kHighestMinor
  kPayloadBeyondImage,   // the payload length runs past the image's end
};
// How the minor field is compared with kHighestMinor: the image reader of the store's package
// scan reads it as a signed number (a minor with bit 31 set is negative and passes), the
// update stream as an unsigned one.
enum class MinorField { kSigned, kUnsigned };
// The first test the header of an image of imageSize bytes fails, or kPassed. header is the
// decoded image start; it is not looked at when imageSize is below kModuleHeaderSize.
ImageHeaderCheck TestImageHeader(const ModuleHeader& header, size_t imageSize, MinorField minor);

void EncodeModuleHeader(const ModuleHeader& header, uint8_t out[kModuleHeaderSize]);
void DecodeModuleHeader(const uint8_t in[kModuleHeaderSize], ModuleHeader* header);

}  // namespace kdx
