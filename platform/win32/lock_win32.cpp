// The export lock on Windows: a critical section.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <new>

#include "platform/lock.h"

namespace kdx {

// Each lock is a heap block around one critical section, created ready to enter; DeleteLock undoes
// both steps in reverse order.
struct PlatformLock {
  CRITICAL_SECTION section;
};

PlatformLock* CreateLock()
{
  auto* lock = new (std::nothrow) PlatformLock;
  if (lock != nullptr) ::InitializeCriticalSection(&lock->section);
  return lock;
}

// The lock must not be null here; the owning thread may enter again, and must leave once per
// entry.
void EnterLock(PlatformLock* lock) { ::EnterCriticalSection(&lock->section); }
void LeaveLock(PlatformLock* lock) { ::LeaveCriticalSection(&lock->section); }

void DeleteLock(PlatformLock* lock)
{
  if (lock == nullptr) return;
  ::DeleteCriticalSection(&lock->section);
  delete lock;
}

}  // namespace kdx
