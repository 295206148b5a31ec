// The store's inter-process lock and the test of its standing folders.
#include "store/ownership.h"

#include <cstring>

#include "common/failure_reason.h"
#include "common/paths.h"
#include "store/layout.h"

namespace kdx {

StoreOwnership::StoreOwnership(const char* storeRoot)
{
  char path[kPathSlotSize];
  if (storeRoot != nullptr && JoinPath(path, sizeof path, {storeRoot, kStoreLockName})) lock_ = LockFileExclusive(path);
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
