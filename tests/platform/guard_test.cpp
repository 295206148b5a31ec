// The fault guard: processor faults, software exceptions and C++ exceptions are caught and
// control comes back to the guard; guards nest and run on several threads at once; a fault
// outside every guard still ends the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/guard.h"

namespace kdx {
namespace {

void Noop(void*) {}

__attribute__((noinline)) void IllegalInstruction() { __builtin_trap(); }
void ThrowClass() { throw std::runtime_error("thrown inside the guard"); }
void ThrowInt() { throw 7; }

struct FaultKind {
  const char* name;
  void (*raise)();
};

#if defined(_WIN32)
// Software exceptions of each severity but the informational one, the code of a C++ exception of
// another compiler among them.
void RaiseSuccessSeverity() { RaiseExceptionCodeForTest(0x20474343u); }
void RaiseWarningSeverity() { RaiseExceptionCodeForTest(0x80000005u); }
void RaiseForeignCxx() { RaiseExceptionCodeForTest(0xE06D7363u); }
#endif

const FaultKind kFaults[] = {
    {"null write", RaiseAccessViolationForTest},
    {"divide by zero", RaiseDivideByZeroForTest},
    {"software exception", RaiseSoftwareExceptionForTest},
    {"illegal instruction", IllegalInstruction},
    {"C++ exception", ThrowClass},
    {"C++ non-class exception", ThrowInt},
#if defined(_WIN32)
    // Warning severity: a stray pointer onto a guard page, a stray breakpoint or trap flag.
    {"guard page", RaiseGuardPageForTest},
    {"breakpoint", RaiseBreakpointForTest},
    {"single step", RaiseSingleStepForTest},
    {"software exception of success severity", RaiseSuccessSeverity},
    {"software exception of warning severity", RaiseWarningSeverity},
    {"software exception of another compiler's C++", RaiseForeignCxx},
#endif
};

// A body that marks how far it got around one fault.
struct Steps {
  void (*raise)() = nullptr;
  bool before = false;
  bool after = false;
};

void RaiseBetweenSteps(void* context)
{
  auto* steps = static_cast<Steps*>(context);
  steps->before = true;
  steps->raise();
  steps->after = true;
}

TEST(FaultGuard, NormalReturnRunsTheBodyWithItsContext)
{
  int value = 0;
  EXPECT_TRUE(RunGuarded([](void* context) { *static_cast<int*>(context) = 42; }, &value));
  EXPECT_EQ(value, 42);
}

TEST(FaultGuard, EachFaultIsCaughtAndControlComesBack)
{
  // Every kind twice: a signal left blocked by the first jump would kill the second.
  for (int round = 0; round < 2; ++round) {
    for (const auto& fault : kFaults) {
      Steps steps;
      steps.raise = fault.raise;
      EXPECT_FALSE(RunGuarded(RaiseBetweenSteps, &steps)) << fault.name;
      EXPECT_TRUE(steps.before) << fault.name;
      EXPECT_FALSE(steps.after) << fault.name;
    }
  }
}

#if defined(_WIN32)
struct InformationalRun {
  uint32_t code = 0;
  bool guardReturned = false;
  bool after = false;
};

void RaiseInformational(void* context)
{
  auto* run = static_cast<InformationalRun*>(context);
  RaiseExceptionCodeForTest(run->code);
  run->after = true;
}

void GuardAroundInformational(void* context)
{
  auto* run = static_cast<InformationalRun*>(context);
  run->guardReturned = RunGuarded(RaiseInformational, run);
}

// Informational notices (debug output, an application's own notice) are not the guard's: they go
// on to the handler that expects them, and the code that raised them carries on.
TEST(FaultGuard, InformationalExceptionsPassOnAndTheBodyGoesOn)
{
  for (const uint32_t code : {0x40010006u /* debug output */, 0x60000001u /* an application's notice */}) {
    SCOPED_TRACE(code);
    InformationalRun run;
    run.code = code;
    EXPECT_EQ(RunWithOuterHandlerForTest(GuardAroundInformational, &run), code);
    EXPECT_TRUE(run.guardReturned);
    EXPECT_TRUE(run.after);
  }
}
#endif

struct NestedRun {
  std::vector<std::string> log;
};

void InnerFault(void* context)
{
  static_cast<NestedRun*>(context)->log.push_back("inner fault");
  RaiseAccessViolationForTest();
}

void InnerNormal(void* context) { static_cast<NestedRun*>(context)->log.push_back("inner normal"); }

void OuterBody(void* context)
{
  auto* run = static_cast<NestedRun*>(context);
  run->log.push_back(RunGuarded(InnerFault, run) ? "inner fault returned" : "inner fault caught");
  run->log.push_back(RunGuarded(InnerNormal, run) ? "inner normal returned" : "inner normal caught");
  // The outer guard is in force again once the inner ones are done.
  run->log.push_back("outer fault");
  RaiseDivideByZeroForTest();
  run->log.push_back("outer went on");
}

TEST(FaultGuard, NestedGuardsCatchAtTheInnermostAndOuterOneStaysInForce)
{
  NestedRun run;
  EXPECT_FALSE(RunGuarded(OuterBody, &run));
  const std::vector<std::string> expected = {"inner fault", "inner fault caught", "inner normal",
                                             "inner normal returned", "outer fault"};
  EXPECT_EQ(run.log, expected);
  // After the outer guard, nothing is left behind: a fresh guard works as the first did.
  Steps steps;
  steps.raise = RaiseSoftwareExceptionForTest;
  EXPECT_FALSE(RunGuarded(RaiseBetweenSteps, &steps));
}

// A body that catches a fault in a guard of its own, undoes what it holds, and passes the fault
// on to the guard around it.
struct PassingRun {
  void (*raise)() = nullptr;
  bool innerCaught = false;
  bool released = false;
  bool after = false;
};

void PassingBody(void* context)
{
  auto* run = static_cast<PassingRun*>(context);
  Steps steps;
  steps.raise = run->raise;
  run->innerCaught = !RunGuarded(RaiseBetweenSteps, &steps);
  run->released = true;
  if (run->innerCaught) PassFaultOn();
  run->after = true;
}

TEST(FaultGuard, AFaultPassedOnReachesTheGuardAroundAsTheFaultWould)
{
  for (const auto& fault : kFaults) {
    PassingRun run;
    run.raise = fault.raise;
    EXPECT_FALSE(RunGuarded(PassingBody, &run)) << fault.name;
    EXPECT_TRUE(run.innerCaught) << fault.name;
    EXPECT_TRUE(run.released) << fault.name;
    EXPECT_FALSE(run.after) << fault.name;
  }
  // Nothing is left behind: the next guard catches as the first did, and a normal body returns.
  Steps steps;
  steps.raise = RaiseAccessViolationForTest;
  EXPECT_FALSE(RunGuarded(RaiseBetweenSteps, &steps));
  EXPECT_TRUE(RunGuarded(Noop, nullptr));
}

struct ThreadRun {
  std::atomic<int>* inside;
  int threads;
  int kind;  // 0 null write, 1 divide, 2 software exception, 3 normal return
  bool after = false;
};

void ThreadBody(void* context)
{
  auto* run = static_cast<ThreadRun*>(context);
  // Every thread waits until all are inside their guards, then they fault together.
  run->inside->fetch_add(1);
  while (run->inside->load() < run->threads) std::this_thread::yield();
  switch (run->kind) {
    case 0: RaiseAccessViolationForTest(); break;
    case 1: RaiseDivideByZeroForTest(); break;
    case 2: RaiseSoftwareExceptionForTest(); break;
    default: break;
  }
  run->after = true;
}

TEST(FaultGuard, SeveralThreadsInGuardsAtOnceEachCatchTheirOwn)
{
  constexpr int kThreads = 4;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> inside{0};
    std::vector<ThreadRun> runs;
    for (int i = 0; i < kThreads; ++i) runs.push_back(ThreadRun{&inside, kThreads, (i + round) % 4});
    std::vector<int> results(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] { results[i] = RunGuarded(ThreadBody, &runs[i]) ? 1 : 0; });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      const bool normal = runs[i].kind == 3;
      EXPECT_EQ(results[i], normal ? 1 : 0) << "round " << round << " thread " << i;
      EXPECT_EQ(runs[i].after, normal) << "round " << round << " thread " << i;
    }
  }
}

TEST(FaultGuardDeathTest, FaultOutsideEveryGuardEndsTheProcess)
{
  // The guard is used first so that whatever it installs is in place in the child as well.
  const auto faultAfterAGuard = [] {
    (void)RunGuarded(Noop, nullptr);
    RaiseAccessViolationForTest();
  };
#if defined(_WIN32)
  EXPECT_EXIT(faultAfterAGuard(), testing::ExitedWithCode(static_cast<int>(0xC0000005u)), "");
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's handler was there before ours and reports the fault.
  EXPECT_DEATH(faultAfterAGuard(), "SEGV");
#else
  EXPECT_EXIT(faultAfterAGuard(), testing::KilledBySignal(SIGSEGV), "");
#endif
}

TEST(FaultGuardDeathTest, AFaultPassedOnOutsideEveryGuardEndsTheProcess)
{
  const auto passAfterAGuard = [] {
    (void)RunGuarded(Noop, nullptr);
    PassFaultOn();
  };
  EXPECT_DEATH(passAfterAGuard(), "");
}

[[noreturn]] void ExitWithMarker(int) { std::_Exit(42); }

TEST(FaultGuardDeathTest, FaultOutsideEveryGuardGoesToTheHandlerThatWasThereBefore)
{
  // A fresh process, so that the handler set here is there before the guard is first used. On
  // Windows the C runtime's top-level filter turns the unhandled fault into the signal.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGSEGV, ExitWithMarker);
        (void)RunGuarded(Noop, nullptr);
        Steps steps;
        steps.raise = RaiseAccessViolationForTest;
        if (RunGuarded(RaiseBetweenSteps, &steps)) std::_Exit(1);  // a guard still catches
        RaiseAccessViolationForTest();
      },
      testing::ExitedWithCode(42), "");
  GTEST_FLAG_SET(death_test_style, style.c_str());
}

TEST(FaultGuardDeathTest, ReleasePutsTheEarlierHandlerBack)
{
  // What an unloaded library leaves behind: the handler that was there before its first guard,
  // not one pointing into code that is gone.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGSEGV, ExitWithMarker);
        Steps steps;
        steps.raise = RaiseAccessViolationForTest;
        if (RunGuarded(RaiseBetweenSteps, &steps)) std::_Exit(1);
        ReleaseFaultGuard();
        // The handler in force now is the marker again, and a fault reaches it directly.
        if (std::signal(SIGSEGV, ExitWithMarker) != ExitWithMarker) std::_Exit(2);
        RaiseAccessViolationForTest();
      },
      testing::ExitedWithCode(42), "");
  GTEST_FLAG_SET(death_test_style, style.c_str());
}

}  // namespace
}  // namespace kdx
