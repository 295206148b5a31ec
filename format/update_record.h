// The payload of an update image: the 12-byte UpdateRecord header before each record's payload,
// the 28-byte BundleEntry of a bundle, and the kinds an image's kind word names. All fields
// little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/version.h"

namespace kdx {

// The kind word of an update image (file_headers.h, offset 36): a module number, the linked
// group, or kBundleFlag with the number of bundle entries in the low 15 bits.
constexpr uint16_t kLinkedGroupKind = 180;
constexpr uint16_t kBundleFlag = 0x8000;
constexpr uint16_t kBundleEntryCountMask = 0x7FFF;
// The highest minor field an update image may carry.
constexpr uint32_t kHighestMinor = 6;

// UpdateRecord header, 12 bytes, before a payload of `length` bytes (one table record,
// scrambled with the rolling XOR from `keyByte`):
//   offset 0  u16  length: the record width of the table
//   offset 2  u16  CRC-16 of the payload as stored (scrambled)
//   offset 4  u8   key byte: the rolling XOR's start value
//   offset 5  u8   module number of the table
//   offset 6  u16  operation word: code in bits 0-7 (OP_*), flags in bits 14 and 15
//   offset 8  u32  record index
constexpr size_t kUpdateRecordHeaderSize = 12;
constexpr size_t kRecordLengthOffset = 0;
constexpr size_t kRecordCrcOffset = 2;
constexpr size_t kRecordKeyByteOffset = 4;
constexpr size_t kRecordModuleNumberOffset = 5;
constexpr size_t kRecordOperationOffset = 6;
constexpr size_t kRecordIndexOffset = 8;
static_assert(kRecordIndexOffset + 4 == kUpdateRecordHeaderSize, "an UpdateRecord header is 12 bytes");

struct UpdateRecordHeader {
  uint16_t length = 0;
  uint16_t crc = 0;
  uint8_t keyByte = 0;
  uint8_t moduleNumber = 0;
  uint16_t operation = 0;
  uint32_t index = 0;
};

inline UpdateRecordHeader DecodeUpdateRecordHeader(const uint8_t* in)
{
  UpdateRecordHeader header;
  header.length = LoadU16(in + kRecordLengthOffset);
  header.crc = LoadU16(in + kRecordCrcOffset);
  header.keyByte = in[kRecordKeyByteOffset];
  header.moduleNumber = in[kRecordModuleNumberOffset];
  header.operation = LoadU16(in + kRecordOperationOffset);
  header.index = LoadU32(in + kRecordIndexOffset);
  return header;
}

inline void EncodeUpdateRecordHeader(const UpdateRecordHeader& header, uint8_t* out)
{
  StoreU16(out + kRecordLengthOffset, header.length);
  StoreU16(out + kRecordCrcOffset, header.crc);
  out[kRecordKeyByteOffset] = header.keyByte;
  out[kRecordModuleNumberOffset] = header.moduleNumber;
  StoreU16(out + kRecordOperationOffset, header.operation);
  StoreU32(out + kRecordIndexOffset, header.index);
}

// Operation word: code in bits 0-7, flags in bits 14 and 15 (the range follow-up of inserts
// into and deletes from a member table).
constexpr uint16_t OP_APPEND = 1;
constexpr uint16_t OP_INSERT = 2;
constexpr uint16_t OP_DELETE = 4;
constexpr uint16_t OP_REPLACE = 8;
constexpr uint16_t OP_FLAG_ENCLOSED_ONLY = 0x4000;
constexpr uint16_t OP_FLAG_JOIN_PRECEDING = 0x8000;
constexpr uint16_t kOperationCodeMask = 0xFF;

// BundleEntry, 28 bytes, one per nested image at the start of a bundle's payload:
//   offset 0   u32          unused
//   offset 4   DataVersion  version of the nested image
//   offset 20  u32          offset of the nested image from the payload's start
//   offset 24  u32          size of the nested image
constexpr size_t kBundleEntrySize = 28;
constexpr size_t kEntryVersionOffset = 4;
constexpr size_t kEntryImageOffset = 20;
constexpr size_t kEntryImageSizeOffset = 24;
static_assert(kEntryImageSizeOffset + 4 == kBundleEntrySize, "a BundleEntry is 28 bytes");

struct BundleEntry {
  uint32_t unused = 0;
  DataVersion version;
  uint32_t imageOffset = 0;
  uint32_t imageSize = 0;
};

inline BundleEntry DecodeBundleEntry(const uint8_t* in)
{
  BundleEntry entry;
  entry.unused = LoadU32(in);
  entry.version = LoadVersion(in + kEntryVersionOffset);
  entry.imageOffset = LoadU32(in + kEntryImageOffset);
  entry.imageSize = LoadU32(in + kEntryImageSizeOffset);
  return entry;
}

inline void EncodeBundleEntry(const BundleEntry& entry, uint8_t* out)
{
  StoreU32(out, entry.unused);
  StoreVersion(out + kEntryVersionOffset, entry.version);
  StoreU32(out + kEntryImageOffset, entry.imageOffset);
  StoreU32(out + kEntryImageSizeOffset, entry.imageSize);
}

}  // namespace kdx
