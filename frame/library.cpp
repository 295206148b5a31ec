// The library's globals and its process attach and detach: the store root formed from the
// library's own path, the standing folders, the attach-time load, and the teardown.
#include "frame/library.h"

#include <cstring>

#include "common/version.h"
#include "platform/folder_part.h"
#include "platform/guard.h"
#include "platform/library_entry.h"
#include "platform/system.h"
#include "pipeline/build_marker.h"
#include "pipeline/recovery.h"
#include "store/atomic_file.h"
#include "store/fs_helpers.h"
#include "store/layout.h"
#include "store/ownership.h"

namespace kdx {

constinit char StoreRoot[kPathSlotSize] = {};
constinit StoreState TheStoreState{};
constinit PlatformLock* StoreLock = nullptr;

namespace {

constinit bool g_storeRootFormed = false;

static_assert(sizeof kLiveFolder - 1 <= kLongestStoreFolder && sizeof kVersionFolders - 1 <= kLongestStoreFolder &&
                  sizeof kPackageFolder - 1 <= kLongestStoreFolder && sizeof kBackupFolder - 1 <= kLongestStoreFolder,
              "every store folder fits the room the root leaves");
static_assert(sizeof kRecordFileName - 1 == kStoreFileNameLength, "store file names are 12 characters");
static_assert(kLongestVersionFolderText + 1 <= kVersionTextSize, "a version folder's text fits its buffer");
static_assert(kLongestStoreFolder + sizeof kTemporaryPrefix - 1 + kStoreFileNameLength <= kLongestFormedTail &&
                  sizeof kBackupFolder - 1 + sizeof kTemporaryPrefix - 1 + sizeof kBuildMarkerName - 1 <=
                      kLongestFormedTail &&
                  sizeof kStoreLockName - 1 <= kLongestFormedTail,
              "the temporaries, the marker and the lock file fit the room the root leaves");

// Recovery and load of the attach, and every reload, hold the store's lock: the load tidies
// the package and version folders, and the recovery must not take a running build of another
// process for an interrupted one. The attach always recovers; a reload only when it finds an
// interrupted build's marker (it holds the lock, so no build is under way). Without the lock
// (a store that cannot be written, as on a read-only disk) the store is only loaded, since
// nothing could be put back anyway; but a marker that stands then says that the live store may
// hold a build cut off halfway, some tables new and some old: such a store is unusable, and the
// queries answer the failure instead of a version.
Result RecoverAndLoad(bool atAttach)
{
  StoreOwnership owner(StoreRoot);
  if (!owner.held()) {
    if (BuildMarkerPresent(StoreRoot)) {
      (void)ClearStoreState(&TheStoreState);
      return Refuse(DFE_WRITE_FAILED, FailureCheck::kStoreUnusable);
    }
    return LoadStoreState(StoreRoot, &TheStoreState);
  }
  // A standing folder that is a link would take the tidying and the recovery out of the store.
  if (CheckStandingFolders(StoreRoot) != 0) {
    (void)ClearStoreState(&TheStoreState);
    return DFE_WRITE_FAILED;
  }
  const Result recovered = atAttach || BuildMarkerPresent(StoreRoot) ? RecoverInterruptedBuild(StoreRoot) : Result{0};
  const Result loaded = LoadStoreState(StoreRoot, &TheStoreState);
  return recovered != 0 ? recovered : loaded;
}

// Forms StoreRoot from the path of the module that holds this code: its folder part followed
// by "ZT11" and the separator. DFE_INVALID_ARG, with StoreRoot left empty, when the path cannot
// be had or the root would leave too little room for the paths formed from it.
Result FormStoreRoot()
{
  char modulePath[kPathSlotSize];
  if (!GetModulePath(reinterpret_cast<const void*>(&FormStoreRoot), modulePath, sizeof modulePath))
    return DFE_INVALID_ARG;
  // Without any separator the path stays whole, as the loader gave it.
  const size_t folderLength = FolderPartLength(modulePath);
  if (folderLength > 0) modulePath[folderLength] = '\0';

  const char separator[2] = {kPathSeparator, '\0'};
  char root[kPathSlotSize];
  if (!JoinPath(root, sizeof root, {modulePath, kStoreRootFolder, separator})) return DFE_INVALID_ARG;
  if (std::strlen(root) > kLongestStoreRoot) return DFE_INVALID_ARG;
  std::memcpy(StoreRoot, root, std::strlen(root) + 1);
  return 0;
}

// The standing folders, in this order; the live store folder is never made here. Failures are
// not looked at: a missing folder shows later as an empty scan or a failed copy.
void MakeStandingFolders()
{
  for (const char* folder : {kVersionFolders, kBackupFolder, kPackageFolder}) {
    char path[kPathSlotSize];
    if (JoinPath(path, sizeof path, {StoreRoot, folder})) (void)MakeDirectories(path);
  }
}

}  // namespace

bool StoreRootFormed() { return g_storeRootFormed; }

void ReloadStoreState()
{
  if (!g_storeRootFormed) return;
  const Result result = RecoverAndLoad(false);
  // Only the attach reports a failed load; an interrupted build that is still not rolled back
  // is reported by every reload too, for the store stays unusable until it is.
  TheStoreState.loadStatus = BuildMarkerPresent(StoreRoot) ? (result != 0 ? result : Result{DFE_WRITE_FAILED}) : 0;
}

namespace {

void AttachWork()
{
  StoreLock = CreateLock();
  if (StoreLock == nullptr) {
    // Without the lock no export may change anything: the store is left alone, as with a
    // refused root.
    TheStoreState.loadStatus = DFE_NO_MEMORY;
    return;
  }
  const Result formed = FormStoreRoot();
  if (formed != 0) {
    TheStoreState.loadStatus = formed;
    return;
  }
  g_storeRootFormed = true;
  MakeStandingFolders();
  // A build that an ended process left unfinished is rolled back before the state is read; a
  // rollback that cannot be done is reported like a failed load.
  TheStoreState.loadStatus = RecoverAndLoad(true);
}

}  // namespace

void LibraryAttach()
{
  // As at the exports: nothing thrown ever reaches the loader; the queries report the attach
  // as a load that found no memory.
  try {
    AttachWork();
  } catch (...) {
    TheStoreState.loadStatus = DFE_NO_MEMORY;
  }
}

void LibraryDetach()
{
  (void)ClearStoreState(&TheStoreState);
  g_storeRootFormed = false;
  if (StoreLock != nullptr) DeleteLock(StoreLock);
  StoreLock = nullptr;
  ReleaseFaultGuard();
}

}  // namespace kdx
