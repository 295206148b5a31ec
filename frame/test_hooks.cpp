// The test build's exports and the hooks of the export frame behind them; compiled into the
// test build of the library only.
#include "frame/test_hooks.h"

#include <atomic>

#include "pipeline/pipeline.h"
#include "common/memory.h"
#include "platform/guard.h"
#include "frame/library.h"

namespace kdx {
namespace {

std::atomic<int> g_threadsInLock{0};
std::atomic<int> g_mostThreadsInLock{0};
std::atomic<bool> g_guardFault{false};

}  // namespace

void NoteLockEntered()
{
  const int inside = g_threadsInLock.fetch_add(1) + 1;
  int most = g_mostThreadsInLock.load();
  while (inside > most && !g_mostThreadsInLock.compare_exchange_weak(most, inside)) {
  }
}

void NoteLockLeft() { g_threadsInLock.fetch_sub(1); }

void RaiseTestFaultIfAsked()
{
  if (g_guardFault.load()) RaiseAccessViolationForTest();
}

}  // namespace kdx

extern "C" {

KDX_EXPORT kdx::StoreState* KDX_CALL kdx30952_TestStoreState(void) { return &kdx::TheStoreState; }

KDX_EXPORT int KDX_CALL kdx30952_TestMostThreadsInLock(void) { return kdx::g_mostThreadsInLock.load(); }

KDX_EXPORT void KDX_CALL kdx30952_TestSetGuardFault(int on) { kdx::g_guardFault.store(on != 0); }

KDX_EXPORT void KDX_CALL kdx30952_TestSetAllocationFailureAfter(long allowed)
{
  kdx::SetAllocationFailureAfter(allowed);
}

KDX_EXPORT void KDX_CALL kdx30952_TestSetBuildFaultPoint(int point) { kdx::SetBuildFaultPointForTest(point); }

}  // extern "C"
