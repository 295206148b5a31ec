// The store's inter-process lock and the test of its standing folders.
#include "store/ownership.h"

#include <cstring>

#include "common/failure_reason.h"
#include "common/paths.h"
#include "store/layout.h"

namespace kdx {

namespace {

// Takes away what stands at the lock's path when it is no regular file (a link, a pipe, a
// folder, an empty one only): the link or pipe as itself, never followed, and makes the file
// anew, exclusively. Where nothing seems to stand, a link that points nowhere may all the same
// (Wine does not show the host's links): its removal is tried too, and fails harmlessly where
// there is none. False when no lock file was made.
bool ReplaceUnfitLockFile(const char* path)
{
  const PathKind kind = KindOfPath(path);
  if (kind == PathKind::kFile) return false;
  if (kind == PathKind::kFolder) {
    if (!RemoveFolder(path)) return false;
  } else if (!DeleteOneFile(path) && kind != PathKind::kMissing) {
    return false;
  }
  FileHandle made = FileOpenWrite(path);
  return made != nullptr && FileClose(made);
}

}  // namespace

StoreOwnership::StoreOwnership(const char* storeRoot)
{
  char path[kPathSlotSize];
  if (storeRoot == nullptr || !JoinPath(path, sizeof path, {storeRoot, kStoreLockName})) return;
  lock_ = LockFileExclusive(path);
  // A lock file that is no regular file would keep every process out of the store for good.
  // Nobody can hold a lock on it, so it is taken away and made anew. Should another process
  // make and lock the new file between the look and the removal, the removal takes nothing
  // from it: its lock holds without the name (the platform's lock sees to that).
  if (lock_ == nullptr && ReplaceUnfitLockFile(path)) lock_ = LockFileExclusive(path);
}

StoreOwnership::~StoreOwnership()
{
  if (lock_ != nullptr) UnlockFile(lock_);
}

Result CheckStandingFolders(const char* storeRoot)
{
  if (storeRoot == nullptr) return DFE_INVALID_ARG;
  for (const char* folder : {kLiveFolder, kBackupFolder, kPackageFolder, kVersionFolders, kStagingFolder10,
                             kStagingFolder11, kStagingFolder16}) {
    char path[kPathSlotSize];
    if (!JoinPath(path, sizeof path, {storeRoot, folder})) return DFE_WRITE_FAILED;
    // The folder's own name, without the separator that would make the test look through a link.
    path[std::strlen(path) - 1] = '\0';
    const PathKind kind = KindOfPath(path);
    if (kind != PathKind::kFolder && kind != PathKind::kMissing) {
      return Refuse(DFE_WRITE_FAILED, FailureCheck::kStandingFolderNotAFolder);
    }
  }
  return 0;
}

}  // namespace kdx
