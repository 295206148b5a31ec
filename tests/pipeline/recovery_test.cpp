// Recovery at attach over a store left by a build that was cut off: leftovers removed, the
// backed-up files put back and counted once, and the markers that must not be acted on.
#include "pipeline/recovery.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pipeline/build_marker.h"
#include "common/bytes.h"
#include "common/paths.h"
#include "platform/file_calls.h"
#include "store/atomic_file.h"
#include "support/file_call_hook.h"
#include "support/scratch.h"
#include "support/store_writer.h"
#include "support/writers.h"

namespace kdx {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::FileExistsForTest;
using test::ReadFileBytes;
using test::StoreFixture;
using test::Version;
using test::WriteFileBytes;

using Files = std::map<std::string, Bytes>;

// Whole folders are compared as maps of name to bytes, so a file too many or too few fails a test
// just as a changed byte does.
Files FilesOf(const std::string& folder) { return test::ReadFolderFiles(folder); }

// The members are public because the damage steps further down are lambdas taking a RecoveryTest
// reference; with protected members they would not compile.
class RecoveryTest : public ::testing::Test {
 public:
  void SetUp() override
  {
    StoreFixture store = StoreFixture::Sound(2);
    store.failedBuildCount = 6;
    store.Write(live);
    test::MakeFolders(backup);
    // Taken before any change, so old holds the store with a failed-build count of 6. The backup
    // folder is still empty and has no marker.
    old = FilesOf(live);
  }

  // What a build leaves once its backup is complete: a copy of every live file and the marker
  // naming them. Then it changes two modules and the record, as a build would have begun to.
  void InterruptedBuild()
  {
    // Each name is closed by its own zero byte. The digests follow the same sorted map order, so
    // the n-th digest belongs to the n-th name.
    std::string names;
    std::vector<FileDigest> digests;
    for (const auto& [name, bytes] : old) {
      WriteFileBytes(backup + name, bytes);
      FileDigest digest;
      // The digest is taken from the copy in the backup, not from the live file. A failing ASSERT
      // leaves only this helper, and the calling test goes on.
      ASSERT_TRUE(DigestOfFile((backup + name).c_str(), &digest));
      names += name;
      names += '\0';
      digests.push_back(digest);
    }
    ASSERT_TRUE(WriteBuildMarker(root.c_str(), names.data(), names.size(), digests.data(), digests.size()));
    test::WriteModuleFileForTest(live + "zt100101.dll", test::Rec8(9, 9), Version(1, 2, 4), 5);
    test::WriteModuleFileForTest(live + "zt100131.dll", test::Rec4(9), Version(1, 2, 4), 6);
    // The new record names 1.2.4 but still counts 6, so keeping it by mistake would show in the
    // version as well as the count.
    WriteFileBytes(live + "zt100170.dll", test::InfoRecordBytes(Version(1, 2, 4), Version(1, 2, 0), 6, 0x440));
    changed = FilesOf(live);
  }

  test::ScratchDir dir;
  // Members are initialised in the order they are declared: root needs dir, live and backup need
  // root, and marker needs backup. Keep that order.
  const std::string root = dir / ("ZT11" + std::string(1, kPathSeparator));
  const std::string live = root + "zt822013/";
  const std::string backup = root + "backup/";
  const std::string marker = backup + kBuildMarkerName;
  Files old;
  Files changed;
};

TEST_F(RecoveryTest, WithoutAMarkerOnlyLeftoversGo)
{
  WriteFileBytes(live + "~new.zt100101.dll", {1, 2});
  WriteFileBytes(backup + "~new.zt100170.dll", {3});
  // A marker still under its temporary name starts no rollback; it is removed like the other
  // leftovers.
  WriteFileBytes(backup + "~new.build.marker", {4});
  WriteFileBytes(backup + "zt100101.dll", {5});  // a stale copy of an earlier run stays
  EXPECT_EQ(RecoverInterruptedBuild(root.c_str()), 0u);
  EXPECT_EQ(FilesOf(live), old);
  EXPECT_EQ(FilesOf(backup), (Files{{"zt100101.dll", {5}}}));
}

TEST_F(RecoveryTest, MarkerBringsTheBackedUpFilesBackCountedOnce)
{
  InterruptedBuild();
  WriteFileBytes(live + "~new.zt100103.dll", {7});  // a replacement that was under way
  ASSERT_EQ(RecoverInterruptedBuild(root.c_str()), 0u);
  Files expected = old;
  // The backed-up record counts 6 and the interrupted build adds one, giving 7, while the version
  // goes back to 1.2.3.
  expected["zt100170.dll"] = test::InfoRecordBytes(Version(1, 2, 3), Version(1, 2, 0), 7, 0x440);
  EXPECT_EQ(FilesOf(live), expected);
  EXPECT_FALSE(FileExistsForTest(marker));
  // Nothing more to do the next time.
  EXPECT_EQ(RecoverInterruptedBuild(root.c_str()), 0u);
  // Still 7 and not 8: with the marker gone, a second run has nothing to count.
  EXPECT_EQ(FilesOf(live), expected);
}

TEST_F(RecoveryTest, MarkerThatCannotBeActedOnLeavesTheStoreAsItIs)
{
  struct Case {
    const char* what;
    std::function<void(const RecoveryTest&)> damage;
    Result result;
  };
  const Case cases[] = {
      {"a named file missing from the backup",
       [](const RecoveryTest& t) { std::remove((t.backup + "zt100131.dll").c_str()); }, DFE_READ_FAILED},
      {"a named file changed, same length",
       [](const RecoveryTest& t) {
         // One flipped bit with the length kept: a check of sizes alone would miss it.
         Bytes b = ReadFileBytes(t.backup + "zt100104.dll");
         b.back() ^= 1;
         WriteFileBytes(t.backup + "zt100104.dll", b);
       },
       DFE_READ_FAILED},
      {"a named file longer",
       [](const RecoveryTest& t) {
         Bytes b = ReadFileBytes(t.backup + "zt100170.dll");
         b.push_back(0);
         WriteFileBytes(t.backup + "zt100170.dll", b);
       },
       DFE_READ_FAILED},
      {"the marker damaged",
       [](const RecoveryTest& t) {
         Bytes m = ReadFileBytes(t.marker);
         m[20] ^= 1;
         WriteFileBytes(t.marker, m);
       },
       DFE_BAD_DATA},
      {"the marker empty", [](const RecoveryTest& t) { WriteFileBytes(t.marker, {}); }, DFE_READ_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty backup and the old live files, so nothing an earlier case
    // left behind can decide the result.
    fs::remove_all(backup);
    test::MakeFolders(backup);
    for (const auto& [name, bytes] : old) WriteFileBytes(live + name, bytes);
    InterruptedBuild();
    c.damage(*this);
    // Read after the damage, because the marker has to stay exactly as recovery found it.
    const Bytes markerBytes = ReadFileBytes(marker);
    EXPECT_EQ(RecoverInterruptedBuild(root.c_str()), c.result);
    // The live files equal changed, so not even those whose backup copies are still sound were put
    // back.
    EXPECT_EQ(FilesOf(live), changed);
    EXPECT_EQ(ReadFileBytes(marker), markerBytes);
  }
}

TEST_F(RecoveryTest, RollbackThatCannotBeWrittenIsFinishedNextTime)
{
  InterruptedBuild();
  {
    // The inner scope ends the hook before the second recovery, which has to be able to write this
    // file.
    test::FileCallHook hook;
    hook.failOpenWrite = {test::TemporaryOf(live + "zt100131.dll")};
    EXPECT_EQ(RecoverInterruptedBuild(root.c_str()), DFE_WRITE_FAILED);
  }
  // The others are back; the count waits until every file is.
  EXPECT_EQ(FilesOf(live).at("zt100101.dll"), old.at("zt100101.dll"));
  EXPECT_EQ(FilesOf(live).at("zt100131.dll"), changed.at("zt100131.dll"));
  EXPECT_TRUE(FileExistsForTest(marker));
  ASSERT_EQ(RecoverInterruptedBuild(root.c_str()), 0u);
  Files expected = old;
  // Two attempts, but one interrupted build: the count goes from 6 to 7 only.
  expected["zt100170.dll"] = test::InfoRecordBytes(Version(1, 2, 3), Version(1, 2, 0), 7, 0x440);
  EXPECT_EQ(FilesOf(live), expected);
  EXPECT_FALSE(FileExistsForTest(marker));
}

TEST_F(RecoveryTest, StoreWithoutARecordIsRestoredWithNothingToCount)
{
  std::remove((live + "zt100170.dll").c_str());
  old.erase("zt100170.dll");
  InterruptedBuild();
  // InterruptedBuild writes a record into the live folder, so it is removed a second time. Neither
  // the backup nor the live folder then has one, and recovery must not make one up.
  std::remove((live + "zt100170.dll").c_str());
  ASSERT_EQ(RecoverInterruptedBuild(root.c_str()), 0u);
  EXPECT_EQ(FilesOf(live), old);
  EXPECT_FALSE(FileExistsForTest(marker));
}

TEST_F(RecoveryTest, RootThatDoesNotFitIsRefused)
{
  EXPECT_EQ(RecoverInterruptedBuild(nullptr), DFE_INVALID_ARG);
  const std::string deep(kPathSlotSize - 10, 'r');
  // The root alone is shorter than a path slot, but "zt822013/" takes nine of the ten characters
  // left, so no file name fits behind it.
  EXPECT_EQ(RecoverInterruptedBuild(deep.c_str()), DFE_INVALID_ARG);
}

}  // namespace
}  // namespace kdx
