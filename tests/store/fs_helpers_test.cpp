// Folder walks, emptying and removal, folder creation, copies that create folders, forced
// deletes and the existence test; the walk's order and stops are checked over a scripted
// listing put in through the platform seam, the rest on real folders.
#include "store/fs_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/paths.h"
#include "platform/file_calls.h"
#include "support/scratch.h"

namespace kdx {
namespace {

using test::FileExistsForTest;
using test::MakeFolders;
using test::ReadFileBytes;
using test::ScratchDir;
using test::WriteFileBytes;
namespace fs = std::filesystem;

using Event = std::pair<uint32_t, std::string>;

// A walk context that records every event; the path is kept whole, or relative to `root`
// when one is given. An event equal to `stopAt` is answered with 1.
struct Recorder {
  WalkContext context;
  std::string root;
  std::vector<Event> events;
  Event stopAt{~0u, ""};
};

int32_t Record(uint32_t event, const char* path, void* context)
{
  auto* recorder = static_cast<Recorder*>(context);
  std::string p(path);
  if (!recorder->root.empty()) {
    EXPECT_EQ(p.compare(0, recorder->root.size(), recorder->root), 0) << p;
    p.erase(0, recorder->root.size());
  }
  recorder->events.emplace_back(event, p);
  return Event(event, p) == recorder->stopAt ? 1 : 0;
}

// ---- Scripted listings through the seam ----

struct ScriptedListing {
  std::vector<FindEntry> entries;
  size_t next = 0;
};

std::map<std::string, std::vector<FindEntry>> g_script;
std::vector<std::string> g_listed;  // folders whose listing was asked for
int g_openListings = 0;

FindEntry Entry(const std::string& name, bool isDirectory, bool isLink = false)
{
  FindEntry e{};
  std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
  e.isDirectory = isDirectory;
  e.isLink = isLink;
  return e;
}

FindHandle ScriptedFindFirst(const char* folder, FindEntry* entry)
{
  g_listed.emplace_back(folder);
  const auto it = g_script.find(folder);
  if (it == g_script.end() || it->second.empty()) return nullptr;
  auto* listing = new ScriptedListing{it->second, 1};
  *entry = listing->entries[0];
  ++g_openListings;
  return listing;
}

bool ScriptedFindNext(FindHandle find, FindEntry* entry)
{
  auto* listing = static_cast<ScriptedListing*>(find);
  if (listing->next >= listing->entries.size()) return false;
  *entry = listing->entries[listing->next++];
  return true;
}

void ScriptedFindClose(FindHandle find)
{
  delete static_cast<ScriptedListing*>(find);
  --g_openListings;
}

// Puts the scripted listings in force for one test and the native table back afterwards.
class ScriptedWalk : public testing::Test {
 protected:
  void SetUp() override
  {
    calls_ = NativeFileSystemCalls();
    calls_.findFirst = ScriptedFindFirst;
    calls_.findNext = ScriptedFindNext;
    calls_.findClose = ScriptedFindClose;
    SetFileSystemCalls(&calls_);
    g_script.clear();
    g_listed.clear();
    g_openListings = 0;
  }
  void TearDown() override
  {
    SetFileSystemCalls(nullptr);
    EXPECT_EQ(g_openListings, 0) << "a listing was left open";
  }

 private:
  FileSystemCalls calls_;
};

// root/ lists b.dat, sub, a.dat, .hid, link in that order; sub/ holds c.dat; .hid/ is never
// walked; link is a link to a folder.
void ScriptSmallTree()
{
  g_script["root/"] = {Entry(".", true),      Entry("..", true),   Entry("b.dat", false),     Entry("sub", true),
                       Entry("a.dat", false), Entry(".hid", true), Entry("link", false, true)};
  g_script["root/sub/"] = {Entry(".", true), Entry("..", true), Entry("c.dat", false)};
  g_script["root/.hid/"] = {Entry("z.dat", false)};
}

TEST_F(ScriptedWalk, EntriesComeInListingOrderWithSubfoldersWalkedDepthFirst)
{
  ScriptSmallTree();
  Recorder r{{WALK_RECURSE | WALK_FILES | WALK_DIR_EVENTS}};
  EXPECT_EQ(WalkTree("root/", Record, &r), 0);
  const std::vector<Event> expected = {{EVENT_ENTER, "root/"},     {EVENT_FILE, "root/b.dat"},
                                       {EVENT_ENTER, "root/sub/"}, {EVENT_FILE, "root/sub/c.dat"},
                                       {EVENT_LEAVE, "root/sub/"}, {EVENT_FILE, "root/a.dat"},
                                       {EVENT_FILE, "root/link"},  {EVENT_LEAVE, "root/"}};
  EXPECT_EQ(r.events, expected);
  EXPECT_EQ(g_listed, (std::vector<std::string>{"root/", "root/sub/"}));
}

TEST_F(ScriptedWalk, AStopEndsOnlyTheListingItCameFrom)
{
  struct Case {
    Event stopAt;
    int32_t result;
    std::vector<Event> events;
  };
  const Event enterRoot{EVENT_ENTER, "root/"}, leaveRoot{EVENT_LEAVE, "root/"};
  const Event enterSub{EVENT_ENTER, "root/sub/"}, leaveSub{EVENT_LEAVE, "root/sub/"};
  const Event b{EVENT_FILE, "root/b.dat"}, a{EVENT_FILE, "root/a.dat"};
  const Event c{EVENT_FILE, "root/sub/c.dat"}, link{EVENT_FILE, "root/link"};
  const Case cases[] = {
      // Stopping at the enter event: nothing is listed and no leave event follows.
      {enterRoot, -1, {enterRoot}},
      // A file's stop ends its folder's listing; the leave event still comes.
      {b, 0, {enterRoot, b, leaveRoot}},
      // A subfolder's stopped walk ends the parent's listing, but the parent answers 0.
      {enterSub, 0, {enterRoot, b, enterSub, leaveRoot}},
      {leaveSub, 0, {enterRoot, b, enterSub, c, leaveSub, leaveRoot}},
      // A file's stop deep down ends only the subfolder's listing: the parent goes on.
      {c, 0, {enterRoot, b, enterSub, c, leaveSub, a, link, leaveRoot}},
      {leaveRoot, -1, {enterRoot, b, enterSub, c, leaveSub, a, link, leaveRoot}},
  };
  for (const auto& test : cases) {
    ScriptSmallTree();
    Recorder r{{WALK_RECURSE | WALK_FILES | WALK_DIR_EVENTS}};
    r.stopAt = test.stopAt;
    EXPECT_EQ(WalkTree("root/", Record, &r), test.result) << test.stopAt.second;
    EXPECT_EQ(r.events, test.events) << test.stopAt.second;
    EXPECT_EQ(g_openListings, 0) << test.stopAt.second;
  }
  // The starting folder is never listed when its enter event stops the walk.
  g_listed.clear();
  Recorder r{{WALK_DIR_EVENTS}};
  r.stopAt = enterRoot;
  EXPECT_EQ(WalkTree("root/", Record, &r), -1);
  EXPECT_TRUE(g_listed.empty());
}

TEST_F(ScriptedWalk, PathsBeyondTheWalkBuffersArePassedOverNeverCut)
{
  // A folder path of 1000 characters; child paths may take up to 1023.
  const std::string root = std::string(999, 'r') + "/";
  const std::string fits(23, 'f');        // root + 23 = 1023: reported
  const std::string tooLong(24, 'g');     // root + 24 = 1024: passed over
  const std::string listable(19, 'd');    // child folder of 1020, its pattern "*.*" still fits
  const std::string unlistable(20, 'e');  // child folder of 1021: walked, but cannot be listed
  const std::string skipped(23, 'h');     // child folder of 1024: passed over
  g_script[root] = {Entry(fits, false),      Entry(tooLong, false), Entry(listable, true),
                    Entry(unlistable, true), Entry(skipped, true),  Entry("last.dat", false)};
  g_script[root + listable + "/"] = {Entry("x", false)};
  g_script[root + unlistable + "/"] = {Entry("y", false)};

  Recorder r{{WALK_RECURSE | WALK_FILES | WALK_DIR_EVENTS}, root};
  EXPECT_EQ(WalkTree(root.c_str(), Record, &r), 0);
  const std::vector<Event> expected = {{EVENT_ENTER, ""},
                                       {EVENT_FILE, fits},
                                       {EVENT_ENTER, listable + "/"},
                                       {EVENT_FILE, listable + "/x"},
                                       {EVENT_LEAVE, listable + "/"},
                                       {EVENT_ENTER, unlistable + "/"},
                                       {EVENT_LEAVE, unlistable + "/"},
                                       {EVENT_FILE, "last.dat"},
                                       {EVENT_LEAVE, ""}};
  EXPECT_EQ(r.events, expected);
  EXPECT_EQ(g_listed, (std::vector<std::string>{root, root + listable + "/"}));

  // A folder too long to be listed is emptied of nothing.
  g_listed.clear();
  EmptyTree((root + unlistable + "/").c_str());
  EXPECT_TRUE(g_listed.empty());
}

// ---- Real folders ----

// A tree of files and folders, with a dot-folder that is never walked and a dot-file that is.
void MakeSampleTree(const std::string& root)
{
  WriteFileBytes(root + "a.dat", {1});
  WriteFileBytes(root + ".x", {2});
  MakeFolders(root + "sub/deep");
  MakeFolders(root + "sub/empty");
  WriteFileBytes(root + "sub/b.dat", {3});
  WriteFileBytes(root + "sub/deep/c.dat", {4});
  MakeFolders(root + ".cache/inner");
  WriteFileBytes(root + ".cache/keep.dat", {5});
  WriteFileBytes(root + ".cache/inner/d.dat", {6});
}

// What a walk with all flags showed of each folder: its files and its subfolders.
struct FolderSeen {
  std::set<std::string> files;
  std::set<std::string> folders;
  bool operator==(const FolderSeen&) const = default;
};
using TreeSeen = std::map<std::string, FolderSeen>;

// Reads the events of folder, from its enter event to its leave event, into seen. Each event
// in between must be one of folder's own files or the walk of one of its subfolders.
void ReadFolder(const std::vector<Event>& events, size_t& at, const std::string& folder, TreeSeen& seen)
{
  ASSERT_LT(at, events.size());
  ASSERT_EQ(events[at], Event(EVENT_ENTER, folder));
  ++at;
  FolderSeen& mine = seen[folder];
  for (;;) {
    ASSERT_LT(at, events.size()) << "no leave event for " << folder;
    const auto& [event, path] = events[at];
    if (event == EVENT_LEAVE) {
      ASSERT_EQ(path, folder);
      ++at;
      return;
    }
    ASSERT_EQ(path.compare(0, folder.size(), folder), 0) << path << " outside " << folder;
    const std::string rest = path.substr(folder.size());
    if (event == EVENT_FILE) {
      ASSERT_EQ(rest.find('/'), std::string::npos) << path;
      EXPECT_TRUE(mine.files.insert(rest).second) << path << " reported twice";
      ++at;
    } else {
      ASSERT_EQ(event, EVENT_ENTER);
      // Subfolders are always reported with "/" appended.
      ASSERT_EQ(rest.find('/'), rest.size() - 1) << path;
      EXPECT_TRUE(mine.folders.insert(rest).second) << path << " walked twice";
      ReadFolder(events, at, path, seen);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(WalkTree, AllFlagsGiveEachFolderItsEntriesBetweenItsEnterAndLeave)
{
  ScratchDir dir;
  MakeSampleTree(dir.path());
  Recorder r{{WALK_RECURSE | WALK_FILES | WALK_DIR_EVENTS}, dir.path()};
  EXPECT_EQ(WalkTree(dir.path().c_str(), Record, &r), 0);

  TreeSeen seen;
  size_t at = 0;
  ReadFolder(r.events, at, "", seen);
  EXPECT_EQ(at, r.events.size()) << "events after the starting folder's leave";
  const TreeSeen expected = {
      {"", {{"a.dat", ".x"}, {"sub/"}}},
      {"sub/", {{"b.dat"}, {"deep/", "empty/"}}},
      {"sub/deep/", {{"c.dat"}, {}}},
      {"sub/empty/", {{}, {}}},
  };
  EXPECT_EQ(seen, expected);
}

TEST(WalkTree, FlagsChooseWhatIsReported)
{
  struct Case {
    uint32_t flags;
    std::set<Event> events;
  };
  const Case cases[] = {
      // Only the folder's own files, without folder events.
      {WALK_FILES, {{EVENT_FILE, "a.dat"}, {EVENT_FILE, ".x"}}},
      {WALK_FILES | WALK_RECURSE,
       {{EVENT_FILE, "a.dat"}, {EVENT_FILE, ".x"}, {EVENT_FILE, "sub/b.dat"}, {EVENT_FILE, "sub/deep/c.dat"}}},
      {WALK_DIR_EVENTS, {{EVENT_ENTER, ""}, {EVENT_LEAVE, ""}}},
      {WALK_DIR_EVENTS | WALK_RECURSE,
       {{EVENT_ENTER, ""},
        {EVENT_LEAVE, ""},
        {EVENT_ENTER, "sub/"},
        {EVENT_LEAVE, "sub/"},
        {EVENT_ENTER, "sub/deep/"},
        {EVENT_LEAVE, "sub/deep/"},
        {EVENT_ENTER, "sub/empty/"},
        {EVENT_LEAVE, "sub/empty/"}}},
      {0, {}},
  };
  ScratchDir dir;
  MakeSampleTree(dir.path());
  for (const auto& c : cases) {
    Recorder r{{c.flags}, dir.path()};
    EXPECT_EQ(WalkTree(dir.path().c_str(), Record, &r), 0) << c.flags;
    EXPECT_EQ(std::set<Event>(r.events.begin(), r.events.end()), c.events) << c.flags;
    EXPECT_EQ(r.events.size(), c.events.size()) << c.flags;
  }
}

TEST(WalkTree, AMissingFolderIsWalkedAsAnEmptyOne)
{
  ScratchDir dir;
  const std::string missing = dir / "missing/";
  Recorder r{{WALK_RECURSE | WALK_FILES | WALK_DIR_EVENTS}};
  EXPECT_EQ(WalkTree(missing.c_str(), Record, &r), 0);
  EXPECT_EQ(r.events, (std::vector<Event>{{EVENT_ENTER, missing}, {EVENT_LEAVE, missing}}));
}

// Makes the file read-only (for Windows, the read-only attribute).
void MakeReadOnly(const std::string& path)
{
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

std::set<std::string> Names(const std::string& folder)
{
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

TEST(EmptyTree, DeletesEverythingBelowButDotFoldersAndKeepsTheFolder)
{
  ScratchDir dir;
  const std::string root = dir / "staging/";
  MakeFolders(root);
  MakeSampleTree(root);
  WriteFileBytes(root + "ro.dat", {7});
  WriteFileBytes(root + "sub/deep/ro2.dat", {8});
  MakeReadOnly(root + "ro.dat");
  MakeReadOnly(root + "sub/deep/ro2.dat");

  EmptyTree(root.c_str());
  ASSERT_TRUE(FileExistsForTest(root));
  EXPECT_EQ(Names(root), (std::set<std::string>{".cache"}));
  EXPECT_EQ(ReadFileBytes(root + ".cache/inner/d.dat"), (std::vector<uint8_t>{6}));

  EmptyTree((dir / "missing/").c_str());
  EXPECT_FALSE(FileExistsForTest(dir / "missing"));
}

TEST(RemoveTree, RemovesTheFolderWithEverythingInIt)
{
  ScratchDir dir;
  const std::string root = dir / "old/";
  MakeFolders(root + "sub/deep/deeper");
  WriteFileBytes(root + "a.dat", {1});
  WriteFileBytes(root + ".x", {2});
  WriteFileBytes(root + "sub/deep/deeper/b.dat", {3});
  WriteFileBytes(root + "sub/ro.dat", {4});
  MakeReadOnly(root + "sub/ro.dat");
  WriteFileBytes(dir / "beside.dat", {5});

  EXPECT_TRUE(RemoveTree(root.c_str()));
  EXPECT_FALSE(FileExistsForTest(root));
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"beside.dat"}));
  EXPECT_TRUE(RemoveTree((dir / "missing/").c_str()));

  // A dot-folder is not walked, so it and the folders holding it stay; everything else goes.
  MakeFolders(root);
  MakeSampleTree(root);
  EXPECT_TRUE(RemoveTree(root.c_str()));
  EXPECT_EQ(Names(root), (std::set<std::string>{".cache"}));
  EXPECT_EQ(ReadFileBytes(root + ".cache/keep.dat"), (std::vector<uint8_t>{5}));
}

TEST(TreeHelpers, LinksOutOfTheTreeAreNeverFollowed)
{
#if defined(_WIN32)
  GTEST_SKIP() << "making symbolic links needs a privilege on Windows, and Wine makes none";
#else
  ScratchDir dir, outside;
  MakeFolders(outside / "target/inner");
  WriteFileBytes(outside / "target/inner/t.dat", {1});
  WriteFileBytes(outside / "file.dat", {2});
  MakeReadOnly(outside / "file.dat");
  const auto fileMode = fs::status(outside / "file.dat").permissions();
  const std::string root = dir / "tree/";
  const auto build = [&] {
    MakeFolders(root);
    WriteFileBytes(root + "a.dat", {3});
    fs::create_directory_symlink(outside / "target", root + "folderlink");
    fs::create_symlink(outside / "file.dat", root + "filelink");
  };
  const auto outsideIntact = [&] {
    EXPECT_EQ(ReadFileBytes(outside / "target/inner/t.dat"), (std::vector<uint8_t>{1}));
    EXPECT_EQ(ReadFileBytes(outside / "file.dat"), (std::vector<uint8_t>{2}));
    EXPECT_EQ(fs::status(outside / "file.dat").permissions(), fileMode);
  };
  build();

  // A walk reports the links as files and never goes through them.
  Recorder r{{WALK_RECURSE | WALK_FILES | WALK_DIR_EVENTS}, root};
  EXPECT_EQ(WalkTree(root.c_str(), Record, &r), 0);
  TreeSeen seen;
  size_t at = 0;
  ReadFolder(r.events, at, "", seen);
  EXPECT_EQ(seen, (TreeSeen{{"", {{"a.dat", "filelink", "folderlink"}, {}}}}));

  EmptyTree(root.c_str());
  EXPECT_TRUE(Names(root).empty());
  outsideIntact();

  build();
  EXPECT_TRUE(RemoveTree(root.c_str()));
  EXPECT_FALSE(FileExistsForTest(root));
  outsideIntact();

  // Handed a link as the folder itself, none of them lists through it, and the removal takes
  // the link away, not what it points to.
  fs::create_directory_symlink(outside / "target", dir / "linked");
  const std::string linked = dir / "linked/";
  Recorder files{{WALK_RECURSE | WALK_FILES}, linked};
  EXPECT_EQ(WalkTree(linked.c_str(), Record, &files), 0);
  EXPECT_TRUE(files.events.empty());
  EmptyTree(linked.c_str());
  outsideIntact();
  EXPECT_TRUE(RemoveTree(linked.c_str()));
  EXPECT_FALSE(fs::is_symlink(dir / "linked"));
  outsideIntact();
#endif
}

TEST(FoldersAlongAreReal, EveryFolderAfterTheBaseIsAFolderOrMissing)
{
  ScratchDir dir;
  MakeFolders(dir / "a/b");
  WriteFileBytes(dir / "f.dat", {1});
  const size_t base = dir.path().size();
  struct Case {
    std::string path;
    bool real;
  };
  std::vector<Case> cases = {{dir / "a/b/name", true},
                             {dir / "a/missing/deeper/name", true},
                             {dir / "name", true},
                             {dir / "f.dat/name", false},
                             {dir / "a\\b\\name", true}};
#if !defined(_WIN32)  // Wine makes no symbolic links
  ScratchDir outside;
  fs::create_directory_symlink(outside.path(), dir / "a/link");
  cases.push_back({dir / "a/link/name", false});
  cases.push_back({dir / "a/link/deeper/name", false});
  cases.push_back({dir / "a/link", true});  // the last name is not looked at
#endif
  for (const Case& c : cases) EXPECT_EQ(FoldersAlongAreReal(c.path.c_str(), base), c.real) << c.path;
  // Folders within the base are not looked at.
  EXPECT_TRUE(FoldersAlongAreReal((dir / "f.dat/name").c_str(), base + 6));
}

TEST(MakeDirectories, CreatesEachFolderEndingAtASeparator)
{
  struct Case {
    std::string path;
    std::vector<std::string> made;
    std::vector<std::string> notMade;
  };
  std::vector<Case> cases = {
      {"x/y/z/", {"x", "x/y", "x/y/z"}, {}},
      {"x/f.dat", {"x"}, {"x/f.dat"}},
      {"x//y/", {"x", "x/y"}, {}},
  };
#if defined(_WIN32)
  cases.push_back({"x\\y/z/", {"x", "x/y", "x/y/z"}, {}});
  cases.push_back({"x\\f.dat", {"x"}, {"x/f.dat"}});
#else
  // On POSIX a backslash is part of a name.
  cases.push_back({"p\\q/r", {"p\\q"}, {"p", "p\\q/r"}});
#endif
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::string path = dir / c.path;
    EXPECT_TRUE(MakeDirectories(path.c_str())) << c.path;
    for (const auto& m : c.made) EXPECT_TRUE(fs::is_directory(dir / m)) << c.path << ": " << m;
    for (const auto& m : c.notMade) EXPECT_FALSE(FileExistsForTest(dir / m)) << c.path << ": " << m;
    // Folders that are already there are passed over.
    EXPECT_TRUE(MakeDirectories(path.c_str())) << c.path;
  }
}

TEST(MakeDirectories, APathBeyondItsSlotIsRefusedWhole)
{
  for (const size_t length : {size_t{519}, size_t{520}}) {
    ScratchDir dir;
    // "k/" and then one long name up to the length wanted; only k can actually be made.
    std::string path = dir / "k/";
    ASSERT_LT(path.size() + 1, length);
    path += std::string(length - path.size() - 1, 'n') + "/";
    ASSERT_EQ(path.size(), length);
    EXPECT_TRUE(MakeDirectories(path.c_str()));
    EXPECT_EQ(fs::is_directory(dir / "k"), length < kPathSlotSize) << length;
  }
}

TEST(CopyFileCreatingFolders, CreatesMissingFoldersAndReplacesTargets)
{
  ScratchDir dir;
  const std::string source = dir / "source.dat";
  WriteFileBytes(source, {1, 2, 3, 4});
  const std::string target = dir / "new/deeper/target.dat";
  EXPECT_TRUE(CopyFileCreatingFolders(source.c_str(), target.c_str()));
  EXPECT_EQ(ReadFileBytes(target), (std::vector<uint8_t>{1, 2, 3, 4}));

  WriteFileBytes(source, {9});
  EXPECT_TRUE(CopyFileCreatingFolders(source.c_str(), target.c_str()));
  EXPECT_EQ(ReadFileBytes(target), (std::vector<uint8_t>{9}));

  // A missing source fails both attempts, even though the folders were made for the second.
  const std::string other = dir / "other/target.dat";
  EXPECT_FALSE(CopyFileCreatingFolders((dir / "missing.dat").c_str(), other.c_str()));
  EXPECT_FALSE(FileExistsForTest(other));
  EXPECT_TRUE(fs::is_directory(dir / "other"));
}

TEST(DeleteFileForced, DeletesAReadOnlyFileAndIgnoresAMissingOne)
{
  ScratchDir dir;
  const std::string path = dir / "ro.dat";
  WriteFileBytes(path, {1});
  MakeReadOnly(path);
  DeleteFileForced(path.c_str());
  EXPECT_FALSE(FileExistsForTest(path));
  DeleteFileForced(path.c_str());
  EXPECT_FALSE(FileExistsForTest(path));
}

TEST(FileExists, FilesAndFoldersExistMissingPathsDoNot)
{
  ScratchDir dir;
  WriteFileBytes(dir / "f.dat", {1});
  MakeFolders(dir / "folder");
  EXPECT_TRUE(FileExists((dir / "f.dat").c_str()));
  EXPECT_TRUE(FileExists((dir / "folder").c_str()));
  EXPECT_TRUE(FileExists(dir.path().c_str()));
  EXPECT_FALSE(FileExists((dir / "missing.dat").c_str()));
  EXPECT_FALSE(FileExists(nullptr));
}

}  // namespace
}  // namespace kdx
