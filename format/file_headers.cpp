// The two file headers encoded and decoded field by field.
#include "format/file_headers.h"

#include "common/bytes.h"
#include "common/failure_reason.h"
#include "format/update_record.h"

namespace kdx {
// Converts the two headers between structs and bytes by named offset, so neither struct padding
// nor the host's layout reaches a file. The encoders and decoders copy values and judge none of
// them; each needs a buffer of the full header size. An update image's header is judged
// separately, after decoding, by a chain of tests that stops at the first failure and records it.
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

bool TestImageHeader(const ModuleHeader& header, size_t imageSize, MinorField minor)
{
  if (imageSize < kModuleHeaderSize) {
    return RefuseFalse(FailureCheck::kImageTooShort,
                       {.hasValues = true, .value = imageSize, .other = kModuleHeaderSize});
  }
  if (header.magic[0] != 'P' || header.magic[1] != 'P') {
    return RefuseFalse(FailureCheck::kImageWrongMagic, {.offset = kImageMagic});
  }
  if (header.payloadLength == 0) return RefuseFalse(FailureCheck::kImageEmptyPayload, {.offset = kImagePayloadLength});
  const uint32_t firstMinor = header.firstVersion.minor;
  if (firstMinor != header.secondVersion.minor) {
    return RefuseFalse(
        FailureCheck::kImageMinorsDiffer,
        {.offset = kImageSecondMinor, .hasValues = true, .value = firstMinor, .other = header.secondVersion.minor});
  }
  const bool tooHigh = minor == MinorField::kSigned
                           ? static_cast<int32_t>(firstMinor) > static_cast<int32_t>(kHighestMinor)
                           : firstMinor > kHighestMinor;
  if (tooHigh) {
    return RefuseFalse(FailureCheck::kImageMinorTooHigh,
                       {.offset = kImageFirstMinor, .hasValues = true, .value = firstMinor, .other = kHighestMinor});
  }
  if (header.payloadLength > imageSize - kModuleHeaderSize) {
    return RefuseFalse(FailureCheck::kImagePayloadBeyondImage, {.offset = kImagePayloadLength,
                                                                .hasValues = true,
                                                                .value = header.payloadLength,
                                                                .other = imageSize - kModuleHeaderSize});
  }
  return true;
}

// The magic is written as the struct holds it, not forced to "PP".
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

// Reserved bytes are kept as well, so encoding the result again reproduces them.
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
