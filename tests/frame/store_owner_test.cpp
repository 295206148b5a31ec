// One store, several processes: the store's lock makes a second build, and the recovery of a
// second attach, wait for a running build instead of breaking it; files another program holds
// open are read and, by a build's write-back, written; and the longest root the attach accepts
// leaves room for every path a build, its rollback and the recovery form. The other processes
// are this test program started again, loading its own copy of the library as a host does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/memory.h"
#include "engine/slot_table.h"
#include "format/update_record.h"
#include "engine/verify.h"
#include "kdx30952.h"
#include "loaded_library.h"
#include "modules/container.h"
#include "pipeline/build_marker.h"
#include "pipeline/pipeline.h"
#include "platform/child_process.h"
#include "platform/shared_library.h"
#include "store/atomic_file.h"
#include "support/scratch.h"
#include "support/store_writer.h"
#include "support/writers.h"

namespace kdx::test {
namespace {

namespace fs = std::filesystem;
using BuildFn = unsigned(KDX_CALL*)(const char*, unsigned);
using VersionFn = unsigned(KDX_CALL*)(char*);

const std::string kSep(1, kPathSeparator);

// --- the other processes --------------------------------------------------------------------

// A job for a started-again test program, in this variable: "build|folder|copy|input|input...",
// "attach|folder|copy" or "hold|ready file|release file|path|path...". The program writes
// folder + copy + ".started" before it loads its copy of the library and exits with 0 when the
// build (or the attach's load) answered 0, or when the files were held and let go.
constexpr const char kJobVariable[] = "KDX_STORE_JOB";

std::vector<std::string> SplitJob(const std::string& text)
{
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1) {
    parts.push_back(text.substr(start, bar - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

bool WaitForFile(const std::string& path)
{
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int RunJob(const std::vector<std::string>& job)
{
  if (job.size() >= 3 && job[0] == "hold") {
    std::vector<FileHandle> held;
    for (size_t i = 3; i < job.size(); ++i) held.push_back(HoldFileForTest(job[i].c_str()));
    WriteFileBytes(job[1], {1});
    const bool released = WaitForFile(job[2]);
    bool all = true;
    for (FileHandle h : held) all = h != nullptr && FileClose(h) && all;
    return all && released ? 0 : 1;
  }
  if (job.size() < 3) return 2;
  WriteFileBytes(job[1] + job[2] + ".started", {1});
  LoadedLibrary library(job[1], kTestableLibrary, job[2].c_str());
  if (!library.loaded() || library.State() == nullptr) return 3;
  if (job[0] == "attach") return library.State()->loadStatus == 0 ? 0 : 1;
  std::vector<std::string> inputs(job.begin() + 3, job.end());
  const std::vector<char> slots = InputSlots(inputs);
  return library.Export<BuildFn>("fn_DFBuild")(slots.data(), static_cast<unsigned>(inputs.size())) == 0 ? 0 : 1;
}

// In a started-again test program: does the job and ends before any test runs.
class JobRole : public ::testing::Environment {
 public:
  void SetUp() override
  {
    const char* text = std::getenv(kJobVariable);
    if (text != nullptr) std::_Exit(RunJob(SplitJob(text)));
  }
};
[[maybe_unused]] ::testing::Environment* const kJobRole = ::testing::AddGlobalTestEnvironment(new JobRole);

// Runs the job in another process and answers its exit code (-1 when it could not be run).
int RunJobElsewhere(const std::vector<std::string>& job)
{
  char program[1024];
  if (!GetProgramPath(program, sizeof program)) return -1;
  std::string text;
  for (const std::string& part : job) text += (text.empty() ? "" : "|") + part;
  // The environment that does the job is only set up when a test is to run: the running one.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const char* args[] = {filter.c_str()};
  return RunProgram(program, args, 1, kJobVariable, text.c_str());
}

// A job in another process on a thread of this one; done() once it has ended.
class Elsewhere {
 public:
  explicit Elsewhere(std::vector<std::string> job)
      : thread_([this, job = std::move(job)] {
          code_ = RunJobElsewhere(job);
          done_ = true;
        })
  {
  }
  ~Elsewhere() { Join(); }
  bool done() const { return done_; }
  int Join()
  {
    if (thread_.joinable()) thread_.join();
    return code_;
  }

 private:
  std::atomic<bool> done_{false};
  int code_ = -1;
  std::thread thread_;
};

// A table of file calls that stops the build of this process at its first write into the live
// store until it is let go, so that other processes meet a build under way.
class PausedAtFirstLiveWrite {
 public:
  explicit PausedAtFirstLiveWrite(std::string live) : live_(std::move(live)), calls_(NativeFileSystemCalls())
  {
    active_ = this;
    calls_.openWrite = &PausedAtFirstLiveWrite::OpenWrite;
    SetFileSystemCalls(&calls_);
  }
  ~PausedAtFirstLiveWrite()
  {
    Release();
    SetFileSystemCalls(nullptr);
    active_ = nullptr;
  }
  bool WaitUntilPaused()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return paused_; });
  }
  void Release()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static FileHandle OpenWrite(const char* path)
  {
    PausedAtFirstLiveWrite* self = active_;
    if (std::string(path).rfind(self->live_, 0) == 0) {
      std::unique_lock<std::mutex> lock(self->mutex_);
      self->paused_ = true;
      self->changed_.notify_all();
      self->changed_.wait(lock, [self] { return self->released_; });
    }
    return NativeFileSystemCalls().openWrite(path);
  }

  static inline PausedAtFirstLiveWrite* active_ = nullptr;
  std::string live_;
  FileSystemCalls calls_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  bool released_ = false;
};

// --- the store --------------------------------------------------------------------------------

class StoreOwnerTest : public ::testing::Test {
 protected:
  void UseFolder(const std::string& folder)
  {
    folder_ = folder;
    root_ = StoreRootOf(folder);
    live_ = root_ + "zt822013" + kSep;
    StoreFixture::SoundAt(Version(1, 2, 3)).Write(live_);
  }

  // The record and an update of one table that takes the store from the version before `to`
  // to `to`, received into a folder of their own; table 101's records are 8 bytes, 131's 4.
  std::vector<std::string> Receive(const std::string& name, uint8_t table, const DataVersion& to)
  {
    const std::string folder = incoming_ / (std::to_string(to.build) + kSep);
    MakeFolders(folder);
    WriteFileBytes(folder + "zt100170.dll", InfoRecordBytes(to, Version(1, 2, 0), 0));
    const Bytes record = UpdateRecordBytes(table, OP_APPEND, 0, KeyRecord(0x40 + table, RecordWidthOf(table)), 0x5D);
    WriteFileBytes(folder + name, StreamImage(table, record, to, to));
    return {folder + "zt100170.dll", folder + name};
  }

  // The version stamped on a live table.
  uint32_t TableBuild(uint32_t table) const
  {
    uint8_t* block = nullptr;
    size_t length = 0;
    DataVersion version{};
    if (!ReadModuleFile((live_ + ModuleFileName(table)).c_str(), &block, &length, &version)) return 0;
    FreeAndNull(&block);
    return version.build;
  }

  std::string VersionText(const LoadedLibrary& library) const
  {
    char text[64] = {};
    EXPECT_EQ(library.Export<VersionFn>("kdx30952_0001")(text), 0u);
    return text;
  }

  // Builds first in this process, paused at its first write into the live store; while it is
  // paused, whilePaused runs, then another process builds second and a third attaches (their
  // copies of the library named after tag), and neither may end before the paused build goes on.
  // *result is the paused build's.
  void BuildWhileOthersWait(const std::vector<std::string>& first, const std::vector<std::string>& second,
                            const std::string& tag, const std::function<void()>& whilePaused, Result* result)
  {
    // The library names the live folder "zt822013/" after the root on every platform.
    PausedAtFirstLiveWrite pause(root_ + "zt822013/");
    std::thread building([&] {
      const std::vector<char> slots = InputSlots(first);
      *result = RunBuildPipeline(root_.c_str(), slots.data(), 2, nullptr);
    });
    if (!pause.WaitUntilPaused()) {
      pause.Release();
      building.join();
      FAIL() << "the build never wrote into the live store";
    }
    whilePaused();
    Elsewhere builder({"build", folder_, tag + "builder-" + std::string(kHostLibraryName), second[0], second[1]});
    Elsewhere attacher({"attach", folder_, tag + "attacher-" + std::string(kHostLibraryName)});
    EXPECT_TRUE(WaitForFile(folder_ + tag + "builder-" + kHostLibraryName + ".started"));
    EXPECT_TRUE(WaitForFile(folder_ + tag + "attacher-" + kHostLibraryName + ".started"));
    // Long enough for either to reach the store and, were it not locked, take this build's
    // marker for an interrupted build's or build over it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(builder.done());
    EXPECT_FALSE(attacher.done());
    pause.Release();
    building.join();
    EXPECT_EQ(builder.Join(), 0);
    EXPECT_EQ(attacher.Join(), 0);
  }

  // Both builds stood, one after the other: tableA at build lastBuild - 1, tableB and the store
  // at lastBuild, none counted as failed and no marker left (read through a copy of the library
  // named after tag).
  void ExpectBothBuildsStood(uint8_t tableA, uint8_t tableB, uint32_t lastBuild, const std::string& tag)
  {
    EXPECT_EQ(TableBuild(tableA), lastBuild - 1);
    EXPECT_EQ(TableBuild(tableB), lastBuild);
    EXPECT_EQ(VerifyStore(live_.c_str()), 0u);
    LoadedLibrary library(folder_, kTestableLibrary, (tag + "reader-" + std::string(kHostLibraryName)).c_str());
    ASSERT_TRUE(library.loaded());
    EXPECT_EQ(VersionText(library), "1.2." + std::to_string(lastBuild) + ".000000");
    EXPECT_EQ(library.State()->failedBuildCount, 0u);
    EXPECT_FALSE(FileExistsForTest(root_ + "backup" + kSep + kBuildMarkerName));
  }

  ScratchDir dir_;
  ScratchDir incoming_;
  std::string folder_;
  std::string root_;
  std::string live_;
};

TEST_F(StoreOwnerTest, ABuildAndAnAttachOfOtherProcessesWaitForTheBuildUnderWay)
{
  UseFolder(dir_.path());
  const std::vector<std::string> first = Receive("zt100101.dll.1.2.3-1.2.4", 101, Version(1, 2, 4));
  const std::vector<std::string> second = Receive("zt100131.dll.1.2.4-1.2.5", 131, Version(1, 2, 5));
  Result firstResult = ~0u;
  // While this process builds, another builds the next version and a third attaches.
  ASSERT_NO_FATAL_FAILURE(BuildWhileOthersWait(
      first, second, "", [] {}, &firstResult));
  EXPECT_EQ(firstResult, 0u);
  ExpectBothBuildsStood(101, 131, 5, "");
}

// The lock file taken away while a build holds it (removed and made anew, or renamed), as a
// hostile or careless program might: an attach and a build of other processes still wait for
// the build under way instead of taking its marker for an interrupted build's. On Windows the
// held file cannot be removed or renamed at all.
TEST_F(StoreOwnerTest, TheLockFileTakenAwayDuringABuildKeepsOtherProcessesWaiting)
{
  UseFolder(dir_.path());
  const std::string lock = root_ + "store.lock";
  uint32_t build = 3;
  for (const bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "renamed" : "removed and made anew");
    // Each round appends to two tables of its own.
    const uint8_t tableA = rename ? 111 : 101;
    const uint8_t tableB = rename ? 112 : 131;
    const auto name = [](uint8_t table, uint32_t from) {
      return "zt100" + std::to_string(table) + ".dll.1.2." + std::to_string(from) + "-1.2." + std::to_string(from + 1);
    };
    const std::vector<std::string> first = Receive(name(tableA, build), tableA, Version(1, 2, build + 1));
    const std::vector<std::string> second = Receive(name(tableB, build + 1), tableB, Version(1, 2, build + 2));
    const std::string tag = rename ? "renamed-" : "removed-";
    Result firstResult = ~0u;
    const auto takeTheLockAway = [&] {
      std::error_code ec;
      if (rename) {
        fs::rename(lock, root_ + "store.lock.old", ec);
      } else {
        fs::remove(lock, ec);
        if (!ec) WriteFileBytes(lock, {});
      }
#if defined(_WIN32)
      EXPECT_TRUE(ec) << "the held lock file was taken away";
#else
      EXPECT_FALSE(ec) << ec.message();
#endif
    };
    ASSERT_NO_FATAL_FAILURE(BuildWhileOthersWait(first, second, tag, takeTheLockAway, &firstResult));
    EXPECT_EQ(firstResult, 0u);
    // Both builds stand, one after the other, and none was counted as failed.
    ASSERT_NO_FATAL_FAILURE(ExpectBothBuildsStood(tableA, tableB, build + 2, tag));
    build += 2;
  }
}

TEST_F(StoreOwnerTest, FilesAnotherProcessHoldsOpenAreReadAndWrittenBack)
{
  UseFolder(dir_.path());
  const std::vector<std::string> update = Receive("zt100101.dll.1.2.3-1.2.4", 101, Version(1, 2, 4));
  const std::string ready = incoming_ / "held";
  const std::string release = incoming_ / "release";
  // A scanner of another process holds the module files open for reading and writing; on
  // Windows it does not share deleting, so no rename can replace them while it holds them.
  Elsewhere holder({"hold", ready, release, live_ + "zt100101.dll", live_ + "zt100131.dll"});
  ASSERT_TRUE(WaitForFile(ready));
  {
    LoadedLibrary library(folder_);
    ASSERT_TRUE(library.loaded());
    EXPECT_EQ(library.State()->loadStatus, 0u);
    EXPECT_EQ(VersionText(library), "1.2.3.000000");  // the verification read every file
    const std::vector<char> slots = InputSlots(update);
    EXPECT_EQ(library.Export<BuildFn>("fn_DFBuild")(slots.data(), 2), 0u);
    EXPECT_EQ(VersionText(library), "1.2.4.000000");
  }
  WriteFileBytes(release, {1});
  EXPECT_EQ(holder.Join(), 0);
  EXPECT_EQ(TableBuild(101), 4u);
  EXPECT_EQ(VerifyStore(live_.c_str()), 0u);
}

// At the longest root the attach accepts (432 characters on POSIX, 172 on Windows): a build
// that files a module update under the longest version folder, a build that rolls back, and
// the recovery of a build that ended with its marker in place.
TEST_F(StoreOwnerTest, TheLongestAcceptedRootBuildsRollsBackAndRecovers)
{
  constexpr size_t kLongest = kLongestAcceptedRoot;
  UseFolder(FolderOfLength(dir_.path(), kLongest - (sizeof "ZT11" - 1) - 1));
  ASSERT_EQ(root_.size(), kLongest);
  const std::string longestVersion = "4294967295.4294967295.4294967295";
  const std::vector<std::string> update = Receive("zt100101.dll." + longestVersion, 101, Version(1, 2, 4));
  const std::vector<std::string> refused = Receive("zt100131.dll.1.2.3-1.2.9", 131, Version(1, 2, 9));
  WriteFileBytes(refused[1], {'P', 'P', 0});  // no sound update image
  {
    LoadedLibrary library(folder_);
    ASSERT_TRUE(library.loaded());
    ASSERT_EQ(library.State()->loadStatus, 0u);
    const auto build = library.Export<BuildFn>("fn_DFBuild");
    const auto old = ReadFolderFiles(live_);
    std::vector<char> slots = InputSlots(refused);
    EXPECT_NE(build(slots.data(), 2), 0u);
    auto now = ReadFolderFiles(live_);
    EXPECT_NE(now.at("zt100170.dll"), old.at("zt100170.dll"));  // one more failed build
    now.erase("zt100170.dll");
    auto expected = old;
    expected.erase("zt100170.dll");
    EXPECT_EQ(now, expected);
    slots = InputSlots(update);
    EXPECT_EQ(build(slots.data(), 2), 0u);
    EXPECT_EQ(VersionText(library), "1.2.4.000000");
    const std::string filed = root_ + "zt822012/" + longestVersion + kSep + "zt100101.dll." + longestVersion;
    EXPECT_EQ(filed.size(), kLongest + 87);
    EXPECT_EQ(ReadFileBytes(filed), ReadFileBytes(update[1]));
  }
  // An interrupted build: its marker names the backed-up files, and a live table was changed.
  const std::string backup = root_ + "backup" + kSep;
  std::string names;
  std::vector<FileDigest> digests;
  for (const auto& [name, bytes] : ReadFolderFiles(live_)) {
    WriteFileBytes(backup + name, bytes);
    FileDigest digest;
    ASSERT_TRUE(DigestOfFile((backup + name).c_str(), &digest));
    names += name + '\0';
    digests.push_back(digest);
  }
  ASSERT_TRUE(WriteBuildMarker(root_.c_str(), names.data(), names.size(), digests.data(), digests.size()));
  const Bytes before = ReadFileBytes(live_ + "zt100131.dll");
  WriteFileBytes(live_ + "zt100131.dll", {1, 2, 3});
  WriteFileBytes(live_ + "~new.zt100101.dll", {4});
  LoadedLibrary library(folder_);
  ASSERT_TRUE(library.loaded());
  EXPECT_EQ(library.State()->loadStatus, 0u);
  EXPECT_EQ(ReadFileBytes(live_ + "zt100131.dll"), before);
  EXPECT_FALSE(FileExistsForTest(live_ + "~new.zt100101.dll"));
  EXPECT_FALSE(FileExistsForTest(backup + kBuildMarkerName));
  EXPECT_EQ(library.State()->failedBuildCount, 1u);  // the interrupted build, counted
  EXPECT_EQ(VersionText(library), "1.2.4.000000");
}

}  // namespace
}  // namespace kdx::test
