// The update build: whole-file installation or incremental application of update files to the
// live store folder, write-back of every touched table and merge of the incoming record.
#include "pipeline/update_build.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pipeline/input_names.h"
#include "common/failure_reason.h"
#include "common/memory.h"
#include "common/paths.h"
#include "engine/update_stream.h"
#include "modules/container.h"
#include "modules/module_sealing.h"
#include "platform/guard.h"
#include "platform/system.h"
#include "store/atomic_file.h"
#include "store/info_record.h"
#include "store/layout.h"

namespace kdx {
namespace {

const char* InputAt(const char* inputs, uint32_t i) { return inputs + size_t{i} * kPathSlotSize; }

// Every input slot holds a terminated path; an unterminated one is no path at all.
bool InputsTerminated(const char* inputs, uint32_t count)
{
  for (uint32_t i = 0; i < count; ++i) {
    if (SlotLength(InputAt(inputs, i)) >= kPathSlotSize) return false;
  }
  return true;
}

bool IsRecordInput(const char* path) { return EndsWithRecordName(path, SlotLength(path)); }

// True when name is the module file name of one of the thirty tables, letter case aside; the
// table's own spelling of it is then in out.
bool TableFileName(const char* name, char (&out)[UnflushedFiles::kNameSize])
{
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const SlotCatalogueEntry& table : kSlotCatalogue) {
    char own[kModuleFileNameSize];
    FormatModuleFileName(table.moduleNumber, own);
    size_t i = 0;
    while (own[i] != '\0' && lower(name[i]) == own[i]) ++i;
    if (own[i] == '\0' && name[i] == '\0' && i < sizeof out) {
      std::memcpy(out, own, i + 1);
      return true;
    }
  }
  return false;
}

// Adds a name to the files left to be flushed. False when it cannot be kept, so that no write
// goes unflushed unnoticed.
bool NoteUnflushed(UnflushedFiles* unflushed, const char* name)
{
  if (unflushed == nullptr) return true;
  const size_t len = SlotLength(name);
  if (unflushed->count >= kSlotCount + 1 || len >= UnflushedFiles::kNameSize) return false;
  char* slot = unflushed->names[unflushed->count];
  std::memcpy(slot, name, len + 1);
  unflushed->list[unflushed->count++] = slot;
  return true;
}

// Writes every loaded slot back, in catalogue order, with its version. Stops at the first
// failed write: the modules before it stay written. The records are scrambled where they lie
// on the way out (the slots are released right after), so no copy of a table is made. The files
// are renamed into place unflushed, named in *unflushed and handed to *ahead (when not null),
// which starts their writeback at once; the pipeline flushes them after verifying the store.
//
// The keys are drawn first, in catalogue order, and every table's records are scrambled and
// checksummed at once (SealModulePayloads shares that among threads); then the files are
// written one after another. A table that cannot be written (its path too long, its records too
// many for a module file, no key for it) stops the write-back where it did when each table was
// sealed just before its write: the tables before it are written, then it is refused.
Result WriteBackSlots(ModuleSlot* slots, const char* storeDirectory, UnflushedFiles* unflushed, WritebackAhead* ahead)
{
  enum class Stop { kNone, kPath, kLength, kKey };
  Stop stop = Stop::kNone;
  size_t order[kSlotCount];  // the slots of seals[i], in catalogue order
  PayloadSeal seals[kSlotCount];
  size_t n = 0;
  char path[kPathSlotSize];
  for (size_t p = 0; p < kSlotCount && stop == Stop::kNone; ++p) {
    ModuleSlot& slot = slots[p];
    if (slot.records.data == nullptr) continue;
    const size_t length = slot.records.count * slot.recordWidth;
    order[n] = p;
    if (!JoinPath(path, sizeof path, {storeDirectory, slot.fileName})) {
      stop = Stop::kPath;
    } else if (length > UINT32_MAX) {
      stop = Stop::kLength;
    } else {
      seals[n] = PayloadSeal{slot.records.data, length, WrapHeader{}};
      seals[n++].header.version = slot.version;
    }
  }
  const size_t sealed = SealModulePayloads(seals, n);
  FailureReason noKey;
  if (sealed < n) {
    stop = Stop::kKey;
    noKey = LastFailureReason();
  }
  // The slot the write-back stops at, when it stops.
  const size_t stopAt = stop == Stop::kNone ? 0 : order[sealed];
  for (size_t i = 0; i < sealed; ++i) {
    const ModuleSlot& slot = slots[order[i]];
    const FailureWhere table{.table = slot.moduleNumber};
    // Joined before, so it fits.
    (void)JoinPath(path, sizeof path, {storeDirectory, slot.fileName});
    // Only a rollback reads the file this one replaces again (its backed-up name keeps it): its
    // cached pages are given back first, so that the new file's take their place rather than
    // as much memory again.
    DropCachedPages(path);
    if (!WriteSealedModuleFile(path, seals[i].header, slot.records.data)) {
      return RefuseAfter(DFE_WRITE_FAILED, FailureCheck::kFileNotWritten, table);
    }
    if (!NoteUnflushed(unflushed, slot.fileName))
      return Refuse(DFE_WRITE_FAILED, FailureCheck::kTooManyFilesToFlush, table);
    if (ahead != nullptr) ahead->Start(path);
  }
  if (stop == Stop::kNone) return 0;
  const FailureWhere table{.table = slots[stopAt].moduleNumber};
  if (stop == Stop::kPath) return Refuse(DFE_WRITE_FAILED, FailureCheck::kPathTooLong, table);
  (void)JoinPath(path, sizeof path, {storeDirectory, slots[stopAt].fileName});
  DropCachedPages(path);
  if (stop == Stop::kLength) {
    (void)RefuseFalse(FailureCheck::kModuleFilePayloadTooLong);
  } else {
    RestoreFailureReason(noKey);
  }
  return RefuseAfter(DFE_WRITE_FAILED, FailureCheck::kFileNotWritten, table);
}

// The build proper, from the store's record to the merged record, on a slot table the caller
// set up and releases.
Result BuildWithSlots(ModuleSlot* slots, const char* storeDirectory, const char* storeRecordPath, const char* inputs,
                      uint32_t count, UnflushedFiles* unflushed, WritebackAhead* ahead)
{
  StoreInfoRecord record;
  record.size = kInfoRecordSize;
  DataVersion currentVersion;
  if (ReadInfoRecord(storeRecordPath, &record) == 0) currentVersion = record.currentVersion;

  if (count == 0) return Refuse(DFE_BAD_DATA, FailureCheck::kInputsMissing);
  if (inputs == nullptr) return Refuse(DFE_INVALID_ARG, FailureCheck::kInputsMissing);
  if (!InputsTerminated(inputs, count)) return Refuse(DFE_BAD_DATA, FailureCheck::kInputPathUnterminated);
  const char* incomingPath = nullptr;
  uint32_t incomingInput = 0;
  for (uint32_t i = 0; i < count && incomingPath == nullptr; ++i) {
    if (IsRecordInput(InputAt(inputs, i))) {
      incomingPath = InputAt(inputs, i);
      incomingInput = i;
    }
  }
  if (incomingPath == nullptr) return Refuse(DFE_BAD_DATA, FailureCheck::kInputsMissing);

  StoreInfoRecord incoming;
  incoming.size = kInfoRecordSize;
  const Result readIncoming = ReadInfoRecord(incomingPath, &incoming);
  if (readIncoming != 0) return Refuse(readIncoming, FailureCheck::kInfoRecordUnreadable, {.input = incomingInput});
  const DataVersion targetVersion = incoming.currentVersion;

  bool installed = false;
  const Result install = InstallWholeFiles(storeDirectory, inputs, count, &installed);
  if (install != 0) return install;
  if (!installed) {
    for (uint32_t i = 0; i < count; ++i) {
      const char* path = InputAt(inputs, i);
      if (IsRecordInput(path)) continue;
      const Result applied = ApplyUpdateFile(slots, currentVersion, targetVersion, storeDirectory, path);
      // The image's own reason, and which of the inputs it was.
      if (applied != 0) return RefuseAfter(applied, FailureCheck::kFileUnreadable, {.input = i});
    }
    const Result written = WriteBackSlots(slots, storeDirectory, unflushed, ahead);
    if (written != 0) return written;
  }
  // A merge that fails leaves the store's record naming the old version over the new tables:
  // the build has failed, and the pipeline puts the old tables back.
  if (!NoteUnflushed(unflushed, kRecordFileName)) return Refuse(DFE_WRITE_FAILED, FailureCheck::kTooManyFilesToFlush);
  const Result merged = MergeInfoRecord(storeRecordPath, incomingPath, Durability::kAtCommit);
  if (merged != 0) return Refuse(merged, FailureCheck::kInfoRecordNotMerged);
  if (ahead != nullptr) ahead->Start(storeRecordPath);
  return 0;
}

struct BuildWork {
  ModuleSlot* slots;
  const char* storeDirectory;
  const char* storeRecordPath;
  const char* inputs;
  uint32_t count;
  UnflushedFiles* unflushed;
  WritebackAhead* ahead;
  Result result = 0;
};

void BuildBody(void* context)
{
  auto& w = *static_cast<BuildWork*>(context);
  w.result = BuildWithSlots(w.slots, w.storeDirectory, w.storeRecordPath, w.inputs, w.count, w.unflushed, w.ahead);
}

}  // namespace

Result BuildStoreUpdate(const char* storeDirectory, const char* inputs, uint32_t count, UnflushedFiles* unflushed,
                        WritebackAhead* ahead)
{
  if (unflushed != nullptr) *unflushed = UnflushedFiles{};
  if (storeDirectory == nullptr) return Refuse(DFE_INVALID_ARG, FailureCheck::kPathTooLong);
  char storeRecordPath[kPathSlotSize];
  // No module and no record could be written into a folder whose record path does not fit.
  if (!JoinPath(storeRecordPath, sizeof storeRecordPath, {storeDirectory, kRecordFileName})) {
    return Refuse(DFE_WRITE_FAILED, FailureCheck::kPathTooLong);
  }
  ModuleSlot slots[kSlotCount];
  SetUpSlotTable(slots);
  BuildWork work{slots, storeDirectory, storeRecordPath, inputs, count, unflushed, ahead};
  // The tables' blocks are given back whatever ends the build; a fault then goes on to the
  // caller's guard, as it would have gone had it not been caught here.
  const bool returned = RunGuarded(BuildBody, &work);
  ReleaseSlotTable(slots);
  if (!returned) PassFaultOn();
  return work.result;
}

Result ApplyUpdateFile(ModuleSlot* slots, const DataVersion& currentVersion, const DataVersion& targetVersion,
                       const char* storeDirectory, const char* path)
{
  if (slots == nullptr || storeDirectory == nullptr) return Refuse(DFE_INVALID_ARG, FailureCheck::kInputsMissing);
  uint8_t* image = nullptr;
  size_t size = 0;
  if (path == nullptr) return Refuse(DFE_READ_FAILED, FailureCheck::kInputsMissing);
  if (!ReadWholeFile(path, &image, &size)) return RefuseAfter(DFE_READ_FAILED, FailureCheck::kFileUnreadable);
  const Result result =
      size == 0 ? Refuse(DFE_READ_FAILED, FailureCheck::kFileEmpty)
                : ApplyUpdateImage(slots, kSlotCount, currentVersion, targetVersion, storeDirectory, image, size);
  FreeAndNull(&image);
  return result;
}

Result InstallWholeFiles(const char* storeDirectory, const char* inputs, uint32_t count, bool* installed)
{
  if (installed == nullptr) return Refuse(DFE_INVALID_ARG, FailureCheck::kInputsMissing);
  *installed = true;
  if (count == 0) return 0;
  if (storeDirectory == nullptr || inputs == nullptr) return Refuse(DFE_INVALID_ARG, FailureCheck::kInputsMissing);
  if (!InputsTerminated(inputs, count)) return Refuse(DFE_BAD_DATA, FailureCheck::kInputPathUnterminated);

  constexpr size_t kPlainNameLength = 12;
  for (uint32_t i = 0; i < count; ++i) {
    const char* path = InputAt(inputs, i);
    const size_t len = SlotLength(path);
    if (len - FileNameOffset(path, len, LeadingSeparator::kIsPartOfTheName) != kPlainNameLength) {
      *installed = false;
      return 0;
    }
  }
  // The names come from received paths: only the thirty tables' own files are installed, so
  // nothing else (a name reaching outside the store folder, junk that every later backup and
  // file list would carry) enters the store. Any other name is refused before anything is copied.
  for (uint32_t i = 0; i < count; ++i) {
    const char* path = InputAt(inputs, i);
    if (IsRecordInput(path)) continue;
    const size_t len = SlotLength(path);
    char tableName[UnflushedFiles::kNameSize];
    if (!TableFileName(path + FileNameOffset(path, len, LeadingSeparator::kIsPartOfTheName), tableName)) {
      return Refuse(DFE_BAD_DATA, FailureCheck::kInputNameUnfit, {.input = i});
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    const char* path = InputAt(inputs, i);
    if (IsRecordInput(path)) continue;
    const size_t len = SlotLength(path);
    // Installed under the table's own spelling, whatever letter case the input's name has.
    char tableName[UnflushedFiles::kNameSize];
    char target[kPathSlotSize];
    if (!TableFileName(path + FileNameOffset(path, len, LeadingSeparator::kIsPartOfTheName), tableName) ||
        !JoinPath(target, sizeof target, {storeDirectory, tableName})) {
      return Refuse(DFE_WRITE_FAILED, FailureCheck::kPathTooLong);
    }
    if (!ReplaceFileByCopy(path, target, nullptr, nullptr))
      return Refuse(DFE_WRITE_FAILED, FailureCheck::kFileNotWritten, {.input = i});
  }
  return 0;
}

}  // namespace kdx
