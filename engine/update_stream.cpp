// Update images applied where they lie: the header tests, bundles, loading and stamping of the
// named tables, and the stream of UpdateRecords.
#include "engine/update_stream.h"

#include <atomic>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/failure_reason.h"
#include "common/paths.h"
#include "engine/record_run.h"
#include "format/catalogue.h"
#include "format/file_headers.h"
#include "format/version.h"
#include "modules/container.h"
#include "platform/guard.h"
#include "store/stretch_read.h"

namespace kdx {
namespace {

// A module file's path is formed in a path slot, as every path formed from the store root is:
// the longest root the library accepts leaves room for it.
constexpr size_t kModulePathSize = kPathSlotSize;

std::atomic<uint64_t> g_recordsApplied{0};
std::atomic<uint64_t> g_bytesChecked{0};

// Records why a bundle's layout is refused; answers DFE_BAD_DATA.
Result RefuseBundleLayout(const BundleLayoutCheck& layout, size_t entries, size_t payloadLength)
{
  const auto entry = static_cast<int64_t>(layout.entry);
  const auto offset = static_cast<int64_t>(layout.entry * kBundleEntrySize);
  switch (layout.verdict) {
    case BundleLayout::kTableBeyondPayload:
      return Refuse(DFE_BAD_DATA, FailureCheck::kBundleEntriesBeyondPayload,
                    {.hasValues = true, .value = entries * kBundleEntrySize, .other = payloadLength});
    case BundleLayout::kOverlapping:
      return Refuse(DFE_BAD_DATA, FailureCheck::kBundleEntriesOverlap, {.entry = entry, .offset = offset});
    default: return Refuse(DFE_BAD_DATA, FailureCheck::kBundleEntryOutsidePayload, {.entry = entry, .offset = offset});
  }
}

bool IsOlder(const DataVersion& a, const DataVersion& b) { return CompareVersion(a, b) > 0; }

// The versions, store directory and slot table shared by an image and every image nested in it,
// and the work counted while they are applied.
struct ApplyContext {
  ModuleSlot* slots;
  size_t slotCount;
  const DataVersion& currentVersion;
  const DataVersion& targetVersion;
  const char* storeDirectory;
  ApplyWork* work;
  StretchReader* reader;  // shares the reading of the tables loaded
};

// The records in the first `bytes` bytes of a stream, whole records back to back.
uint64_t RecordsIn(const uint8_t* stream, size_t bytes)
{
  uint64_t records = 0;
  for (size_t o = 0; o < bytes; o += kUpdateRecordHeaderSize + LoadU16(stream + o)) ++records;
  return records;
}

// Reads the module files of the count slots from slots[0] that are not loaded yet into their
// records, their reading shared (ReadModuleFiles); each file's own version gives way to the
// image's second version at once. The result is that of loading one slot after another until
// one fails: the slots before it loaded, it and those after it not.
Result LoadSlots(const ApplyContext& context, ModuleSlot* slots, size_t count, const DataVersion& secondVersion)
{
  ModuleFileLoad loads[kLinkedGroupSize];
  char paths[kLinkedGroupSize][kModulePathSize];
  ModuleSlot* loading[kLinkedGroupSize];
  if (count > kLinkedGroupSize) count = kLinkedGroupSize;
  size_t n = 0;
  Result refused = 0;
  FailureReason refusal;
  for (size_t p = 0; p < count && refused == 0; ++p) {
    ModuleSlot* slot = &slots[p];
    if (slot->records.data != nullptr) continue;
    const FailureWhere table{.table = slot->moduleNumber};
    if (context.storeDirectory == nullptr || slot->recordWidth == 0) {
      refused = Refuse(DFE_READ_FAILED, FailureCheck::kFileUnreadable, table);
    } else if (!JoinPath(paths[n], sizeof paths[n], {context.storeDirectory, slot->fileName})) {
      refused = Refuse(DFE_READ_FAILED, FailureCheck::kPathTooLong, table);
    } else {
      loads[n].path = paths[n];
      loading[n++] = slot;
    }
    if (refused != 0) refusal = LastFailureReason();
  }
  const size_t loaded = ReadModuleFiles(loads, n, *context.reader);
  for (size_t i = 0; i < loaded; ++i) {
    // A trailing partial record is not counted, so it is never written back either.
    ModuleSlot* slot = loading[i];
    slot->records.data = loads[i].block;
    slot->records.capacity = loads[i].length;
    slot->records.count = loads[i].length / slot->recordWidth;
    slot->version = secondVersion;
  }
  if (loaded < n)
    return RefuseAfter(DFE_READ_FAILED, FailureCheck::kFileUnreadable, {.table = loading[loaded]->moduleNumber});
  if (refused != 0) RestoreFailureReason(refusal);
  return refused;
}

Result ApplyImage(const ApplyContext& context, uint8_t* image, size_t imageSize, unsigned depth);

Result ApplyBundle(const ApplyContext& context, uint8_t* payload, size_t payloadLength, uint16_t kind, unsigned depth)
{
  const size_t entries = kind & kBundleEntryCountMask;
  // Every entry is checked before any is applied, also those the version test will skip. The
  // nested images lie beyond the entry table, so applying one never changes an entry.
  const BundleLayoutCheck layout = CheckBundleLayout(payload, payloadLength, entries);
  if (layout.verdict != BundleLayout::kSound) return RefuseBundleLayout(layout, entries, payloadLength);
  for (size_t e = 0; e < entries; ++e) {
    const BundleEntry entry = DecodeBundleEntry(payload + e * kBundleEntrySize);
    if (!IsOlder(context.currentVersion, entry.version)) continue;
    const Result result = ApplyImage(context, payload + entry.imageOffset, entry.imageSize, depth + 1);
    if (result != 0) return RefuseAfter(result, FailureCheck::kNone, {.entry = static_cast<int64_t>(e)});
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
  // Each table's edits are kept and written once, with the result of one record at a time.
  size_t applied = 0;
  const Result result = ApplyRecords(context.slots, context.slotCount, payload, payloadLength, &applied);
  context.work->recordsApplied += RecordsIn(payload, applied);
  context.work->bytesChecked += applied;
  return result;
}

Result ApplyImage(const ApplyContext& context, uint8_t* image, size_t imageSize, unsigned depth)
{
  if (depth > kMaxBundleDepth) {
    return Refuse(DFE_BAD_DATA, FailureCheck::kBundleTooDeep,
                  {.hasValues = true, .value = depth, .other = kMaxBundleDepth});
  }
  if (image == nullptr) return Refuse(DFE_BAD_DATA, FailureCheck::kImageTooShort);
  // The header's fields are decoded where the image lies; the image itself is not copied.
  ModuleHeader header;
  if (imageSize >= kModuleHeaderSize) DecodeModuleHeader(image, &header);
  if (!TestImageHeader(header, imageSize, MinorField::kUnsigned)) return DFE_BAD_DATA;
  const size_t payloadLength = header.payloadLength;
  const uint16_t kind = header.kindWord;
  const bool bundle = (kind & kBundleFlag) != 0;
  const DataVersion& firstVersion = header.firstVersion;
  if (!bundle && !IsOlder(context.currentVersion, firstVersion)) {
    return Refuse(DFE_BAD_DATA, FailureCheck::kImageNotNewerThanStore, {.offset = kImageFirstVersion});
  }
  if (IsOlder(context.targetVersion, firstVersion)) {
    return Refuse(DFE_BAD_DATA, FailureCheck::kImageBeyondTarget, {.offset = kImageFirstVersion});
  }
  uint8_t* payload = image + kModuleHeaderSize;
  context.work->bytesChecked += payloadLength;
  const uint32_t crc = Crc32(payload, payloadLength);
  if (crc != header.payloadCrc) {
    return Refuse(DFE_BAD_DATA, FailureCheck::kImageCrcMismatch,
                  {.offset = kImagePayloadCrc, .hasValues = true, .value = header.payloadCrc, .other = crc});
  }

  if (bundle) return ApplyBundle(context, payload, payloadLength, kind, depth);

  const DataVersion& secondVersion = header.secondVersion;
  if (OvertakenInThisBuild(context, kind, secondVersion)) return 0;
  if (kind == kLinkedGroupKind) {
    const size_t group = context.slotCount < kLinkedGroupSize ? context.slotCount : kLinkedGroupSize;
    // The group's files are read together.
    const Result result = LoadSlots(context, context.slots, group, secondVersion);
    if (result != 0) return result;
    for (size_t p = 0; p < group; ++p) context.slots[p].version = secondVersion;
  } else {
    const int p = FindSlot(context.slots, context.slotCount, kind);
    if (p >= 0) {
      const Result result = LoadSlots(context, &context.slots[p], 1, secondVersion);
      if (result != 0) return result;
      context.slots[p].version = secondVersion;
    }
  }
  return ApplyRecordStream(context, payload, payloadLength);
}

// One application of an image, as the guarded body runs it.
struct ApplyRun {
  const ApplyContext* context;
  uint8_t* image;
  size_t imageSize;
  Result result = 0;
};

void ApplyBody(void* context)
{
  auto& run = *static_cast<ApplyRun*>(context);
  run.result = ApplyImage(*run.context, run.image, run.imageSize, 0);
}

}  // namespace

Result ApplyUpdateImage(ModuleSlot* slots, size_t slotCount, const DataVersion& currentVersion,
                        const DataVersion& targetVersion, const char* storeDirectory, uint8_t* image, size_t imageSize)
{
  if (slots == nullptr) slotCount = 0;
  ApplyWork work;
  StretchReader reader;
  const ApplyContext context{slots, slotCount, currentVersion, targetVersion, storeDirectory, &work, &reader};
  // In a fault guard of the application's own, so that the reader's workers are stopped before a
  // fault goes on to the caller's guard.
  ApplyRun run{&context, image, imageSize};
  const bool sound = RunGuarded(ApplyBody, &run);
  reader.Stop();
  if (!sound) PassFaultOn();
  const Result result = run.result;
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

}  // namespace kdx
