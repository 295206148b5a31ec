// The attach of the really loaded library over a store that a build left unfinished: the
// rollback is finished before the state is loaded, or, where it must not be, reported.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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
#include "platform/child_process.h"
#include "store/atomic_file.h"
#include "platform/file_calls.h"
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
    StoreFixture::SoundAt(Version(2, 6, 1205, 7), 2, Version(2, 6, 1000)).Write(live);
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

// What stands at the lock's name when it is no regular file: a symbolic link (to a file outside
// the store, or dangling), a pipe or an empty folder. The attach takes it away as itself, makes
// the lock file anew and finishes the rollback; what the link pointed to is left alone.
TEST_F(AttachRecoveryTest, AnUnfitLockFileIsReplacedAndTheRollbackFinished)
{
  const std::string lock = root + "store.lock";
  ScratchDir outside;
  const Bytes victim = {'m', 'i', 'n', 'e'};
  WriteFileBytes(outside / "victim.dat", victim);
  const fs::path saved = fs::path(dir.path()) / "saved";
  fs::copy(fs::path(root).parent_path(), saved, fs::copy_options::recursive);
  enum class Unfit { kLink, kDanglingLink, kPipe, kEmptyFolder };
  for (const Unfit unfit : {Unfit::kLink, Unfit::kDanglingLink, Unfit::kPipe, Unfit::kEmptyFolder}) {
    SCOPED_TRACE(static_cast<int>(unfit));
    fs::remove_all(fs::path(root).parent_path());
    fs::copy(saved, fs::path(root).parent_path(), fs::copy_options::recursive);
#if defined(_WIN32)
    // Wine's calls see the host's link as the file it points to, and deleting it deletes that
    // file: a planted link could not be cleared away again here.
    if (unfit == Unfit::kLink || unfit == Unfit::kDanglingLink) continue;
#endif
    switch (unfit) {
      case Unfit::kLink:
        if (!MakeSymlinkForTest(outside / "victim.dat", lock)) continue;
        break;
      case Unfit::kDanglingLink:
        if (!MakeSymlinkForTest(outside / "none.dat", lock)) continue;
        break;
      case Unfit::kPipe:
        if (!MakePipeForTest(lock.c_str())) continue;  // Windows has none in folders
        break;
      case Unfit::kEmptyFolder: MakeFolders(lock); break;
    }

    {
      LoadedLibrary library(dir.path());
      ASSERT_TRUE(library.loaded());
      const StoreState* state = library.State();
      ASSERT_NE(state, nullptr);
      EXPECT_EQ(state->loadStatus, 0u);
      EXPECT_EQ(VersionText(library), "2.6.1205.000007");
      EXPECT_FALSE(FileExistsForTest(backup + kBuildMarkerName));
    }
    EXPECT_EQ(fs::symlink_status(lock).type(), fs::file_type::regular);
    EXPECT_EQ(ReadFileBytes(outside / "victim.dat"), victim);
    EXPECT_FALSE(FileExistsForTest(outside / "none.dat"));
  }
}

// A lock that cannot be had while an interrupted build's marker stands (a folder that is not
// empty at the lock's name, a read-only disk): the store is reported unusable by the attach,
// every reload and every query, builds are refused, and nothing of it is touched.
class UnusableStoreTest : public AttachRecoveryTest {
 protected:
  void ExpectUnusable()
  {
    const Files before = FilesOf(live);
    LoadedLibrary library(dir.path());
    ASSERT_TRUE(library.loaded());
    const StoreState* state = library.State();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->loadStatus, DFE_WRITE_FAILED);
    // The serial is the reason: DFE_WRITE_FAILED in decimal; a torn store would answer 2.6.1206.
    EXPECT_EQ(VersionText(library), "0.0.0.3758099973");
    const auto fileList =
        library.Export<unsigned(KDX_CALL*)(unsigned, char**, unsigned*, const char*, const char*)>("kdx30952_0004");
    ASSERT_NE(fileList, nullptr);
    char* list = nullptr;
    unsigned count = 0;
    EXPECT_EQ(fileList(0x0300, &list, &count, "2.6.1000", "0"), DFE_WRITE_FAILED);
    EXPECT_EQ(library.Export<unsigned(KDX_CALL*)(void)>("kdx30952_0008")(), 0u);
    EXPECT_EQ(state->loadStatus, DFE_WRITE_FAILED);
    EXPECT_EQ(VersionText(library), "0.0.0.3758099973");
    const std::string input = dir / "zt100170.dll";
    WriteFileBytes(input, InfoRecordBytes(Version(2, 6, 1207), Version(2, 6, 1000), 0));
    const std::vector<char> slots = InputSlots({input});
    EXPECT_EQ(library.Export<unsigned(KDX_CALL*)(const char*, unsigned)>("fn_DFBuild")(slots.data(), 1),
              DFE_WRITE_FAILED);
    EXPECT_EQ(FilesOf(live), before);
    EXPECT_TRUE(FileExistsForTest(backup + kBuildMarkerName));
  }
};

TEST_F(UnusableStoreTest, AFolderThatIsNotEmptyAtTheLocksName)
{
  MakeFolders(root + "store.lock" + kPathSeparator + "inside");
  ExpectUnusable();
  // Without the marker the same store is only loaded (nothing in it needs rolling back).
  fs::remove(backup + kBuildMarkerName);
  LoadedLibrary library(dir.path());
  ASSERT_TRUE(library.loaded());
  EXPECT_EQ(library.State()->loadStatus, 0u);
}

TEST_F(UnusableStoreTest, AReadOnlyDisk)
{
#if defined(_WIN32)
  GTEST_SKIP() << "a Windows program cannot mount a read-only disk";
#else
  // The store root becomes a read-only disk holding the same files; the library's folder stays
  // writable for its copy.
  const fs::path rootFolder = fs::path(root).parent_path();
  const fs::path saved = fs::path(dir.path()) / "saved";
  fs::rename(rootFolder, saved);
  fs::create_directory(rootFolder);
  const std::string mount = "mount -t tmpfs -o size=4m tmpfs '" + rootFolder.string() + "' >/dev/null 2>&1";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "no tmpfs could be mounted here";
  struct Unmount {
    std::string folder;
    ~Unmount()
    {
      const std::string command = "umount '" + folder + "' >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not unmount %s\n", folder.c_str());
    }
  } unmount{rootFolder.string()};
  fs::copy(saved, rootFolder, fs::copy_options::recursive);
  const std::string readOnly = "mount -o remount,ro '" + rootFolder.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(readOnly.c_str()), 0);
  ExpectUnusable();
#endif
}

}  // namespace
}  // namespace kdx::test
