// The update build over a live store folder: choice of mode, whole-file copies, update files
// applied and written back once, the merge of the incoming record, and what stays on failure.
#include "pipeline/update_build.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/memory.h"
#include "common/paths.h"
#include "engine/slot_table.h"
#include "format/update_record.h"
#include "modules/container.h"
#include "platform/file_calls.h"
#include "store/info_record.h"
#include "support/file_call_hook.h"
#include "support/scratch.h"
#include "support/store_writer.h"
#include "support/writers.h"

namespace kdx {
namespace {

using test::Bytes;
using test::FileCallHook;
using test::ReadFileBytes;
using test::SameVersion;
using test::StoreFixture;
using test::Version;
using test::WriteFileBytes;

const std::string kSep(1, kPathSeparator);

// One appended record for a table of the store.
Bytes Append(uint8_t moduleNumber, uint32_t key)
{
  // The record is as wide as the table demands, 8 bytes for table 101 and 4 for 131. The last
  // argument keeps the low eight bits of key * 7 + 3: key 0x40 gives 451, which becomes 195.
  return test::UpdateRecordBytes(moduleNumber, OP_APPEND, 0, test::KeyRecord(key, test::RecordWidthOf(moduleNumber)),
                                 static_cast<uint8_t>(key * 7 + 3));
}

struct Table {
  Bytes records;
  DataVersion version;
};

// Returns the records and the version of a module file. It throws when the file cannot be read,
// which ends the calling test as failed instead of letting it compare an empty table.
Table ReadTable(const std::string& path)
{
  uint8_t* block = nullptr;
  size_t length = 0;
  Table table;
  if (!ReadModuleFile(path.c_str(), &block, &length, &table.version)) {
    throw std::runtime_error("cannot read module file " + path);
  }
  table.records.assign(block, block + length);
  // The block belongs to this function once the read succeeds, so it is released after its bytes
  // are copied into the table.
  FreeAndNull(&block);
  return table;
}

// As with ReadTable, a failed read throws, so no test goes on with an unfilled record.
StoreInfoRecord ReadRecord(const std::string& path)
{
  StoreInfoRecord record;
  record.size = kInfoRecordSize;
  if (ReadInfoRecord(path.c_str(), &record) != 0) throw std::runtime_error("cannot read " + path);
  return record;
}

class UpdateBuildTest : public ::testing::Test {
 protected:
  // The store stands at 1.2.3 with a failed-build count of 2; the incoming record names 1.2.4.
  const DataVersion storeVersion = Version(1, 2, 3, 11);
  const DataVersion target = Version(1, 2, 4, 12);
  const DataVersion incomingBase = Version(1, 1, 0, 0);

  void SetUp() override
  {
    StoreFixture::SoundAt(storeVersion, 2).Write(live);
    test::MakeFolders(in);
    // The incoming count of 40 differs from the store's 2 on purpose of the check in ExpectMerged:
    // a merge that took over the whole incoming record would show 40.
    incomingRecord = test::InfoRecordBytes(target, incomingBase, 40, 0x12345);
    info = Received("zt100170.dll", incomingRecord);
  }

  // Writes the bytes under the received folder and returns the full path for Build. A subfolder in
  // the name must exist beforehand.
  std::string Received(const std::string& name, const Bytes& bytes)
  {
    WriteFileBytes(in + name, bytes);
    return in + name;
  }
  // An update image for one table at the target version, appending one record.
  std::string UpdateFile(const std::string& name, uint8_t moduleNumber, uint32_t key)
  {
    return Received(name, test::StreamImage(moduleNumber, Append(moduleNumber, key), target, target));
  }

  // Packs the paths into fixed-size slots, in the order given, and runs the build on the live
  // folder. The order matters to several tests, since the first information file and the order of
  // images decide the result.
  Result Build(const std::vector<std::string>& paths)
  {
    const std::vector<char> slots = test::InputSlots(paths);
    return BuildStoreUpdate(live.c_str(), slots.data(), static_cast<uint32_t>(paths.size()));
  }

  // A snapshot of the store by file name, used to show what a build left alone. It reads the files
  // the catalogue names, so a stray extra file in the folder would not appear here.
  std::map<std::string, Bytes> LiveFiles()
  {
    std::map<std::string, Bytes> files;
    for (const test::StoreTable& t : test::kStoreTables) {
      files[test::ModuleFileName(t.moduleNumber)] = ReadFileBytes(live + test::ModuleFileName(t.moduleNumber));
    }
    // The record is optional, because a store may stand without one; the key is then absent
    // instead of holding empty bytes.
    if (test::FileExistsForTest(live + "zt100170.dll")) files["zt100170.dll"] = ReadFileBytes(live + "zt100170.dll");
    return files;
  }

  // Checks the record only, not the tables: both versions and the stamp come from the incoming
  // record, the count from the store.
  void ExpectMerged()
  {
    const StoreInfoRecord record = ReadRecord(live + "zt100170.dll");
    EXPECT_TRUE(SameVersion(record.currentVersion, target));
    EXPECT_TRUE(SameVersion(record.baseVersion, incomingBase));
    EXPECT_EQ(record.stamp, 0x12345u);
    EXPECT_EQ(record.failedBuildCount, 2u);  // the store's own count is kept
  }

  test::ScratchDir dir;
  const std::string live = dir / ("zt822013" + kSep);
  const std::string in = dir / ("received" + kSep);
  Bytes incomingRecord;
  std::string info;
};

TEST_F(UpdateBuildTest, InformationFileAloneIsMergedAndNothingCopied)
{
  // The only input has the plain twelve-character name, so this is a whole-file build in which the
  // information file itself is not copied.
  const auto before = LiveFiles();
  FileCallHook hook;
  ASSERT_EQ(Build({info}), 0u);
  // Only the record is replaced, by the merge.
  EXPECT_EQ(hook.replaced, std::vector<std::string>{live + "zt100170.dll"});
  ExpectMerged();
  auto after = LiveFiles();
  after.erase("zt100170.dll");
  for (const auto& [name, bytes] : after) EXPECT_EQ(bytes, before.at(name)) << name;
}

TEST_F(UpdateBuildTest, WholeFilesAreCopiedAndNoImageIsRead)
{
  // A module file in the container form: handed to the update engine it would be refused.
  const Bytes whole = test::ModuleFileBytes(test::Rec8(77, 1), Version(1, 2, 4), 0x11223344);
  // The plain name keeps the build in whole-file mode; together with the record no input has a
  // longer name.
  const std::string file = Received("zt100101.dll", whole);
  const auto before = LiveFiles();
  FileCallHook hook;
  ASSERT_EQ(Build({info, file}), 0u);
  EXPECT_EQ(ReadFileBytes(live + "zt100101.dll"), whole);
  // The record is replaced last. Until then it names the old version, so it does not announce a
  // target whose files are not all in place.
  EXPECT_EQ(hook.replaced, (std::vector<std::string>{live + "zt100101.dll", live + "zt100170.dll"}));
  ExpectMerged();
  EXPECT_EQ(ReadFileBytes(live + "zt100103.dll"), before.at("zt100103.dll"));
}

TEST_F(UpdateBuildTest, OneLongerNameMakesTheBuildIncremental)
{
  // This name alone would mean a whole-file copy. The longer name next to it switches the whole
  // build, so this file too is read as an update image.
  const std::string plain = UpdateFile("zt100101.dll", 101, 0x40);
  const std::string longer = UpdateFile("zt100131.dll.1.2.3-1.2.4", 131, 0x50);
  FileCallHook hook;
  ASSERT_EQ(Build({plain, info, longer}), 0u);
  // Both are written back as tables (in catalogue order), neither copied whole.
  EXPECT_EQ(hook.replaced,
            (std::vector<std::string>{live + "zt100101.dll", live + "zt100131.dll", live + "zt100170.dll"}));
  const Table t101 = ReadTable(live + "zt100101.dll");
  const Table t131 = ReadTable(live + "zt100131.dll");
  // The appended record lands behind the existing ones: 8 more bytes in table 101, 4 more in table
  // 131.
  EXPECT_EQ(t101.records, test::Concat({StoreFixture::Sound(2).Table(101), test::KeyRecord(0x40, 8)}));
  EXPECT_EQ(t131.records, test::Concat({StoreFixture::Sound(2).Table(131), test::KeyRecord(0x50, 4)}));
  EXPECT_TRUE(SameVersion(t101.version, target));
  EXPECT_TRUE(SameVersion(t131.version, target));
  // A table without an image keeps its own version 1.2.3; only the tables that were updated are
  // stamped with the target.
  EXPECT_TRUE(SameVersion(ReadTable(live + "zt100103.dll").version, storeVersion));
  ExpectMerged();
}

TEST_F(UpdateBuildTest, FirstInformationFileSuppliesTheTargetAndNeitherIsAppliedOrCopied)
{
  test::MakeFolders(in + "second");
  const std::string later =
      Received("second" + kSep + "ZT100170.DLL", test::InfoRecordBytes(Version(1, 2, 9), Version(1, 2, 9), 0, 0));
  // Incremental: an image whose first version lies beyond the target of the first record.
  const std::string beyond =
      Received("zt100108.dll.x", test::StreamImage(108, Append(108, 0x60), Version(1, 2, 5), Version(1, 2, 5)));
  // The first record sets the target 1.2.4, and an image starting at 1.2.5 lies beyond it. Had the
  // later record with 1.2.9 been used, the image would have been within range.
  EXPECT_EQ(Build({info, beyond, later}), DFE_BAD_DATA);
  // With a sound image, both information files are passed over by the apply loop.
  const std::string sound = UpdateFile("zt100108.dll.y", 108, 0x61);
  // The refused build changed nothing, so the same store can be used again, still at 1.2.3.
  ASSERT_EQ(Build({info, sound, later}), 0u);
  ExpectMerged();
  // Whole files: neither information file is copied.
  FileCallHook hook;
  // The record already names 1.2.4 after the build before. Merging it again gives the same result,
  // with the count still 2.
  ASSERT_EQ(Build({info, later}), 0u);
  EXPECT_EQ(hook.replaced, std::vector<std::string>{live + "zt100170.dll"});
  ExpectMerged();
}

TEST_F(UpdateBuildTest, InformationFileIsFoundByItsNameInAnyCase)
{
  // Where the file system ignores case, both names lead to one file. That does no harm, since the
  // bytes are the same.
  const std::string upper = Received("ZT100170.DLL", incomingRecord);
  const std::string mixed = Received("Zt100170.Dll", incomingRecord);
  uint32_t key = 0x70;
  for (const std::string& path : {upper, mixed}) {
    SCOPED_TRACE(path);
    // The first round moved the record to 1.2.4. It is set back to 1.2.3 so that the second round
    // has a merge to show as well.
    WriteFileBytes(live + "zt100170.dll", test::InfoRecordBytes(storeVersion, Version(1, 2, 0), 2, 0x440));
    // Table 120 is not set back between rounds, so each round appends a key of its own, 0x71 and
    // then 0x72.
    ++key;
    // The information file comes last here: the build finds it by name, not by its place in the
    // list.
    ASSERT_EQ(Build({UpdateFile("zt100120.dll.u", 120, key), path}), 0u);
    ExpectMerged();
  }
}

TEST_F(UpdateBuildTest, WithoutAnInformationFileNothingIsWritten)
{
  const auto before = LiveFiles();
  const std::string update = UpdateFile("zt100101.dll.u", 101, 0x40);
  // A path shorter than the name, and one that only holds it inside.
  const std::string inside = Received("zt100170.dll.old", incomingRecord);
  // The first odd path has 11 characters, one fewer than the name. The other ends in
  // "0170.dll.old", so its last twelve characters do not match either.
  EXPECT_EQ(Build({update, "t100170.dll", inside}), DFE_BAD_DATA);
  // An empty list has no information file and gets the same answer; with a count of 0 the slots
  // may be null.
  EXPECT_EQ(BuildStoreUpdate(live.c_str(), nullptr, 0), DFE_BAD_DATA);
  EXPECT_EQ(LiveFiles(), before);
}

TEST_F(UpdateBuildTest, ChainOfImagesForOneModuleIsLoadedOnceAppliedInOrderAndWrittenOnce)
{
  // The store at 1.2.3, the incoming record at 1.2.6: images for 1.2.4 to 1.2.5 and 1.2.6.
  info = Received("zt100170.dll", test::InfoRecordBytes(Version(1, 2, 6), incomingBase, 40, 0x12345));
  // The two images cover 1.2.4 to 1.2.5 and then 1.2.6. The order given matters: once 1.2.6 is
  // stamped, an older image for the same table is passed over.
  const std::string first = Received("zt100131.dll.1.2.4-1.2.5",
                                     test::StreamImage(131, Append(131, 0x51), Version(1, 2, 4), Version(1, 2, 5)));
  const std::string second = Received("zt100131.dll.1.2.6-1.2.6",
                                      test::StreamImage(131, Append(131, 0x52), Version(1, 2, 6), Version(1, 2, 6)));
  FileCallHook hook;
  ASSERT_EQ(Build({info, first, second}), 0u);
  // The second image works on the table already in memory. Reading the file again would lose the
  // first image's record, as nothing is written until the images are applied.
  EXPECT_EQ(hook.ReadsOf(live + "zt100131.dll"), 1u);
  size_t writes = 0;
  // Counts how often a finished temporary file was renamed onto the table's file.
  for (const std::string& w : hook.replaced) writes += w == live + "zt100131.dll" ? 1 : 0;
  EXPECT_EQ(writes, 1u);
  const Table table = ReadTable(live + "zt100131.dll");
  EXPECT_EQ(table.records,
            test::Concat({StoreFixture::Sound(2).Table(131), test::KeyRecord(0x51, 4), test::KeyRecord(0x52, 4)}));
  // The written table carries the version of the last image applied, 1.2.6.
  EXPECT_TRUE(SameVersion(table.version, Version(1, 2, 6)));
}

// The same update received twice in one build is applied once: under two names, once alone and
// once inside a bundle, and an older image after a newer one for the same table.
TEST_F(UpdateBuildTest, AnImageNotNewerThanWhatTheBuildStampedIsPassedOver)
{
  // Deletes the record at index 0 of table 131 (five records): twice would leave three.
  const Bytes remove =
      test::StreamImage(131, test::UpdateRecordBytes(131, OP_DELETE, 0, test::KeyRecord(0, 4), 0x21), target, target);
  // An image numbered 180 addresses the linked group, while the record inside names the table it
  // belongs to, here 105.
  const Bytes group = test::StreamImage(180, Append(105, 0x600), target, target);
  const Bytes sound = StoreFixture::Sound(2).Table(131);
  ASSERT_GE(sound.size(), 8u);
  // Table 131 has 4-byte records, so leaving out the first one turns 20 bytes into 16. A second
  // delete would leave 12.
  const Bytes afterOneDelete(sound.begin() + 4, sound.end());
  struct Case {
    const char* name;
    std::vector<Bytes> files;
    // The table whose records are compared after the build.
    uint32_t table;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"under two names", {remove, remove}, 131, afterOneDelete},
      {"alone, then inside a bundle",
       {remove, test::BundleBytes(target, target, {{target, remove}})},
       131,
       afterOneDelete},
      {"the linked group twice",
       {group, group},
       105,
       test::Concat({StoreFixture::Sound(2).Table(105), test::KeyRecord(0x600, test::RecordWidthOf(105))})},
      {"an older image after a newer one",
       {remove, test::StreamImage(131, Append(131, 0x51), Version(1, 2, 4), Version(1, 2, 3))},
       131,
       afterOneDelete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand so that every case starts from a fresh store at 1.2.3; the table stamped by
    // the case before would otherwise cause the new images to be passed over.
    SetUp();
    std::vector<std::string> inputs = {info};
    for (size_t i = 0; i < c.files.size(); ++i) {
      // All inputs are named after table 131, the group images included, yet those change table
      // 105: the image decides which table is updated, not its file name.
      inputs.push_back(Received("zt100131.dll.u" + std::to_string(i), c.files[i]));
    }
    ASSERT_EQ(Build(inputs), 0u);
    EXPECT_EQ(ReadTable(live + test::ModuleFileName(c.table)).records, c.expected);
  }
}

TEST_F(UpdateBuildTest, LoadedTablesAreWrittenBackInCatalogueOrder)
{
  // Table 131 is loaded first here and the group second, the reverse of the order in which they
  // must be written.
  const std::string single = UpdateFile("zt100131.dll.a", 131, 0x51);
  const std::string group = Received("zt100180.dll.g", test::StreamImage(180, Append(105, 0x600), target, target));
  FileCallHook hook;
  ASSERT_EQ(Build({info, single, group}), 0u);
  std::vector<std::string> moduleWrites;
  for (const std::string& w : hook.replaced) {
    // The record is left out, since only the order of the tables is compared.
    if (w != live + "zt100170.dll") moduleWrites.push_back(w);
  }
  const std::vector<std::string> expected = {live + "zt100101.dll", live + "zt100103.dll", live + "zt100104.dll",
                                             live + "zt100105.dll", live + "zt100106.dll", live + "zt100131.dll"};
  EXPECT_EQ(moduleWrites, expected);
  // One record went to table 105, yet all five tables of the group get the new version.
  for (uint32_t number : {101u, 103u, 104u, 105u, 106u}) {
    EXPECT_TRUE(SameVersion(ReadTable(live + test::ModuleFileName(number)).version, target)) << number;
  }
  // Table 104 took no record: its file is rewritten with the new version over the same records.
  EXPECT_EQ(ReadTable(live + "zt100104.dll").records, StoreFixture::Sound(2).Table(104));
}

TEST_F(UpdateBuildTest, LinkedGroupImageFirstWritesItsFiveModules)
{
  const std::string group = Received("zt100180.dll.g", test::StreamImage(180, Append(103, 0x600), target, target));
  FileCallHook hook;
  ASSERT_EQ(Build({info, group}), 0u);
  // The five tables of the group come in catalogue order and the record follows them all.
  const std::vector<std::string> expected = {live + "zt100101.dll", live + "zt100103.dll", live + "zt100104.dll",
                                             live + "zt100105.dll", live + "zt100106.dll", live + "zt100170.dll"};
  EXPECT_EQ(hook.replaced, expected);
  // Each through its own temporary file.
  std::vector<std::string> temporaries;
  for (const std::string& path : expected) temporaries.push_back(test::TemporaryOf(path));
  // The match is exact, so no store file was opened for writing under its own name; each appears
  // only through the rename.
  EXPECT_EQ(hook.writes, temporaries);
  EXPECT_EQ(ReadTable(live + "zt100103.dll").records,
            test::Concat({StoreFixture::Sound(2).Table(103), test::KeyRecord(0x600, 12)}));
}

TEST_F(UpdateBuildTest, FailedUpdateFileLeavesEveryStoreFileAsItWas)
{
  const auto before = LiveFiles();
  // Listed before the bad file in each build, so it has been applied in memory when the failure
  // comes. None of it may reach the store.
  const std::string good = UpdateFile("zt100101.dll.a", 101, 0x40);
  const std::string empty = Received("zt100103.dll.b", {});
  Bytes damaged = test::StreamImage(131, Append(131, 0x41), target, target);
  damaged.back() ^= 0x01;  // the payload no longer matches its CRC-32
  const std::string refused = Received("zt100131.dll.c", damaged);
  // An empty file and a missing one both count as unreadable. The damaged image can be read but is
  // refused for its contents, hence the other result.
  EXPECT_EQ(Build({info, good, empty}), DFE_READ_FAILED);
  EXPECT_EQ(Build({info, good, in + "missing.dll.d"}), DFE_READ_FAILED);
  EXPECT_EQ(Build({info, good, refused}), DFE_BAD_DATA);
  // One comparison covers all three builds, since a write by any of them would still show.
  EXPECT_EQ(LiveFiles(), before);
}

TEST_F(UpdateBuildTest, MissingStoreRecordMeansVersionZeroAndBecomesTheIncomingCopy)
{
  std::remove((live + "zt100170.dll").c_str());
  // An image starting at 0.2.1 is newer than a store at 0.0.0, not than one at 1.2.3.
  const std::string update =
      Received("zt100101.dll.a", test::StreamImage(101, Append(101, 0x40), Version(0, 2, 1), target));
  ASSERT_EQ(Build({info, update}), 0u);
  // With no store record there is no count to keep, so the incoming bytes are taken whole,
  // including their count of 40.
  EXPECT_EQ(ReadFileBytes(live + "zt100170.dll"), incomingRecord);
}

TEST_F(UpdateBuildTest, UnreadableIncomingRecordEndsTheBuild)
{
  const auto before = LiveFiles();
  test::MakeFolders(in + "short");
  const std::string truncated = Received("short" + kSep + "zt100170.dll", Bytes(20, 0));
  // The short record is first in the list and ends the build. The sound one behind it is not used
  // in its place.
  EXPECT_EQ(Build({truncated, info}), DFE_READ_FAILED);
  EXPECT_EQ(LiveFiles(), before);
}

TEST_F(UpdateBuildTest, FailedModuleWriteKeepsEarlierModulesAndTheRecord)
{
  const auto before = LiveFiles();
  // The only change is to table 101, but all five tables of the group are due to be written, so a
  // later write can fail after earlier ones succeeded.
  const std::string group = Received("zt100180.dll.g", test::StreamImage(180, Append(101, 0x40), target, target));
  FileCallHook hook;
  hook.failOpenWrite = {"zt100104.dll"};
  EXPECT_EQ(Build({info, group}), DFE_WRITE_FAILED);
  // Tables 101 and 103 come before 104 in the catalogue and stay replaced; the failure does not
  // put them back.
  EXPECT_TRUE(SameVersion(ReadTable(live + "zt100101.dll").version, target));
  EXPECT_TRUE(SameVersion(ReadTable(live + "zt100103.dll").version, target));
  for (const char* name : {"zt100105.dll", "zt100106.dll", "zt100170.dll"}) {
    EXPECT_EQ(ReadFileBytes(live + name), before.at(name)) << name;
    // The build stops at the first failed write: the files after it are not even opened.
    for (const std::string& w : hook.writes) EXPECT_NE(w, test::TemporaryOf(live + name));
    for (const std::string& r : hook.replaced) EXPECT_NE(r, live + name);
  }
}

TEST_F(UpdateBuildTest, RecordThatCannotBeMergedFailsTheBuild)
{
  // The tables are new by then; the record would still name the old version over them.
  const auto before = LiveFiles();
  const std::string update = UpdateFile("zt100131.dll.a", 131, 0x51);
  const std::string whole = Received("zt100101.dll", test::ModuleFileBytes({}, target, 1));
  // The first list is incremental because of the longer name, the second copies whole files. Both
  // modes end in the same merge, so both must report its failure.
  for (const std::vector<std::string>& inputs : {std::vector<std::string>{info, update}, {info, whole}}) {
    FileCallHook hook;
    hook.failOpenWrite = {test::TemporaryOf(live + "zt100170.dll")};
    EXPECT_EQ(Build(inputs), DFE_WRITE_FAILED);
    // The record still holds its old bytes on the second pass too, as neither build could replace
    // it.
    EXPECT_EQ(ReadFileBytes(live + "zt100170.dll"), before.at("zt100170.dll"));
  }
  // The table written on the first pass remains at the target version although that build failed.
  EXPECT_TRUE(SameVersion(ReadTable(live + "zt100131.dll").version, target));
}

TEST_F(UpdateBuildTest, FailedWholeFileCopyKeepsEarlierCopiesAndTheRecord)
{
  const auto before = LiveFiles();
  const Bytes whole101 = test::ModuleFileBytes({}, target, 1);
  const std::string f101 = Received("zt100101.dll", whole101);
  const std::string f103 = Received("zt100103.dll", test::ModuleFileBytes({}, target, 2));
  const std::string f104 = Received("zt100104.dll", test::ModuleFileBytes({}, target, 3));
  FileCallHook hook;
  hook.failOpenWrite = {test::TemporaryOf(live + "zt100103.dll")};
  // Files are copied in the order given: 101 goes in, 103 fails, and 104 is not reached. The
  // information file between them is passed over.
  EXPECT_EQ(Build({f101, info, f103, f104}), DFE_WRITE_FAILED);
  EXPECT_EQ(hook.replaced, std::vector<std::string>{live + "zt100101.dll"});
  EXPECT_EQ(ReadFileBytes(live + "zt100101.dll"), whole101);
  EXPECT_EQ(ReadFileBytes(live + "zt100104.dll"), before.at("zt100104.dll"));
  EXPECT_EQ(ReadFileBytes(live + "zt100170.dll"), before.at("zt100170.dll"));
}

// Only the thirty tables' files are installed: any other name among the whole files (one that
// could leave the store, one numbered like no table, a package name) refuses the build before
// anything is copied.
TEST_F(UpdateBuildTest, WholeFileNamedLikeNoTableIsRefusedBeforeAnyCopy)
{
  const auto before = LiveFiles();
  // Listed first in every build below, so it would already be copied if the names were checked one
  // at a time while copying.
  const std::string f101 = Received("zt100101.dll", test::ModuleFileBytes({}, target, 1));
  // Twelve characters after the last separator of this platform, holding the other kind.
  const char other = kPathSeparator == '/' ? '\\' : '/';
  const std::string escaping = in + ".." + std::string(1, other) + "zt100.dll";
  // Two dots, one separator and the nine characters of "zt100.dll" make twelve, the length of a
  // plain name. A shorter or longer name would switch the build to incremental and miss the check
  // under test.
  ASSERT_EQ(escaping.size() - in.size(), 12u);
  const Bytes junk = test::ModuleFileBytes({}, target, 2);
  // Each name has twelve characters, so the build stays in whole-file mode. Nothing is written at
  // the escaping path, and the answer is still DFE_BAD_DATA.
  for (const std::string& name :
       {escaping, Received("zt100150.dll", junk), Received("zt100pkg-upd", junk), Received("zt100102.dll", junk),
        Received("zt100180.dll", junk), Received("zt100101.dl_", junk)}) {
    SCOPED_TRACE(name);
    FileCallHook hook;
    EXPECT_EQ(Build({f101, info, name}), DFE_BAD_DATA);
    // No temporary file may be opened either; the store alone could look unchanged after a copy
    // that was begun and dropped.
    EXPECT_TRUE(hook.writes.empty());
    EXPECT_EQ(LiveFiles(), before);
  }
  // A table's file named in capitals is installed under the table's own name.
  const Bytes whole = test::ModuleFileBytes(test::Rec8(77, 1), Version(1, 2, 4), 0x11223344);
  FileCallHook hook;
  ASSERT_EQ(Build({info, Received("ZT100101.DLL", whole)}), 0u);
  EXPECT_EQ(ReadFileBytes(live + "zt100101.dll"), whole);
  EXPECT_EQ(hook.replaced, (std::vector<std::string>{live + "zt100101.dll", live + "zt100170.dll"}));
}

TEST_F(UpdateBuildTest, PathsThatDoNotFitAreRefused)
{
  // A store folder whose record path would pass 519 characters.
  const std::string deep(kPathSlotSize - 12, 'd');
  const std::vector<char> slots = test::InputSlots({info});
  // The folder takes all but twelve characters of a slot, and the record's name has exactly
  // twelve, so no room is left for the terminator.
  EXPECT_EQ(BuildStoreUpdate(deep.c_str(), slots.data(), 1), DFE_WRITE_FAILED);
  // An input slot without its terminator.
  std::vector<char> unterminated = test::InputSlots({info, info});
  // Only the second slot is filled; the first still holds a valid information file, which does not
  // save the build.
  std::fill(unterminated.begin() + kPathSlotSize, unterminated.end(), 'x');
  const auto before = LiveFiles();
  EXPECT_EQ(BuildStoreUpdate(live.c_str(), unterminated.data(), 2), DFE_BAD_DATA);
  EXPECT_EQ(LiveFiles(), before);
}

// Calls the whole-file step directly. It returns 0 in both modes, so a caller has to look at the
// flag to learn whether the update files still need applying.
TEST(InstallWholeFiles, PlainNamesDecideTheMode)
{
  test::ScratchDir dir;
  const std::string live = dir / ("live" + kSep);
  test::MakeFolders(live);
  struct Case {
    std::vector<std::string> paths;
    bool installed;
  };
  // None of these files exists. The information file is not copied and a longer or shorter name
  // stops the mode before any copy, so no path is opened for reading.
  const std::vector<Case> cases = {
      {{"zt100170.dll"}, true},  // no separator: the whole path
      {{dir / "zt100170.dll", dir / "zt100101.dll.1"}, false},
      {{dir / "zt10017.dll"}, false},
  };
  for (const Case& c : cases) {
    // Preset to the opposite of what is expected, so a call that leaves the flag untouched fails
    // the case.
    bool installed = !c.installed;
    const std::vector<char> slots = test::InputSlots(c.paths);
    EXPECT_EQ(InstallWholeFiles(live.c_str(), slots.data(), static_cast<uint32_t>(c.paths.size()), &installed), 0u);
    EXPECT_EQ(installed, c.installed) << c.paths[0];
  }
  bool installed = false;
  EXPECT_EQ(InstallWholeFiles(live.c_str(), nullptr, 0, &installed), 0u);
  // An empty list holds no name that speaks against whole files, so it counts as installed; the
  // null slots are allowed with a count of 0.
  EXPECT_TRUE(installed);
}

}  // namespace
}  // namespace kdx
