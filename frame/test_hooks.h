// Exports of the library's test build only (the shipped library has none of them): they let the
// end-to-end tests look into the really loaded library and inject faults.
#pragma once

#include "kdx30952.h"
#include "engine/state.h"

extern "C" {

// The library's one store state.
KDX_EXPORT kdx::StoreState* KDX_CALL kdx30952_TestStoreState(void);
// The most threads that were ever inside StoreLock at once since the library was loaded.
KDX_EXPORT int KDX_CALL kdx30952_TestMostThreadsInLock(void);
// Nonzero: every guarded region of the queries and of the release raises an access violation
// at its end, until cleared with 0.
KDX_EXPORT void KDX_CALL kdx30952_TestSetGuardFault(int on);
// The library's allocation failure hook: after `allowed` more allocations every one fails, until
// cleared with a negative value.
KDX_EXPORT void KDX_CALL kdx30952_TestSetAllocationFailureAfter(long allowed);
// The build's fault point (0: none; 1: inside the backup, build and verification; 2: inside the
// commit or rollback).
KDX_EXPORT void KDX_CALL kdx30952_TestSetBuildFaultPoint(int point);

}  // extern "C"

// The exports' types, for a test that finds them by name.
using TestStoreStateFn = kdx::StoreState*(KDX_CALL*)(void);
using TestMostThreadsInLockFn = int(KDX_CALL*)(void);
using TestSetGuardFaultFn = void(KDX_CALL*)(int);
using TestSetAllocationFailureAfterFn = void(KDX_CALL*)(long);
using TestSetBuildFaultPointFn = void(KDX_CALL*)(int);
