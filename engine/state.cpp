// Loading the store state: the record, the package and version-folder scans with their tidying
// rules, and the list of live-store files.
#include "engine/state.h"

#include <cstdint>
#include <cstring>

#include "common/memory.h"
#include "common/paths.h"
#include "engine/sorted_batch.h"
#include "format/catalogue.h"
#include "modules/container.h"
#include "platform/file_calls.h"
#include "platform/folder_part.h"
#include "store/atomic_file.h"
#include "store/fs_helpers.h"
#include "store/info_record.h"
#include "store/layout.h"
#include "format/version.h"

namespace kdx {
namespace {

// Walk paths are limited to 1023 characters, so every path built from the root and a relative
// path found by a walk fits here, as does the root with any folder and file name of the store.
constexpr size_t kWalkPathSize = 1024;

// The packages kept from the package folder at most.
constexpr size_t kMaxKeptPackages = 4;
// Version-folder files beyond this many are thinned by the hundred-build rule.
constexpr size_t kVersionFileLimit = 100;
constexpr uint32_t kBuildsBehind = 100;

// The folder whose files a scan reads: held open while its files come one after another, so
// that each file is opened by its name alone (FileOpenReadIn).
class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder() { FolderClose(handle_); }

  // The folder part of path (up to its last separator) opened, the one held when it is the
  // same; null when it cannot be opened (its files then count as unreadable).
  FolderHandle For(const char* path, size_t folderLength)
  {
    if (folderLength == length_ && std::memcmp(path, path_, folderLength) == 0) return handle_;
    FolderClose(handle_);
    handle_ = nullptr;
    length_ = 0;
    if (folderLength >= sizeof path_) return nullptr;
    std::memcpy(path_, path, folderLength);
    path_[folderLength] = '\0';
    length_ = folderLength;
    handle_ = FolderOpen(path_);
    return handle_;
  }

 private:
  FolderHandle handle_ = nullptr;
  char path_[kWalkPathSize] = {};
  size_t length_ = 0;  // 0: none held
};

// The walk context of the three scans; WalkTree reads only the flags at its start.
struct ScanContext {
  WalkContext walk;
  uint32_t kind;
  StoreState* state;
  SortedBatch* batch;  // of the array the scan adds to
  HeldFolder* folder;  // of the files the scan reads
};

// Drops the first `dropped` entries of array and moves the rest to the front; the freed tail
// is zeroed, as a grown block is.
void DropFront(GrowArray* array, size_t dropped)
{
  if (dropped == 0 || dropped > array->count) return;
  const size_t kept = array->count - dropped;
  std::memmove(array->data, array->data + dropped * kPackageEntrySize, kept * kPackageEntrySize);
  std::memset(array->data + kept * kPackageEntrySize, 0, dropped * kPackageEntrySize);
  array->count = kept;
}

// Deletes the file of the package at index: root + relativePath.
void DeleteEntryFile(const StoreState& state, size_t index)
{
  char path[kWalkPathSize];
  if (!JoinPath(path, sizeof path, {state.root, Entries(state.packages)[index].relativePath})) return;
  DeleteFileForced(path);
}

// The path below the state's root, copied into relative. False when path is not longer than
// the root or the rest does not fit relativePath: such a file is left out of the lists.
bool RelativePathOf(const StoreState& state, const char* path, char relative[kRelativePathSize])
{
  const size_t rootLength = std::strlen(state.root);
  const size_t pathLength = std::strlen(path);
  if (pathLength <= rootLength) return false;
  return JoinPath(relative, kRelativePathSize, {path + rootLength});
}

// The version text of a version-folder scan event: what follows the second-to-last separator.
// Null when the path has fewer than two separators or that text begins with a separator.
const char* VersionTextOf(const char* path)
{
  const char* last = nullptr;
  const char* secondLast = nullptr;
  for (const char* p = path; *p != '\0'; ++p) {
    if (IsAnySeparator(*p)) {
      secondLast = last;
      last = p;
    }
  }
  if (secondLast == nullptr) return nullptr;
  const char* text = secondLast + 1;
  if (IsAnySeparator(*text)) return nullptr;
  return text;
}

// The entry of a package file: false when its header fails the tests (or it cannot be read:
// a missing file fails there too) or its path does not fit. The file is opened in the held
// folder where there is one, else by its path.
bool PackageEntryOf(const StoreState& state, const char* path, HeldFolder* folder, PackageEntry* entry)
{
  *entry = PackageEntry{};
  if (!RelativePathOf(state, path, entry->relativePath)) return false;
  DataVersion first{};
  DataVersion second{};
  uint32_t moduleNumber = 0;
  const size_t folderLength = FolderPartLength(path);
  const Result read =
      folder != nullptr && folderLength != 0
          ? ReadModuleHeaderIn(folder->For(path, folderLength), path + folderLength, &first, &second, &moduleNumber)
          : ReadModuleHeader(path, &first, &second, &moduleNumber);
  if (read != 0) return false;
  entry->lastBuild = second.build;
  entry->firstBuild = first.build;
  entry->moduleCode = ModuleCodeOfNumber(moduleNumber);
  entry->moduleNumber = moduleNumber;
  return true;
}

bool StoreEntryOf(const StoreState& state, const char* path, PackageEntry* entry)
{
  const char* name = nullptr;
  for (const char* p = path; *p != '\0'; ++p)
    if (IsAnySeparator(*p)) name = p + 1;
  if (name == nullptr) return false;
  *entry = PackageEntry{};
  if (!RelativePathOf(state, path, entry->relativePath)) return false;
  entry->lastBuild = state.currentVersion.build;
  entry->firstBuild = state.currentVersion.build;
  // Module numbers are 8-bit values; the family prefix itself is not checked.
  entry->moduleNumber = static_cast<uint32_t>(ModuleNumberOfPath(name)) & 0xFFu;
  entry->moduleCode = ModuleCodeOfNumber(entry->moduleNumber);
  return true;
}

// Into the scan's batch, or straight into the array.
void AddEntry(GrowArray* array, SortedBatch* batch, const PackageEntry& entry)
{
  if (batch != nullptr) {
    batch->Add(entry);
  } else if (EnsureCapacity(array, kPackageEntrySize, 1)) {
    InsertSorted(array, entry);
  }
}

void AddPackage(StoreState* state, const char* path, SortedBatch* batch, HeldFolder* folder)
{
  // The temporary of a filing that an ended process left is no package, whole or not; the next
  // attach deletes it.
  if (path != nullptr && IsTemporaryName(path + FolderPartLength(path))) return;
  PackageEntry entry;
  if (state != nullptr && path != nullptr && PackageEntryOf(*state, path, folder, &entry))
    AddEntry(&state->packages, batch, entry);
}

void OnVersionFolderEvent(uint32_t event, const char* path, const ScanContext& scan)
{
  StoreState* state = scan.state;
  const char* text = VersionTextOf(path);
  if (text == nullptr) return;
  DataVersion version{};
  if (!ParseVersion(text, &version)) return;

  const bool covered = version.build <= state->newestPackageBuild;
  if ((event & 1) != 0) {
    // A folder event: a version folder that the kept packages cover goes with its contents.
    if ((event & 2) == 0 && covered) (void)RemoveTree(path);
    return;
  }
  if (covered)
    DeleteFileForced(path);
  else
    AddPackage(state, path, scan.batch, scan.folder);
}

int32_t OnScanEvent(uint32_t event, const char* path, void* context)
{
  auto* scan = static_cast<ScanContext*>(context);
  if (scan == nullptr || scan->state == nullptr || path == nullptr) return 0;
  switch (scan->kind) {
    case SCAN_PACKAGES:
      if ((event & 1) == 0) AddPackage(scan->state, path, scan->batch, scan->folder);
      break;
    case SCAN_LIVE_STORE:
      if ((event & 1) == 0) {
        PackageEntry entry;
        if (StoreEntryOf(*scan->state, path, &entry)) AddEntry(&scan->state->storeFiles, scan->batch, entry);
      }
      break;
    case SCAN_VERSION_FOLDERS: OnVersionFolderEvent(event, path, *scan); break;
    default: break;
  }
  return 0;
}

// Walks root + folder with the kind's flags.
void Scan(StoreState* state, const char* folder, uint32_t kind, uint32_t flags)
{
  char path[kWalkPathSize];
  if (!JoinPath(path, sizeof path, {state->root, folder})) return;
  SortedBatch batch(kind == SCAN_LIVE_STORE ? &state->storeFiles : &state->packages);
  HeldFolder held;
  ScanContext context{{flags}, kind, state, &batch, &held};
  (void)WalkTree(path, OnScanEvent, &context);
  batch.Finish();
}

// Keeps the newest unbroken run of packages: each begins at the build after the one where the
// previous one ends. The files of dropped packages stay on disk.
void KeepNewestChain(GrowArray* packages)
{
  const size_t n = packages->count;
  if (n < 2) return;
  const PackageEntry* entries = Entries(*packages);
  for (size_t i = n - 1; i-- > 0;) {
    if (uint64_t{entries[i].lastBuild} + 1 != entries[i + 1].firstBuild) {
      DropFront(packages, i + 1);
      return;
    }
  }
}

// Keeps the newest four packages and deletes the files of the older ones, newest first.
void LimitPackages(StoreState* state)
{
  GrowArray* packages = &state->packages;
  if (packages->count <= kMaxKeptPackages) return;
  const size_t dropped = packages->count - kMaxKeptPackages;
  for (size_t i = dropped; i-- > 0;) DeleteEntryFile(*state, i);
  DropFront(packages, dropped);
}

// With no package from the package folder and more than a hundred version-folder files, deletes
// the entries up to the newest one that begins a hundred or more builds behind the store.
void ApplyHundredBuildRule(StoreState* state)
{
  GrowArray* packages = &state->packages;
  const uint32_t current = state->currentVersion.build;
  if (packages->count <= kVersionFileLimit || current <= kBuildsBehind) return;
  const PackageEntry* entries = Entries(*packages);
  for (size_t i = packages->count; i-- > 0;) {
    // firstBuild + 100 <= current, without the sum wrapping.
    if (entries[i].firstBuild <= current - kBuildsBehind) {
      for (size_t j = i + 1; j-- > 0;) DeleteEntryFile(*state, j);
      DropFront(packages, i + 1);
      return;
    }
  }
}

}  // namespace

void AddPackageFile(StoreState* state, const char* path) { AddPackage(state, path, nullptr, nullptr); }

void AddStoreFile(StoreState* state, const char* path)
{
  PackageEntry entry;
  if (state != nullptr && path != nullptr && StoreEntryOf(*state, path, &entry))
    AddEntry(&state->storeFiles, nullptr, entry);
}

Result ClearStoreState(StoreState* state)
{
  if (state == nullptr) return 0;
  FreeAndNull(&state->storeFiles.data);
  FreeAndNull(&state->packages.data);
  *state = StoreState{};
  return 0;
}

Result LoadStoreState(const char* root, StoreState* state)
{
  if (root == nullptr || state == nullptr) return DFE_INVALID_ARG;
  // A root that does not fit the state's copy is refused like a missing one.
  if (std::strlen(root) >= sizeof state->root) return DFE_INVALID_ARG;

  (void)ClearStoreState(state);
  state->family = 0;
  std::memcpy(state->root, root, std::strlen(root) + 1);

  // A root that fits the state's copy leaves room here for every store path.
  char recordPath[kWalkPathSize];
  if (!JoinPath(recordPath, sizeof recordPath, {root, kLiveFolder, kRecordFileName})) return DFE_READ_FAILED;
  StoreInfoRecord record{};
  record.size = static_cast<uint32_t>(kInfoRecordSize);
  const Result read = ReadInfoRecord(recordPath, &record);
  if (read != 0) return read;
  state->currentVersion = record.currentVersion;
  state->baseVersion = record.baseVersion;
  state->failedBuildCount = record.failedBuildCount;

  Scan(state, kPackageFolder, SCAN_PACKAGES, WALK_FILES);
  KeepNewestChain(&state->packages);
  LimitPackages(state);
  if (state->packages.count > 0) {
    const PackageEntry* entries = Entries(state->packages);
    state->newestPackageBuild = entries[state->packages.count - 1].lastBuild;
    state->oldestPackageBuild = entries[0].firstBuild;
  }

  Scan(state, kVersionFolders, SCAN_VERSION_FOLDERS, WALK_RECURSE | WALK_FILES | WALK_DIR_EVENTS);
  if (state->newestPackageBuild == 0 && state->oldestPackageBuild == 0) {
    ApplyHundredBuildRule(state);
    if (state->packages.count > 0) state->oldestPackageBuild = Entries(state->packages)[0].firstBuild;
  }

  Scan(state, kLiveFolder, SCAN_LIVE_STORE, WALK_FILES);
  return 0;
}

}  // namespace kdx
