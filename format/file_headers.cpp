// The two file headers encoded and decoded field by field.
#include "format/file_headers.h"

#include "common/bytes.h"
#include "format/update_record.h"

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

ImageHeaderCheck TestImageHeader(const ModuleHeader& header, size_t imageSize, MinorField minor)
{
  if (imageSize < kModuleHeaderSize) return ImageHeaderCheck::kTooShort;
  if (header.magic[0] != 'P' || header.magic[1] != 'P') return ImageHeaderCheck::kMagic;
  if (header.payloadLength == 0) return ImageHeaderCheck::kEmptyPayload;
  if (header.firstVersion.minor != header.secondVersion.minor) return ImageHeaderCheck::kMinorsDiffer;
  const bool tooHigh = minor == MinorField::kSigned
                           ? static_cast<int32_t>(header.firstVersion.minor) > static_cast<int32_t>(kHighestMinor)
                           : header.firstVersion.minor > kHighestMinor;
  if (tooHigh) return ImageHeaderCheck::kMinorTooHigh;
  if (header.payloadLength > imageSize - kModuleHeaderSize) return ImageHeaderCheck::kPayloadBeyondImage;
  return ImageHeaderCheck::kPassed;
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

}  // namespace kdx
