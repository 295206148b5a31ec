// The export lock on POSIX: a recursive mutex.
#include <mutex>
#include <new>

#include "platform/lock.h"

namespace kdx {

struct PlatformLock {
  std::recursive_mutex mutex;
};

PlatformLock* CreateLock() { return new (std::nothrow) PlatformLock; }
void EnterLock(PlatformLock* lock) { lock->mutex.lock(); }
void LeaveLock(PlatformLock* lock) { lock->mutex.unlock(); }
void DeleteLock(PlatformLock* lock) { delete lock; }

}  // namespace kdx
