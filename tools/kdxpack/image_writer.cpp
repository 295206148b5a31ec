// Update records, images and bundles written field by field.
#include "kdxpack/image_writer.h"

#include <cstring>
#include <string>

#include "cli/tool_support.h"
#include "common/bytes.h"
#include "common/crc.h"
#include "engine/update_stream.h"
#include "kdxpack/tables.h"
#include "format/file_headers.h"
#include "format/rolling_xor.h"
#include "format/update_record.h"
#include "modules/container.h"

namespace kdx::tools {
namespace {

// Encodes a described image into bytes, working from the inside out. EncodeImage turns records
// into a payload through EncodeUpdateRecord, and EncodeImageWithPayload puts the header in front.
// For a bundle it first encodes the nested images and hands them to EncodeBundle, which checks
// them and lays them out behind a table of entries. Inner bytes must be final before the outer
// header is made, because its checksum covers them.
void AppendBundleEntry(Bytes* out, const BundleEntry& entry)
{
  uint8_t field[kBundleEntrySize];
  EncodeBundleEntry(entry, field);
  out->insert(out->end(), field, field + sizeof field);
}

}  // namespace

// The order of steps matters: words are stored, the whole payload including its zero padding is
// scrambled, and the checksum is then taken over the result. The header itself stays unscrambled
// and carries the key byte.
Bytes EncodeUpdateRecord(const DescribedRecord& record, uint8_t recordWidth, uint8_t keyByte)
{
  Bytes out(kUpdateRecordHeaderSize + recordWidth, 0);
  uint8_t* payload = out.data() + kUpdateRecordHeaderSize;
  // Stops at the first word that would not fit whole: with a recordWidth of 12, i = 3 would need
  // 16 bytes.
  for (size_t i = 0; i < record.words.size() && (i + 1) * 4 <= recordWidth; ++i)
    StoreU32(payload + i * 4, record.words[i]);
  RollingXor(payload, recordWidth, keyByte);
  UpdateRecordHeader header;
  header.length = recordWidth;
  header.crc = Crc16(payload, recordWidth);
  header.keyByte = keyByte;
  header.moduleNumber = record.table;
  header.operation = record.operation;
  header.index = record.index;
  EncodeUpdateRecordHeader(header, out.data());
  return out;
}

Bytes EncodeImageWithPayload(uint16_t kind, const DataVersion& first, const DataVersion& second, const Bytes& payload)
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

namespace {

// An image whose bundles, at every depth, lay their nested images out one after another beyond
// the entry table and within the payload, nested no deeper than the library reads. Each byte is
// looked at once per depth.
bool LayoutSound(const uint8_t* image, size_t size, unsigned depth)
{
  // The images put directly into a new bundle start at depth 1, since that bundle is itself a
  // level.
  if (depth > kMaxBundleDepth) return false;
  if (size < kModuleHeaderSize) return true;  // the library's own tests refuse it, as it stands
  ModuleHeader header;
  DecodeModuleHeader(image, &header);
  if ((header.kindWord & kBundleFlag) == 0) return true;
  if (header.payloadLength > size - kModuleHeaderSize) return true;  // refused by its own tests
  const uint8_t* payload = image + kModuleHeaderSize;
  const size_t entries = header.kindWord & kBundleEntryCountMask;
  // Must come before the loop, which uses the entries' offsets and sizes to form pointers into the
  // payload.
  if (CheckBundleLayout(payload, header.payloadLength, entries).verdict != BundleLayout::kSound) return false;
  for (size_t e = 0; e < entries; ++e) {
    const BundleEntry entry = DecodeBundleEntry(payload + e * kBundleEntrySize);
    if (!LayoutSound(payload + entry.imageOffset, entry.imageSize, depth + 1)) return false;
  }
  return true;
}

}  // namespace

Bytes EncodeBundle(const std::vector<Bytes>& images, const DataVersion& first, const DataVersion& second)
{
  if (images.size() > kBundleEntryCountMask) throw UsageError("a bundle holds at most 32767 images");
  Bytes entries;
  Bytes nested;
  uint32_t offset = static_cast<uint32_t>(images.size() * kBundleEntrySize);
  for (const Bytes& image : images) {
    if (!HasImageMagic(image.data(), image.size())) throw UsageError("a bundle's images must be update images");
    // The library refuses a bundle that holds one laid out against its rules.
    if (!LayoutSound(image.data(), image.size(), 1))
      throw UsageError(
          "a bundle's images must not hold bundles whose images overlap, leave their payload or "
          "nest deeper than " +
          std::to_string(kMaxBundleDepth));
    ModuleHeader header;
    DecodeModuleHeader(image.data(), &header);
    BundleEntry entry;
    entry.version = header.secondVersion;
    entry.imageOffset = offset;
    entry.imageSize = static_cast<uint32_t>(image.size());
    AppendBundleEntry(&entries, entry);
    nested.insert(nested.end(), image.begin(), image.end());
    if (image.size() > UINT32_MAX - offset) throw UsageError("a bundle's payload must fit in 4 GiB");
    offset += static_cast<uint32_t>(image.size());
  }
  entries.insert(entries.end(), nested.begin(), nested.end());
  return EncodeImageWithPayload(static_cast<uint16_t>(kBundleFlag | images.size()), first, second, entries);
}

Bytes EncodeImage(const DescribedImage& described)
{
  if (described.bundle) {
    std::vector<Bytes> images;
    for (const DescribedImage& nested : described.nested) images.push_back(EncodeImage(nested));
    return EncodeBundle(images, described.first, described.second);
  }
  Bytes payload;
  // Wraps after 255. As 73 is odd, the default keys run through all 256 byte values before
  // repeating: 19, 92, 165, 238, then 311 - 256 = 55.
  uint8_t ordinal = 0;
  for (const DescribedRecord& record : described.records) {
    // Key bytes spread over the byte range so neighbouring records scramble differently.
    const uint8_t key = record.hasKey ? record.key : static_cast<uint8_t>(ordinal * 73u + 19u);
    // Advances for records with their own key as well, so setting one key leaves the defaults of
    // the others unchanged.
    ++ordinal;
    const Bytes encoded = EncodeUpdateRecord(record, TableOfNumber(record.table).recordWidth, key);
    payload.insert(payload.end(), encoded.begin(), encoded.end());
  }
  return EncodeImageWithPayload(described.kind, described.first, described.second, payload);
}

}  // namespace kdx::tools
