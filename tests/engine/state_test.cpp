// Store state loading: the package chain and its limit, the version folders, the hundred-build
// rule, the live-store list, a failed record read, and the sorted insertion of entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/memory.h"
#include "store/layout.h"
#include "engine/state.h"
#include "store/fs_helpers.h"
#include "support/fault_injection.h"
#include "support/file_call_hook.h"
#include "support/scratch.h"
#include "support/writers.h"

namespace kdx {
namespace {

using test::Bytes;
using test::Version;
using Builds = std::vector<std::pair<uint32_t, uint32_t>>;  // (firstBuild, lastBuild)

// Reads the array's untyped block as packed PackageEntry values. It checks no bounds, so i must be
// below count, and the reference holds only until the array is cleared or its block is replaced.
const PackageEntry& EntryAt(const GrowArray& array, size_t i)
{
  return reinterpret_cast<const PackageEntry*>(array.data)[i];
}

// Copies the pairs in array order, so comparing the result with an expected list checks the
// sorting as well as the contents.
Builds FirstLastBuilds(const GrowArray& array)
{
  Builds builds;
  for (size_t i = 0; i < array.count; ++i)
    builds.emplace_back(EntryAt(array, i).firstBuild, EntryAt(array, i).lastBuild);
  return builds;
}

std::vector<std::string> RelativePaths(const GrowArray& array)
{
  std::vector<std::string> paths;
  for (size_t i = 0; i < array.count; ++i) paths.emplace_back(EntryAt(array, i).relativePath);
  return paths;
}

// Both versions are 2.6 and differ only in the build, so a test chooses the range an entry will
// show. The argument order is first, last, the reverse of EntryOf, which follows the sort key.
test::ImageSpec ImageSpecOf(uint32_t firstBuild, uint32_t lastBuild, uint16_t kind = 101)
{
  test::ImageSpec desc;
  desc.first = Version(2, 6, firstBuild);
  desc.second = Version(2, 6, lastBuild);
  desc.kind = kind;
  desc.payload = {1, 2, 3, 4};
  return desc;
}

std::string Str(const char* s) { return s; }

// A version-folder file as a build files it: "zt822012/2.6.B/zt100101.dll_2.6.B".
std::string VersionFile(uint32_t folderBuild)
{
  // The same version text goes into the folder name and the file name's suffix, so both parts name
  // the same build.
  const std::string v = "2.6." + std::to_string(folderBuild);
  return Str(kVersionFolders) + v + "/zt100101.dll_" + v;
}

// A store under a scratch root: the live, package and version folders, and a state to load.
struct TestStore {
  // Makes the folders but no record. A test must call WriteRecord before it loads, since a store
  // without a record fails with DFE_READ_FAILED.
  TestStore()
  {
    test::MakeFolders(At(kLiveFolder));
    test::MakeFolders(At(kPackageFolder));
    test::MakeFolders(At(kVersionFolders));
  }
  // The destructor also runs when an ASSERT leaves the test early, so the lists of the last load
  // are released on every way out.
  ~TestStore() { (void)ClearStoreState(&state); }

  std::string At(const std::string& relative) const { return dir / relative; }
  bool Exists(const std::string& relative) const { return test::FileExistsForTest(At(relative)); }

  void WriteBytes(const std::string& relative, const Bytes& bytes) const
  {
    const std::string path = At(relative);
    test::MakeFolders(path.substr(0, path.find_last_of("/\\")));
    test::WriteFileBytes(path, bytes);
  }
  void WriteRecord(uint32_t currentBuild, uint32_t failed = 0) const
  {
    WriteBytes(Str(kLiveFolder) + kRecordFileName,
               test::InfoRecordBytes(Version(2, 6, currentBuild, 77), Version(2, 6, 1), failed));
  }
  void WriteImage(const std::string& relative, uint32_t firstBuild, uint32_t lastBuild, uint16_t kind = 101) const
  {
    WriteBytes(relative, test::ImageBytes(ImageSpecOf(firstBuild, lastBuild, kind)));
  }

  // May be called again on the same TestStore: each load replaces the state's lists and leaves the
  // disk as its tidying made it.
  Result Load() { return LoadStoreState(dir.path().c_str(), &state); }

  test::ScratchDir dir;
  // Zeroed, so that the first load and the destructor's clear find empty lists even in a test that
  // never loads.
  StoreState state{};
};

// The chain is followed from the newest package back, while each package begins one build after
// the end of the one before it. In the first case 106 follows 105, but 104 does not follow 102, so
// two packages are kept. Being cut off by a gap only unlists a package, while being the fifth or
// older in an unbroken chain also deletes it.
TEST(StoreStateLoad, PackageChainKeepsNewestUnbrokenRunOfAtMostFour)
{
  struct Case {
    const char* what;
    Builds packages;
    Builds kept;
    std::vector<size_t> deleted;  // indexes into packages
  };
  const Case cases[] = {
      {"gap before 104", {{101, 101}, {102, 102}, {104, 105}, {106, 106}}, {{104, 105}, {106, 106}}, {}},
      {"six chained",
       {{10, 11}, {12, 12}, {13, 15}, {16, 16}, {17, 17}, {18, 20}},
       {{13, 15}, {16, 16}, {17, 17}, {18, 20}},
       {0, 1}},
      // The package cut off by the gap stays on disk; the chain beyond four loses its oldest.
      {"gap then six chained",
       {{1, 5}, {10, 11}, {12, 12}, {13, 15}, {16, 16}, {17, 17}, {18, 20}},
       {{13, 15}, {16, 16}, {17, 17}, {18, 20}},
       {1, 2}},
      {"four chained", {{1, 1}, {2, 3}, {4, 4}, {5, 9}}, {{1, 1}, {2, 3}, {4, 4}, {5, 9}}, {}},
      {"newest alone after a gap", {{1, 1}, {2, 2}, {9, 9}}, {{9, 9}}, {}},
      // A package must begin at the build after the previous one's end, not at that end.
      {"overlap breaks the chain", {{1, 3}, {3, 4}}, {{3, 4}}, {}},
      {"one package", {{7, 9}}, {{7, 9}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestStore store;
    store.WriteRecord(500);
    std::vector<std::string> names;
    for (size_t i = 0; i < c.packages.size(); ++i) {
      // Names run against the build order, so no listing order happens to be the sorted one.
      names.push_back(Str(kPackageFolder) + "pkg" + std::to_string(90 - i));
      store.WriteImage(names.back(), c.packages[i].first, c.packages[i].second);
    }
    ASSERT_EQ(store.Load(), 0u);
    EXPECT_EQ(FirstLastBuilds(store.state.packages), c.kept);
    // The bounds span the kept chain: the last build of its newest package and the first build of
    // its oldest. Packages left out by a gap do not count.
    EXPECT_EQ(store.state.newestPackageBuild, c.kept.back().second);
    EXPECT_EQ(store.state.oldestPackageBuild, c.kept.front().first);
    for (size_t i = 0; i < c.packages.size(); ++i) {
      // Checks the disk apart from the list, because a package can be unlisted and still have to
      // exist.
      const bool deleted = std::find(c.deleted.begin(), c.deleted.end(), i) != c.deleted.end();
      EXPECT_EQ(store.Exists(names[i]), !deleted) << names[i];
    }
  }
}

TEST(StoreStateLoad, PackageEntriesCarryHeaderFieldsAndBadFilesStayUnlisted)
{
  TestStore store;
  store.WriteRecord(500, 3);
  store.WriteImage(Str(kPackageFolder) + "a.pkg", 10, 11, 131);
  store.WriteImage(Str(kPackageFolder) + "b.pkg", 12, 12, 0x8002);  // a bundle of two
  // Each of these would continue the chain if it were listed.
  test::ImageSpec badCrc = ImageSpecOf(13, 13);
  badCrc.badCrc = true;
  store.WriteBytes(Str(kPackageFolder) + "bad.pkg", test::ImageBytes(badCrc));
  store.WriteBytes(Str(kPackageFolder) + "short.pkg", Bytes(20, 'P'));
  store.WriteImage(Str(kPackageFolder) + "sub/c.pkg", 13, 13);

  store.state.loadStatus = 9;
  ASSERT_EQ(store.Load(), 0u);
  const StoreState& s = store.state;
  EXPECT_EQ(s.family, 0u);
  EXPECT_EQ(s.loadStatus, 0u);
  EXPECT_EQ(s.root, store.dir.path());
  EXPECT_EQ(
      std::make_tuple(s.currentVersion.major, s.currentVersion.minor, s.currentVersion.build, s.currentVersion.serial),
      std::make_tuple(2u, 6u, 500u, 77u));
  EXPECT_EQ(s.baseVersion.build, 1u);
  EXPECT_EQ(s.failedBuildCount, 3u);

  ASSERT_EQ(s.packages.count, 2u);
  const PackageEntry& a = EntryAt(s.packages, 0);
  EXPECT_EQ(std::make_tuple(a.firstBuild, a.lastBuild, a.moduleCode, a.moduleNumber),
            std::make_tuple(10u, 11u, 0x1406u, 131u));
  EXPECT_STREQ(a.relativePath, "zt822015/a.pkg");
  const PackageEntry& b = EntryAt(s.packages, 1);
  EXPECT_EQ(std::make_tuple(b.firstBuild, b.lastBuild, b.moduleCode, b.moduleNumber),
            std::make_tuple(12u, 12u, 0u, 0u));
  EXPECT_STREQ(b.relativePath, "zt822015/b.pkg");
  EXPECT_EQ(s.newestPackageBuild, 12u);
  EXPECT_EQ(s.oldestPackageBuild, 10u);
  for (const char* name : {"a.pkg", "b.pkg", "bad.pkg", "short.pkg", "sub/c.pkg"})
    EXPECT_TRUE(store.Exists(Str(kPackageFolder) + name)) << name;
}

// A version folder goes when its build is not above the newest package build. With folder 1205,
// newest builds of 1205 and 1300 cover it, while 1204 does not.
TEST(StoreStateLoad, VersionFoldersCoveredByThePackagesAreRemoved)
{
  struct Case {
    uint32_t newestPackageBuild;
    bool folder1205Kept;
  };
  for (const Case c : {Case{1205, false}, Case{1300, false}, Case{1204, true}}) {
    SCOPED_TRACE(c.newestPackageBuild);
    TestStore store;
    store.WriteRecord(2000);
    store.WriteImage(Str(kPackageFolder) + "pkg", 1190, c.newestPackageBuild);
    store.WriteImage(VersionFile(1205), 1205, 1205, 131);
    test::ImageSpec bad = ImageSpecOf(1205, 1205, 120);
    // A spoilt magic makes this file unlistable. It shows that a covered folder is removed with
    // whatever it holds, and that in a kept folder a bad file stays on disk without being listed.
    bad.magic[1] = 'Q';
    store.WriteBytes(Str(kVersionFolders) + "2.6.1205/zt100120.dll_2.6.1205", test::ImageBytes(bad));
    store.WriteImage(VersionFile(1000), 1000, 1000);  // always covered
    // Its version text, "zt822012/" and its name, gives no three fields: never listed or deleted,
    // though it would pass the header tests.
    store.WriteImage(Str(kVersionFolders) + "readme.txt", 1500, 1500);

    ASSERT_EQ(store.Load(), 0u);
    EXPECT_FALSE(store.Exists(Str(kVersionFolders) + "2.6.1000"));
    EXPECT_TRUE(store.Exists(Str(kVersionFolders) + "readme.txt"));
    // The folder itself is checked as well as its files, so an emptied folder left behind would
    // fail the test.
    EXPECT_EQ(store.Exists(Str(kVersionFolders) + "2.6.1205"), c.folder1205Kept);
    EXPECT_EQ(store.Exists(Str(kVersionFolders) + "2.6.1205/zt100120.dll_2.6.1205"), c.folder1205Kept);
    EXPECT_EQ(store.Exists(VersionFile(1205)), c.folder1205Kept);

    // The package comes first because entries sort by last build, and 1204 is below 1205.
    std::vector<std::string> expected = {"zt822015/pkg"};
    if (c.folder1205Kept) expected.push_back(VersionFile(1205));
    EXPECT_EQ(RelativePaths(store.state.packages), expected);
    if (c.folder1205Kept) {
      const PackageEntry& e = EntryAt(store.state.packages, 1);
      // The file is named zt100101.dll but was written with kind 131, and 131 is expected. Package
      // and version files are thus described by their header, not by their name as live files are.
      EXPECT_EQ(std::make_tuple(e.firstBuild, e.lastBuild, e.moduleCode, e.moduleNumber),
                std::make_tuple(1205u, 1205u, 0x1406u, 131u));
    }
    // Version-folder files never move the package bounds.
    EXPECT_EQ(store.state.newestPackageBuild, c.newestPackageBuild);
    EXPECT_EQ(store.state.oldestPackageBuild, 1190u);
    // Removing covered folders must stop below the parent folder, which later version folders
    // still need.
    EXPECT_TRUE(store.Exists(kVersionFolders));
  }
}

// The rule runs only with no kept package, more than 100 files and a current build above 100. It
// finds the last entry in sorted order with firstBuild + 100 <= current build, then deletes that
// entry and all before it. With files 101 to 250 at current build 300, build 200 is the last to
// qualify, so 201 to 250 remain, 50 files.
TEST(StoreStateLoad, HundredBuildRuleThinsVersionFilesWithoutPackages)
{
  auto run = [](uint32_t from, uint32_t to) {
    Builds b;
    for (uint32_t v = from; v <= to; ++v) b.emplace_back(v, v);
    return b;
  };
  // Takes the list by value and appends one pair, so the extra file is written last wherever it
  // belongs in the sorted order.
  auto plus = [](Builds b, std::pair<uint32_t, uint32_t> extra) {
    b.push_back(extra);
    return b;
  };
  struct Case {
    const char* what;
    Builds files;
    uint32_t currentBuild;
    size_t kept;  // the newest entries that survive
    uint32_t oldest;
  };
  // In the second case (120, 205) sorts just before (205, 205). It qualifies, as 220 <= 300, and
  // takes the 104 files ending at 101 to 204 with it, which leaves 205 to 249, 45 files. In the
  // last case a 32-bit sum would wrap to 84, make the newest entry qualify and so delete every
  // file.
  const Case cases[] = {
      {"150 files, current 300", run(101, 250), 300, 50, 201},
      // (120, 205) sorts among the 205s: everything up to it goes, though 201 to 204 begin later.
      {"early start sorted late", plus(run(101, 249), {120, 205}), 300, 45, 205},
      {"101 files, current 101", run(1, 101), 101, 100, 2},
      {"100 files: no change", run(101, 200), 300, 100, 101},
      // (0, 0) would go if the rule ran at a current build of 100.
      {"current 100: no change", plus(run(1, 149), {0, 0}), 100, 150, 0},
      {"none begins 100 behind", run(201, 350), 300, 150, 201},
      // The sum firstBuild + 100 does not wrap round to a small number.
      {"huge first build", plus(run(101, 250), {0xFFFFFFF0u, 0xFFFFFFF0u}), 300, 51, 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestStore store;
    store.WriteRecord(c.currentBuild);
    std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::string>> files;  // ((last, first), path)
    for (const auto& [first, last] : c.files) {
      // One version folder per file; its version is newer than no package, so it is listed.
      const std::string n = std::to_string(files.size() + 1);
      // The folder number only counts files, and the builds come from the image header. Folder and
      // header need not agree for a file to be listed.
      const std::string path = Str(kVersionFolders) + "9.9." + n + "/f" + n;
      store.WriteImage(path, first, last);
      files.push_back({{last, first}, path});
    }
    // Last build before first build is the loader's own order. All these files share one kind and
    // no pair repeats, so two fields settle the order completely.
    std::sort(files.begin(), files.end());

    ASSERT_EQ(store.Load(), 0u);
    ASSERT_EQ(store.state.packages.count, c.kept);
    const size_t dropped = files.size() - c.kept;
    for (size_t i = 0; i < files.size(); ++i) {
      // Thinning must delete the file too, not just its entry: the first dropped files in sorted
      // order are gone and the others are still there.
      EXPECT_EQ(store.Exists(files[i].second), i >= dropped) << files[i].second;
      if (i >= dropped) {
        EXPECT_EQ(EntryAt(store.state.packages, i - dropped).relativePath, files[i].second);
      }
    }
    // With no package kept, the oldest bound is taken from the first surviving version file, while
    // the newest bound stays 0.
    EXPECT_EQ(store.state.oldestPackageBuild, c.oldest);
    EXPECT_EQ(store.state.newestPackageBuild, 0u);
  }
}

// Without the package these 150 files at current build 300 would shrink to 50. One kept package
// switches the rule off, so all 151 entries remain, and both bounds come from the package alone.
TEST(StoreStateLoad, HundredBuildRuleWaitsWhilePackagesAreKept)
{
  TestStore store;
  store.WriteRecord(300);
  store.WriteImage(Str(kPackageFolder) + "pkg", 1, 1);
  for (uint32_t b = 101; b <= 250; ++b) store.WriteImage(VersionFile(b), b, b);
  ASSERT_EQ(store.Load(), 0u);
  EXPECT_EQ(store.state.packages.count, 151u);
  for (uint32_t b = 101; b <= 250; ++b) EXPECT_TRUE(store.Exists(VersionFile(b))) << b;
  EXPECT_EQ(store.state.newestPackageBuild, 1u);
  EXPECT_EQ(store.state.oldestPackageBuild, 1u);
}

TEST(StoreStateLoad, LiveStoreListsEveryFileDirectlyInIt)
{
  TestStore store;
  store.WriteRecord(300);
  store.WriteBytes(Str(kLiveFolder) + "zt100101.dll", Bytes(28, 0));
  store.WriteBytes(Str(kLiveFolder) + "notes.txt", Bytes{'h', 'i'});
  // A file in a subfolder of the live store must not be listed, even though its name has the usual
  // form.
  store.WriteBytes(Str(kLiveFolder) + "old/zt100131.dll", Bytes(28, 0));

  for (int load = 0; load < 2; ++load) {  // a reload replaces the lists
    ASSERT_EQ(store.Load(), 0u);
    const GrowArray& files = store.state.storeFiles;
    ASSERT_EQ(files.count, 3u);
    // The contents are not examined: zero bytes and plain text are listed alike. Both builds are
    // the current build, so the order rests on code and number, here 0, 101 and 170. The last
    // entry is the record itself.
    const std::pair<const char*, uint32_t> expected[] = {
        {"zt822013/notes.txt", 0}, {"zt822013/zt100101.dll", 101}, {"zt822013/zt100170.dll", 170}};
    for (size_t i = 0; i < 3; ++i) {
      const PackageEntry& e = EntryAt(files, i);
      EXPECT_STREQ(e.relativePath, expected[i].first);
      EXPECT_EQ(std::make_tuple(e.firstBuild, e.lastBuild, e.moduleCode, e.moduleNumber),
                std::make_tuple(300u, 300u, 0u, expected[i].second));
    }
    EXPECT_EQ(store.state.packages.count, 0u);
  }
}

// Adds every file a walk of root + folder reports, one by one, with add.
void AddEachWalkedFile(const std::string& folder, uint32_t flags, StoreState* state,
                       void (*add)(StoreState*, const char*))
{
  struct Context {
    WalkContext walk;
    StoreState* state;
    void (*add)(StoreState*, const char*);
  } context{{flags}, state, add};
  (void)WalkTree(
      folder.c_str(),
      [](uint32_t event, const char* path, void* c) -> int32_t {
        auto* ctx = static_cast<Context*>(c);
        if ((event & 1) == 0) ctx->add(ctx->state, path);
        return 0;
      },
      &context);
}

TEST(StoreStateLoad, ListsHoldWhatInsertingEachWalkedFileInTurnGives)
{
  // Many entries with equal keys (their order among themselves is where the binary search of
  // the insertion puts each), in the live store and in version folders after three kept packages.
  TestStore store;
  store.WriteRecord(90);
  std::mt19937 gen(7);
  for (uint32_t b = 1; b <= 3; ++b) store.WriteImage(Str(kPackageFolder) + "pkg" + std::to_string(b), b, b);
  for (int i = 0; i < 700; ++i) {
    const uint32_t build = 4 + gen() % 5;
    const std::string folder = Str(kVersionFolders) + "2.6." + std::to_string(build) + "/";
    store.WriteImage(folder + "f" + std::to_string(i), build, build + gen() % 2, gen() % 3 == 0 ? 101 : 131);
  }
  for (int i = 0; i < 500; ++i) {
    const std::string name =
        gen() % 2 ? "zt100" + std::to_string(101 + gen() % 3) + ".dll." + std::to_string(i) : "n" + std::to_string(i);
    store.WriteBytes(Str(kLiveFolder) + name, Bytes{1});
  }
  ASSERT_EQ(store.Load(), 0u);

  StoreState expected{};
  std::snprintf(expected.root, sizeof expected.root, "%s", store.dir.path().c_str());
  expected.currentVersion = store.state.currentVersion;
  AddEachWalkedFile(store.At(kPackageFolder), WALK_FILES, &expected, AddPackageFile);
  AddEachWalkedFile(store.At(kVersionFolders), WALK_FILES | WALK_RECURSE, &expected, AddPackageFile);
  AddEachWalkedFile(store.At(kLiveFolder), WALK_FILES, &expected, AddStoreFile);
  EXPECT_EQ(store.state.packages.count, 703u);
  EXPECT_EQ(RelativePaths(store.state.packages), RelativePaths(expected.packages));
  EXPECT_EQ(store.state.storeFiles.count, 501u);
  EXPECT_EQ(RelativePaths(store.state.storeFiles), RelativePaths(expected.storeFiles));
  (void)ClearStoreState(&expected);
}

// A version folder that cannot be held open, or a file in it that cannot be opened, leaves
// those files out of the list and on disk; the rest load as without the fault.
TEST(StoreStateLoad, FilesThatCannotBeOpenedStayUnlistedAndOnDisk)
{
  TestStore store;
  store.WriteRecord(90);
  store.WriteImage(Str(kPackageFolder) + "pkg", 10, 10);
  const std::string a1 = Str(kVersionFolders) + "2.6.20/a1", a2 = Str(kVersionFolders) + "2.6.20/a2";
  const std::string b1 = Str(kVersionFolders) + "2.6.21/b1";
  for (const std::string& path : {a1, a2, b1}) store.WriteImage(path, 20, 21);
  std::vector<test::CallRecord> calls;
  {
    // A first load without faults logs every file call with its number. The cases below look up
    // the call they want in this log and make the call with that number fail.
    test::FaultInjector count(test::FaultMode::kCountOnly, 0);
    ASSERT_EQ(store.Load(), 0u);
    calls = count.log();
  }
  ASSERT_EQ(store.state.packages.count, 4u);
  struct Case {
    const char* call;
    std::string tail;
    std::vector<std::string> left;  // unlisted
  };
  const Case cases[] = {
      {"openFolder", "2.6.20", {a1, a2}},
      {"openFolder", "2.6.21", {b1}},
      {"openReadIn", "2.6.20/a2", {a2}},
      {"openReadIn", "zt822015/pkg", {Str(kPackageFolder) + "pkg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call + (" " + c.tail));
    // Call numbers found in the log are not 0, so 0 means no match yet. Only the first matching
    // call is taken, and the assertion after the loop stops a case that would inject nothing.
    uint64_t at = 0;
    for (const test::CallRecord& r : calls) {
      std::string path = r.path;
      while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
      if (at == 0 && std::string(r.call) == c.call && test::EndsWith(path, c.tail)) at = r.number;
    }
    ASSERT_NE(at, 0u);
    {
      // This relies on a reload making the same calls in the same order as the counted one. That
      // holds because none of these loads changes the disk, and reached() confirms that the fault
      // took place.
      test::FaultInjector fail(test::FaultMode::kFailOnce, at);
      ASSERT_EQ(store.Load(), 0u);
      EXPECT_TRUE(fail.reached());
    }
    std::vector<std::string> expected;
    for (const std::string& path : {Str(kPackageFolder) + "pkg", a1, a2, b1})
      if (std::find(c.left.begin(), c.left.end(), path) == c.left.end()) expected.push_back(path);
    std::vector<std::string> listed = RelativePaths(store.state.packages);
    // Only membership matters here, so both lists are sorted before they are compared.
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    for (const std::string& path : {Str(kPackageFolder) + "pkg", a1, a2, b1}) EXPECT_TRUE(store.Exists(path)) << path;
  }
}

// Without memory, from any allocation of the load on, fewer files are listed, never a wrong or
// an unsorted one, and nothing is deleted or left held.
TEST(StoreStateLoad, WithoutMemoryFewerFilesAreListedInOrder)
{
  TestStore store;
  store.WriteRecord(90);
  std::vector<std::string> written;
  for (int i = 0; i < 60; ++i) {
    written.push_back(Str(kVersionFolders) + "2.6." + std::to_string(20 + i % 3) + "/f" + std::to_string(i));
    // First builds 20 to 26 with one last build and two kinds give many ties. With 60 files and
    // current build 90, the hundred-build rule stays out of it.
    store.WriteImage(written.back(), 20 + i % 7, 30, i % 2 ? 101 : 131);
  }
  // std::includes below needs both ranges sorted.
  std::sort(written.begin(), written.end());
  ASSERT_EQ(store.Load(), 0u);
  const std::vector<std::string> whole = RelativePaths(store.state.packages);
  ASSERT_EQ(whole.size(), 60u);
  bool reachedWhole = false;
  // Each round lets one more allocation succeed, so the failure moves through the whole load. The
  // loop ends when a load gives the full list, and the bound of 400 keeps it finite if that never
  // happens.
  for (long allowed = 0; allowed < 400 && !reachedWhole; ++allowed) {
    SetAllocationFailureAfter(allowed);
    const Result result = store.Load();
    // Turns the failure off at once, so that it affects the load and nothing after it.
    SetAllocationFailureAfter(-1);
    // The record itself may find no memory: then nothing is listed.
    ASSERT_TRUE(result == 0 || (result == DFE_NO_MEMORY && store.state.packages.count == 0)) << allowed;
    const GrowArray& packages = store.state.packages;
    for (size_t i = 1; i < packages.count; ++i) {
      const PackageEntry& a = EntryAt(packages, i - 1);
      const PackageEntry& b = EntryAt(packages, i);
      ASSERT_LE(std::make_tuple(a.lastBuild, a.firstBuild, a.moduleCode, a.moduleNumber),
                std::make_tuple(b.lastBuild, b.firstBuild, b.moduleCode, b.moduleNumber))
          << allowed;
    }
    std::vector<std::string> listed = RelativePaths(packages);
    std::sort(listed.begin(), listed.end());
    ASSERT_TRUE(std::includes(written.begin(), written.end(), listed.begin(), listed.end())) << allowed;
    // Equal neighbours in the sorted paths would mean that one file was listed twice.
    ASSERT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << allowed;
    // Compares in load order, so the loop does not stop at a list that has all the files but in
    // another order.
    reachedWhole = RelativePaths(packages) == whole;
  }
  EXPECT_TRUE(reachedWhole);
  for (const std::string& path : written) EXPECT_TRUE(store.Exists(path)) << path;
}

TEST(StoreStateLoad, AddStoreFileNumbersTheNameAndRefusesLongPaths)
{
  StoreState state{};
  const std::string root = std::string("/store/ZT11") + '/';
  std::memcpy(state.root, root.c_str(), root.size() + 1);
  // Every entry added below must show 42 as both its first and last build.
  state.currentVersion.build = 42;
  struct Case {
    std::string path;
    bool listed;
    uint32_t moduleNumber;
    uint32_t moduleCode;
  };
  const std::string live = root + kLiveFolder;
  // The number comes from the digits at the end of the name and is cut to 8 bits: 357 - 256 = 101.
  // The code then follows from the number. A relative path of 259 characters is accepted and one
  // of 260 is refused, because the terminating null needs a place too.
  const Case cases[] = {
      {live + "zt100131.dll", true, 131, 0x1406},
      {root + "zt822013\\zt100120.dll", true, 120, 0x1101},  // last separator a backslash
      {live + "zt100357.dll", true, 101, 0},                 // module numbers are 8 bits
      {live + "ab.dll", true, 0, 0},
      {live + "xx999123.dll", true, 123, 0x1209},  // the prefix is not checked
      {live + std::string(259 - std::strlen(kLiveFolder), 'n'), true, 0, 0},
      {live + std::string(260 - std::strlen(kLiveFolder), 'n'), false, 0, 0},
      {"zt100101.dll", false, 0, 0},  // no separator
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t before = state.storeFiles.count;
    AddStoreFile(&state, c.path.c_str());
    ASSERT_EQ(state.storeFiles.count, before + (c.listed ? 1 : 0));
    if (!c.listed) continue;
    bool found = false;
    // Entries are kept sorted and those of earlier cases remain, so the new one can be anywhere
    // and is found by its path.
    for (size_t i = 0; i < state.storeFiles.count; ++i) {
      const PackageEntry& e = EntryAt(state.storeFiles, i);
      if (root + e.relativePath != c.path) continue;
      found = true;
      EXPECT_EQ(std::make_tuple(e.firstBuild, e.lastBuild, e.moduleCode, e.moduleNumber),
                std::make_tuple(42u, 42u, c.moduleCode, c.moduleNumber));
    }
    EXPECT_TRUE(found);
  }

  // Without memory for another entry the file is left out.
  const size_t before = state.storeFiles.count;
  // Capacity is in bytes, so it is divided by the entry size. Filling every free place makes the
  // next add ask for memory, which is then refused.
  while (state.storeFiles.count < state.storeFiles.capacity / kPackageEntrySize)
    AddStoreFile(&state, (live + "zt100101.dll").c_str());
  const size_t full = state.storeFiles.count;
  ASSERT_GT(full, before);
  SetAllocationFailureAfter(0);
  AddStoreFile(&state, (live + "zt100102.dll").c_str());
  SetAllocationFailureAfter(-1);
  EXPECT_EQ(state.storeFiles.count, full);
  (void)ClearStoreState(&state);
}

TEST(StoreStateLoad, RecordFailureClearsTheStateAndTouchesNoFolder)
{
  struct Case {
    const char* what;
    Bytes record;  // empty: no record file
    Result expected;
  };
  Bytes damaged = test::InfoRecordBytes(Version(2, 6, 9), Version(2, 6, 1), 0);
  damaged[20] ^= 1;
  const Case cases[] = {{"missing", {}, DFE_READ_FAILED}, {"damaged", damaged, DFE_BAD_DATA}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The state first holds a healthy store's picture, which the failed load must not keep.
    TestStore healthy;
    healthy.WriteRecord(50);
    healthy.WriteImage(Str(kPackageFolder) + "p", 1, 2);
    StoreState state{};
    ASSERT_EQ(LoadStoreState(healthy.dir.path().c_str(), &state), 0u);
    ASSERT_EQ(state.packages.count, 1u);
    ASSERT_EQ(state.storeFiles.count, 1u);

    // A store that a load would tidy: six chained packages, a covered version folder.
    TestStore broken;
    if (!c.record.empty()) broken.WriteBytes(Str(kLiveFolder) + kRecordFileName, c.record);
    for (uint32_t i = 0; i < 6; ++i) broken.WriteImage(Str(kPackageFolder) + "p" + std::to_string(i), 10 + i, 10 + i);
    broken.WriteImage(VersionFile(5), 5, 5);
    broken.WriteBytes(Str(kLiveFolder) + "zt100101.dll", Bytes(28, 0));

    EXPECT_EQ(LoadStoreState(broken.dir.path().c_str(), &state), c.expected);
    EXPECT_EQ(state.packages.data, nullptr);
    EXPECT_EQ(state.packages.count, 0u);
    EXPECT_EQ(state.storeFiles.data, nullptr);
    EXPECT_EQ(state.storeFiles.count, 0u);
    EXPECT_EQ(state.currentVersion.build, 0u);
    EXPECT_EQ(state.newestPackageBuild, 0u);
    EXPECT_EQ(state.oldestPackageBuild, 0u);
    EXPECT_EQ(state.root, broken.dir.path());
    for (uint32_t i = 0; i < 6; ++i) EXPECT_TRUE(broken.Exists(Str(kPackageFolder) + "p" + std::to_string(i)));
    EXPECT_TRUE(broken.Exists(VersionFile(5)));
    (void)ClearStoreState(&state);
  }
}

TEST(StoreStateLoad, BadArguments)
{
  TestStore store;
  store.WriteRecord(7);
  StoreState state{};
  // A marker for an untouched state: a call refused for its arguments must neither clear nor fill
  // anything.
  state.failedBuildCount = 5;
  EXPECT_EQ(LoadStoreState(nullptr, &state), DFE_INVALID_ARG);
  EXPECT_EQ(LoadStoreState(store.dir.path().c_str(), nullptr), DFE_INVALID_ARG);
  // A root that the state's 520-byte copy cannot hold is refused the same way.
  const std::string longRoot = store.dir.path() + std::string(520, 'r') + "/";
  EXPECT_EQ(LoadStoreState(longRoot.c_str(), &state), DFE_INVALID_ARG);
  EXPECT_EQ(state.failedBuildCount, 5u);
  // The longest root that fits is taken: its record is looked for (and here not found).
  const std::string fits = std::string(518, 'r') + "/";
  EXPECT_EQ(LoadStoreState(fits.c_str(), &state), DFE_READ_FAILED);
  EXPECT_EQ(state.root, fits);
  EXPECT_EQ(LoadStoreState((fits + "r").c_str(), &state), DFE_INVALID_ARG);
  EXPECT_EQ(state.root, fits);
  // Set again so that the zero expected after ClearStoreState comes from that call.
  state.failedBuildCount = 5;
  EXPECT_EQ(ClearStoreState(nullptr), 0u);
  EXPECT_EQ(ClearStoreState(&state), 0u);
  EXPECT_EQ(state.failedBuildCount, 0u);
}

// An array of PackageEntry with room for `room` more.
GrowArray ArrayWithRoom(size_t room)
{
  GrowArray a;
  // The room is counted in entries, and the block may turn out larger than asked. The caller must
  // release it with ClearGrowArray.
  EXPECT_TRUE(EnsureCapacity(&a, kPackageEntrySize, room));
  return a;
}

PackageEntry EntryOf(uint32_t lastBuild, uint32_t firstBuild, uint32_t code, uint32_t number, const std::string& tag)
{
  PackageEntry e{};
  e.lastBuild = lastBuild;
  e.firstBuild = firstBuild;
  e.moduleCode = code;
  e.moduleNumber = number;
  std::snprintf(e.relativePath, sizeof e.relativePath, "%s", tag.c_str());
  return e;
}

TEST(InsertSorted, KeepsAscendingKeyOrderOverAllFourFields)
{
  std::mt19937 random(12345);
  // Four values in each of four fields give 256 keys, so 400 insertions must repeat some, and the
  // later fields often decide the order.
  std::uniform_int_distribution<uint32_t> small(0, 3);
  using Key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;
  std::vector<Key> inserted;
  GrowArray a = ArrayWithRoom(1);
  for (int i = 0; i < 400; ++i) {
    // The high bit makes an unsigned and a signed comparison disagree.
    const Key k{small(random) * 0x40000000u, small(random), small(random), small(random)};
    inserted.push_back(k);
    // InsertSorted does not grow the array, so room for one more entry is secured before each
    // insertion.
    ASSERT_TRUE(EnsureCapacity(&a, kPackageEntrySize, 1));
    InsertSorted(&a, EntryOf(std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k), ""));
  }
  ASSERT_EQ(a.count, inserted.size());
  std::vector<Key> got;
  for (size_t i = 0; i < a.count; ++i) {
    const PackageEntry& e = EntryAt(a, i);
    got.emplace_back(e.lastBuild, e.firstBuild, e.moduleCode, e.moduleNumber);
  }
  // The tuples hold unsigned values and compare field by field, which makes std::sort an
  // independent reference for the order.
  std::sort(inserted.begin(), inserted.end());
  EXPECT_EQ(got, inserted);
  ClearGrowArray(&a);
}

TEST(InsertSorted, AnEqualKeyLandsBeforeTheExistingEntry)
{
  // Arrays of 1 to 9 distinct keys; an entry equal to each one in turn goes right before it.
  for (uint32_t size = 1; size <= 9; ++size) {
    for (uint32_t target = 0; target < size; ++target) {
      SCOPED_TRACE(testing::Message() << size << " " << target);
      GrowArray a = ArrayWithRoom(size + 1);
      for (uint32_t k = 0; k < size; ++k) InsertSorted(&a, EntryOf(10 * k, 1, 2, 3, "old"));
      InsertSorted(&a, EntryOf(10 * target, 1, 2, 3, "new"));
      ASSERT_EQ(a.count, size + 1);
      EXPECT_STREQ(EntryAt(a, target).relativePath, "new");
      EXPECT_EQ(EntryAt(a, target + 1).lastBuild, 10 * target);
      EXPECT_STREQ(EntryAt(a, target + 1).relativePath, "old");
      for (uint32_t i = 0; i <= size; ++i) EXPECT_EQ(EntryAt(a, i).lastBuild, 10 * (i <= target ? i : i - 1));
      ClearGrowArray(&a);
    }
  }
}

TEST(InsertSorted, LeavesAnArrayWithoutBlockOrRoomAlone)
{
  GrowArray none;
  InsertSorted(&none, EntryOf(1, 1, 1, 1, "x"));
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.data, nullptr);
  // A null array must be accepted without effect. Returning at all is the whole check.
  InsertSorted(nullptr, EntryOf(1, 1, 1, 1, "x"));

  GrowArray full = ArrayWithRoom(1);
  // The real room is worked out from the capacity, since asking for one entry may give space for
  // more.
  const size_t room = full.capacity / kPackageEntrySize;
  for (size_t i = 0; i < room; ++i) InsertSorted(&full, EntryOf(static_cast<uint32_t>(i), 0, 0, 0, "a"));
  ASSERT_EQ(full.count, room);
  // This key equals the first entry's, so with room it would land at index 0. Finding "a" still
  // there shows that nothing was shifted or overwritten.
  InsertSorted(&full, EntryOf(0, 0, 0, 0, "b"));
  EXPECT_EQ(full.count, room);
  EXPECT_STREQ(EntryAt(full, 0).relativePath, "a");
  ClearGrowArray(&full);
}

}  // namespace
}  // namespace kdx
