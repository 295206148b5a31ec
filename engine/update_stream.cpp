// Update images applied where they lie: the header tests, bundles, loading and stamping of the
// named tables, and the stream of UpdateRecords.
#include "engine/update_stream.h"

#include <atomic>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/paths.h"
#include "engine/record_run.h"
#include "format/catalogue.h"
#include "format/file_headers.h"
#include "format/rolling_xor.h"
#include "format/version.h"
#include "modules/container.h"

namespace kdx {
namespace {

// A module file's path is formed in a buffer of this size (259 characters and the NUL).
constexpr size_t kModulePathSize = 260;

std::atomic<uint64_t> g_recordsApplied{0};
std::atomic<uint64_t> g_bytesChecked{0};

bool IsOlder(const DataVersion& a, const DataVersion& b)
{
  return CompareVersion(a, b) > 0;
}

// The versions, store directory and slot table shared by an image and every image nested in it,
// and the work counted while they are applied.
struct ApplyContext {
  ModuleSlot* slots;
  size_t slotCount;
  const DataVersion& currentVersion;
  const DataVersion& targetVersion;
  const char* storeDirectory;
  ApplyWork* work;
};

// The records in the first `bytes` bytes of a stream that ApplyRecordRun applied.
uint64_t RecordsIn(const uint8_t* stream, size_t bytes)
{
  uint64_t records = 0;
  for (size_t o = 0; o < bytes; o += kUpdateRecordHeaderSize + LoadU16(stream + o)) ++records;
  return records;
}

// Reads the slot's module file into its records the first time; the file's own version gives
// way to the image's second version at once.
Result LoadSlot(const ApplyContext& context, ModuleSlot* slot, const DataVersion& secondVersion)
{
  if (slot->records.data != nullptr) return 0;
  if (context.storeDirectory == nullptr || slot->recordWidth == 0) return DFE_READ_FAILED;
  char path[kModulePathSize];
  if (!JoinPath(path, sizeof path, {context.storeDirectory, slot->fileName})) {
    return DFE_READ_FAILED;
  }
  uint8_t* block = nullptr;
  size_t length = 0;
  DataVersion fileVersion;
  if (!ReadModuleFile(path, &block, &length, &fileVersion)) return DFE_READ_FAILED;
  // A trailing partial record is not counted, so it is never written back either.
  slot->records.data = block;
  slot->records.capacity = length;
  slot->records.count = length / slot->recordWidth;
  slot->version = secondVersion;
  return 0;
}

Result ApplyImage(const ApplyContext& context, uint8_t* image, size_t imageSize, unsigned depth);

Result ApplyBundle(const ApplyContext& context, uint8_t* payload, size_t payloadLength,
                   uint16_t kind, unsigned depth)
{
  const size_t entries = kind & kBundleEntryCountMask;
  // Every entry is checked before any is applied, also those the version test will skip. The
  // nested images lie beyond the entry table, so applying one never changes an entry.
  if (CheckBundleLayout(payload, payloadLength, entries).verdict != BundleLayout::kSound) return DFE_BAD_DATA;
  for (size_t e = 0; e < entries; ++e) {
    const BundleEntry entry = DecodeBundleEntry(payload + e * kBundleEntrySize);
    if (!IsOlder(context.currentVersion, entry.version)) continue;
    const Result result = ApplyImage(context, payload + entry.imageOffset, entry.imageSize, depth + 1);
    if (result != 0) return result;
  }
  return 0;
}

// True when this build has already stamped a slot that the image names with a version its second
// version is not newer than.
bool OvertakenInThisBuild(const ApplyContext& context, uint16_t kind, const DataVersion& secondVersion)
{
  const auto overtaken = [&](const ModuleSlot& slot) {
    return slot.records.data != nullptr && !IsOlder(slot.version, secondVersion);
  };
  if (kind == kLinkedGroupKind) {
    const size_t group = context.slotCount < kLinkedGroupSize ? context.slotCount : kLinkedGroupSize;
    for (size_t p = 0; p < group; ++p) {
      if (overtaken(context.slots[p])) return true;
    }
    return false;
  }
  const int p = FindSlot(context.slots, context.slotCount, kind);
  return p >= 0 && overtaken(context.slots[p]);
}

Result ApplyRecordStream(const ApplyContext& context, uint8_t* payload, size_t payloadLength)
{
  size_t o = 0;
  while (o < payloadLength) {
    const size_t remaining = payloadLength - o;
    if (remaining < kUpdateRecordHeaderSize) return DFE_BAD_DATA;
    const size_t length = DecodeUpdateRecordHeader(payload + o).length;
    if (length > remaining - kUpdateRecordHeaderSize) return DFE_BAD_DATA;
    // Records that change one table at ascending indexes go in one pass over the table.
    const size_t run = ApplyRecordRun(context.slots, context.slotCount, payload + o, remaining);
    if (run != 0) {
      context.work->recordsApplied += RecordsIn(payload + o, run);
      context.work->bytesChecked += run;
      o += run;
      continue;
    }
    const size_t used = ApplyUpdateRecord(context.slots, context.slotCount, payload + o);
    if (used == 0) return DFE_BAD_DATA;
    ++context.work->recordsApplied;
    context.work->bytesChecked += used;
    o += used;
  }
  return 0;
}

Result ApplyImage(const ApplyContext& context, uint8_t* image, size_t imageSize, unsigned depth)
{
  if (depth > kMaxBundleDepth) return DFE_BAD_DATA;
  if (image == nullptr) return DFE_BAD_DATA;
  // The header's fields are decoded where the image lies; the image itself is not copied.
  ModuleHeader header;
  if (imageSize >= kModuleHeaderSize) DecodeModuleHeader(image, &header);
  if (TestImageHeader(header, imageSize, MinorField::kUnsigned) != ImageHeaderCheck::kPassed) return DFE_BAD_DATA;
  const size_t payloadLength = header.payloadLength;
  const uint16_t kind = header.kindWord;
  const bool bundle = (kind & kBundleFlag) != 0;
  const DataVersion& firstVersion = header.firstVersion;
  if (!bundle && !IsOlder(context.currentVersion, firstVersion)) return DFE_BAD_DATA;
  if (IsOlder(context.targetVersion, firstVersion)) return DFE_BAD_DATA;
  uint8_t* payload = image + kModuleHeaderSize;
  context.work->bytesChecked += payloadLength;
  if (Crc32(payload, payloadLength) != header.payloadCrc) return DFE_BAD_DATA;

  if (bundle) return ApplyBundle(context, payload, payloadLength, kind, depth);

  const DataVersion& secondVersion = header.secondVersion;
  if (OvertakenInThisBuild(context, kind, secondVersion)) return 0;
  if (kind == kLinkedGroupKind) {
    const size_t group = context.slotCount < kLinkedGroupSize ? context.slotCount : kLinkedGroupSize;
    for (size_t p = 0; p < group; ++p) {
      const Result result = LoadSlot(context, &context.slots[p], secondVersion);
      if (result != 0) return result;
    }
    for (size_t p = 0; p < group; ++p) context.slots[p].version = secondVersion;
  } else {
    const int p = FindSlot(context.slots, context.slotCount, kind);
    if (p >= 0) {
      const Result result = LoadSlot(context, &context.slots[p], secondVersion);
      if (result != 0) return result;
      context.slots[p].version = secondVersion;
    }
  }
  return ApplyRecordStream(context, payload, payloadLength);
}

}  // namespace

Result ApplyUpdateImage(ModuleSlot* slots, size_t slotCount, const DataVersion& currentVersion,
                        const DataVersion& targetVersion, const char* storeDirectory,
                        uint8_t* image, size_t imageSize)
{
  if (slots == nullptr) slotCount = 0;
  ApplyWork work;
  const ApplyContext context{slots, slotCount, currentVersion, targetVersion, storeDirectory, &work};
  const Result result = ApplyImage(context, image, imageSize, 0);
  g_recordsApplied.fetch_add(work.recordsApplied, std::memory_order_relaxed);
  g_bytesChecked.fetch_add(work.bytesChecked, std::memory_order_relaxed);
  return result;
}

BundleLayoutCheck CheckBundleLayout(const uint8_t* payload, size_t length, size_t entries)
{
  if (entries > length / kBundleEntrySize) return {BundleLayout::kTableBeyondPayload, 0};
  size_t nextFree = entries * kBundleEntrySize;  // the first byte no earlier part holds
  for (size_t e = 0; e < entries; ++e) {
    const BundleEntry entry = DecodeBundleEntry(payload + e * kBundleEntrySize);
    const size_t offset = entry.imageOffset;
    const size_t size = entry.imageSize;
    if (!FitsIn(length, offset, size)) return {BundleLayout::kOutsidePayload, e};
    if (offset < nextFree) return {BundleLayout::kOverlapping, e};
    nextFree = offset + size;
  }
  return {};
}

ApplyWork ApplyWorkSoFar()
{
  return {g_recordsApplied.load(std::memory_order_relaxed), g_bytesChecked.load(std::memory_order_relaxed)};
}

void ResetApplyWork()
{
  g_recordsApplied.store(0, std::memory_order_relaxed);
  g_bytesChecked.store(0, std::memory_order_relaxed);
}

size_t ApplyUpdateRecord(ModuleSlot* slots, size_t slotCount, uint8_t* record)
{
  if (slots == nullptr || slotCount == 0 || record == nullptr) return 0;
  const UpdateRecordHeader header = DecodeUpdateRecordHeader(record);
  const size_t length = header.length;
  const int position = FindSlot(slots, slotCount, header.moduleNumber);
  if (position < 0) return 0;
  ModuleSlot& slot = slots[position];
  if (length != slot.recordWidth) return 0;
  // Applying to a slot that was never loaded would later write it back over its table's file.
  if (slot.records.data == nullptr) return 0;
  // An insert into or a delete from a member table moves the ranges of the table before it.
  // With that table not loaded the moves would be lost and the members written back against
  // ranges that no longer fit them, so such a record is refused.
  const uint16_t operation = header.operation;
  const uint8_t code = static_cast<uint8_t>(operation & kOperationCodeMask);
  if (IsMemberTable(slot.moduleNumber) && (code == OP_INSERT || code == OP_DELETE) &&
      (position == 0 || slots[position - 1].records.data == nullptr)) {
    return 0;
  }
  uint8_t* payload = record + kUpdateRecordHeaderSize;
  if (Crc16(payload, length) != header.crc) return 0;
  RollingXor(payload, length, header.keyByte);
  if (!ApplyTableOperation(slots, static_cast<size_t>(position), operation, header.index, payload)) {
    return 0;
  }
  return kUpdateRecordHeaderSize + length;
}

}  // namespace kdx
