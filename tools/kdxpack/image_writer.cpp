// Update records, images and bundles written field by field.
#include "kdxpack/image_writer.h"

#include <cstring>

#include "cli/tool_support.h"
#include "common/bytes.h"
#include "common/crc.h"
#include "engine/update_stream.h"
#include "kdxpack/tables.h"
#include "format/rolling_xor.h"
#include "modules/container.h"

namespace kdx::tools {
namespace {

void AppendVersion(Bytes* out, const DataVersion& v)
{
  uint8_t field[16];
  StoreU32(field, v.major);
  StoreU32(field + 4, v.minor);
  StoreU32(field + 8, v.build);
  StoreU32(field + 12, v.serial);
  out->insert(out->end(), field, field + sizeof field);
}

void AppendU32(Bytes* out, uint32_t value)
{
  uint8_t field[4];
  StoreU32(field, value);
  out->insert(out->end(), field, field + sizeof field);
}

}  // namespace

Bytes EncodeUpdateRecord(const DescribedRecord& record, uint8_t recordWidth, uint8_t keyByte)
{
  Bytes out(kUpdateRecordHeaderSize + recordWidth, 0);
  uint8_t* payload = out.data() + kUpdateRecordHeaderSize;
  for (size_t i = 0; i < record.words.size() && (i + 1) * 4 <= recordWidth; ++i)
    StoreU32(payload + i * 4, record.words[i]);
  RollingXor(payload, recordWidth, keyByte);
  StoreU16(out.data(), recordWidth);
  StoreU16(out.data() + 2, Crc16(payload, recordWidth));
  out[4] = keyByte;
  out[5] = record.table;
  StoreU16(out.data() + 6, record.operation);
  StoreU32(out.data() + 8, record.index);
  return out;
}

Bytes EncodeImageWithPayload(uint16_t kind, const DataVersion& first, const DataVersion& second,
                             const Bytes& payload)
{
  ModuleHeader header;
  header.firstVersion = first;
  header.secondVersion = second;
  header.kindWord = kind;
  header.payloadLength = static_cast<uint32_t>(payload.size());
  header.payloadCrc = Crc32(payload.data(), payload.size());
  Bytes out(kModuleHeaderSize);
  EncodeModuleHeader(header, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes EncodeBundle(const std::vector<Bytes>& images, const DataVersion& first,
                   const DataVersion& second)
{
  if (images.size() > 0x7FFF) throw UsageError("a bundle holds at most 32767 images");
  Bytes entries;
  Bytes nested;
  uint32_t offset = static_cast<uint32_t>(images.size() * kBundleEntrySize);
  for (const Bytes& image : images) {
    if (image.size() < kModuleHeaderSize || image[0] != 'P' || image[1] != 'P')
      throw UsageError("a bundle's images must be update images");
    ModuleHeader header;
    DecodeModuleHeader(image.data(), &header);
    AppendU32(&entries, 0);
    AppendVersion(&entries, header.secondVersion);
    AppendU32(&entries, offset);
    AppendU32(&entries, static_cast<uint32_t>(image.size()));
    nested.insert(nested.end(), image.begin(), image.end());
    offset += static_cast<uint32_t>(image.size());
  }
  entries.insert(entries.end(), nested.begin(), nested.end());
  return EncodeImageWithPayload(static_cast<uint16_t>(kBundleFlag | images.size()), first, second,
                                entries);
}

Bytes EncodeImage(const DescribedImage& described)
{
  if (described.bundle) {
    std::vector<Bytes> images;
    for (const DescribedImage& nested : described.nested) images.push_back(EncodeImage(nested));
    return EncodeBundle(images, described.first, described.second);
  }
  Bytes payload;
  uint8_t ordinal = 0;
  for (const DescribedRecord& record : described.records) {
    // Key bytes spread over the byte range so neighbouring records scramble differently.
    const uint8_t key = record.hasKey ? record.key : static_cast<uint8_t>(ordinal * 73u + 19u);
    ++ordinal;
    const Bytes encoded = EncodeUpdateRecord(record, TableOfNumber(record.table).recordWidth, key);
    payload.insert(payload.end(), encoded.begin(), encoded.end());
  }
  return EncodeImageWithPayload(described.kind, described.first, described.second, payload);
}

}  // namespace kdx::tools
