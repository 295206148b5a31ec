// The fault guard, which turns a processor fault or exception inside a body into an answer, and
// the test helpers that raise the faults it must catch (platform/*/guard_*.cpp).
#pragma once

#include <cstdint>

namespace kdx {

// Fault guard: runs body(context) and answers true when it returned normally, false when a
// processor fault (access violation, divide by zero, illegal instruction), a software
// exception (RaiseException on Windows) or a C++ exception thrown by the body was caught.
// Control then returns here; destructors between the guard and the fault do not run, so keep
// locks and owned memory outside the body. Faults outside every guard are not caught. Guards
// nest, and several threads may be inside guards at once.
[[nodiscard]] bool RunGuarded(void (*body)(void* context), void* context);
// For a caller that ran its work in a guard of its own, so as to release what it held, and now
// hands the fault on: control goes to the guard around it, as the fault itself would have gone
// there had the inner guard not caught it. Outside every guard the process ends, as it ends for
// a fault there.
[[noreturn]] void PassFaultOn();
// Puts back the fault handlers that were in place before the first guard, where the guard
// installed process-wide handlers (POSIX signals); called when the library is unloaded, so no
// handler is left pointing into unmapped code. No guard may run afterwards.
void ReleaseFaultGuard();

// Test helpers that raise the faults a guard must catch.
void RaiseAccessViolationForTest();
void RaiseDivideByZeroForTest();
void RaiseSoftwareExceptionForTest();
#if defined(_WIN32)
// The exceptions of the other classes on Windows: any code raised as a software exception, a
// breakpoint, a single step, a guard page touched.
void RaiseExceptionCodeForTest(uint32_t code);
void RaiseBreakpointForTest();
void RaiseSingleStepForTest();
void RaiseGuardPageForTest();
// Runs body(context) below a handler of the test's own that lets an informational exception
// (0x4xxxxxxx) continue where it was raised; answers the code of the last one it saw, 0 for none.
uint32_t RunWithOuterHandlerForTest(void (*body)(void* context), void* context);
#endif

}  // namespace kdx
