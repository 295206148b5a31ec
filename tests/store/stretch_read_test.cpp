// StretchReader: spans read by stretches that workers share give what one pass from start to
// end gives (the CRC, the descrambled bytes, the offset of the first short read) at every size
// around the stretch seams and for any number of workers; a fault on a worker is not lost.
#include "store/stretch_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/crc.h"
#include "platform/file_calls.h"
#include "platform/guard.h"
#include "support/scratch.h"

namespace kdx {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kNone = UINT64_MAX;
constexpr size_t kInto = StretchReader::kIntoReadBytes;
constexpr size_t kDigest = StretchReader::kDigestReadBytes;

Bytes Pattern(size_t n, uint32_t seed)
{
  Bytes bytes(n);
  for (auto& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 23);
  }
  return bytes;
}

// A file-call table whose positioned reads can come back one byte short at a file offset, or
// fault once on the first read made off the test's thread (while the test's own reads wait a
// little, so that the workers take some stretches).
class ReadPlan {
 public:
  ReadPlan() : calls_(NativeFileSystemCalls())
  {
    shortAt_ = kNone;
    faultOnWorker_ = false;
    faults_ = 0;
    workerReads_ = 0;
    caller_ = std::this_thread::get_id();
    calls_.readAt = ReadAt;
    SetFileSystemCalls(&calls_);
  }
  ~ReadPlan() { SetFileSystemCalls(nullptr); }
  ReadPlan(const ReadPlan&) = delete;
  ReadPlan& operator=(const ReadPlan&) = delete;

  void ShortAt(uint64_t offset) { shortAt_ = offset; }
  void FaultOnWorker() { faultOnWorker_ = true; }
  static int Faults() { return faults_.load(); }
  static uint64_t WorkerReads() { return workerReads_.load(); }

 private:
  static size_t ReadAt(FileHandle file, uint64_t offset, void* buffer, size_t bytes)
  {
    if (std::this_thread::get_id() == caller_) {
      if (faultOnWorker_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
      ++workerReads_;
      if (faultOnWorker_.exchange(false)) {
        ++faults_;
        RaiseAccessViolationForTest();
      }
    }
    const size_t n = NativeFileSystemCalls().readAt(file, offset, buffer, bytes);
    return offset == shortAt_ && n > 0 ? n - 1 : n;
  }

  static inline std::atomic<uint64_t> shortAt_{kNone};
  static inline std::atomic<bool> faultOnWorker_{false};
  static inline std::atomic<int> faults_{0};
  static inline std::atomic<uint64_t> workerReads_{0};
  static inline std::thread::id caller_;
  FileSystemCalls calls_;
};

class StretchReadTest : public ::testing::Test {
 protected:
  // A file of n bytes behind a header of `offset` bytes, open for reading.
  FileHandle Open(const std::string& name, const Bytes& payload, size_t offset = 0)
  {
    Bytes file = Pattern(offset + payload.size(), 99);
    for (size_t i = 0; i < payload.size(); ++i) file[offset + i] = payload[i];
    test::WriteFileBytes(dir / name, file);
    FileHandle handle = FileOpenRead((dir / name).c_str());
    EXPECT_NE(handle, nullptr);
    handles_.push_back(handle);
    return handle;
  }
  void TearDown() override
  {
    for (FileHandle h : handles_) (void)FileClose(h);
  }

  test::ScratchDir dir;
  std::vector<FileHandle> handles_;
};

// Every size around the seams, read into a block and descrambled or through a buffer for the
// CRC alone, by the calling thread alone and by crews of one and three workers, with stretches
// of one read and of three.
TEST_F(StretchReadTest, EverySizeAndCrewGivesTheOnePassResult)
{
  const Bytes keystream = Pattern(512, 5);
  const size_t sizes[] = {0, 1, 511, kDigest, kDigest + 1, 3 * kDigest - 1, kInto, kInto + 1, 5 * kInto + 700};
  for (const size_t n : sizes) {
    const Bytes payload = Pattern(n, static_cast<uint32_t>(n));
    FileHandle file = Open("f" + std::to_string(n), payload, 28);
    Bytes descrambled = payload;
    for (size_t j = 0; j < n; ++j) descrambled[j] ^= keystream[j % 512];
    for (const size_t workers : {0, 1, 3}) {
      for (const size_t readsPerStretch : {1, 3}) {
        SCOPED_TRACE("size " + std::to_string(n) + ", workers " + std::to_string(workers) + ", reads per stretch " +
                     std::to_string(readsPerStretch));
        StretchReader reader(workers, 1, readsPerStretch);
        Bytes block(n + 1, 0xEE);  // one byte more, which no read may touch
        StretchedSpan spans[3];
        spans[0] = {file, 28, n, block.data(), keystream.data(), 0xFFFFFFFFu};
        spans[1] = {file, 28, n, nullptr, nullptr, 0x01234567u};
        spans[2] = {file, 28, 0, nullptr, nullptr, 0x89ABCDEFu};  // nothing to read
        reader.Read(spans, 3);
        EXPECT_FALSE(spans[0].readFailed);
        EXPECT_FALSE(spans[1].readFailed);
        EXPECT_FALSE(spans[2].readFailed);
        EXPECT_EQ(spans[0].crc, Crc32(payload.data(), n));
        EXPECT_EQ(Bytes(block.begin(), block.end() - 1), descrambled);
        EXPECT_EQ(block.back(), 0xEE);
        EXPECT_EQ(spans[1].crc, Crc32(payload.data(), n, 0x01234567u));
        EXPECT_EQ(spans[2].crc, 0x89ABCDEFu);
        EXPECT_EQ(reader.Workers(), n == 0 ? 0 : workers);  // shared from one stretch on
      }
    }
  }
}

// More spans than one batch holds, some empty, read together.
TEST_F(StretchReadTest, ManySpansAreReadBatchAfterBatch)
{
  const Bytes payload = Pattern(3 * kDigest + 5, 11);
  FileHandle file = Open("many", payload);
  std::vector<StretchedSpan> spans(70);
  for (size_t i = 0; i < spans.size(); ++i) {
    spans[i].file = file;
    spans[i].offset = i % 7;
    spans[i].length = i % 5 == 0 ? 0 : payload.size() - i % 7;
  }
  StretchReader reader(3, 1, 1);
  reader.Read(spans.data(), spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    EXPECT_FALSE(spans[i].readFailed) << i;
    EXPECT_EQ(spans[i].crc, Crc32(payload.data() + spans[i].offset, spans[i].length)) << i;
  }
}

// A read that comes back short, at a given stretch, or a span that reaches past the file's end:
// the span fails at the file offset of that read whoever reads it, and the other spans are
// whole.
TEST_F(StretchReadTest, AShortReadFailsItsSpanAtItsOffset)
{
  const Bytes payload = Pattern(6 * kInto + 100, 3);
  FileHandle file = Open("short", payload, 28);
  FileHandle other = Open("other", payload, 28);
  struct Case {
    const char* what;
    uint64_t shortAt;  // file offset of the read that comes back short
    uint64_t length;   // of the first span
    uint64_t failedAt;
  };
  const Case cases[] = {
      {"the first read", 28, payload.size(), 28},
      {"the fourth read", 28 + 3 * kInto, payload.size(), 28 + 3 * kInto},
      {"the last read", 28 + 6 * kInto, payload.size(), 28 + 6 * kInto},
      {"past the end", kNone, payload.size() + 1, 28 + 6 * kInto},
  };
  for (const Case& c : cases) {
    for (const size_t workers : {0, 3}) {
      SCOPED_TRACE(std::string(c.what) + ", workers " + std::to_string(workers));
      ReadPlan plan;
      plan.ShortAt(c.shortAt);
      StretchReader reader(workers, 1, 1);
      Bytes block(c.length);
      StretchedSpan spans[2];
      spans[0] = {file, 28, c.length, block.data(), nullptr};
      // Another file, read at offsets that no short read falls on.
      spans[1] = {other, 29, payload.size() - 1, nullptr, nullptr};
      reader.Read(spans, 2);
      EXPECT_TRUE(spans[0].readFailed);
      EXPECT_EQ(spans[0].failedAt, c.failedAt);
      EXPECT_FALSE(spans[1].readFailed);
      EXPECT_EQ(spans[1].crc, Crc32(payload.data() + 1, payload.size() - 1));
    }
  }
}

// A fault on a worker: the batch is read again on the calling thread alone, whose result is the
// one pass's, and the workers are gone. A fault on the calling thread goes on to its guard.
TEST_F(StretchReadTest, AFaultOnAWorkerIsReadAgainOnTheCallingThread)
{
  const Bytes keystream = Pattern(512, 8);
  const Bytes payload = Pattern(24 * kInto + 3, 4);
  FileHandle file = Open("fault", payload);
  Bytes descrambled = payload;
  for (size_t j = 0; j < payload.size(); ++j) descrambled[j] ^= keystream[j % 512];
  ReadPlan plan;
  plan.FaultOnWorker();
  StretchReader reader(3, 1, 1);
  Bytes block(payload.size());
  StretchedSpan span{file, 0, payload.size(), block.data(), keystream.data()};
  reader.Read(&span, 1);
  ASSERT_EQ(ReadPlan::Faults(), 1) << "no worker read a stretch";
  EXPECT_FALSE(span.readFailed);
  EXPECT_EQ(span.crc, Crc32(payload.data(), payload.size()));
  EXPECT_EQ(block, descrambled);
  EXPECT_EQ(reader.Workers(), 0u);
  // Later reads go on without workers.
  const uint64_t before = ReadPlan::WorkerReads();
  StretchedSpan again{file, 0, payload.size()};
  reader.Read(&again, 1);
  EXPECT_EQ(again.crc, Crc32(payload.data(), payload.size()));
  EXPECT_EQ(ReadPlan::WorkerReads(), before);

  // On the calling thread: the fault reaches the guard around the reader, with no worker left.
  struct Run {
    StretchReader* reader;
    StretchedSpan* span;
  };
  StretchReader shared(3, 1, 1);
  StretchedSpan faulting{file, 0, payload.size()};
  Run run{&shared, &faulting};
  FileSystemCalls calls = NativeFileSystemCalls();
  // Only the calling thread's reads fault; the workers' go through.
  static std::thread::id caller;
  caller = std::this_thread::get_id();
  calls.readAt = [](FileHandle f, uint64_t offset, void* b, size_t n) -> size_t {
    if (std::this_thread::get_id() == caller) RaiseAccessViolationForTest();
    return NativeFileSystemCalls().readAt(f, offset, b, n);
  };
  SetFileSystemCalls(&calls);
  const bool returned = RunGuarded(
      [](void* context) {
        auto* r = static_cast<Run*>(context);
        r->reader->Read(r->span, 1);
      },
      &run);
  SetFileSystemCalls(nullptr);
  EXPECT_FALSE(returned);
  EXPECT_EQ(shared.Workers(), 0u);
}

}  // namespace
}  // namespace kdx
