// The worker crew: its threads, the ring's queue, the jobs, and the spin-then-sleep wait.
#include "common/work_crew.h"

#include <algorithm>
#include <chrono>

namespace kdx {

namespace {

// How long a thread that finds nothing to do keeps looking before it sleeps: about the time a
// calling thread takes to read a stretch of a file, so that a steady stream of items wakes no
// one.
constexpr auto kSpin = std::chrono::microseconds(100);

struct JobCall {
  void (*job)(void*, size_t);
  void* context;
  size_t index;
};

void JobBody(void* call)
{
  const auto* c = static_cast<const JobCall*>(call);
  c->job(c->context, c->index);
}

}  // namespace

size_t BulkWorkers()
{
  const unsigned processors = std::thread::hardware_concurrency();
  return processors > 1 ? std::min<size_t>(processors - 1, kMostBulkWorkers) : 0;
}

WorkCrew::WorkCrew(size_t places, Guard guard)
    : guard_(guard),
      size_(places == 0            ? 1
            : places > kMostPlaces ? kMostPlaces
                                   : places)
{
}

size_t WorkCrew::Start(size_t n)
{
  try {
    threads_.reserve(threads_.size() + n);
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
  } catch (...) {
    // Fewer threads, or none: the calling thread runs what the workers do not.
  }
  return threads_.size();
}

void WorkCrew::Stop()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    stoppingSeen_.store(true);
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
  stoppingSeen_.store(false);
  taken_.store(queued_.load());
}

void WorkCrew::Queue(uint64_t k, void (*work)(void* context), void* context)
{
  Place& place = At(k);
  place.work = work;
  place.context = context;
  place.faulted = false;
  place.finished.store(false, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.store(k + 1, std::memory_order_release);
  if (sleepers_ > 0) work_.notify_one();
}

bool WorkCrew::RunJobs(size_t count, void (*job)(void* context, size_t index), void* context)
{
  std::unique_lock<std::mutex> lock(mutex_);
  job_ = job;
  jobContext_ = context;
  jobsTaken_ = 0;
  jobsDone_.store(0);
  jobFaulted_ = false;
  jobCount_.store(count, std::memory_order_release);
  if (sleepers_ > 0) work_.notify_all();
  while (jobsTaken_ < count) {
    const size_t i = jobsTaken_++;
    lock.unlock();
    job(context, i);
    lock.lock();
    jobsDone_.fetch_add(1);
  }
  lock.unlock();
  AwaitTrue([&] { return jobsDone_.load(std::memory_order_acquire) == count; });
  lock.lock();
  jobCount_.store(0);
  return !jobFaulted_;
}

bool WorkCrew::HelpOrWait(uint64_t k)
{
  if (At(k).finished.load(std::memory_order_acquire)) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  if (taken_ < queued_.load(std::memory_order_relaxed)) {
    // Not guarded here: a fault on the calling thread is the caller's.
    Place& place = At(taken_.fetch_add(1));
    lock.unlock();
    place.work(place.context);
    place.finished.store(true, std::memory_order_release);
    return At(k).finished.load(std::memory_order_acquire);
  }
  lock.unlock();
  AwaitTrue([&] { return At(k).finished.load(std::memory_order_acquire); });
  return true;
}

// Waits until done() holds: looks again and again for a while, then sleeps until a worker that
// finishes something wakes it.
template <typename Done>
void WorkCrew::AwaitTrue(Done done)
{
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (!done()) {
    if (std::chrono::steady_clock::now() < until) continue;
    std::unique_lock<std::mutex> lock(mutex_);
    callerWaits_ = true;
    finished_.wait(lock, done);
    callerWaits_ = false;
    return;
  }
}

bool WorkCrew::WorkQueued() const
{
  return taken_ < queued_.load(std::memory_order_relaxed) || jobsTaken_ < jobCount_.load(std::memory_order_relaxed);
}

bool WorkCrew::RunOnWorker(void (*body)(void*), void* context) const
{
  if (guard_ != nullptr) return guard_(body, context);
  body(context);
  return true;
}

// Under the mutex.
void WorkCrew::Finished()
{
  if (callerWaits_) finished_.notify_one();
}

void WorkCrew::Work()
{
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (jobsTaken_ < jobCount_.load(std::memory_order_relaxed)) {
      JobCall call{job_, jobContext_, jobsTaken_++};
      lock.unlock();
      const bool sound = RunOnWorker(JobBody, &call);
      lock.lock();
      jobFaulted_ |= !sound;
      jobsDone_.fetch_add(1, std::memory_order_release);
      Finished();
      continue;
    }
    if (taken_ < queued_.load(std::memory_order_acquire)) {
      Place& place = At(taken_.fetch_add(1));
      lock.unlock();
      const bool sound = RunOnWorker(place.work, place.context);
      place.faulted = !sound;
      place.finished.store(true, std::memory_order_release);
      lock.lock();
      Finished();
      continue;
    }
    // Nothing to do: look again for a while without the lock, then sleep.
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (!stoppingSeen_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
      if (taken_ < queued_.load(std::memory_order_relaxed)) break;
      if (jobCount_.load(std::memory_order_relaxed) != 0) break;
    }
    lock.lock();
    if (stopping_ || WorkQueued()) continue;
    ++sleepers_;
    work_.wait(lock, [&] { return stopping_ || WorkQueued(); });
    --sleepers_;
  }
}

}  // namespace kdx
