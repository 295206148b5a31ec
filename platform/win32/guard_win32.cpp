// The fault guard on 32-bit Windows: an exception registration record of the guard's own,
// linked into the thread's handler chain at fs:[0] for the run of the body, whose handler jumps
// back to the guard with longjmp. Exceptions that code inside the body handles itself reach
// that code first and never come here.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <csetjmp>
#include <cstdlib>

#include "platform/guard.h"

#if !defined(__i386__)
#error "The fault guard links a registration record into the fs:[0] chain: i686 only."
#endif

namespace kdx {
namespace {

// The head of the thread's chain of exception registration records.
void* ChainHead()
{
  void* head;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

void SetChainHead(void* head) { asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }

}  // namespace

#if defined(KDX_NO_FAULT_GUARD)

// Fuzz builds: the body runs unguarded, so that a fault or an exception inside it reaches the
// sanitizers and the fuzzer instead of turning into a quiet rollback.
bool RunGuarded(void (*body)(void* context), void* context)
{
  body(context);
  return true;
}

// Never reached: a body that runs unguarded never answers a fault to pass on.
void PassFaultOn() { std::abort(); }

#else  // the guard of shipped builds

namespace {

// The two leading fields are the record the system walks (link, handler); the resume point
// follows. The record lives on the guard's stack frame, as the system requires.
struct GuardRecord {
  GuardRecord* next;
  void* handler;
  jmp_buf resume;
};

// Every exception of warning or error severity (0x8xxxxxxx, 0xCxxxxxxx: processor faults,
// breakpoints, single steps, guard pages) and every software exception, whatever code it was
// raised with, is caught. Only informational notices (0x4xxxxxxx: debug output, thread naming,
// console breaks) pass on to whoever expects them; the code that raises them carries on. A
// debugger, when one is attached, sees every exception before any handler does.
bool Catches(DWORD code) { return (code & 0xC0000000u) != 0x40000000u; }

extern "C" EXCEPTION_DISPOSITION __cdecl GuardHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* /*context*/,
                                                      void* /*dispatcher*/)
{
  // Unwinding passes (our own longjmp's among them) only ask records to clean up.
  if ((record->ExceptionFlags & EXCEPTION_UNWIND) != 0) return ExceptionContinueSearch;
  if (!Catches(record->ExceptionCode)) return ExceptionContinueSearch;
  // longjmp unwinds the chain down to the guard's record (the dispatcher's own frame sits
  // above it) and resumes in RunGuarded.
  longjmp(static_cast<GuardRecord*>(frame)->resume, 1);
}

}  // namespace

bool RunGuarded(void (*body)(void* context), void* context)
{
  GuardRecord record;
  record.next = static_cast<GuardRecord*>(ChainHead());
  record.handler = reinterpret_cast<void*>(&GuardHandler);
  SetChainHead(&record);
  // setjmp saves the chain head, which is now our record: a jump back unwinds to it.
  if (setjmp(record.resume) != 0) {
    SetChainHead(record.next);
    return false;
  }
  bool normal = true;
  try {
    body(context);
  } catch (...) {
    normal = false;
  }
  SetChainHead(record.next);
  return normal;
}

// A software exception of the library's own, which the guard around catches as any other;
// outside every guard it ends the process as an unhandled exception.
constexpr DWORD kPassedOnCode = 0xE0000002u;

void PassFaultOn()
{
  ::RaiseException(kPassedOnCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  std::abort();
}

#endif  // KDX_NO_FAULT_GUARD

// The software exception of the test helper: an application-defined error code.
constexpr DWORD kTestExceptionCode = 0xE0000001u;

// The faulting helpers work through volatile objects: the store to the null address and the
// division by zero must be emitted as written, never proved dead and dropped.
__attribute__((no_sanitize("undefined"), noinline)) void RaiseAccessViolationForTest()
{
  volatile int* volatile target = nullptr;
  *target = 1;
}

__attribute__((no_sanitize("undefined"), noinline)) void RaiseDivideByZeroForTest()
{
  volatile int numerator = 1;
  volatile int denominator = 0;
  numerator = numerator / denominator;
}

void RaiseSoftwareExceptionForTest() { ::RaiseException(kTestExceptionCode, 0, 0, nullptr); }

void RaiseExceptionCodeForTest(uint32_t code) { ::RaiseException(code, 0, 0, nullptr); }

__attribute__((noinline)) void RaiseBreakpointForTest() { asm volatile("int3"); }

// The trap flag set by hand: the instruction after the popf raises the single-step exception.
__attribute__((noinline)) void RaiseSingleStepForTest()
{
  asm volatile(
      "pushfl\n\t"
      "orl $0x100, (%%esp)\n\t"
      "popfl\n\t"
      "nop\n\t" ::
          : "memory", "cc");
}

// One page, armed as a guard page again on every call; the first touch raises the exception.
__attribute__((noinline)) void RaiseGuardPageForTest()
{
  static void* page = ::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  DWORD old = 0;
  if (page == nullptr || !::VirtualProtect(page, 4096, PAGE_READWRITE | PAGE_GUARD, &old)) return;
  static_cast<volatile char*>(page)[0] = 1;
}

namespace {

// The registration record of RunWithOuterHandlerForTest: the system's two fields, then what the
// handler saw.
struct OuterRecord {
  OuterRecord* next;
  void* handler;
  uint32_t seen;
};

extern "C" EXCEPTION_DISPOSITION __cdecl OuterHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* /*context*/,
                                                      void* /*dispatcher*/)
{
  if ((record->ExceptionFlags & EXCEPTION_UNWIND) != 0) return ExceptionContinueSearch;
  if ((record->ExceptionCode & 0xC0000000u) != 0x40000000u) return ExceptionContinueSearch;
  static_cast<OuterRecord*>(frame)->seen = record->ExceptionCode;
  return ExceptionContinueExecution;
}

}  // namespace

uint32_t RunWithOuterHandlerForTest(void (*body)(void* context), void* context)
{
  OuterRecord record{static_cast<OuterRecord*>(ChainHead()), reinterpret_cast<void*>(&OuterHandler), 0};
  SetChainHead(&record);
  body(context);
  SetChainHead(record.next);
  return record.seen;
}

}  // namespace kdx

namespace kdx {

// Guards link their records into the thread's own chain and take them out again: nothing
// process-wide is left to put back.
void ReleaseFaultGuard() {}

}  // namespace kdx
