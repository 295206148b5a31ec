#include "store/writeback_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "platform/file_calls.h"

namespace kdx {
namespace {

// A table whose writeback hint records its path; the first hint waits until the test lets it
// go (or gives up after a while, which the test then reports), and each takes a little time.
struct HintRecorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> hinted;
  bool firstBegun = false;
  bool released = false;
  bool gaveUp = false;
};
HintRecorder* g_recorder = nullptr;

bool RecordHint(const char* path)
{
  HintRecorder& r = *g_recorder;
  std::unique_lock<std::mutex> lock(r.mutex);
  if (!r.firstBegun) {
    r.firstBegun = true;
    r.changed.notify_all();
    r.gaveUp = !r.changed.wait_for(lock, std::chrono::seconds(10), [&r] { return r.released; });
  }
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  lock.lock();
  r.hinted.emplace_back(path);
  return true;
}

class WritebackAheadTest : public ::testing::Test {
 protected:
  WritebackAheadTest() : table_(NativeFileSystemCalls())
  {
    g_recorder = &recorder_;
    table_.startWriteback = &RecordHint;
    SetFileSystemCalls(&table_);
  }
  ~WritebackAheadTest() override
  {
    SetFileSystemCalls(nullptr);
    g_recorder = nullptr;
  }
  void Release()
  {
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    recorder_.released = true;
    recorder_.changed.notify_all();
  }
  HintRecorder recorder_;
  FileSystemCalls table_;
};

// The caller goes on while a hint takes its time; Finish waits for every hint given, each
// once and in order.
TEST_F(WritebackAheadTest, HintsRunBesideTheCallerAndFinishWaitsForThemInOrder)
{
  WritebackAhead ahead;
  ahead.Start("/store/zt100101.dll");
  {
    std::unique_lock<std::mutex> lock(recorder_.mutex);
    ASSERT_TRUE(recorder_.changed.wait_for(lock, std::chrono::seconds(10), [this] { return recorder_.firstBegun; }));
  }
  // The first hint is held: these return all the same.
  ahead.Start("/store/zt100131.dll");
  ahead.Start("/store/zt100170.dll");
  Release();
  ahead.Finish();
  EXPECT_FALSE(recorder_.gaveUp) << "a Start waited for a hint";
  const std::vector<std::string> expected = {"/store/zt100101.dll", "/store/zt100131.dll", "/store/zt100170.dll"};
  EXPECT_EQ(recorder_.hinted, expected);
}

// What it cannot keep is passed over: no path, a path that does not fit a slot, files past the
// most it holds, and files given after Finish.
TEST_F(WritebackAheadTest, WhatCannotBeKeptIsPassedOver)
{
  Release();
  std::vector<std::string> expected;
  {
    WritebackAhead ahead;
    ahead.Start(nullptr);
    const std::string unterminated(kPathSlotSize, 'a');
    ahead.Start(unterminated.c_str());
    for (size_t i = 0; i < WritebackAhead::kMostFiles + 5; ++i) {
      const std::string path = "/store/file" + std::to_string(i);
      if (i < WritebackAhead::kMostFiles) expected.push_back(path);
      ahead.Start(path.c_str());
    }
    ahead.Finish();
    ahead.Start("/store/after");
    ahead.Finish();
  }
  EXPECT_EQ(recorder_.hinted, expected);
}

}  // namespace
}  // namespace kdx
