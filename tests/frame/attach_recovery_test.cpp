// The attach of the really loaded library over a store that a build left unfinished: the
// rollback is finished before the state is loaded, or, where it must not be, reported.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/memory.h"
#include "engine/state.h"
#include "frame/test_hooks.h"
#include "pipeline/build_marker.h"
#include "pipeline/recovery.h"
#include "kdx30952.h"
#include "loaded_library.h"
#include "store/atomic_file.h"
#include "support/scratch.h"
#include "support/store_writer.h"
#include "support/writers.h"

namespace kdx::test {
namespace {

namespace fs = std::filesystem;
using VersionFn = unsigned(KDX_CALL*)(char*);
using Files = std::map<std::string, Bytes>;

Files FilesOf(const std::string& folder) { return test::ReadFolderFiles(folder); }

class AttachRecoveryTest : public ::testing::Test {
 protected:
  // A sound store at 2.6.1205.7, its backup and marker, and then what a build had changed when
  // its process ended: a module, the record, and a replacement under way.
  void SetUp() override
  {
    StoreFixture store = StoreFixture::Sound(2);
    store.version = Version(2, 6, 1205, 7);
    store.baseVersion = Version(2, 6, 1000);
    store.failedBuildCount = 2;
    store.Write(live);
    MakeFolders(backup);
    old = FilesOf(live);
    std::string names;
    std::vector<FileDigest> digests;
    for (const auto& [name, bytes] : old) {
      WriteFileBytes(backup + name, bytes);
      FileDigest digest;
      ASSERT_TRUE(DigestOfFile((backup + name).c_str(), &digest));
      names += name + '\0';
      digests.push_back(digest);
    }
    ASSERT_TRUE(WriteBuildMarker(root.c_str(), names.data(), names.size(), digests.data(), digests.size()));
    WriteModuleFileForTest(live + "zt100101.dll", Rec8(9, 9), Version(2, 6, 1206), 5);
    WriteFileBytes(live + "zt100170.dll", InfoRecordBytes(Version(2, 6, 1206), Version(2, 6, 1000), 2, 0x440));
    WriteFileBytes(live + "~new.zt100104.dll", {1, 2, 3});
  }

  std::string VersionText(const LoadedLibrary& library) const
  {
    const auto version = library.Export<VersionFn>("kdx30952_0001");
    char text[64] = {};
    if (version == nullptr) {
      ADD_FAILURE() << "no kdx30952_0001";
      return {};
    }
    EXPECT_EQ(version(text), 0u);
    return text;
  }

  ScratchDir dir;
  const std::string root = StoreRootOf(dir.path());
  const std::string live = root + "zt822013" + kPathSeparator;
  const std::string backup = root + "backup" + kPathSeparator;
  Files old;
};

TEST_F(AttachRecoveryTest, InterruptedBuildIsRolledBackBeforeTheStateIsLoaded)
{
  LoadedLibrary library(dir.path());
  ASSERT_TRUE(library.loaded());
  const StoreState* state = library.State();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->loadStatus, 0u);
  EXPECT_EQ(state->currentVersion.build, 1205u);
  EXPECT_EQ(state->failedBuildCount, 3u);
  EXPECT_EQ(state->storeFiles.count, 31u);  // the leftover is gone before the scan
  Files expected = old;
  expected["zt100170.dll"] = InfoRecordBytes(Version(2, 6, 1205, 7), Version(2, 6, 1000), 3, 0x440);
  EXPECT_EQ(FilesOf(live), expected);
  EXPECT_FALSE(FileExistsForTest(backup + kBuildMarkerName));
  EXPECT_EQ(VersionText(library), "2.6.1205.000007");
}

TEST_F(AttachRecoveryTest, MarkerThatCannotBeActedOnIsReportedAndTheStoreLeftAlone)
{
  Bytes damaged = ReadFileBytes(backup + "zt100131.dll");
  damaged.back() ^= 0x40;
  WriteFileBytes(backup + "zt100131.dll", damaged);
  const Files before = FilesOf(live);
  LoadedLibrary library(dir.path());
  ASSERT_TRUE(library.loaded());
  const StoreState* state = library.State();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->loadStatus, DFE_READ_FAILED);
  // Only the leftover of the interrupted replacement is gone.
  Files expected = before;
  expected.erase("~new.zt100104.dll");
  EXPECT_EQ(FilesOf(live), expected);
  EXPECT_TRUE(FileExistsForTest(backup + kBuildMarkerName));
  EXPECT_EQ(VersionText(library), "0.0.0.3758099972");
}

// Allocation failing at every step of the attach-time recovery and load (done here as the
// attach does it) and of the reload export: each answers with a code, never an exception, and a
// recovery that could not be finished leaves its marker for the next attach.
TEST_F(AttachRecoveryTest, AllocationFailureThroughAttachAndReloadIsAnsweredWithACode)
{
  const fs::path saved = fs::path(dir.path()) / "saved";
  fs::copy(fs::path(root).parent_path(), saved, fs::copy_options::recursive);
  bool recovered = false;
  for (long allowed = 0; !recovered && allowed < 1000; ++allowed) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    fs::remove_all(fs::path(root).parent_path());
    fs::copy(saved, fs::path(root).parent_path(), fs::copy_options::recursive);
    SetAllocationFailureAfter(allowed);
    const Result recovery = RecoverInterruptedBuild(root.c_str());
    StoreState state{};
    const Result load = LoadStoreState(root.c_str(), &state);
    SetAllocationFailureAfter(-1);
    ClearStoreState(&state);
    recovered = recovery == 0 && load == 0;
    EXPECT_TRUE(recovery == 0 || recovery == DFE_NO_MEMORY || recovery == DFE_READ_FAILED ||
                recovery == DFE_WRITE_FAILED)
        << recovery;
    EXPECT_NE(FileExistsForTest(backup + kBuildMarkerName), recovery == 0);
  }
  EXPECT_TRUE(recovered);
  Files expected = old;
  expected["zt100170.dll"] = InfoRecordBytes(Version(2, 6, 1205, 7), Version(2, 6, 1000), 3, 0x440);
  EXPECT_EQ(FilesOf(live), expected);

  LoadedLibrary library(dir.path());
  ASSERT_TRUE(library.loaded());
  const auto reload = library.Export<unsigned(KDX_CALL*)(void)>("kdx30952_0008");
  const auto failAfter = library.Export<TestSetAllocationFailureAfterFn>("kdx30952_TestSetAllocationFailureAfter");
  ASSERT_NE(reload, nullptr);
  ASSERT_NE(failAfter, nullptr);
  const StoreState* state = library.State();
  ASSERT_NE(state, nullptr);
  bool reloaded = false;
  for (long allowed = 0; !reloaded && allowed < 1000; ++allowed) {
    failAfter(allowed);
    EXPECT_EQ(reload(), 0u);
    failAfter(-1);
    reloaded = state->storeFiles.count == 31;
  }
  EXPECT_TRUE(reloaded);
  EXPECT_EQ(state->currentVersion.build, 1205u);
  EXPECT_EQ(VersionText(library), "2.6.1205.000007");
}

}  // namespace
}  // namespace kdx::test
