// Module files and update images: header encoding, the rolling XOR, the per-file key, wrapping
// and unwrapping of a module file's payload, whole-file reads and writes and the image test.
#include "modules/container.h"

#include <cstdint>
#include <cstring>

#include "common/version.h"
#include "common/bytes.h"
#include "common/crc.h"
#include "common/memory.h"
#include "platform/platform.h"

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
  if (path == nullptr || (bytes == nullptr && size != 0)) return false;
  // Clears a read-only mark of an existing file; a missing file is no reason to stop here.
  (void)SetAttributesNormal(path);
  FileHandle file = FileOpenWrite(path);
  if (file == nullptr) return false;
  const bool written = size == 0 || FileWrite(file, bytes, size) == size;
  // A close that cannot write out buffered bytes is a failed write too.
  const bool closed = FileClose(file);
  return written && closed;
}

void RollingXor(uint8_t* bytes, size_t length, uint8_t start)
{
  uint8_t k = start;
  for (size_t j = 0; j < length; ++j) {
    bytes[j] = static_cast<uint8_t>(bytes[j] ^ k);
    k = static_cast<uint8_t>(k + j);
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

bool ReadModuleFile(const char* path, uint8_t** block, size_t* length, DataVersion* version)
{
  if (block == nullptr || length == nullptr) return false;
  uint8_t* bytes = nullptr;
  size_t size = 0;
  if (!ReadWholeFile(path, &bytes, &size)) return false;
  size_t payloadLength = 0;
  DataVersion fileVersion;
  if (!UnwrapPayload(bytes, size, &payloadLength, &fileVersion)) {
    Release(bytes);
    return false;
  }
  *block = bytes;
  *length = payloadLength;
  if (version != nullptr) *version = fileVersion;
  return true;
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
