// The lock that serialises the library's exports (platform/*/lock_*.cpp).
#pragma once

namespace kdx {

// A critical section on Windows, a recursive mutex on POSIX: the thread that holds it may enter
// it again. CreateLock answers null when no lock could be made.
struct PlatformLock;
PlatformLock* CreateLock();
void EnterLock(PlatformLock* lock);
void LeaveLock(PlatformLock* lock);
void DeleteLock(PlatformLock* lock);

}  // namespace kdx
