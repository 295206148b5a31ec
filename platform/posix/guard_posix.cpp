// The fault guard on POSIX: handlers for the fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL),
// installed on first use, jump back to the innermost guard of the faulting thread with
// siglongjmp. A fault on a thread inside no guard goes to the handler that was installed
// before ours (a sanitizer's, the host's, or the default action that ends the process).
#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "platform/guard.h"

namespace kdx {

#if defined(KDX_NO_FAULT_GUARD)

// Fuzz builds: the body runs unguarded, so that a fault or an exception inside it reaches the
// sanitizers and the fuzzer instead of turning into a quiet rollback.
bool RunGuarded(void (*body)(void* context), void* context)
{
  body(context);
  return true;
}

void ReleaseFaultGuard() {}

// Never reached: a body that runs unguarded never answers a fault to pass on.
void PassFaultOn() { std::abort(); }

#else  // the guard of shipped builds

namespace {

struct Guard {
  sigjmp_buf resume;
  Guard* outer;
};

// The innermost guard of this thread; null outside every guard.
thread_local Guard* t_innermost = nullptr;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];
struct sigaction g_previous[kSignalCount];

// Hands a fault outside every guard to the handler that was there before ours.
void PassOn(int signal, siginfo_t* info, void* ucontext)
{
  int index = 0;
  while (index < kSignalCount && kFaultSignals[index] != signal) ++index;
  if (index == kSignalCount) return;
  const struct sigaction& previous = g_previous[index];
  if (previous.sa_handler == SIG_IGN && info != nullptr && info->si_code <= 0) return;  // sent, not a fault
  if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
    // The default action: put it back and deliver the signal again, so the process ends the
    // way it would have without us (a real fault cannot be ignored).
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal);
    return;
  }
  if ((previous.sa_flags & SA_SIGINFO) != 0)
    previous.sa_sigaction(signal, info, ucontext);
  else
    previous.sa_handler(signal);
}

void OnFault(int signal, siginfo_t* info, void* ucontext)
{
  Guard* guard = t_innermost;
  if (guard != nullptr) siglongjmp(guard->resume, 1);
  const int savedErrno = errno;
  PassOn(signal, info, ucontext);
  errno = savedErrno;
}

// Installed on first use rather than at load, so that a sanitizer's handlers, set up before
// any of our code runs, are the ones we pass faults on to.
std::mutex g_installLock;
std::atomic<bool> g_installed{false};

void InstallHandlers()
{
  if (g_installed.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(g_installLock);
  if (g_installed.load(std::memory_order_relaxed)) return;
  {
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    // SA_NODEFER: the signal is not left blocked after the jump out of the handler, so the next
    // fault is caught too. SA_ONSTACK: an alternate stack, where the thread has one, lets a
    // stack overflow reach the handler.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) ::sigaction(kFaultSignals[i], &action, &g_previous[i]);
  }
  g_installed.store(true, std::memory_order_release);
}

}  // namespace

bool RunGuarded(void (*body)(void* context), void* context)
{
  InstallHandlers();
  Guard guard;
  guard.outer = t_innermost;
  // The signal mask is saved and restored by the jump as well.
  if (sigsetjmp(guard.resume, 1) != 0) {
    t_innermost = guard.outer;
    return false;
  }
  t_innermost = &guard;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  try {
    body(context);
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds through here and must not be stopped.
    t_innermost = guard.outer;
    throw;
#endif
  } catch (...) {
    t_innermost = guard.outer;
    return false;
  }
  t_innermost = guard.outer;
  return true;
}

void PassFaultOn()
{
  // The jump a fault would have taken: to the innermost guard, the signal mask as it saved it.
  if (Guard* guard = t_innermost; guard != nullptr) siglongjmp(guard->resume, 1);
  std::abort();
}

void ReleaseFaultGuard()
{
  std::lock_guard<std::mutex> hold(g_installLock);
  if (!g_installed.load(std::memory_order_relaxed)) return;
  for (int i = 0; i < kSignalCount; ++i) {
    // Only where ours is still the handler: one installed after ours stays.
    struct sigaction current {};
    if (::sigaction(kFaultSignals[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
        current.sa_sigaction == OnFault)
      ::sigaction(kFaultSignals[i], &g_previous[i], nullptr);
  }
  g_installed.store(false, std::memory_order_release);
}

#endif  // KDX_NO_FAULT_GUARD

// The faulting helpers work through volatile objects: the store to the null address and the
// division by zero must be emitted as written, never proved dead and dropped.
__attribute__((no_sanitize("address", "undefined"), noinline)) void RaiseAccessViolationForTest()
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

// The POSIX counterpart of a software exception is a fault signal sent by the program itself:
// SIGILL raised on the calling thread goes through the same handler as a processor fault.
void RaiseSoftwareExceptionForTest() { ::raise(SIGILL); }

}  // namespace kdx
