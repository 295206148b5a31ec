// The writeback hints' thread.
#include "store/writeback_ahead.h"

#include <cstring>

#include "platform/file_calls.h"

namespace kdx {

void WritebackAhead::Start(const char* path)
{
  if (path == nullptr) return;
  const size_t length = SlotLength(path);
  if (length >= kPathSlotSize) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_ || given_ >= kMostFiles) return;
    std::memcpy(paths_[given_], path, length + 1);
    ++given_;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread(&WritebackAhead::Work, this);
      } catch (...) {
        // No thread: the flush writes everything out, as it does without hints.
        finished_ = true;
        return;
      }
    }
  }
  wake_.notify_one();
}

void WritebackAhead::Finish()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void WritebackAhead::Work()
{
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return taken_ < given_ || finished_; });
    if (taken_ == given_) return;
    // Only places at given_ and beyond are written while the lock is not held.
    const char* path = paths_[taken_];
    lock.unlock();
    (void)StartWritebackAt(path);
    lock.lock();
    ++taken_;
  }
}

}  // namespace kdx
