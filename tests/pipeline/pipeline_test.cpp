// The build transaction over a whole store root: backup, classification, build and
// verification, then commit with filing or staging clean-up and reload, or rollback; the fault
// guards; and the refusals that keep the store recoverable.
#include "pipeline/pipeline.h"
#include "pipeline/backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/failure_reason.h"
#include "common/memory.h"
#include "common/paths.h"
#include "engine/slot_table.h"
#include "format/update_record.h"
#include "modules/container.h"
#include "modules/module_sealing.h"
#include "pipeline/build_marker.h"
#include "platform/child_process.h"
#include "platform/file_calls.h"
#include "store/atomic_file.h"
#include "store/info_record.h"
#include "engine/state.h"
#include "support/file_call_hook.h"
#include "support/scratch.h"
#include "support/store_writer.h"
#include "support/writers.h"

namespace kdx {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::FileCallHook;
using test::ReadFileBytes;
using test::StoreFixture;
using test::Version;
using test::WriteFileBytes;

const std::string kSep(1, kPathSeparator);
const char kOtherSeparator = kPathSeparator == '/' ? '\\' : '/';

// Names of the files below folder (relative, with '/'), sorted; sub-folders end in '/'.
std::vector<std::string> TreeOf(const std::string& folder)
{
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), folder).generic_string();
    if (it->is_directory()) rel += '/';
    names.push_back(rel);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class PipelineTest : public ::testing::Test {
 protected:
  const DataVersion storeVersion = Version(1, 2, 3, 5);
  const DataVersion target = Version(1, 2, 4, 6);

  void SetUp() override
  {
    StoreFixture::SoundAt(storeVersion, 3).Write(live);
    test::MakeBuildFolders(root);
    test::MakeFolders(recv);
    info = Recv("zt100170.dll", test::InfoRecordBytes(target, Version(1, 2, 0), 0, 0x777));
    ASSERT_EQ(LoadStoreState(root.c_str(), &state), 0u);
    // A mark that only a reload clears.
    state.newestPackageBuild = 0xC0FFEE;
  }

  void TearDown() override
  {
    SetBuildFaultPointForTest(0);
    ResetSealingSharing();
    SetAllocationFailureAfter(-1);
    ClearStoreState(&state);
  }

  std::string Recv(const std::string& name, const Bytes& bytes)
  {
    WriteFileBytes(recv + name, bytes);
    return recv + name;
  }
  // An update file appending one record with key to a table.
  std::string Update(const std::string& name, uint8_t moduleNumber, uint32_t key)
  {
    const Bytes record = test::UpdateRecordBytes(moduleNumber, OP_APPEND, 0,
                                                 test::KeyRecord(key, test::RecordWidthOf(moduleNumber)), 0x5D);
    return Recv(name, test::StreamImage(moduleNumber, record, target, target));
  }
  // A package "zt100pack.upd": a bundle whose one image appends a record with key 0x41 to 131.
  std::string AppendPackage()
  {
    return Recv(
        "zt100pack.upd",
        test::BundleBytes(
            Version(1, 2, 1), Version(1, 2, 2),
            {{target, test::StreamImage(131, test::UpdateRecordBytes(131, OP_APPEND, 0, test::KeyRecord(0x41, 4), 9),
                                        target, target)}}));
  }
  // An update file the engine accepts without changing anything: a bundle of no entries. Its
  // versions end below the store's, so kept as a package it covers no version folder.
  std::string NoOp(const std::string& name)
  {
    return Recv(name, test::StreamImage(0x8000, {0}, Version(1, 2, 1), Version(1, 2, 2)));
  }

  Result Run(const std::vector<std::string>& paths)
  {
    const std::vector<char> slots = test::InputSlots(paths);
    ClearFailureReason();
    return RunBuildPipeline(root.c_str(), slots.data(), static_cast<uint32_t>(paths.size()), &state);
  }

  std::map<std::string, Bytes> LiveFiles() { return FilesIn(live); }
  // The backed-up files, without the marker.
  std::map<std::string, Bytes> BackupFiles()
  {
    auto files = FilesIn(root + "backup/");
    files.erase(kBuildMarkerName);
    return files;
  }
  static std::map<std::string, Bytes> FilesIn(const std::string& folder)
  {
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.is_regular_file()) files[entry.path().filename().string()] = ReadFileBytes(entry.path().string());
    }
    return files;
  }

  StoreInfoRecord LiveRecord()
  {
    StoreInfoRecord record;
    record.size = kInfoRecordSize;
    EXPECT_EQ(ReadInfoRecord((live + "zt100170.dll").c_str(), &record), 0u);
    return record;
  }

  bool Reloaded() const { return state.newestPackageBuild != 0xC0FFEE; }

  // Expects the run to have rolled back: the live files as before and the count one higher.
  void ExpectRolledBack(const std::map<std::string, Bytes>& before)
  {
    auto after = LiveFiles();
    const StoreInfoRecord record = LiveRecord();
    EXPECT_EQ(record.failedBuildCount, 4u);
    after.erase("zt100170.dll");
    auto expected = before;
    expected.erase("zt100170.dll");
    EXPECT_EQ(after, expected);
    EXPECT_EQ(record.currentVersion.build, storeVersion.build);
    EXPECT_FALSE(Reloaded());
  }

  test::ScratchDir dir;
  const std::string root = dir / ("ZT11" + kSep);
  const std::string live = root + "zt822013/";
  const std::string recv = dir / ("received" + kSep);
  std::string info;
  StoreState state{};
};

TEST_F(PipelineTest, InvalidArgumentsTouchNothing)
{
  fs::remove_all(root + "backup");
  const std::vector<char> slots = test::InputSlots({info});
  EXPECT_EQ(RunBuildPipeline(root.c_str(), slots.data(), 0, &state), DFE_INVALID_ARG);
  EXPECT_EQ(RunBuildPipeline(root.c_str(), nullptr, 1, &state), DFE_INVALID_ARG);
  EXPECT_FALSE(test::FileExistsForTest(root + "backup"));
  SetAllocationFailureAfter(0);
  EXPECT_EQ(RunBuildPipeline(root.c_str(), slots.data(), 1, &state), DFE_NO_MEMORY);
  SetAllocationFailureAfter(-1);
  EXPECT_FALSE(test::FileExistsForTest(root + "backup"));
  EXPECT_EQ(LiveRecord().failedBuildCount, 3u);
  // A root whose own store paths cannot be formed.
  const std::string deep(kPathSlotSize - 21, 'r');
  EXPECT_EQ(RunBuildPipeline(deep.c_str(), slots.data(), 1, &state), DFE_INVALID_ARG);
}

TEST_F(PipelineTest, WholeFileInstallationEmptiesTheStagingFolders)
{
  Bytes records = StoreFixture::Sound(2).Table(101);
  test::AppendRecord(&records, test::KeyRecord(0x99, 8));
  const Bytes whole = test::ModuleFileBytes(records, target, 0x1234567);
  const std::string file = Recv("zt100101.dll", whole);
  for (const char* folder : {"zt822010/", "zt822011/", "zt822012/", "zt822015/", "zt822016/"}) {
    test::MakeFolders(root + folder + "deep/er");
    WriteFileBytes(root + folder + "deep/er/f.bin", {1});
    WriteFileBytes(root + folder + "top.bin", {2});
  }
  ASSERT_EQ(Run({info, file}), 0u);
  EXPECT_EQ(ReadFileBytes(live + "zt100101.dll"), whole);
  for (const char* folder : {"zt822010/", "zt822011/", "zt822012/", "zt822015/", "zt822016/"}) {
    EXPECT_TRUE(fs::is_directory(root + folder)) << folder;
    EXPECT_TRUE(TreeOf(root + folder).empty()) << folder;
  }
  const StoreInfoRecord record = LiveRecord();
  EXPECT_EQ(record.failedBuildCount, 0u);
  EXPECT_EQ(record.currentVersion.build, 4u);
  EXPECT_TRUE(Reloaded());
  EXPECT_EQ(state.currentVersion.build, 4u);
  EXPECT_EQ(state.failedBuildCount, 0u);
  // The backup holds the store as it was before the run.
  EXPECT_NE(ReadFileBytes(root + "backup/zt100101.dll"), whole);
}

TEST_F(PipelineTest, SuccessfulIncrementalRunFilesTheReceivedFiles)
{
  const std::string update = Update("zt100101.dll.1.2.3-1.2.4", 101, 0x40);
  const Bytes updateBytes = ReadFileBytes(update);
  const std::string package = AppendPackage();
  const Bytes packageBytes = ReadFileBytes(package);
  const std::string zeroNumber = NoOp("zt100000.upd.1.2.3");
  // Read in 32 bits as everywhere else, 4294967296 is 0: a package.
  const std::string wrapsToZero = NoOp("zt1004294967296.dll.1.2.4");
  const std::string outside1 = Recv("zt100001.txt.1.2.3", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  const std::string outside200 = Recv("zt100200.dll.7.8.9.10", {'x'});
  ASSERT_EQ(Run({info, update, package, zeroNumber, wrapsToZero, outside1, outside200}), 0u);

  const std::vector<std::string> versions = {"1.2.3/", "1.2.3/zt100001.txt.1.2.3", "1.2.3/zt100101.dll.1.2.3", "7.8.9/",
                                             "7.8.9/zt100200.dll.7.8.9"};
  EXPECT_EQ(TreeOf(root + "zt822012/"), versions);
  EXPECT_EQ(ReadFileBytes(root + "zt822012/1.2.3" + kSep + "zt100101.dll.1.2.3"), updateBytes);
  const std::vector<std::string> packages = {"zt100000.upd.1.2.3", "zt1004294967296.dll.1.2.4", "zt100pack.upd"};
  EXPECT_EQ(TreeOf(root + "zt822015/"), packages);
  EXPECT_EQ(ReadFileBytes(root + "zt822015/zt100pack.upd"), packageBytes);
  EXPECT_EQ(LiveRecord().failedBuildCount, 0u);
  EXPECT_TRUE(Reloaded());
  EXPECT_EQ(state.currentVersion.build, 4u);
}

// The writeback of each file the build leaves to its flush is started once, as it is written:
// the tables in catalogue order, then the record; nothing else (the backup, the marker, the
// filed copies) is hinted.
TEST_F(PipelineTest, EachFileLeftToTheFlushHasItsWritebackStartedOnce)
{
  const std::string package = AppendPackage();
  FileCallHook hook;
  ASSERT_EQ(Run({info, package, Update("zt100101.dll.1.2.3-1.2.4", 101, 0x40)}), 0u);
  const std::vector<std::string> expected = {live + "zt100101.dll", live + "zt100131.dll", live + "zt100170.dll"};
  EXPECT_EQ(hook.writebacks, expected);
  EXPECT_EQ(LiveRecord().currentVersion.build, 4u);
}

TEST_F(PipelineTest, InformationFileIsNeverFiled)
{
  // Names that begin with the record's name are applied like any update file but not filed;
  // a neighbouring number is filed.
  const std::string lower = NoOp("zt100170.dll.1.2.3");
  const std::string upper = NoOp("ZT100170.DLL.1.2.4");
  const std::string neighbour = NoOp("zt100171.dll.1.2.5");
  ASSERT_EQ(Run({info, lower, upper, neighbour}), 0u);
  const std::vector<std::string> expected = {"1.2.5/", "1.2.5/zt100171.dll.1.2.5"};
  EXPECT_EQ(TreeOf(root + "zt822012/"), expected);
  EXPECT_TRUE(TreeOf(root + "zt822015/").empty());
}

TEST_F(PipelineTest, FailedVerificationRestoresEveryFile)
{
  const auto before = LiveFiles();
  // Key 0 after keys 1 and 4: the build succeeds, the verification does not.
  const std::string update = Update("zt100101.dll.1.2.3-1.2.4", 101, 0);
  FileCallHook hook;
  EXPECT_EQ(Run({info, update}), DFE_BAD_DATA);
  // The verification's reason, over whatever the rollback recorded after it.
  EXPECT_EQ(LastFailureReason().check, FailureCheck::kTableOutOfOrder);
  EXPECT_EQ(LastFailureReason().table, 101u);
  ExpectRolledBack(before);
  EXPECT_TRUE(TreeOf(root + "zt822012/").empty());
  EXPECT_EQ(state.currentVersion.build, 3u);
  // Each backed-up file is read back once, by the restore: through the second name it is given
  // in the live folder, or as the source of a copy.
  size_t restored = 0;
  for (const auto& [name, bytes] : before) {
    for (const std::string& r : hook.reads) {
      restored += r == root + "backup/" + name || r == test::TemporaryOf(root + "zt822013/" + name) ? 1 : 0;
    }
  }
  EXPECT_EQ(restored, before.size());
  // Putting back a table the build did not replace, which still is its backed-up file, left
  // both names whole.
  EXPECT_EQ(BackupFiles(), before);
}

// The backup gives each table a second name where the file system has them (the record is
// copied): the build replaces the tables it changes, so the backed-up names keep the old files,
// and a later backup over names that already are the live files leaves nothing behind.
TEST_F(PipelineTest, TheBackupKeepsTheOldFilesThroughTheBuild)
{
  const auto before = LiveFiles();
  ASSERT_EQ(Run({info, Update("zt100101.dll.1.2.3-1.2.4", 101, 0x40)}), 0u);
  EXPECT_EQ(BackupFiles(), before);
  EXPECT_NE(ReadFileBytes(live + "zt100101.dll"), before.at("zt100101.dll"));
#if !defined(_WIN32)
  if (LinkFileAs((live + "zt100131.dll").c_str(), (dir / "probe").c_str())) {
    EXPECT_TRUE(fs::equivalent(live + "zt100131.dll", root + "backup/zt100131.dll"));
    EXPECT_FALSE(fs::equivalent(live + "zt100170.dll", root + "backup/zt100170.dll"));
  }
#endif
  const auto second = LiveFiles();
  const DataVersion next = Version(1, 2, 5, 7);
  const std::string nextInfo = Recv("zt100170.dll", test::InfoRecordBytes(next, Version(1, 2, 0), 0, 0x778));
  const Bytes record = test::UpdateRecordBytes(131, OP_APPEND, 0, test::KeyRecord(0x41, 4), 9);
  ASSERT_EQ(Run({nextInfo, Recv("zt100131.dll.1.2.4-1.2.5", test::StreamImage(131, record, next, next))}), 0u);
  EXPECT_EQ(BackupFiles(), second);
  EXPECT_EQ(TreeOf(root + "backup/").size(), second.size());
}

// A table that another program holds so that no rename can replace it (Windows) is written back
// in place; its backup must then be a copy of its own, and keeps the old bytes.
TEST_F(PipelineTest, AHeldTableWrittenBackInPlaceLeavesItsBackupWhole)
{
  const auto before = LiveFiles();
  const std::string update = Update("zt100101.dll.1.2.3-1.2.4", 101, 0x40);
  FileHandle held = HoldFileForTest((live + "zt100101.dll").c_str());
  ASSERT_NE(held, nullptr);
  const Result result = Run({info, update});
  EXPECT_TRUE(FileClose(held));
  EXPECT_EQ(result, 0u);
  EXPECT_NE(ReadFileBytes(live + "zt100101.dll"), before.at("zt100101.dll"));
  EXPECT_EQ(BackupFiles(), before);
}

// A failed build leaves the live folder as it was, the files it created gone too: the record it
// merged into a store that had none, a table file a whole-file build added. Files that were there
// before stay, whatever their names.
TEST_F(PipelineTest, FailedBuildRemovesTheFilesItCreated)
{
  Bytes unsorted = StoreFixture::Sound(2).Table(101);
  test::AppendRecord(&unsorted, test::KeyRecord(0, 8));  // key 0 last: the verification refuses it
  const Bytes refused101 = test::ModuleFileBytes(unsorted, target, 0x1234567);
  const Bytes sound131 = test::ModuleFileBytes(StoreFixture::Sound(2).Table(131), target, 0x7654321);
  struct Case {
    const char* name;
    std::vector<std::string> removedBefore;            // live files the store lacks before the run
    std::vector<std::pair<std::string, Bytes>> whole;  // received whole files; none: an update file
  };
  const std::vector<Case> cases = {
      {"a store without a record", {"zt100170.dll"}, {}},
      {"a whole-file build adding a table file",
       {"zt100131.dll"},
       {{"zt100131.dll", sound131}, {"zt100101.dll", refused101}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearStoreState(&state);
    SetUp();
    WriteFileBytes(live + "notes.txt", {'k', 'e', 'e', 'p'});
    for (const std::string& name : c.removedBefore) fs::remove(live + name);
    const auto before = LiveFiles();
    std::vector<std::string> inputs = {info};
    for (const auto& [name, bytes] : c.whole) inputs.push_back(Recv(name, bytes));
    if (c.whole.empty()) inputs.push_back(Update("zt100101.dll.1.2.3-1.2.4", 101, 0));
    EXPECT_EQ(Run(inputs), DFE_BAD_DATA);
    auto after = LiveFiles();
    if (after.count("zt100170.dll") != 0 && before.count("zt100170.dll") != 0) {
      EXPECT_EQ(LiveRecord().failedBuildCount, 4u);
      after.erase("zt100170.dll");
      auto expected = before;
      expected.erase("zt100170.dll");
      EXPECT_EQ(after, expected);
    } else {
      EXPECT_EQ(after, before);
    }
    EXPECT_FALSE(test::FileExistsForTest(root + "backup/build.marker"));
  }
}

TEST_F(PipelineTest, PathWithoutSeparatorFirstRollsBackWithoutBuilding)
{
  const auto before = LiveFiles();
  FileCallHook hook;
  EXPECT_EQ(Run({"zt100101.dll", info}), DFE_BAD_PATH);
  EXPECT_EQ(LastFailureReason().check, FailureCheck::kInputPathWithoutSeparator);
  EXPECT_EQ(LastFailureReason().input, 0);
  ExpectRolledBack(before);
  // The build never started: no received file was read.
  for (const std::string& r : hook.reads) EXPECT_NE(r.rfind(recv, 0), 0u) << r;
}

TEST_F(PipelineTest, PathWithoutSeparatorAfterALongerNameCommitsThenStopsFiling)
{
  const std::string update = Update("zt100101.dll.1.2.3-1.2.4", 101, 0x40);
  const std::string after = NoOp("zt100131.dll.1.2.9");
  // Kept for the build, where it is passed over as an information file; filing stops at it.
  EXPECT_EQ(Run({update, info, "zt100170.dll", after}), DFE_BAD_PATH);
  // The filing's reason, over what the reload after it recorded.
  EXPECT_EQ(LastFailureReason().check, FailureCheck::kInputPathWithoutSeparator);
  EXPECT_EQ(LastFailureReason().input, 2);
  const StoreInfoRecord record = LiveRecord();
  EXPECT_EQ(record.failedBuildCount, 0u);
  EXPECT_EQ(record.currentVersion.build, 4u);
  const std::vector<std::string> filed = {"1.2.3/", "1.2.3/zt100101.dll.1.2.3"};
  EXPECT_EQ(TreeOf(root + "zt822012/"), filed);
  EXPECT_TRUE(Reloaded());
}

TEST_F(PipelineTest, NoInputKeptFailsTheBuildAndRollsBack)
{
  const auto before = LiveFiles();
  const std::string one = NoOp("zt100001.dll.1.2.3");
  const std::string big = NoOp("zt100200.dll.1.2.3");
  EXPECT_EQ(Run({one, big}), DFE_BAD_DATA);
  EXPECT_EQ(LastFailureReason().check, FailureCheck::kInputsMissing);
  ExpectRolledBack(before);
}

TEST_F(PipelineTest, MarkerCoversEveryChangeOfTheLiveStore)
{
  const std::string marker = root + "backup/build.marker";
  const std::string good = Update("zt100101.dll.1.2.3-1.2.4", 101, 0x40);
  const std::string refused = Update("zt100103.dll.1.2.3-1.2.4", 101, 0);
  for (const std::string& update : {good, refused}) {
    SCOPED_TRACE(update);
    FileCallHook hook;
    const Result result = Run({info, update});
    EXPECT_EQ(result, update == good ? 0u : DFE_BAD_DATA);
    // Every backed-up file, then the marker, and only then any live file.
    const auto at = std::find(hook.replaced.begin(), hook.replaced.end(), marker);
    ASSERT_NE(at, hook.replaced.end());
    const auto firstLive = std::find_if(hook.replaced.begin(), hook.replaced.end(),
                                        [&](const std::string& r) { return r.rfind(live, 0) == 0; });
    EXPECT_EQ(static_cast<size_t>(at - hook.replaced.begin()), LiveFiles().size());
    EXPECT_GT(firstLive, at);
    // Committed, or rolled back and counted: no marker is left.
    EXPECT_FALSE(test::FileExistsForTest(marker));
  }
}

TEST_F(PipelineTest, MarkerThatCannotBeWrittenBuildsNothing)
{
  const auto before = LiveFiles();
  const std::string update = Update("zt100101.dll.1.2.3-1.2.4", 101, 0x40);
  FileCallHook hook;
  hook.failOpenWrite = {test::TemporaryOf(root + "backup/build.marker")};
  EXPECT_EQ(Run({info, update}), DFE_WRITE_FAILED);
  EXPECT_EQ(LastFailureReason().check, FailureCheck::kBuildMarkerNotWritten);
  ExpectRolledBack(before);
  for (const std::string& r : hook.reads) EXPECT_NE(r.rfind(recv, 0), 0u) << r;
}

// A run that finds the marker of an earlier run whose rollback could not be finished: that
// rollback comes first, unless the marker cannot be acted on at all.
TEST_F(PipelineTest, EarlierUnfinishedRollbackIsFinishedFirst)
{
  const auto before = LiveFiles();
  const std::string update = Update("zt100101.dll.1.2.3-1.2.4", 101, 0x40);
  const std::string marker = root + "backup/build.marker";
  // The earlier run: backed up, marked, then table 103 left as no sound store has it.
  const auto interrupted = [&] {
    for (const auto& [name, bytes] : before) WriteFileBytes(live + name, bytes);
    char* names = nullptr;
    size_t used = 0;
    ASSERT_TRUE(BackupLiveStore(root.c_str(), &names, &used));
    std::vector<FileDigest> digests;
    for (size_t off = 0; off < used; off += std::strlen(names + off) + 1) {
      FileDigest digest;
      ASSERT_TRUE(DigestOfFile((root + "backup/" + (names + off)).c_str(), &digest));
      digests.push_back(digest);
    }
    ASSERT_TRUE(WriteBuildMarker(root.c_str(), names, used, digests.data(), digests.size()));
    FreeAndNull(&names);
    WriteFileBytes(live + "zt100103.dll", test::ModuleFileBytes(test::Rec12(1, 9, 0), target, 3));
  };

  // Put back first: the build then runs on the old store and succeeds.
  interrupted();
  ASSERT_EQ(Run({info, update}), 0u);
  EXPECT_EQ(ReadFileBytes(live + "zt100103.dll"), before.at("zt100103.dll"));
  EXPECT_EQ(LiveRecord().currentVersion.build, 4u);
  EXPECT_FALSE(test::FileExistsForTest(marker));

  // Files that cannot be put back: the run builds nothing and the earlier backup stays whole.
  interrupted();
  const Bytes markerBytes = ReadFileBytes(marker);
  const Bytes backed = ReadFileBytes(root + "backup/zt100101.dll");
  {
    FileCallHook hook;
    hook.failOpenWrite = {test::TemporaryOf(live + "zt100103.dll")};
    EXPECT_EQ(Run({info, update}), DFE_WRITE_FAILED);
  }
  EXPECT_EQ(ReadFileBytes(marker), markerBytes);
  EXPECT_EQ(ReadFileBytes(root + "backup/zt100101.dll"), backed);
  EXPECT_EQ(LiveRecord().currentVersion.build, 3u);

  // A marker whose backup no longer matches protects nothing: this run's backup replaces it,
  // and the half-changed table is what the verification then refuses.
  interrupted();
  WriteFileBytes(root + "backup/zt100131.dll", {1, 2, 3});
  EXPECT_EQ(Run({info, update}), DFE_BAD_DATA);
  EXPECT_FALSE(test::FileExistsForTest(marker));
}

TEST_F(PipelineTest, NamesTheLibraryKeepsForItselfAreNotBackedUp)
{
  WriteFileBytes(live + "~new.zt100101.dll", {1});
  WriteFileBytes(live + "build.marker", {2});
  WriteFileBytes(live + "BUILD.MARKER.x", {3});
  char* names = nullptr;
  size_t used = 0;
  ASSERT_TRUE(BackupLiveStore(root.c_str(), &names, &used));
  std::vector<std::string> listed;
  for (size_t off = 0; off < used; off += std::strlen(names + off) + 1) listed.emplace_back(names + off);
  FreeAndNull(&names);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "~new.zt100101.dll"), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "build.marker"), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "BUILD.MARKER.x"), 1);
  EXPECT_FALSE(test::FileExistsForTest(root + "backup/build.marker"));
}

TEST_F(PipelineTest, LiveSubFoldersAreNeitherBackedUpNorRestored)
{
  test::MakeFolders(live + "sub");
  WriteFileBytes(live + "sub/inner.bin", {1, 2, 3});
  char* names = nullptr;
  size_t used = 0;
  ASSERT_TRUE(BackupLiveStore(root.c_str(), &names, &used));
  std::vector<std::string> listed;
  for (size_t off = 0; off < used; off += std::strlen(names + off) + 1) listed.emplace_back(names + off);
  FreeAndNull(&names);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected;
  for (const auto& [name, bytes] : LiveFiles()) expected.push_back(name);
  EXPECT_EQ(listed, expected);
  EXPECT_FALSE(test::FileExistsForTest(root + "backup/sub"));

  // A failed run leaves the sub-folder as the build left it.
  const std::string update = Update("zt100101.dll.1.2.3-1.2.4", 101, 0);
  WriteFileBytes(root + "backup/stale.bin", {9});
  EXPECT_EQ(Run({info, update}), DFE_BAD_DATA);
  EXPECT_EQ(ReadFileBytes(live + "sub/inner.bin"), (Bytes{1, 2, 3}));
  EXPECT_FALSE(test::FileExistsForTest(root + "backup/sub"));
  // Files left in the backup folder by earlier runs are never copied back.
  EXPECT_FALSE(test::FileExistsForTest(live + "stale.bin"));
}

// A fault in the build region, and one in the rollback of a refused build: either way the live
// store is the one before, and the failed build is counted once.
struct FaultCase {
  const char* name;
  uint32_t key;  // of the appended record; 0 puts table 101 out of order
  int faultPoint;
  Result result;
  FailureCheck check;
};

class PipelineFaultTest : public PipelineTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PipelineFaultTest, RollsBackAndCountsTheFailedBuildOnce)
{
  const FaultCase& c = GetParam();
  const auto before = LiveFiles();
  const std::string update = Update("zt100101.dll.1.2.3-1.2.4", 101, c.key);
  SetBuildFaultPointForTest(c.faultPoint);
  EXPECT_EQ(Run({info, update}), c.result);
  EXPECT_EQ(LastFailureReason().check, c.check);
  ExpectRolledBack(before);
}

INSTANTIATE_TEST_SUITE_P(Faults, PipelineFaultTest,
                         ::testing::Values(
                             // The fault comes after the build has written the new module file.
                             FaultCase{"InTheBuildRegion", 0x40, 1, DFE_BUILD_FAULT, FailureCheck::kBuildFault},
                             FaultCase{"InTheRollbackOfARefusedBuild", 0, 2, DFE_BAD_DATA,
                                       FailureCheck::kTableOutOfOrder}),
                         [](const ::testing::TestParamInfo<FaultCase>& test) { return std::string(test.param.name); });

// The tables' scrambling shares its work among threads: a fault there, on whichever thread,
// fails the build as a fault of the build and leaves the store as it was; a worker's fault that
// came before it touched a byte is made good and the build stands.
TEST_F(PipelineTest, FaultWhileTheTablesAreScrambledRollsBack)
{
  const auto before = LiveFiles();
  SetSealingSharingForTest(3, 1, 1);
  SetSealingMidwayFaultForTest();
  EXPECT_EQ(Run({info, Update("zt100101.dll.1.2.3-1.2.4", 101, 0x40)}), DFE_BUILD_FAULT);
  EXPECT_EQ(LastFailureReason().check, FailureCheck::kBuildFault);
  ExpectRolledBack(before);

  SetSealingWorkerFaultForTest();
  EXPECT_EQ(Run({info, Update("zt100101.dll.1.2.3-1.2.4", 101, 0x40)}), 0u);
  EXPECT_EQ(LiveRecord().currentVersion.build, 4u);
}

TEST_F(PipelineTest, FaultInTheCommitRegionEndsTheRunWithItsResult)
{
  const std::string update = Update("zt100101.dll.1.2.3-1.2.4", 101, 0x40);
  SetBuildFaultPointForTest(2);
  // Result 0: the count was reset before the fault; filing and reload never come.
  EXPECT_EQ(Run({info, update}), 0u);
  EXPECT_EQ(LiveRecord().failedBuildCount, 0u);
  EXPECT_EQ(LiveRecord().currentVersion.build, 4u);
  EXPECT_TRUE(TreeOf(root + "zt822012/").empty());
  EXPECT_FALSE(Reloaded());
}

TEST_F(PipelineTest, IncompleteBackupBuildsNothing)
{
  const auto before = LiveFiles();
  const std::string update = Update("zt100101.dll.1.2.3-1.2.4", 101, 0x40);
  {
    FileCallHook hook;
    hook.failOpenWrite = {test::TemporaryOf(root + "backup/zt100105.dll")};
    EXPECT_EQ(Run({info, update}), DFE_WRITE_FAILED);
    EXPECT_EQ(LastFailureReason().check, FailureCheck::kBackupIncomplete);
    // No module file is built: the live files replaced are the listed ones, copied back once
    // each, and the record a second time for the raised count. 105 was never listed.
    std::map<std::string, int> replacedLive;
    for (const std::string& r : hook.replaced) {
      if (r.rfind(live, 0) == 0) ++replacedLive[r.substr(live.size())];
    }
    std::map<std::string, int> expected;
    for (const auto& [name, bytes] : before) expected[name] = name == "zt100170.dll" ? 2 : 1;
    expected.erase("zt100105.dll");
    EXPECT_EQ(replacedLive, expected);
    // Without a complete backup no marker was written.
    EXPECT_FALSE(test::FileExistsForTest(root + "backup/build.marker"));
  }
  ExpectRolledBack(before);
  // A name that cannot be listed for lack of memory: the kept list and the first block of the
  // name list are had, the list's next growth is not.
  SetAllocationFailureAfter(2);
  EXPECT_EQ(Run({info, update}), DFE_WRITE_FAILED);
  SetAllocationFailureAfter(-1);
  auto after = LiveFiles();
  EXPECT_EQ(after.at("zt100101.dll"), before.at("zt100101.dll"));
  EXPECT_FALSE(Reloaded());
}

TEST_F(PipelineTest, RestoreGoesOnPastAFailedCopy)
{
  const auto before = LiveFiles();
  char* names = nullptr;
  size_t used = 0;
  ASSERT_TRUE(BackupLiveStore(root.c_str(), &names, &used));
  ASSERT_GT(used, 0u);
  const std::string firstListed = names;
  for (const auto& [name, bytes] : before) WriteFileBytes(live + name, {7});
  {
    FileCallHook hook;
    hook.failOpenWrite = {test::TemporaryOf(live + firstListed)};
    EXPECT_TRUE(RestoreLiveStore(root.c_str(), names, used));
  }
  FreeAndNull(&names);
  for (const auto& [name, bytes] : LiveFiles()) {
    EXPECT_EQ(bytes, name == firstListed ? Bytes{7} : before.at(name)) << name;
  }
}

TEST_F(PipelineTest, AReceivedFileThatIsItsOwnFilingTargetStaysWhole)
{
  // The host hands back a kept package and a version-folder file from where filing would put
  // them: the copy onto itself must leave them as they are.
  const Bytes package = test::StreamImage(0x8000, {0}, Version(1, 2, 1), Version(1, 2, 2));
  const Bytes versionFile = test::StreamImage(0x8000, {0}, Version(1, 2, 1), Version(1, 2, 2));
  const std::string packagePath = root + "zt822015/zt100pack.upd";
  const std::string versionPath = root + "zt822012/1.2.3" + kSep + "zt100101.dll.1.2.3";
  test::MakeFolders(root + "zt822012/1.2.3");
  WriteFileBytes(packagePath, package);
  WriteFileBytes(versionPath, versionFile);
  ASSERT_EQ(Run({info, packagePath, versionPath}), 0u);
  EXPECT_EQ(ReadFileBytes(packagePath), package);
  EXPECT_EQ(ReadFileBytes(versionPath), versionFile);
  // Both are still what the reloaded state lists.
  EXPECT_EQ(state.packages.count, 2u);
}

// A name planted where a received file is filed, as a second name (hard link) of a file outside
// the store or of a live table, or as a symbolic link: filing replaces the name and leaves the
// file it led to as it was.
TEST_F(PipelineTest, FilingReplacesAPlantedNameAndNeverWritesThroughIt)
{
  const std::string update = Update("zt100101.dll.1.2.3-1.2.4", 101, 0x40);
  const std::string package = NoOp("zt100pack.upd");
  const std::vector<std::string> filedPaths = {root + "zt822015/zt100pack.upd",
                                               root + "zt822012/1.2.3" + kSep + "zt100101.dll.1.2.3"};
  const std::string sources[] = {package, update};
  test::ScratchDir outside;
  const Bytes victim = {'m', 'i', 'n', 'e'};
  enum class Plant { kHardLink, kHardLinkToLiveTable, kSymbolicLink };
  for (const Plant plant : {Plant::kHardLink, Plant::kHardLinkToLiveTable, Plant::kSymbolicLink}) {
    for (size_t t = 0; t < filedPaths.size(); ++t) {
      const std::string& filed = filedPaths[t];
      SCOPED_TRACE(filed + (plant == Plant::kSymbolicLink ? " as a symbolic link"
                            : plant == Plant::kHardLink   ? " as a hard link"
                                                          : " as a second name of a live table"));
      const std::string victimPath =
          plant == Plant::kHardLinkToLiveTable ? live + "zt100131.dll" : outside / "victim.dat";
      const Bytes victimBefore = plant == Plant::kHardLinkToLiveTable ? ReadFileBytes(victimPath) : victim;
      if (plant != Plant::kHardLinkToLiveTable) WriteFileBytes(victimPath, victim);
      test::MakeFolders(root + "zt822012/1.2.3");
      std::error_code ec;
      fs::remove(filed, ec);
      if (plant == Plant::kSymbolicLink) {
        if (!test::MakeSymlinkForTest(victimPath, filed)) GTEST_SKIP() << "no symbolic link can be made here";
      } else {
        fs::create_hard_link(victimPath, filed, ec);
        ASSERT_FALSE(ec) << ec.message();
      }
      ASSERT_EQ(Run({info, update, package}), 0u);
      EXPECT_EQ(ReadFileBytes(victimPath), victimBefore);
      EXPECT_EQ(fs::symlink_status(filed).type(), fs::file_type::regular);
      EXPECT_EQ(ReadFileBytes(filed), ReadFileBytes(sources[t]));
      // The outside file has its own name alone again (a live table keeps the backup's too).
      if (plant == Plant::kHardLink) {
        EXPECT_EQ(fs::hard_link_count(victimPath), 1u);
      }
      // The store built and answers its version; back to the old store for the next case.
      EXPECT_EQ(state.currentVersion.build, 4u);
      SetUp();
    }
  }
}

TEST_F(PipelineTest, NamesThatCouldLeaveTheirFolderAreNotFiled)
{
  const std::string other(1, kOtherSeparator);
  const std::vector<std::string> names = {
      "zt100pk" + other + ".." + other + "x",  // a package name holding the other separator
      "zt100101.d" + other + "..1.2.3",        // a 13-character stem holding it
      "zt100pack.bin",                         // filed
      "zt100102.dll.1.2.3",                    // filed
  };
  // Both folders exist so that either separator leads somewhere on every platform.
  test::MakeFolders(recv + "zt100pk");
  test::MakeFolders(recv + "zt100101.d");
  std::vector<std::string> inputs = {info};
  for (const std::string& name : names) inputs.push_back(NoOp(name));
#if defined(_WIN32)
  // Names Windows would not keep as written; their numbers keep them out of the build.
  for (const char* name : {"zt100001.d|x.1.2.3", "zt100001.d:x.1.2.3", "zt100001.d<x.1.2.3"}) {
    inputs.push_back(recv + name);
  }
#endif
  FileCallHook hook;
  ASSERT_EQ(Run(inputs), 0u);
  // The files filing put in place, seen before the reload tidies the version folders.
  std::vector<std::string> filed;
  for (const std::string& t : hook.replaced) {
    if (t.rfind(root + "zt822015/", 0) == 0 || t.rfind(root + "zt822012/", 0) == 0)
      filed.push_back(t.substr(root.size()));
  }
  const std::vector<std::string> expected = {"zt822015/zt100pack.bin", "zt822012/1.2.3" + kSep + "zt100102.dll.1.2.3"};
  EXPECT_EQ(filed, expected);
  EXPECT_EQ(TreeOf(dir.path()).size(), TreeOf(root).size() + TreeOf(recv).size() + 2);
}

}  // namespace
}  // namespace kdx
