// The one-owner rule of a store: a store belongs to one build at a time, across processes, and
// nothing the library writes reaches outside its folder.
//
// Every build, and the recovery and load at process attach, hold the store's lock: an exclusive
// lock on the file "store.lock" under the store root, which every process that loads the
// library from the same folder shares (flock on POSIX, LockFileEx on Windows). A second
// process waits for it as a second thread waits for the export lock; the system releases it
// when its holder ends, however it ends. The queries take no part: they only read, and every
// file they read is replaced by a rename, so they see it old or new.
//
// A standing folder of the store that is a link (or a reparse point), or anything but a folder,
// would take what the library writes there somewhere else: a store with one is refused.
#pragma once

#include "common/result.h"
#include "platform/file_calls.h"

namespace kdx {

// Under the store root; never deleted, so that every process locks the same file.
constexpr const char kStoreLockName[] = "store.lock";

// Holds the store's lock for its lifetime, waiting for it first. Held outside every fault
// guard, so that a caught fault never leaves the lock taken.
class StoreOwnership {
 public:
  explicit StoreOwnership(const char* storeRoot);
  ~StoreOwnership();
  StoreOwnership(const StoreOwnership&) = delete;
  StoreOwnership& operator=(const StoreOwnership&) = delete;

  // False when the lock file could not be opened or locked (its path does not fit, the root is
  // missing or read-only, or what stands at its name is no regular file and could not be
  // replaced by one: a folder that is not empty, say): nothing may be changed. A link, a pipe
  // or an empty folder at the lock's name is removed as itself (never followed) and the file
  // made anew, exclusively, when the root can be written.
  bool held() const { return lock_ != nullptr; }

 private:
  FileHandle lock_ = nullptr;
};

// 0 when each standing folder of the store (the live store, the backup, the package and
// version folders and the three staging folders) is a real folder or missing; DFE_WRITE_FAILED
// when one is a link, a file or anything else. Nothing is changed either way.
[[nodiscard]] Result CheckStandingFolders(const char* storeRoot);

}  // namespace kdx
