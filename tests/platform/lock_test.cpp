// The export lock.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/lock.h"

namespace kdx {
namespace {

TEST(ExportLock, ReentrantAndExclusive)
{
  PlatformLock* lock = CreateLock();
  ASSERT_NE(lock, nullptr);
  EnterLock(lock);
  EnterLock(lock);  // the owner may enter again
  LeaveLock(lock);
  LeaveLock(lock);

  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        EnterLock(lock);
        const long seen = counter;
        // Now and then the owner gives up the processor inside the lock, inviting the others in.
        if (i % 8 == 0) std::this_thread::yield();
        counter = seen + 1;
        LeaveLock(lock);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 20000);
  DeleteLock(lock);
}

}  // namespace
}  // namespace kdx
