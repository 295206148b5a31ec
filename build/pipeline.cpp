// The build transaction behind fn_DFBuild: backup of the live store, classification of the
// received files, update build and verification under the first fault guard; commit (count
// reset, filing or staging clean-up, reload) or rollback (restore, count raised) under the second.
#include "build/pipeline.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "build/input_names.h"
#include "build/update_build.h"
#include "common/memory.h"
#include "common/paths.h"
#include "modules/catalogue.h"
#include "modules/verify.h"
#include "platform/platform.h"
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

// The backup's name list: names copied, each with its NUL, back to back.
struct NameList {
  char* data = nullptr;
  size_t used = 0;
  size_t capacity = 0;
};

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
    if (entry.isDirectory || entry.isLink) continue;
    const size_t len = std::strlen(entry.name);
    if (!MakeRoom(list, len + 1)) {
      complete = false;
      continue;
    }
    char from[kPathSlotSize];
    char to[kPathSlotSize];
    if (!JoinPath(from, sizeof from, {live, entry.name}) || !JoinPath(to, sizeof to, {backup, entry.name}) ||
        !CopyFileCreatingFolders(from, to)) {
      complete = false;
      continue;
    }
    std::memcpy(list->data + list->used, entry.name, len + 1);
    list->used += len + 1;
  } while (FindNextEntry(find, &entry));
  FindCloseEntry(find);
  return complete;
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
  // Without a copy of every live file a failed build could not be undone: build nothing.
  if (!BackUpIntoList(run->storeRoot, &run->names)) {
    run->result = DFE_WRITE_FAILED;
    return;
  }
  if (!ClassifyInputs(run)) return;
  run->result = BuildStoreUpdate(run->storeDirectory, run->kept, run->keptCount);
  RaiseFaultAt(1);
  if (run->result == 0) run->result = VerifyStore(run->storeDirectory);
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

void SecondStage(void* context)
{
  Run* run = static_cast<Run*>(context);
  if (run->result != 0) {
    RestoreLiveStore(run->storeRoot, run->names.data, run->names.used);
    RaiseFaultAt(2);
    static_cast<void>(IncrementFailedBuildCount(run->recordPath));
    return;
  }
  static_cast<void>(ResetFailedBuildCount(run->recordPath));
  RaiseFaultAt(2);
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
  if (!RunGuarded(&SecondStage, &run) && run.result != 0) {
    static_cast<void>(IncrementFailedBuildCount(run.recordPath));
  }
  FreeAndNull(&run.names.data);
  FreeAndNull(&run.kept);
  return run.result;
}

bool BackupLiveStore(const char* storeRoot, char** names, size_t* usedLength)
{
  NameList list;
  if (storeRoot != nullptr) static_cast<void>(BackUpIntoList(storeRoot, &list));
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
  if (storeRoot == nullptr || names == nullptr) return true;
  char live[kPathSlotSize];
  char backup[kPathSlotSize];
  if (!JoinPath(live, sizeof live, {storeRoot, kLiveFolder}) ||
      !JoinPath(backup, sizeof backup, {storeRoot, kBackupFolder})) {
    return true;
  }
  size_t offset = 0;
  while (offset < usedLength) {
    const char* name = names + offset;
    const void* end = std::memchr(name, '\0', usedLength - offset);
    if (end == nullptr) break;
    // A file that cannot be copied back does not keep the others from being restored.
    char from[kPathSlotSize];
    char to[kPathSlotSize];
    if (JoinPath(from, sizeof from, {backup, name}) && JoinPath(to, sizeof to, {live, name})) {
      static_cast<void>(CopyFileCreatingFolders(from, to));
    }
    offset = static_cast<size_t>(static_cast<const char*>(end) - names) + 1;
  }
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
