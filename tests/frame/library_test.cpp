// The library's attach, its globals and the export frame, through copies of the really loaded
// library placed in folders of the tests' own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frame/test_hooks.h"
#include "kdx30952.h"
#include "loaded_library.h"
#include "platform/file_calls.h"
#include "support/scratch.h"
#include "support/writers.h"

namespace kdx::test {
namespace {

using ReloadFn = unsigned(KDX_CALL*)(void);
using ReleaseFn = void(KDX_CALL*)(char*);
using BuildFn = unsigned(KDX_CALL*)(const char*, unsigned);

// Folders that an accepted attach makes under the store root. The live folder zt822013 is not one
// of them: the attach must leave it absent when it was absent before.
const char* const kStandingFolders[] = {"zt822012", "backup", "zt822015"};

// A live store of the library that would be loaded from folder: its record and, optionally,
// more files beside it.
void WriteLiveStore(const std::string& folder, const DataVersion& version, uint32_t failedBuilds,
                    const std::vector<std::string>& moreFiles = {})
{
  const std::string live = StoreRootOf(folder) + "zt822013" + kPathSeparator;
  MakeFolders(live);
  WriteFileBytes(live + "zt100170.dll", InfoRecordBytes(version, Version(2, 6, 1000), failedBuilds));
  // Three arbitrary bytes do for each extra file, as the tests look only at how many files the
  // load lists: two names here make storeFiles.count 3 with the record.
  for (const std::string& name : moreFiles) WriteFileBytes(live + name, {1, 2, 3});
}

// Deletes the record alone, so modules written beside it stay on disk. A load that then lists no
// files has stopped at the missing record, not at an empty folder.
void RemoveRecord(const std::string& folder)
{
  std::remove((StoreRootOf(folder) + "zt822013" + kPathSeparator + "zt100170.dll").c_str());
}

TEST(LibraryAttach, MakesTheStandingFoldersAndReportsAMissingStore)
{
  // Without the live folder, and with the live folder but without the record in it.
  for (const bool liveFolder : {false, true}) {
    SCOPED_TRACE(liveFolder ? "live folder without record" : "no live folder");
    ScratchDir dir;
    const std::string root = StoreRootOf(dir.path());
    if (liveFolder) MakeFolders(root + "zt822013");
    LoadedLibrary library(dir.path());
    ASSERT_TRUE(library.loaded());

    for (const char* folder : kStandingFolders) EXPECT_TRUE(FileExistsForTest(root + folder)) << folder;
    EXPECT_EQ(FileExistsForTest(root + "zt822013"), liveFolder);

    const StoreState* state = library.State();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->loadStatus, DFE_READ_FAILED);
    // The root is kept although the load failed, so a later reload can still find a store written
    // in the meantime.
    EXPECT_STREQ(state->root, root.c_str());
  }
}

TEST(LibraryAttach, LoadsTheLiveStore)
{
  ScratchDir dir;
  WriteLiveStore(dir.path(), Version(2, 6, 1205, 7), 2, {"zt100101.dll", "zt100131.dll"});
  LoadedLibrary library(dir.path());
  ASSERT_TRUE(library.loaded());
  const StoreState* state = library.State();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->loadStatus, 0u);
  EXPECT_EQ(state->currentVersion.build, 1205u);
  EXPECT_EQ(state->currentVersion.serial, 7u);
  EXPECT_EQ(state->failedBuildCount, 2u);
  EXPECT_EQ(state->storeFiles.count, 3u);  // the record and the two modules
}

TEST(LibraryAttach, AStandingFolderThatIsALinkIsLeftAloneAndReported)
{
#if defined(_WIN32)
  GTEST_SKIP() << "making symbolic links needs a privilege on Windows, and Wine makes none";
#else
  // The package folder leads to a folder of someone else's, where a load would tidy, and the
  // backup folder to one holding a file named like a leftover temporary, which a recovery
  // would delete.
  ScratchDir dir, packages, elsewhere;
  // With a record in place a missing store is ruled out, so the status checked below points at the
  // linked folders.
  WriteLiveStore(dir.path(), Version(2, 6, 1205), 0);
  const std::string root = StoreRootOf(dir.path());
  for (int i = 0; i < 6; ++i) WriteFileBytes(packages / ("zt100pkg." + std::to_string(i)), {1});
  WriteFileBytes(elsewhere / "~new.zt100101.dll", {2});
  std::filesystem::create_directory_symlink(packages.path(), root + "zt822015");
  std::filesystem::create_directory_symlink(elsewhere.path(), root + "backup");
  LoadedLibrary library(dir.path());
  ASSERT_TRUE(library.loaded());
  const StoreState* state = library.State();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->loadStatus, DFE_WRITE_FAILED);
  // The reload returns 0 as it does after other failed loads; the empty file list, although a
  // record lies in the live folder, shows that it did not load the store either.
  EXPECT_EQ(library.Export<ReloadFn>("kdx30952_0008")(), 0u);
  EXPECT_EQ(state->storeFiles.count, 0u);
  // What lies behind the links must be untouched: six packages and one leftover, as neither
  // tidying nor recovery may follow a link.
  EXPECT_EQ(ReadFolderFiles(packages.path()).size(), 6u);
  EXPECT_EQ(ReadFolderFiles(elsewhere.path()).size(), 1u);
#endif
}

TEST(LibraryAttach, RefusesARootThatLeavesNoRoomForItsPaths)
{
  // The root is the folder + "ZT11" + separator.
  constexpr size_t kLongest = kLongestAcceptedRoot;
  struct Case {
    size_t rootLength;
    bool accepted;
  };
  // The two cases sit on either side of the limit, so a length check that is off by one fails one
  // of them.
  for (const Case& c : {Case{kLongest, true}, Case{kLongest + 1, false}}) {
    SCOPED_TRACE(c.rootLength);
    ScratchDir dir;
    // The five characters taken off are "ZT11" and the separator that StoreRootOf adds, so a
    // rootLength of 100 would need a folder of 95.
    const std::string folder = FolderOfLength(dir.path(), c.rootLength - 5);
    LoadedLibrary library(folder);
#if defined(_WIN32)
    if (!library.loaded()) GTEST_SKIP() << "the loader takes no library path this long";
#endif
    ASSERT_TRUE(library.loaded());
    const StoreState* state = library.State();
    ASSERT_NE(state, nullptr);
    const std::string root = StoreRootOf(folder);
    ASSERT_EQ(root.size(), c.rootLength);
    if (c.accepted) {
      EXPECT_EQ(state->loadStatus, DFE_READ_FAILED);
      EXPECT_STREQ(state->root, root.c_str());
      for (const char* f : kStandingFolders) EXPECT_TRUE(FileExistsForTest(root + f)) << f;
    } else {
      // Refused: nothing is made, the state stays empty, and a reload touches nothing either.
      EXPECT_EQ(state->loadStatus, DFE_INVALID_ARG);
      EXPECT_FALSE(FileExistsForTest(root));
      // Unlike a reload after a missing record, which clears the status to 0, this one must keep
      // DFE_INVALID_ARG, since a refused attach left no root to load from.
      EXPECT_EQ(library.Export<ReloadFn>("kdx30952_0008")(), 0u);
      EXPECT_EQ(state->loadStatus, DFE_INVALID_ARG);
      const std::string input = folder + "zt100101.dll";
      std::vector<char> slot(KDX_PATH_SLOT_SIZE, '\0');
      // The copy brings no terminator; the zeros the slot was filled with supply it, which needs
      // the path to be shorter than KDX_PATH_SLOT_SIZE.
      std::copy(input.begin(), input.end(), slot.begin());
      EXPECT_EQ(library.Export<BuildFn>("fn_DFBuild")(slot.data(), 1), DFE_INVALID_ARG);
      EXPECT_STREQ(state->root, "");
      EXPECT_FALSE(FileExistsForTest(root));
    }
  }
}

TEST(ShippedLibrary, LoadsWithItsExportsAndNoTestExports)
{
  ScratchDir dir;
  LoadedLibrary library(dir.path(), kShippedLibrary);
  ASSERT_TRUE(library.loaded());
  for (const char* folder : kStandingFolders)
    EXPECT_TRUE(FileExistsForTest(StoreRootOf(dir.path()) + folder)) << folder;
  // Without these exports State() would return null, so this test judges the library by its
  // folders, symbols and return codes alone.
  EXPECT_EQ(library.Symbol("kdx30952_TestStoreState"), nullptr);
  EXPECT_EQ(library.Symbol("kdx30952_TestSetGuardFault"), nullptr);

  auto reload = library.Export<ReloadFn>("kdx30952_0008");
  auto release = library.Export<ReleaseFn>("kdx30952_0005");
  ASSERT_NE(reload, nullptr);
  ASSERT_NE(release, nullptr);
  release(nullptr);  // a null block is accepted and nothing happens
  // There is no store in this folder and the reload still returns 0: its result does not tell
  // whether a store was loaded.
  EXPECT_EQ(reload(), 0u);
}

TEST(Reload, ClearsTheLoadStatusAndReplacesTheWholeState)
{
  ScratchDir dir;
  LoadedLibrary library(dir.path());
  ASSERT_TRUE(library.loaded());
  auto reload = library.Export<ReloadFn>("kdx30952_0008");
  ASSERT_NE(reload, nullptr);
  // Fetched once and read again after each reload: the test relies on the library refilling the
  // same object rather than handing out a new one.
  const StoreState* state = library.State();
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(state->loadStatus, DFE_READ_FAILED);

  // The reload fails too, yet only the attach reports a failed load.
  EXPECT_EQ(reload(), 0u);
  EXPECT_EQ(state->loadStatus, 0u);

  WriteLiveStore(dir.path(), Version(3, 1, 40, 2), 1, {"zt100101.dll"});
  EXPECT_EQ(reload(), 0u);
  EXPECT_EQ(state->loadStatus, 0u);
  EXPECT_EQ(state->currentVersion.major, 3u);
  EXPECT_EQ(state->currentVersion.build, 40u);
  EXPECT_EQ(state->failedBuildCount, 1u);
  EXPECT_EQ(state->storeFiles.count, 2u);

  // Nothing of the earlier state survives a reload that finds no record.
  RemoveRecord(dir.path());
  // zt100101.dll is still in the live folder, so a count of 0 and a null data pointer mean that
  // the old list was dropped and no new one was built.
  EXPECT_EQ(reload(), 0u);
  EXPECT_EQ(state->loadStatus, 0u);
  EXPECT_EQ(state->currentVersion.major, 0u);
  EXPECT_EQ(state->currentVersion.build, 0u);
  EXPECT_EQ(state->failedBuildCount, 0u);
  EXPECT_EQ(state->storeFiles.count, 0u);
  EXPECT_EQ(state->storeFiles.data, nullptr);
}

TEST(TwoCopies, KeepSeparateStates)
{
  ScratchDir dirA;
  ScratchDir dirB;
  WriteLiveStore(dirA.path(), Version(2, 6, 100), 0);
  // The two copies lie at different paths, so the loader maps them as separate libraries, each
  // with its own globals. Loading one path twice would give a single shared state.
  LoadedLibrary a(dirA.path());
  LoadedLibrary b(dirB.path());
  ASSERT_TRUE(a.loaded());
  ASSERT_TRUE(b.loaded());
  const StoreState* stateA = a.State();
  const StoreState* stateB = b.State();
  ASSERT_NE(stateA, nullptr);
  ASSERT_NE(stateB, nullptr);
  ASSERT_NE(stateA, stateB);
  EXPECT_STREQ(stateA->root, StoreRootOf(dirA.path()).c_str());
  EXPECT_STREQ(stateB->root, StoreRootOf(dirB.path()).c_str());
  EXPECT_EQ(stateA->loadStatus, 0u);
  EXPECT_EQ(stateB->loadStatus, DFE_READ_FAILED);

  WriteLiveStore(dirB.path(), Version(2, 6, 200), 0);
  // Both directions are tried: first b reloads and a must keep build 100, then a loses its record
  // and b must keep build 200.
  EXPECT_EQ(b.Export<ReloadFn>("kdx30952_0008")(), 0u);
  EXPECT_EQ(stateB->currentVersion.build, 200u);
  EXPECT_EQ(stateA->currentVersion.build, 100u);

  RemoveRecord(dirA.path());
  EXPECT_EQ(a.Export<ReloadFn>("kdx30952_0008")(), 0u);
  EXPECT_EQ(stateA->currentVersion.build, 0u);
  EXPECT_EQ(stateB->currentVersion.build, 200u);
}

TEST(ExportFrame, SerialisesCallsFromSeveralThreads)
{
  ScratchDir dir;
  WriteLiveStore(dir.path(), Version(2, 6, 1205), 0, {"zt100101.dll", "zt100102.dll", "zt100131.dll"});
  LoadedLibrary library(dir.path());
  ASSERT_TRUE(library.loaded());
  auto reload = library.Export<ReloadFn>("kdx30952_0008");
  auto mostInLock = library.Export<TestMostThreadsInLockFn>("kdx30952_TestMostThreadsInLock");
  ASSERT_NE(reload, nullptr);
  ASSERT_NE(mostInLock, nullptr);

  constexpr int kThreads = 8;
  constexpr int kCalls = 150;
  // Holds the threads back until all of them are created, so that their reloads overlap instead of
  // running one thread after another.
  std::atomic<bool> go{false};
  std::atomic<int> nonzero{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kCalls; ++i)
        if (reload() != 0) nonzero.fetch_add(1);
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(nonzero.load(), 0);
  // The highest number of threads seen inside the lock at one time. A 2 would mean that calls
  // overlapped there, a 0 that none passed through it.
  EXPECT_EQ(mostInLock(), 1);
  // The fields are read directly, without going through an export and its lock, so this has to
  // wait until the threads are joined.
  const StoreState* state = library.State();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->loadStatus, 0u);
  EXPECT_EQ(state->currentVersion.build, 1205u);
  // The record and three modules: the 1200 reloads (8 threads of 150) must each replace the list,
  // not add to it.
  EXPECT_EQ(state->storeFiles.count, 4u);
}

}  // namespace
}  // namespace kdx::test
