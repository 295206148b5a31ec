// The build transaction behind fn_DFBuild: backup of the live store, classification of the
// received files, update build and verification under the first fault guard; commit (count
// reset, filing or staging clean-up, reload) or rollback (restore, count raised) under the second.
#include "build/pipeline.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "build/build_marker.h"
#include "build/input_names.h"
#include "build/recovery.h"
#include "build/update_build.h"
#include "common/grow_array.h"
#include "common/memory.h"
#include "common/paths.h"
#include "engine/slot_table.h"
#include "modules/catalogue.h"
#include "modules/verify.h"
#include "platform/platform.h"
#include "store/atomic_file.h"
#include "store/fs_helpers.h"
#include "store/info_record.h"
#include "store/layout.h"
#include "store/version.h"

namespace kdx {
namespace {

std::atomic<int> g_faultPoint{0};

void RaiseFaultAt(int point)
{
  if (g_faultPoint.load(std::memory_order_relaxed) == point) RaiseAccessViolationForTest();
}

// The backup's name list: names copied, each with its NUL, back to back; and beside it the
// digest of each file copied, in the same order, for the build marker and the restore.
struct NameList {
  char* data = nullptr;
  size_t used = 0;
  size_t capacity = 0;
  GrowArray digests;  // of FileDigest
};

const FileDigest* DigestsOf(const NameList& list)
{
  return reinterpret_cast<const FileDigest*>(list.digests.data);
}

bool SameNameAnyCase(const char* a, const char* b, size_t length)
{
  for (size_t i = 0; i < length; ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Names the library keeps for itself: the temporary files of replacements and the marker. A live
// file named so is no part of the store and is not backed up.
bool ReservedName(const char* name)
{
  constexpr size_t kMarkerLength = sizeof kBuildMarkerName - 1;
  if (IsTemporaryName(name)) return true;
  return std::strlen(name) == kMarkerLength && SameNameAnyCase(name, kBuildMarkerName, kMarkerLength);
}

// True when name (length characters) is among the listed names, letter case aside.
bool Listed(const NameList& list, const char* name, size_t length)
{
  for (size_t offset = 0; offset < list.used; offset += std::strlen(list.data + offset) + 1) {
    const char* listed = list.data + offset;
    if (std::strlen(listed) == length && SameNameAnyCase(listed, name, length)) return true;
  }
  return false;
}

bool RecordListed(const NameList& list)
{
  return Listed(list, kRecordFileName, sizeof kRecordFileName - 1);
}

// Room for needed more bytes: twice the capacity (10 bytes from none), or capacity + needed
// when that is more; new space zero-filled. False, with the list unchanged, for lack of memory.
bool MakeRoom(NameList* list, size_t needed)
{
  if (needed <= list->capacity - list->used) return true;
  if (needed > SIZE_MAX - list->capacity) return false;
  size_t capacity = list->capacity == 0 ? 10 : (list->capacity > SIZE_MAX / 2 ? SIZE_MAX : list->capacity * 2);
  if (capacity < list->capacity + needed) capacity = list->capacity + needed;
  auto* block = static_cast<char*>(AllocateZeroed(capacity));
  if (block == nullptr) return false;
  if (list->used != 0) std::memcpy(block, list->data, list->used);
  char* old = list->data;
  list->data = block;
  list->capacity = capacity;
  FreeAndNull(&old);
  return true;
}

// Copies every file of the live folder into the backup folder and lists the names copied.
// Answers whether the backup is complete: every file copied and listed. Sub-folders and
// symbolic links are not part of the live store and are passed over.
bool BackUpIntoList(const char* storeRoot, NameList* list)
{
  char live[kPathSlotSize];
  char backup[kPathSlotSize];
  if (!JoinPath(live, sizeof live, {storeRoot, kLiveFolder}) ||
      !JoinPath(backup, sizeof backup, {storeRoot, kBackupFolder})) {
    return false;
  }
  static_cast<void>(CreateFolder(backup));
  FindEntry entry;
  FindHandle find = FindFirstEntry(live, &entry);
  // A live folder that exists but cannot be listed cannot be backed up.
  if (find == nullptr) return !PathExists(live);
  bool complete = true;
  do {
    if (entry.isDirectory || entry.isLink || ReservedName(entry.name)) continue;
    const size_t len = std::strlen(entry.name);
    if (!MakeRoom(list, len + 1) || !EnsureCapacity(&list->digests, sizeof(FileDigest), 1)) {
      complete = false;
      continue;
    }
    char from[kPathSlotSize];
    char to[kPathSlotSize];
    FileDigest digest;
    if (!JoinPath(from, sizeof from, {live, entry.name}) || !JoinPath(to, sizeof to, {backup, entry.name}) ||
        !ReplaceFileByCopy(from, to, nullptr, &digest)) {
      complete = false;
      continue;
    }
    std::memcpy(list->data + list->used, entry.name, len + 1);
    list->used += len + 1;
    std::memcpy(list->digests.data + list->digests.count * sizeof(FileDigest), &digest, sizeof digest);
    ++list->digests.count;
  } while (FindNextEntry(find, &entry));
  FindCloseEntry(find);
  return complete;
}

// A listing that an I/O error cuts short looks like one that ended. Every live file the build
// may replace must be in the backup: the thirty module files, the record and the received
// whole files (inputs with a 12-character name). One of them that is in the live folder but was
// not listed makes the backup incomplete. Listed names cost no call.
bool BackupCoversTheBuild(const char* storeRoot, const NameList& list, const char* paths, uint32_t count)
{
  const auto covered = [&](const char* name, size_t length) {
    if (Listed(list, name, length)) return true;
    char fileName[kLongestMarkerName + 1];
    char path[kPathSlotSize];
    if (length >= sizeof fileName) return true;  // no such name is ever replaced
    std::memcpy(fileName, name, length);
    fileName[length] = '\0';
    return !JoinPath(path, sizeof path, {storeRoot, kLiveFolder, fileName}) || !PathExists(path);
  };
  for (const SlotCatalogueEntry& table : kSlotCatalogue) {
    char name[16];
    std::snprintf(name, sizeof name, "%s%03u.dll", kModulePrefix, static_cast<unsigned>(table.moduleNumber));
    if (!covered(name, std::strlen(name))) return false;
  }
  if (!covered(kRecordFileName, sizeof kRecordFileName - 1)) return false;
  constexpr size_t kPlainNameLength = 12;
  for (uint32_t i = 0; i < count; ++i) {
    const char* path = paths + size_t{i} * kPathSlotSize;
    const size_t len = SlotLength(path);
    if (len >= kPathSlotSize) continue;
    const size_t offset = FileNameOffset(path, len);
    if (len - offset == kPlainNameLength && !covered(path + offset, kPlainNameLength)) return false;
  }
  return true;
}

// Everything one run carries through both guards. Owned blocks are held here as plain
// pointers and released after the guards, so a fault never strands them.
struct Run {
  const char* storeRoot = nullptr;
  const char* paths = nullptr;
  uint32_t count = 0;
  StoreState* state = nullptr;
  char* kept = nullptr;
  uint32_t keptCount = 0;
  NameList names;
  bool allPlainNames = true;
  Result result = 0;
  // The marker's course: written once the backup is complete, removed at the commit point or
  // once the rollback is finished (every listed file back and the failed build counted).
  bool markerWritten = false;
  bool committed = false;
  bool restored = false;
  bool counted = false;
  char storeDirectory[kPathSlotSize] = {};
  char recordPath[kPathSlotSize] = {};
};

const char* InputAt(const char* paths, uint32_t i)
{
  return paths + size_t{i} * kPathSlotSize;
}

// The offset just after the last kPathSeparator of path, or 0 when it holds none.
size_t AfterLastSeparator(const char* path, size_t len)
{
  for (size_t i = len; i > 0; --i) {
    if (path[i - 1] == kPathSeparator) return i;
  }
  return 0;
}

bool HasSeparator(const char* path, size_t len)
{
  return std::memchr(path, kPathSeparator, len) != nullptr;
}

// Step 4: keeps inputs numbered 0 or 101 to 199. False with DFE_BAD_PATH when, while every name
// so far was plain, a path holds no separator (or a slot holds no terminated path at all).
bool ClassifyInputs(Run* run)
{
  constexpr size_t kPlainNameLength = 12;
  for (uint32_t i = 0; i < run->count; ++i) {
    const char* path = InputAt(run->paths, i);
    const size_t len = SlotLength(path);
    if (len >= kPathSlotSize) {
      run->result = DFE_BAD_PATH;
      return false;
    }
    if (run->allPlainNames) {
      if (!HasSeparator(path, len)) {
        run->result = DFE_BAD_PATH;
        return false;
      }
      if (len - AfterLastSeparator(path, len) != kPlainNameLength) run->allPlainNames = false;
    }
    const auto number = static_cast<uint8_t>(ModuleNumberOfPath(path));
    if (number == 0 || (number >= 101 && number <= 199)) {
      std::memcpy(run->kept + size_t{run->keptCount} * kPathSlotSize, path, kPathSlotSize);
      ++run->keptCount;
    }
  }
  return true;
}

void FirstStage(void* context)
{
  Run* run = static_cast<Run*>(context);
  // A marker left by an earlier run whose rollback could not be finished: that rollback comes
  // first. When its files cannot be put back, the backup they are kept in must not be
  // overwritten: build nothing. A marker that cannot be acted on at all protects nothing, and
  // this run's backup and marker take its place.
  if (BuildMarkerPresent(run->storeRoot) && RecoverInterruptedBuild(run->storeRoot) == DFE_WRITE_FAILED) {
    run->result = DFE_WRITE_FAILED;
    return;
  }
  // Without a copy of every live file a failed build could not be undone: build nothing.
  if (!BackUpIntoList(run->storeRoot, &run->names) ||
      !BackupCoversTheBuild(run->storeRoot, run->names, run->paths, run->count)) {
    run->result = DFE_WRITE_FAILED;
    return;
  }
  // From here on live files change; the marker says which backed-up files undo that, should the
  // process end before the run does. Without it nothing may change.
  if (!WriteBuildMarker(run->storeRoot, run->names.data, run->names.used, DigestsOf(run->names),
                        run->names.digests.count)) {
    run->result = DFE_WRITE_FAILED;
    return;
  }
  run->markerWritten = true;
  if (!ClassifyInputs(run)) return;
  UnflushedFiles unflushed;
  run->result = BuildStoreUpdate(run->storeDirectory, run->kept, run->keptCount, &unflushed);
  RaiseFaultAt(1);
  if (run->result == 0) run->result = VerifyStore(run->storeDirectory);
  // The build left its writes unflushed, so that the disk takes them while the store is
  // verified; they must be on stable storage before the commit removes the marker.
  if (run->result == 0 && !FlushFiles(run->storeDirectory, unflushed.list, unflushed.count)) {
    run->result = DFE_WRITE_FAILED;
  }
}

// The module number of a name for filing: the decimal digits from its sixth character, whole;
// only whether it is 0 matters.
bool NumberedForFiling(const char* name, size_t len)
{
  constexpr size_t kPrefixLength = 5;
  for (size_t i = kPrefixLength; i < len && name[i] >= '0' && name[i] <= '9'; ++i) {
    if (name[i] != '0') return true;
  }
  return false;
}

// Files one received input; false when its path holds no separator (filing ends there).
bool FileOneInput(const char* storeRoot, const char* path)
{
  const size_t len = SlotLength(path);
  if (len >= kPathSlotSize || !HasSeparator(path, len)) return false;
  const char* name = path + AfterLastSeparator(path, len);
  const size_t nameLen = len - static_cast<size_t>(name - path);
  if (StartsWithRecordName(name, nameLen)) return true;

  char target[kPathSlotSize];
  if (!NumberedForFiling(name, nameLen)) {
    // A package file keeps its own name.
    if (NameUnfitToFile(name, nameLen)) return true;
    if (JoinPath(target, sizeof target, {storeRoot, kPackageFolder, name})) {
      static_cast<void>(CopyFileCreatingFolders(path, target));
    }
    return true;
  }
  // A module update file goes into the folder of the version written after its first 13
  // characters, under those 13 characters and the version.
  constexpr size_t kStemLength = 13;
  if (nameLen <= kStemLength) return true;
  DataVersion version;
  if (!ParseVersion(name + kStemLength, &version)) return true;
  char versionText[kVersionTextSize];
  FormatVersionFolder(version, versionText, sizeof versionText);
  char fileName[kStemLength + kVersionTextSize];
  std::memcpy(fileName, name, kStemLength);
  std::memcpy(fileName + kStemLength, versionText, std::strlen(versionText) + 1);
  if (NameUnfitToFile(fileName, std::strlen(fileName))) return true;
  const char separator[2] = {kPathSeparator, '\0'};
  if (JoinPath(target, sizeof target, {storeRoot, kVersionFolders, versionText, separator, fileName})) {
    static_cast<void>(CopyFileCreatingFolders(path, target));
  }
  return true;
}

void FileReceivedInputs(Run* run)
{
  for (uint32_t i = 0; i < run->count; ++i) {
    if (!FileOneInput(run->storeRoot, InputAt(run->paths, i))) {
      run->result = DFE_BAD_PATH;
      return;
    }
  }
}

// Copies the listed files back, each tested against its digest when the list has them. True
// when every one was put back.
bool RestoreListed(const char* storeRoot, const char* names, size_t usedLength, const FileDigest* digests)
{
  if (storeRoot == nullptr) return false;
  if (names == nullptr) return usedLength == 0;
  char live[kPathSlotSize];
  char backup[kPathSlotSize];
  if (!JoinPath(live, sizeof live, {storeRoot, kLiveFolder}) ||
      !JoinPath(backup, sizeof backup, {storeRoot, kBackupFolder})) {
    return false;
  }
  bool all = true;
  size_t offset = 0;
  for (size_t i = 0; offset < usedLength; ++i) {
    const char* name = names + offset;
    const void* end = std::memchr(name, '\0', usedLength - offset);
    if (end == nullptr) return false;
    // A file that cannot be copied back does not keep the others from being restored.
    char from[kPathSlotSize];
    char to[kPathSlotSize];
    if (!JoinPath(from, sizeof from, {backup, name}) || !JoinPath(to, sizeof to, {live, name}) ||
        !ReplaceFileByCopy(from, to, digests != nullptr ? &digests[i] : nullptr, nullptr)) {
      all = false;
    }
    offset = static_cast<size_t>(static_cast<const char*>(end) - names) + 1;
  }
  return all;
}

// The end of a rollback: the marker goes once every listed file is back and the failed build is
// counted (a store whose record was not backed up has nothing to count in). Otherwise it stays,
// and the next attach (or run) finishes the rollback from the same backup.
void FinishRollback(Run* run)
{
  if (!run->markerWritten || !run->restored || (!run->counted && RecordListed(run->names))) return;
  static_cast<void>(RemoveBuildMarker(run->storeRoot));
}

void SecondStage(void* context)
{
  Run* run = static_cast<Run*>(context);
  if (run->result == 0) {
    static_cast<void>(ResetFailedBuildCount(run->recordPath));
    // The commit point. A marker that stayed would roll this build back at the next attach, so
    // a build whose marker cannot be removed has failed and is rolled back now.
    if (RemoveBuildMarker(run->storeRoot)) {
      run->committed = true;
    } else {
      run->result = DFE_WRITE_FAILED;
    }
  }
  if (run->result != 0) {
    run->restored = RestoreListed(run->storeRoot, run->names.data, run->names.used, DigestsOf(run->names));
    RaiseFaultAt(2);
    run->counted = IncrementFailedBuildCount(run->recordPath) == 0;
    FinishRollback(run);
    return;
  }
  RaiseFaultAt(2);
  // Past the commit point only the package, version and staging folders change: a run cut off
  // from here on leaves the new live store with its filing or clearing unfinished, which the
  // scans of the next load pass over (a cut-short filed file fails its own tests).
  if (run->allPlainNames) {
    ClearStagingFolders(run->storeRoot);
  } else {
    FileReceivedInputs(run);
  }
  if (run->state != nullptr) static_cast<void>(LoadStoreState(run->storeRoot, run->state));
}

}  // namespace

Result RunBuildPipeline(const char* storeRoot, const char* paths, uint32_t count, StoreState* state)
{
  if (paths == nullptr || count == 0 || storeRoot == nullptr) return DFE_INVALID_ARG;
  Run run;
  run.storeRoot = storeRoot;
  run.paths = paths;
  run.count = count;
  run.state = state;
  // The store's own paths must fit before anything is touched.
  if (!JoinPath(run.storeDirectory, sizeof run.storeDirectory, {storeRoot, kLiveFolder}) ||
      !JoinPath(run.recordPath, sizeof run.recordPath, {storeRoot, kLiveFolder, kRecordFileName})) {
    return DFE_INVALID_ARG;
  }
  // Only a 32-bit size can overflow here; the check is written so no compiler calls it void.
  size_t keptBytes = 0;
  if (__builtin_mul_overflow(size_t{count}, kPathSlotSize, &keptBytes)) return DFE_NO_MEMORY;
  run.kept = static_cast<char*>(AllocateZeroed(keptBytes));
  if (run.kept == nullptr) return DFE_NO_MEMORY;

  if (!RunGuarded(&FirstStage, &run)) run.result = DFE_BUILD_FAULT;
  if (!RunGuarded(&SecondStage, &run)) {
    if (run.result != 0) {
      run.counted = IncrementFailedBuildCount(run.recordPath) == 0;
      FinishRollback(&run);
    } else if (run.markerWritten && !run.committed && !RemoveBuildMarker(storeRoot)) {
      // A fault before the commit point of a sound build: the marker must go for the build to
      // stand. When it cannot, the next attach rolls the build back, and the run says it failed.
      run.result = DFE_WRITE_FAILED;
    }
  }
  FreeAndNull(&run.names.data);
  ClearGrowArray(&run.names.digests);
  FreeAndNull(&run.kept);
  return run.result;
}

bool BackupLiveStore(const char* storeRoot, char** names, size_t* usedLength)
{
  NameList list;
  if (storeRoot != nullptr) static_cast<void>(BackUpIntoList(storeRoot, &list));
  ClearGrowArray(&list.digests);
  if (names != nullptr) {
    *names = list.data;
  } else {
    FreeAndNull(&list.data);
  }
  if (usedLength != nullptr) *usedLength = list.used;
  return true;
}

bool RestoreLiveStore(const char* storeRoot, const char* names, size_t usedLength)
{
  static_cast<void>(RestoreListed(storeRoot, names, usedLength, nullptr));
  return true;
}

bool ClearStagingFolders(const char* storeRoot)
{
  if (storeRoot == nullptr) return true;
  for (const char* folder : {kStagingFolder10, kStagingFolder11, kVersionFolders, kPackageFolder, kStagingFolder16}) {
    char path[kPathSlotSize];
    if (JoinPath(path, sizeof path, {storeRoot, folder})) EmptyTree(path);
  }
  return true;
}

void SetBuildFaultPointForTest(int point)
{
  g_faultPoint.store(point, std::memory_order_relaxed);
}

}  // namespace kdx
