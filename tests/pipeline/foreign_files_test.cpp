// Links and pipes that a local user plants in and around a store: the build never writes
// through a link, never waits on a pipe, refuses a store whose standing folders lead elsewhere
// and received files that are no regular files, and treats a live file that is a link as unfit.
// Windows programs cannot make links here and Windows has no pipes in its folders: these cases
// run on POSIX only.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/failure_reason.h"
#include "engine/slot_table.h"
#include "format/update_record.h"
#include "engine/state.h"
#include "engine/verify.h"
#include "pipeline/pipeline.h"
#include "platform/child_process.h"
#include "store/info_record.h"
#include "support/scratch.h"
#include "support/store_writer.h"
#include "support/writers.h"

namespace kdx {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::ReadFileBytes;
using test::ReadFolderFiles;
using test::StoreFixture;
using test::Version;
using test::WriteFileBytes;

class ForeignFilesTest : public ::testing::Test {
 protected:
  const DataVersion storeVersion = Version(1, 2, 3);
  const DataVersion target = Version(1, 2, 4);

  void SetUp() override
  {
#if defined(_WIN32)
    GTEST_SKIP() << "making symbolic links needs a privilege on Windows, and Wine makes none";
#endif
    StoreFixture::SoundAt(storeVersion, 3).Write(live);
    test::MakeBuildFolders(root);
    test::MakeFolders(recv);
    info = Receive("zt100170.dll", test::InfoRecordBytes(target, Version(1, 2, 0), 0));
    WriteFileBytes(outside / "victim.dat", victimBytes);
    before = ReadFolderFiles(live);
  }

  std::string Receive(const std::string& name, const Bytes& bytes)
  {
    WriteFileBytes(recv + name, bytes);
    return recv + name;
  }
  // An update of table 101 from the store's version to the target, appending one record.
  std::string Update(const std::string& name)
  {
    const Bytes record = test::UpdateRecordBytes(101, OP_APPEND, 0, test::KeyRecord(0x40, 8), 0x5D);
    return Receive(name, test::StreamImage(101, record, target, target));
  }
  // The store's table 101 with one more record, as a whole module file at the target.
  Bytes WholeTable() const
  {
    Bytes records = StoreFixture::Sound(2).Table(101);
    test::AppendRecord(&records, test::KeyRecord(0x99, 8));
    return test::ModuleFileBytes(records, target, 0x1234567);
  }

  Result Run(const std::vector<std::string>& paths)
  {
    ClearFailureReason();
    const std::vector<char> slots = test::InputSlots(paths);
    StoreState state{};
    const Result result = RunBuildPipeline(root.c_str(), slots.data(), static_cast<uint32_t>(paths.size()), &state);
    ClearStoreState(&state);
    return result;
  }

  uint32_t FailedBuilds() const
  {
    StoreInfoRecord record;
    record.size = kInfoRecordSize;
    EXPECT_EQ(ReadInfoRecord((live + "zt100170.dll").c_str(), &record), 0u);
    return record.failedBuildCount;
  }

  void ExpectOutsideUntouched() const
  {
    EXPECT_EQ(ReadFileBytes(outside / "victim.dat"), victimBytes);
    EXPECT_EQ(ReadFolderFiles(outside.path()).size(), 1u);
  }

  test::ScratchDir dir;
  test::ScratchDir outside;
  const std::string root = dir / "ZT11/";
  const std::string live = root + "zt822013/";
  const std::string recv = dir / "received/";
  const Bytes victimBytes = Bytes{'m', 'i', 'n', 'e'};
  std::string info;
  std::map<std::string, Bytes> before;
};

TEST_F(ForeignFilesTest, AStandingFolderThatIsALinkRefusesTheBuildUntouched)
{
  const std::string update = Update("zt100101.dll.1.2.3-1.2.4");
  for (const std::string folder : {"zt822013", "backup", "zt822015", "zt822012", "zt822010", "zt822011", "zt822016"}) {
    SCOPED_TRACE(folder);
    const std::string moved = dir / "moved";
    fs::rename(root + folder, moved);
    fs::create_directory_symlink(outside.path(), root + folder);
    EXPECT_EQ(Run({info, update}), DFE_WRITE_FAILED);
    EXPECT_EQ(LastFailureReason().check, FailureCheck::kStandingFolderNotAFolder);
    EXPECT_EQ(Run({info, recv + "zt100101.dll"}), DFE_WRITE_FAILED);
    ExpectOutsideUntouched();
    fs::remove(root + folder);
    fs::rename(moved, root + folder);
    EXPECT_EQ(ReadFolderFiles(live), before);
    EXPECT_EQ(FailedBuilds(), 3u);
  }
}

TEST_F(ForeignFilesTest, LinksInsideTheStoreAreReplacedOrPassedOverNeverWrittenThrough)
{
  const std::string update = Update("zt100101.dll.1.2.3-1.2.4");
  const std::string package =
      Receive("zt100pack.upd", test::StreamImage(0x8000, {0}, Version(1, 2, 1), Version(1, 2, 2)));
  const std::string victim = outside / "victim.dat";
  test::MakeFolders(outside / "versions");
  fs::create_directory_symlink(outside / "versions", root + "zt822012/1.2.3");
  fs::create_symlink(victim, root + "zt822015/zt100pack.upd");
  fs::create_symlink(victim, live + "~new.zt100101.dll");
  fs::create_symlink(victim, live + "~new.zt100170.dll");
  fs::create_symlink(victim, root + "backup/~new.zt100101.dll");
  fs::create_symlink(victim, root + "backup/~new.build.marker");
  fs::create_symlink(victim, root + "backup/zt100101.dll");

  ASSERT_EQ(Run({info, update, package}), 0u);
  EXPECT_EQ(ReadFileBytes(outside / "victim.dat"), victimBytes);
  EXPECT_TRUE(fs::is_empty(outside / "versions"));
  // The backup's own copy replaced its link, and filing the package replaced the planted one.
  EXPECT_FALSE(fs::is_symlink(root + "backup/zt100101.dll"));
  EXPECT_FALSE(fs::is_symlink(root + "zt822015/zt100pack.upd"));
  EXPECT_EQ(ReadFileBytes(root + "zt822015/zt100pack.upd"), ReadFileBytes(package));
  EXPECT_EQ(FailedBuilds(), 0u);
}

TEST_F(ForeignFilesTest, AReceivedLinkOrPipeIsRefusedBeforeAnythingIsCopied)
{
  WriteFileBytes(outside / "zt100101.dll", WholeTable());
  for (const bool pipe : {false, true}) {
    for (const std::string name : {"zt100101.dll", "zt100101.dll.1.2.3-1.2.4", "zt100pack.upd"}) {
      SCOPED_TRACE(name + (pipe ? " as a pipe" : " as a link"));
      const std::string input = recv + name;
      fs::remove(input);
      if (pipe) {
        ASSERT_TRUE(MakePipeForTest(input.c_str()));
      } else {
        fs::create_symlink(outside / "zt100101.dll", input);
      }
      const uint32_t failed = FailedBuilds();
      EXPECT_EQ(Run({info, input}), DFE_READ_FAILED);
      EXPECT_EQ(LastFailureReason().check, FailureCheck::kInputNotARegularFile);
      EXPECT_EQ(LastFailureReason().input, 1);
      // Rolled back and counted like any failed build; nothing filed.
      auto now = ReadFolderFiles(live);
      EXPECT_EQ(FailedBuilds(), failed + 1);
      now.erase("zt100170.dll");
      auto old = before;
      old.erase("zt100170.dll");
      EXPECT_EQ(now, old);
      EXPECT_TRUE(fs::is_empty(root + "zt822015"));
      EXPECT_TRUE(fs::is_empty(root + "zt822012"));
      fs::remove(input);
    }
  }
}

TEST_F(ForeignFilesTest, ALiveFileThatIsALinkOrPipeIsUnfitUntilAWholeFileReplacesIt)
{
  WriteFileBytes(outside / "zt100101.dll", before.at("zt100101.dll"));
  const Bytes whole = WholeTable();
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "link");
    fs::remove(live + "zt100101.dll");
    if (pipe) {
      ASSERT_TRUE(MakePipeForTest((live + "zt100101.dll").c_str()));
    } else {
      fs::create_symlink(outside / "zt100101.dll", live + "zt100101.dll");
    }
    // Verification reads no table through it, and an update of its table cannot load it.
    EXPECT_EQ(VerifyStore(live.c_str()), DFE_READ_FAILED);
    EXPECT_EQ(Run({info, Update("zt100101.dll.1.2.3-1.2.4")}), DFE_READ_FAILED);
    fs::remove(recv + "zt100101.dll.1.2.3-1.2.4");
    // A whole file takes its place through the usual rename.
    WriteFileBytes(recv + "zt100101.dll", whole);
    ASSERT_EQ(Run({info, recv + "zt100101.dll"}), 0u);
    EXPECT_EQ(fs::symlink_status(live + "zt100101.dll").type(), fs::file_type::regular);
    EXPECT_EQ(ReadFileBytes(live + "zt100101.dll"), whole);
    EXPECT_EQ(VerifyStore(live.c_str()), 0u);
    EXPECT_EQ(ReadFileBytes(outside / "zt100101.dll"), before.at("zt100101.dll"));
    // Back to the old store for the next case.
    WriteFileBytes(live + "zt100170.dll", before.at("zt100170.dll"));
  }
}

TEST_F(ForeignFilesTest, PipesInTheStoreFoldersHoldUpNeitherTheLoadNorABuild)
{
  for (const std::string folder : {"zt822015/", "zt822012/", "zt822013/", "backup/"}) {
    ASSERT_TRUE(MakePipeForTest((root + folder + "zt100000.pipe").c_str())) << folder;
  }
  ASSERT_TRUE(MakePipeForTest((root + "zt822012/zt100101.dll.1.2.3").c_str()));
  StoreState state{};
  EXPECT_EQ(LoadStoreState(root.c_str(), &state), 0u);
  EXPECT_EQ(state.packages.count, 0u);
  ClearStoreState(&state);
  EXPECT_EQ(Run({info, Update("zt100101.dll.1.2.3-1.2.4")}), 0u);
  EXPECT_EQ(Run({info, recv + "zt100170.dll", Update("zt100pipe.upd")}), DFE_BAD_DATA);
}

}  // namespace
}  // namespace kdx
