// WorkCrew: worker threads beside a calling thread, sharing a ring of numbered work items that
// the calling thread queues and joins in order, and batches of indexed jobs.
//
// Items are numbered from 0 for the crew's life; item k lives at ring place k % Places(). The
// calling thread queues an item in a free place (the item Places() before it joined); any
// thread takes the oldest queued one and runs it; the calling thread, waiting for the oldest
// it has not joined, runs queued items itself meanwhile, so that a crew without workers, or
// with busy ones, still gets everything done. A thread that finds nothing to do keeps looking
// for a while before it sleeps, so that a steady stream of items wakes no one.
//
// Workers run items and jobs through the crew's guard, which tells a body that ended in a
// fault from one that returned; the calling thread runs its own unguarded, so that a fault
// there reaches the guard around the caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kdx {

// The most workers a crew that shares bulk work over the store (verification, the backup's and
// the loads' reads, the write-back's sealing) takes beside the calling thread.
constexpr size_t kMostBulkWorkers = 7;
// Workers for such a crew on this machine: one fewer than the processors, at most
// kMostBulkWorkers, none on a machine of one processor.
size_t BulkWorkers();

class WorkCrew {
 public:
  // Runs body(context): true when it returned, false when a fault ended it.
  using Guard = bool (*)(void (*body)(void* context), void* context);
  static constexpr size_t kMostPlaces = 64;

  // A crew without workers over a ring of `places` places (at least 1, at most kMostPlaces),
  // its workers' items and jobs run through guard (null: run as they are).
  WorkCrew(size_t places, Guard guard);
  WorkCrew(const WorkCrew&) = delete;
  WorkCrew& operator=(const WorkCrew&) = delete;
  ~WorkCrew() { Stop(); }

  // Starts up to n more workers; answers how many run (none when no thread could be had).
  size_t Start(size_t n);
  // Lets the workers end once their work in hand is done: what is still queued is dropped.
  void Stop();

  size_t Places() const { return size_; }
  bool Running() const { return !threads_.empty(); }
  size_t Threads() const { return threads_.size(); }

  // Queues item k, the next number, as work(context); its place must be free.
  void Queue(uint64_t k, void (*work)(void* context), void* context);
  // The calling thread's turn while it has nothing to queue: runs the oldest queued item when
  // one waits, else waits until item k is finished. Answers whether item k is finished.
  bool HelpOrWait(uint64_t k);
  // Of a finished item: a fault ended it on a worker.
  bool Faulted(uint64_t k) const { return places_[k % size_].faulted; }

  // Runs job(context, i) for every i below count on the workers and the calling thread, and
  // answers once all have ended; false when a fault ended one on a worker.
  bool RunJobs(size_t count, void (*job)(void* context, size_t index), void* context);

 private:
  struct Place {
    void (*work)(void*) = nullptr;
    void* context = nullptr;
    std::atomic<bool> finished{false};
    bool faulted = false;  // written before finished
  };

  Place& At(uint64_t k) { return places_[k % size_]; }
  template <typename Done>
  void AwaitTrue(Done done);
  bool WorkQueued() const;
  bool RunOnWorker(void (*body)(void*), void* context) const;
  void Finished();
  void Work();

  Guard guard_;
  size_t size_;
  Place places_[kMostPlaces];
  std::mutex mutex_;
  std::condition_variable work_;      // work is queued, or the crew stops
  std::condition_variable finished_;  // an item or a job is done
  std::atomic<uint64_t> queued_{0};   // items below this number are queued or done
  std::atomic<uint64_t> taken_{0};    // of those, taken by a thread (changed under the mutex)
  bool stopping_ = false;
  std::atomic<bool> stoppingSeen_{false};  // stopping_, for a worker that looks without the mutex
  size_t sleepers_ = 0;                    // workers asleep on work_
  bool callerWaits_ = false;               // the calling thread sleeps on finished_
  std::vector<std::thread> threads_;
  // The jobs of RunJobs.
  void (*job_)(void*, size_t) = nullptr;
  void* jobContext_ = nullptr;
  std::atomic<size_t> jobCount_{0};
  size_t jobsTaken_ = 0;
  std::atomic<size_t> jobsDone_{0};
  bool jobFaulted_ = false;
};

}  // namespace kdx
