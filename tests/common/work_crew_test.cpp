// WorkCrew: every item and every job is run once, whoever runs it; items are joined in their
// order; a fault on a worker is reported and one on the calling thread is the caller's; a crew
// whose workers went to sleep wakes for later work.
#include "common/work_crew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kdx {
namespace {

// A guard of the test's own: a body's exception stands for a fault.
bool CatchingGuard(void (*body)(void*), void* context)
{
  try {
    body(context);
    return true;
  } catch (...) {
    return false;
  }
}

// One item: its number, what it computes, who ran it and how often.
struct Item {
  uint64_t number = 0;
  uint64_t square = 0;
  std::atomic<int> runs{0};
  std::thread::id caller;
  bool throwOnWorker = false;
  std::atomic<bool> ranOnWorker{false};
};

void RunItem(void* context)
{
  auto& item = *static_cast<Item*>(context);
  item.runs.fetch_add(1);
  const bool onWorker = std::this_thread::get_id() != item.caller;
  item.ranOnWorker.store(onWorker);
  if (onWorker && item.throwOnWorker) throw std::runtime_error("a fault on a worker");
  item.square = item.number * item.number;
}

// Queues n items over the crew's ring as the verification does (queue while a place is free,
// else help or wait, joining the oldest once finished), pausing `pause` between queuings; the
// items are joined in order. Answers the items.
std::vector<Item> RunItems(WorkCrew& crew, size_t n, std::chrono::microseconds pause = {},
                           uint64_t throwFrom = UINT64_MAX)
{
  std::vector<Item> items(n);
  uint64_t queued = 0;
  uint64_t joined = 0;
  while (joined < n) {
    if (queued < n && queued - joined < crew.Places()) {
      Item& item = items[queued];
      item.number = queued;
      item.caller = std::this_thread::get_id();
      item.throwOnWorker = queued >= throwFrom;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      crew.Queue(queued, RunItem, &item);
      ++queued;
      continue;
    }
    if (!crew.HelpOrWait(joined)) continue;
    const Item& item = items[joined];
    EXPECT_EQ(item.runs.load(), 1) << joined;
    EXPECT_EQ(crew.Faulted(joined), item.throwOnWorker && item.ranOnWorker.load()) << joined;
    if (!crew.Faulted(joined)) {
      EXPECT_EQ(item.square, item.number * item.number) << joined;
    }
    ++joined;
  }
  return items;
}

TEST(WorkCrew, EveryItemRunsOnceAndJoinsInOrderWithAnyNumberOfWorkers)
{
  struct Case {
    size_t places;
    size_t workers;
  };
  const Case cases[] = {{1, 0}, {4, 0}, {1, 1}, {2, 1}, {6, 3}, {16, 7}, {WorkCrew::kMostPlaces + 5, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.places << " places, " << c.workers << " workers");
    WorkCrew crew(c.places, CatchingGuard);
    EXPECT_EQ(crew.Places(), c.places > WorkCrew::kMostPlaces ? WorkCrew::kMostPlaces : c.places);
    EXPECT_FALSE(crew.Running());
    EXPECT_EQ(crew.Start(c.workers), c.workers);
    EXPECT_EQ(crew.Running(), c.workers > 0);
    RunItems(crew, 2000);
    crew.Stop();
    EXPECT_FALSE(crew.Running());
  }
}

TEST(WorkCrew, NumbersGoOnAcrossAStopWhichDropsWhatIsStillQueued)
{
  std::vector<Item> items(9);
  WorkCrew crew(3, CatchingGuard);
  const auto queue = [&](uint64_t from, uint64_t to) {
    for (uint64_t k = from; k < to; ++k) {
      items[k].number = k;
      items[k].caller = std::this_thread::get_id();
      crew.Queue(k, RunItem, &items[k]);
    }
  };
  const auto join = [&](uint64_t from, uint64_t to) {
    for (uint64_t k = from; k < to; ++k) {
      while (!crew.HelpOrWait(k)) {
      }
      EXPECT_EQ(items[k].runs.load(), 1) << k;
      EXPECT_EQ(items[k].square, k * k) << k;
    }
  };
  ASSERT_EQ(crew.Start(2), 2u);
  queue(0, 3);
  join(0, 3);
  crew.Stop();
  // Without workers nothing runs until the calling thread helps; a stop drops it.
  queue(3, 6);
  crew.Stop();
  ASSERT_EQ(crew.Start(1), 1u);
  queue(6, 9);
  join(6, 9);
  for (uint64_t k = 3; k < 6; ++k) EXPECT_EQ(items[k].runs.load(), 0) << k;
}

TEST(WorkCrew, AFaultOnAWorkerIsReportedForItsItemOnly)
{
  WorkCrew crew(8, CatchingGuard);
  ASSERT_EQ(crew.Start(3), 3u);
  // Items from 500 on fault when a worker runs them (RunItems checks Faulted against who ran
  // each); the calling thread runs its own unguarded, so they must not throw there.
  RunItems(crew, 1000, {}, 500);
}

TEST(WorkCrew, SleepingWorkersWakeForLaterItems)
{
  // Every item comes after the workers have gone to sleep (the pause is far longer than their
  // spin); a lost wake-up would leave the calling thread to run all of them, or hang.
  WorkCrew crew(4, CatchingGuard);
  ASSERT_EQ(crew.Start(2), 2u);
  const std::vector<Item> items = RunItems(crew, 40, std::chrono::microseconds(3000));
  size_t onWorkers = 0;
  for (const Item& item : items) onWorkers += item.ranOnWorker.load();
  EXPECT_GT(onWorkers, 0u);
}

struct Jobs {
  std::vector<std::atomic<int>> runs;
  std::thread::id caller;
  size_t throwAt = SIZE_MAX;
  std::atomic<bool> thrownOnWorker{false};
  explicit Jobs(size_t n) : runs(n) {}
};

void RunJob(void* context, size_t index)
{
  auto& jobs = *static_cast<Jobs*>(context);
  jobs.runs[index].fetch_add(1);
  if (index == jobs.throwAt && std::this_thread::get_id() != jobs.caller) {
    jobs.thrownOnWorker.store(true);
    throw std::runtime_error("a fault on a worker");
  }
}

TEST(WorkCrew, EveryJobRunsOnceAndAFaultOnAWorkerFailsTheBatch)
{
  for (const size_t workers : {size_t{0}, size_t{1}, size_t{5}}) {
    WorkCrew crew(4, CatchingGuard);
    ASSERT_EQ(crew.Start(workers), workers);
    for (const size_t count : {size_t{0}, size_t{1}, size_t{32}, size_t{1000}}) {
      SCOPED_TRACE(testing::Message() << workers << " workers, " << count << " jobs");
      for (const bool fault : {false, true}) {
        Jobs jobs(count);
        jobs.caller = std::this_thread::get_id();
        if (fault && count > 0) jobs.throwAt = count / 2;
        const bool sound = crew.RunJobs(count, RunJob, &jobs);
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(jobs.runs[i].load(), 1) << i;
        EXPECT_EQ(sound, !jobs.thrownOnWorker.load());
      }
    }
    // The crew goes on with items after its jobs.
    RunItems(crew, 100);
  }
}

TEST(WorkCrew, WithoutAGuardWorkersRunTheBodyAsItIs)
{
  WorkCrew crew(2, nullptr);
  ASSERT_EQ(crew.Start(1), 1u);
  RunItems(crew, 200);
  Jobs jobs(50);
  EXPECT_TRUE(crew.RunJobs(50, RunJob, &jobs));
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(jobs.runs[i].load(), 1) << i;
}

}  // namespace
}  // namespace kdx
