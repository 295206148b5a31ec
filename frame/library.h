// The library's globals and its export frame: the store root, the one store state, the lock
// that serialises the exports, and the attach and detach work that sets them up and tears them
// down.
#pragma once

#include <cstddef>

#include "common/failure_reason.h"
#include "common/paths.h"
#include "common/result.h"
#include "platform/file_calls.h"
#include "platform/lock.h"
#include "engine/state.h"
#include "store/atomic_file.h"

namespace kdx {

// The store root: the library's own folder followed by "ZT11" and the platform separator. Set
// at attach and never changed afterwards; empty when the attach refused the library's path.
extern char StoreRoot[kPathSlotSize];
// The in-memory picture of the store; its loadStatus holds the result of the attach-time load
// (or the reason the attach refused the store root).
extern StoreState TheStoreState;
// Serialises every export but the release of a file list. Null only when it could not be made.
extern PlatformLock* StoreLock;

// Every path formed from the root is root + a tail of at most kLongestFormedTail characters,
// and must fit a path slot with its terminator and the platform's narrow file calls. The
// longest tail is that of the temporary of a filed module update file: "zt822012/", its
// version folder, a separator, the temporary prefix and its name of 13 characters followed by
// the version again, each version at most "4294967295.4294967295.4294967295". Every other tail
// is shorter (library.cpp checks them): a store file's temporary "zt822013/~new.zt100170.dll",
// the marker's temporary, the lock file. A root longer than kLongestStoreRoot is refused at
// attach: 427 characters on POSIX, 167 on Windows.
constexpr size_t kLongestStoreFolder = 9;    // "zt822013/", "zt822012/", "zt822015/"
constexpr size_t kStoreFileNameLength = 12;  // "zt100170.dll"
constexpr size_t kLongestVersionFolderText = 32;
constexpr size_t kFiledUpdateStemLength = 13;
constexpr size_t kLongestFormedTail = kLongestStoreFolder + kLongestVersionFolderText + 1 +
                                      (sizeof kTemporaryPrefix - 1) + kFiledUpdateStemLength +
                                      kLongestVersionFolderText;
constexpr size_t kLongestFormedPath = kPathSlotSize - 1 < kLongestNativePath ? kPathSlotSize - 1 : kLongestNativePath;
constexpr size_t kLongestStoreRoot = kLongestFormedPath - kLongestFormedTail;

// True when attach formed StoreRoot. When it is false nothing on disk is touched: the state
// stays empty with loadStatus holding the refusal, and reloads and builds do nothing.
bool StoreRootFormed();

// Reloads the store state from StoreRoot (the work of kdx30952_0008), rolling back first an
// interrupted build whose marker it finds. The reload's own result is not kept: afterwards
// loadStatus is 0, since only the attach reports a failed load, unless an interrupted build's
// marker still stands (it could not be rolled back, or the store's lock could not be had):
// the store is then unusable and loadStatus holds why.
void ReloadStoreState();

#if defined(KDX_TEST_HOOKS)
// Test build only (frame/test_hooks.cpp): the export frame counts the threads inside StoreLock,
// and the guarded regions raise an access violation at their end while a test asks for it.
void NoteLockEntered();
void NoteLockLeft();
void RaiseTestFaultIfAsked();
#endif

// Runs work() inside StoreLock and returns its result. The lock is taken outside every fault
// guard, so a fault caught inside the work never leaves it held. The library's code allocates
// only through Allocate, which fails with a code; should a C++ exception reach the export all
// the same, it ends here, never in the host: the answer is then `failure` (DFE_NO_MEMORY, or
// whatever the export's contract answers instead).
template <typename Work>
auto RunLocked(Work&& work, decltype(work()) failure = DFE_NO_MEMORY)
{
  PlatformLock* lock = StoreLock;
  if (lock != nullptr) EnterLock(lock);
#if defined(KDX_TEST_HOOKS)
  NoteLockEntered();
#endif
  // Each call starts without a reason: what it records is this call's.
  ClearFailureReason();
  auto result = failure;
  try {
    result = work();
  } catch (...) {
    result = failure;
  }
#if defined(KDX_TEST_HOOKS)
  NoteLockLeft();
#endif
  if (lock != nullptr) LeaveLock(lock);
  return result;
}

}  // namespace kdx
