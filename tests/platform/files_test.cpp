// The file-system calls of the platform seam, run against the real file system: files, folders,
// copies, renames, attributes, listings and links, and the replaceable table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/memory.h"
#include "platform/child_process.h"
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

std::vector<uint8_t> Pattern(size_t size)
{
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  return bytes;
}

bool OwnerMayWrite(const std::string& path)
{
  return (fs::status(path).permissions() & fs::perms::owner_write) != fs::perms::none;
}

TEST(RootPrefix, LengthOfEachKindOfRoot)
{
  struct Case {
    const char* path;
    size_t length;
  };
  const Case cases[] = {{"C:\\x\\y", 3}, {"c:/x", 3}, {"C:x", 2}, {"C:", 2},   {"\\x", 1},
                        {"/tmp/x", 1},   {"x/y", 0},  {"", 0},    {"1:\\x", 0}};
  for (const auto& c : cases) EXPECT_EQ(RootPrefixLength(c.path), c.length) << c.path;
  EXPECT_EQ(RootPrefixLength(nullptr), 0u);
}

TEST(FileCalls, WrittenBytesReadBackWithTheirSize)
{
  ScratchDir dir;
  const std::string path = dir / "data.bin";
  const auto bytes = Pattern(100000);

  FileHandle out = FileOpenWrite(path.c_str());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(FileWrite(out, bytes.data(), bytes.size()), bytes.size());
  EXPECT_TRUE(FileFlush(out));
  EXPECT_TRUE(FileClose(out));

  FileHandle in = FileOpenRead(path.c_str());
  ASSERT_NE(in, nullptr);
  uint64_t size = 0;
  ASSERT_TRUE(FileSize(in, &size));
  EXPECT_EQ(size, bytes.size());
  std::vector<uint8_t> back(70000 + 40000);
  EXPECT_EQ(FileRead(in, back.data(), 70000), 70000u);
  // A read past the end gives what is left.
  EXPECT_EQ(FileRead(in, back.data() + 70000, 40000), 30000u);
  EXPECT_EQ(FileRead(in, back.data(), 1), 0u);
  EXPECT_TRUE(FileClose(in));
  back.resize(bytes.size());
  EXPECT_EQ(back, bytes);

  // Opening for writing only ever makes a new file: an existing one is neither opened nor cut.
  EXPECT_EQ(FileOpenWrite(path.c_str()), nullptr);
  EXPECT_EQ(ReadFileBytes(path), bytes);
}

// Room set aside for a new file is a hint: the file keeps the size and bytes written into it,
// also when fewer bytes come than were set aside, or when it had bytes before.
TEST(FileCalls, SettingRoomAsideChangesNeitherSizeNorBytes)
{
  ScratchDir dir;
  struct Case {
    const char* name;
    size_t before;  // bytes written before the room is set aside
    uint64_t room;  // bytes set aside
    size_t after;   // bytes written after
  };
  for (const Case& c :
       {Case{"exactly", 0, 300000, 300000}, Case{"fewer", 0, 300000, 1000}, Case{"none written", 0, 65536, 0},
        Case{"after bytes", 5000, 200000, 7000}, Case{"nothing aside", 0, 0, 4096}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (std::string(c.name) + ".bin");
    const auto bytes = Pattern(c.before + c.after);
    FileHandle out = FileOpenWrite(path.c_str());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(FileWrite(out, bytes.data(), c.before), c.before);
    const bool reserved = FileReserveSpace(out, c.room);
    if (c.room == 0) {
      EXPECT_FALSE(reserved);
    }
    EXPECT_EQ(FileWrite(out, bytes.data() + c.before, c.after), c.after);
    EXPECT_TRUE(FileClose(out));
    EXPECT_EQ(ReadFileBytes(path), bytes);
  }
}

// A writeback started is a hint too: taken for a written regular file where the system has
// the call (Linux), never for what is not one, and the file keeps its bytes.
TEST(FileCalls, WritebackIsStartedOnlyForARegularFile)
{
  ScratchDir dir;
  const std::string path = dir / "written.bin";
  const auto bytes = Pattern(200000);
  FileHandle out = FileOpenWrite(path.c_str());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(FileWrite(out, bytes.data(), bytes.size()), bytes.size());
  EXPECT_TRUE(FileClose(out));
#if defined(__linux__)
  EXPECT_TRUE(StartWritebackAt(path.c_str()));
#else
  EXPECT_FALSE(StartWritebackAt(path.c_str()));
#endif
  EXPECT_EQ(ReadFileBytes(path), bytes);
  EXPECT_FALSE(StartWritebackAt((dir / "missing.bin").c_str()));
  EXPECT_FALSE(StartWritebackAt(dir.path().c_str()));
}

TEST(FileCalls, OpeningFailsForMissingFilesFoldersAndMissingParents)
{
  ScratchDir dir;
  MakeFolders(dir / "folder");
  EXPECT_EQ(FileOpenRead((dir / "missing.bin").c_str()), nullptr);
  EXPECT_EQ(FileOpenRead((dir / "folder").c_str()), nullptr);
  EXPECT_EQ(FileOpenWrite((dir / "nowhere/x.bin").c_str()), nullptr);
  EXPECT_FALSE(FileExistsForTest(dir / "nowhere"));
}

// Files opened by name in an open folder: the size comes with the open; only a regular file
// directly in the folder is opened.
TEST(FileCalls, FilesOpenByTheirNameInAnOpenFolder)
{
  ScratchDir dir;
  MakeFolders(dir / "sub/inner");
  WriteFileBytes(dir / "sub/data.bin", Pattern(3000));
  WriteFileBytes(dir / "sub/empty.bin", {});
  WriteFileBytes(dir / "sub/inner/deep.bin", {1});
  WriteFileBytes(dir / "beside.bin", {2});

  EXPECT_EQ(FolderOpen((dir / "missing/").c_str()), nullptr);
  EXPECT_EQ(FolderOpen((dir / "beside.bin").c_str()), nullptr);
  for (const std::string& name : {dir / "sub", dir / "sub/"}) {
    FolderHandle folder = FolderOpen(name.c_str());
    ASSERT_NE(folder, nullptr) << name;
    uint64_t size = 0;
    FileHandle file = FileOpenReadIn(folder, "data.bin", &size);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(size, 3000u);
    std::vector<uint8_t> back(3000);
    EXPECT_EQ(FileRead(file, back.data(), back.size()), back.size());
    EXPECT_EQ(back, Pattern(3000));
    EXPECT_TRUE(FileClose(file));
    file = FileOpenReadIn(folder, "empty.bin", &size);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(FileClose(file));

    // Nothing but a regular file of this very folder; the size is left alone then.
    size = 77;
    for (const char* refused : {"missing.bin", "inner", ".", "..", "", "inner/deep.bin", "../beside.bin"})
      EXPECT_EQ(FileOpenReadIn(folder, refused, &size), nullptr) << refused;
#if defined(_WIN32)
    EXPECT_EQ(FileOpenReadIn(folder, "inner\\deep.bin", &size), nullptr);
#endif
    EXPECT_EQ(size, 77u);
    FolderClose(folder);
  }
  FolderClose(nullptr);
  uint64_t size = 0;
  EXPECT_EQ(FileOpenReadIn(nullptr, "data.bin", &size), nullptr);
#if !defined(_WIN32)
  // On POSIX the open is relative to the folder that was opened, wherever its path now leads.
  FolderHandle folder = FolderOpen((dir / "sub").c_str());
  ASSERT_NE(folder, nullptr);
  fs::rename(dir / "sub", dir / "moved");
  MakeFolders(dir / "sub");
  WriteFileBytes(dir / "sub/data.bin", {9});
  FileHandle file = FileOpenReadIn(folder, "data.bin", &size);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(size, 3000u);
  EXPECT_TRUE(FileClose(file));
  FolderClose(folder);
#endif
}

TEST(FileCalls, FoldersAreCreatedOnceAndRemovedOnlyWhenEmpty)
{
  ScratchDir dir;
  const std::string folder = dir / "made";
  EXPECT_TRUE(CreateFolder(folder.c_str()));
  EXPECT_FALSE(CreateFolder(folder.c_str()));
  EXPECT_TRUE(PathExists(folder.c_str()));
  WriteFileBytes(folder + "/x.dat", {1});
  EXPECT_FALSE(RemoveFolder(folder.c_str()));
  EXPECT_FALSE(DeleteOneFile(folder.c_str()));  // a folder is no file
  EXPECT_TRUE(PathExists(folder.c_str()));
  EXPECT_TRUE(DeleteOneFile((folder + "/x.dat").c_str()));
  // A trailing separator names the same folder.
  const std::string withSeparator = folder + kPathSeparator;
  EXPECT_TRUE(RemoveFolder(withSeparator.c_str()));
  EXPECT_FALSE(PathExists(folder.c_str()));
  EXPECT_FALSE(RemoveFolder(folder.c_str()));
  EXPECT_FALSE(DeleteOneFile(folder.c_str()));
}

TEST(FileCalls, CopyAndRenameReplaceTheirTargets)
{
  ScratchDir dir;
  const std::string a = dir / "a.dat", b = dir / "b.dat", c = dir / "c.dat";
  WriteFileBytes(a, Pattern(70000));
  WriteFileBytes(b, {9, 9});
  EXPECT_TRUE(CopyFileReplacing(a.c_str(), b.c_str()));
  EXPECT_EQ(ReadFileBytes(b), Pattern(70000));
  EXPECT_EQ(ReadFileBytes(a), Pattern(70000));
  EXPECT_FALSE(CopyFileReplacing((dir / "missing").c_str(), c.c_str()));
  EXPECT_FALSE(FileExistsForTest(c));

  WriteFileBytes(c, {1, 2, 3});
  EXPECT_TRUE(RenameReplacing(c.c_str(), a.c_str()));
  EXPECT_EQ(ReadFileBytes(a), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(FileExistsForTest(c));
  EXPECT_FALSE(RenameReplacing(c.c_str(), a.c_str()));
}

TEST(FileCalls, ClearingAttributesGivesWriteAccessBack)
{
  ScratchDir dir;
  const std::string path = dir / "ro.dat";
  WriteFileBytes(path, {1});
  // On Windows the C library shows the read-only attribute as missing write permission.
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  ASSERT_FALSE(OwnerMayWrite(path));
  EXPECT_TRUE(SetAttributesNormal(path.c_str()));
  EXPECT_TRUE(OwnerMayWrite(path));
  // Windows refuses to replace a read-only file; cleared, it goes.
  WriteFileBytes(dir / "new.dat", {2});
  EXPECT_TRUE(RenameReplacing((dir / "new.dat").c_str(), path.c_str()));
  EXPECT_EQ(ReadFileBytes(path), (std::vector<uint8_t>{2}));
  EXPECT_FALSE(SetAttributesNormal((dir / "missing").c_str()));
}

TEST(FileCalls, FlushingAFolderNeedsTheFolder)
{
  ScratchDir dir;
  EXPECT_TRUE(FlushFolder(dir.path().c_str()));
  EXPECT_FALSE(FlushFolder((dir / "missing").c_str()));
}

struct Listed {
  bool isDirectory;
  bool isLink;
  bool operator==(const Listed&) const = default;
};

// Every entry of a listing by name; fails the test when a name comes twice.
std::map<std::string, Listed> ListAll(const std::string& folder)
{
  std::map<std::string, Listed> names;
  FindEntry entry;
  FindHandle find = FindFirstEntry(folder.c_str(), &entry);
  if (find == nullptr) return names;
  do {
    EXPECT_TRUE(names.emplace(entry.name, Listed{entry.isDirectory, entry.isLink}).second) << entry.name;
  } while (FindNextEntry(find, &entry));
  FindCloseEntry(find);
  return names;
}

TEST(FileCalls, ListingReportsEveryEntryWithItsKind)
{
  ScratchDir dir;
  WriteFileBytes(dir / "a.dat", {1});
  WriteFileBytes(dir / ".x", {2});
  MakeFolders(dir / "sub/deeper");
  MakeFolders(dir / ".cache");
  const std::map<std::string, Listed> expected = {{".", {true, false}},      {"..", {true, false}},
                                                  {"a.dat", {false, false}}, {".x", {false, false}},
                                                  {"sub", {true, false}},    {".cache", {true, false}}};
  EXPECT_EQ(ListAll(dir.path()), expected);
  // The folder may also be named without its closing separator.
  std::string bare = dir.path();
  bare.pop_back();
  EXPECT_EQ(ListAll(bare), expected);

  FindEntry entry;
  EXPECT_EQ(FindFirstEntry((dir / "missing/").c_str(), &entry), nullptr);
}

// The file calls take memory only from the library's own allocation, whose failure they answer
// for: with none to be had a listing cannot start (where it needs any), and nothing is thrown.
TEST(FileCalls, ListingWithoutMemoryFailsInsteadOfThrowing)
{
  ScratchDir dir;
  WriteFileBytes(dir / "a.dat", {1});
  MakeFolders(dir / "sub");
  FindEntry entry;
  SetAllocationFailureAfter(0);
  const FindHandle find = FindFirstEntry(dir.path().c_str(), &entry);
  const bool removed = RemoveFolder((dir / "sub/").c_str());
  SetAllocationFailureAfter(-1);
  if (find != nullptr) FindCloseEntry(find);
  EXPECT_TRUE(removed);
#if !defined(_WIN32)
  // A POSIX listing keeps its folder's path beside the open folder: one block of the library's.
  EXPECT_EQ(find, nullptr);
#endif
  EXPECT_EQ(ListAll(dir.path()).count("a.dat"), 1u);
}

TEST(FileCalls, LinksAreListedAsLinksAndRemovedAsLinks)
{
#if defined(_WIN32)
  GTEST_SKIP() << "making symbolic links needs a privilege on Windows, and Wine makes none";
#else
  ScratchDir dir, outside;
  MakeFolders(outside / "target");
  WriteFileBytes(outside / "target/inner.dat", {5});
  WriteFileBytes(outside / "file.dat", {6});
  fs::create_directory_symlink(outside / "target", dir / "folderlink");
  fs::create_symlink(outside / "file.dat", dir / "filelink");

  const auto listed = ListAll(dir.path());
  EXPECT_EQ(listed.at("folderlink"), (Listed{false, true}));
  EXPECT_EQ(listed.at("filelink"), (Listed{false, true}));

  // Attributes are never changed through a link.
  EXPECT_FALSE(SetAttributesNormal((dir / "filelink").c_str()));
  EXPECT_TRUE(RemoveFolder((dir / "folderlink/").c_str()));
  EXPECT_TRUE(DeleteOneFile((dir / "filelink").c_str()));
  EXPECT_EQ(ListAll(dir.path()).size(), 2u);
  EXPECT_EQ(ReadFileBytes(outside / "target/inner.dat"), (std::vector<uint8_t>{5}));
  EXPECT_EQ(ReadFileBytes(outside / "file.dat"), (std::vector<uint8_t>{6}));
#endif
}

TEST(FileCalls, NoCallGoesThroughALinkAtTheEndOfItsPath)
{
#if defined(_WIN32)
  GTEST_SKIP() << "making symbolic links needs a privilege on Windows, and Wine makes none";
#else
  ScratchDir dir, outside;
  MakeFolders(outside / "target");
  WriteFileBytes(outside / "file.dat", {6});
  WriteFileBytes(dir / "real.dat", {1});
  fs::create_symlink(outside / "file.dat", dir / "filelink");
  fs::create_symlink(outside / "none.dat", dir / "dangling");
  fs::create_directory_symlink(outside / "target", dir / "folderlink");
  const std::string fileLink = dir / "filelink";
  const std::string real = dir / "real.dat";

  EXPECT_EQ(FileOpenRead(fileLink.c_str()), nullptr);
  EXPECT_EQ(FileOpenWrite(fileLink.c_str()), nullptr);
  EXPECT_EQ(FileOpenWrite((dir / "dangling").c_str()), nullptr);
  EXPECT_FALSE(CopyFileReplacing(real.c_str(), fileLink.c_str()));
  EXPECT_FALSE(CopyFileReplacing(real.c_str(), (dir / "dangling").c_str()));
  EXPECT_FALSE(CopyFileReplacing(fileLink.c_str(), (dir / "copy.dat").c_str()));
  EXPECT_FALSE(FlushFileAt(fileLink.c_str()));
  EXPECT_FALSE(StartWritebackAt(fileLink.c_str()));
  EXPECT_EQ(LockFileExclusive(fileLink.c_str()), nullptr);
  // No second name is given to a link, nor made where one stands.
  EXPECT_FALSE(LinkFileAs(fileLink.c_str(), (dir / "second.dat").c_str()));
  EXPECT_FALSE(LinkFileAs(real.c_str(), fileLink.c_str()));
  EXPECT_FALSE(LinkFileAs(real.c_str(), (dir / "dangling").c_str()));
  EXPECT_FALSE(FileExistsForTest(dir / "second.dat"));
  FindEntry entry;
  EXPECT_EQ(FindFirstEntry((dir / "folderlink/").c_str(), &entry), nullptr);
  EXPECT_EQ(FindFirstEntry((dir / "folderlink").c_str(), &entry), nullptr);
  EXPECT_EQ(FolderOpen((dir / "folderlink/").c_str()), nullptr);
  EXPECT_EQ(FolderOpen((dir / "folderlink").c_str()), nullptr);
  FolderHandle folder = FolderOpen(dir.path().c_str());
  ASSERT_NE(folder, nullptr);
  uint64_t size = 77;
  EXPECT_EQ(FileOpenReadIn(folder, "filelink", &size), nullptr);
  EXPECT_EQ(FileOpenReadIn(folder, "dangling", &size), nullptr);
  EXPECT_EQ(FileOpenReadIn(folder, "folderlink", &size), nullptr);
  EXPECT_EQ(size, 77u);
  FolderClose(folder);

  struct Case {
    std::string path;
    PathKind kind;
  };
  for (const Case& c : {Case{fileLink, PathKind::kLink}, Case{dir / "dangling", PathKind::kLink},
                        Case{dir / "folderlink", PathKind::kLink}, Case{real, PathKind::kFile},
                        Case{dir / "missing", PathKind::kMissing}, Case{outside / "target", PathKind::kFolder}}) {
    EXPECT_EQ(KindOfPath(c.path.c_str()), c.kind) << c.path;
  }

  // A rename replaces the link itself.
  EXPECT_TRUE(RenameReplacing(real.c_str(), fileLink.c_str()));
  EXPECT_EQ(KindOfPath(fileLink.c_str()), PathKind::kFile);
  EXPECT_EQ(ReadFileBytes(outside / "file.dat"), (std::vector<uint8_t>{6}));
  EXPECT_FALSE(FileExistsForTest(outside / "none.dat"));
  EXPECT_FALSE(FileExistsForTest(dir / "copy.dat"));
  EXPECT_TRUE(ListAll(outside / "target/").size() == 2u);
#endif
}

TEST(FileCalls, APipeIsRefusedWithoutWaitingOnIt)
{
  ScratchDir dir;
  const std::string pipe = dir / "pipe";
  if (!MakePipeForTest(pipe.c_str())) GTEST_SKIP() << "no named pipes in this file system";
  const std::string real = dir / "real.dat";
  WriteFileBytes(real, {1});

  // Each of these would wait for a writer or reader forever if it opened the pipe as a file.
  EXPECT_EQ(FileOpenRead(pipe.c_str()), nullptr);
  EXPECT_EQ(FileOpenWrite(pipe.c_str()), nullptr);
  EXPECT_FALSE(CopyFileReplacing(pipe.c_str(), (dir / "copy.dat").c_str()));
  EXPECT_FALSE(CopyFileReplacing(real.c_str(), pipe.c_str()));
  EXPECT_FALSE(FlushFileAt(pipe.c_str()));
  EXPECT_FALSE(StartWritebackAt(pipe.c_str()));
  EXPECT_EQ(LockFileExclusive(pipe.c_str()), nullptr);
  EXPECT_EQ(KindOfPath(pipe.c_str()), PathKind::kOther);
  FolderHandle folder = FolderOpen(dir.path().c_str());
  ASSERT_NE(folder, nullptr);
  uint64_t size = 0;
  EXPECT_EQ(FileOpenReadIn(folder, "pipe", &size), nullptr);
  FolderClose(folder);

  FindEntry entry;
  FindHandle find = FindFirstEntry(dir.path().c_str(), &entry);
  ASSERT_NE(find, nullptr);
  std::map<std::string, bool> other;
  do other[entry.name] = entry.isOther;
  while (FindNextEntry(find, &entry));
  FindCloseEntry(find);
  EXPECT_TRUE(other.at("pipe"));
  EXPECT_FALSE(other.at("real.dat"));
  EXPECT_FALSE(other.at("."));
}

TEST(FileCalls, TheLockFileIsHeldByOneHandleAtATime)
{
  ScratchDir dir;
  const std::string path = dir / "store.lock";
  FileHandle first = LockFileExclusive(path.c_str());
  ASSERT_NE(first, nullptr);
  std::atomic<bool> secondHeld{false};
  std::thread second([&] {
    FileHandle lock = LockFileExclusive(path.c_str());
    secondHeld = lock != nullptr;
    UnlockFile(lock);
  });
  // The second handle waits, however long the first is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(secondHeld);
  UnlockFile(first);
  second.join();
  EXPECT_TRUE(secondHeld);
  // The lock file stays, for every later holder to lock the same file.
  EXPECT_EQ(KindOfPath(path.c_str()), PathKind::kFile);
  EXPECT_EQ(LockFileExclusive((dir / "missing/store.lock").c_str()), nullptr);
}

TEST(FileCalls, AFileHeldByAnotherIsReadAndOnlyThenRewrittenInPlace)
{
  ScratchDir dir;
  const std::string path = dir / "module.dat";
  WriteFileBytes(path, {1, 2, 3});
  WriteFileBytes(dir / "new.dat", {7});
  EXPECT_EQ(OpenHeldForRewrite(path.c_str()), nullptr);  // nobody holds it

  FileHandle held = HoldFileForTest(path.c_str());
  ASSERT_NE(held, nullptr);
  // The library's reads share reading, writing and deleting with the holder.
  FileHandle in = FileOpenRead(path.c_str());
  ASSERT_NE(in, nullptr);
  EXPECT_TRUE(FileClose(in));
#if defined(_WIN32)
  EXPECT_FALSE(RenameReplacing((dir / "new.dat").c_str(), path.c_str()));
  FileHandle out = OpenHeldForRewrite(path.c_str());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(FileWrite(out, "\x09", 1), 1u);
  EXPECT_TRUE(FileClose(out));
  EXPECT_TRUE(FileClose(held));
  EXPECT_EQ(ReadFileBytes(path), (std::vector<uint8_t>{9}));
#else
  // Nothing a holder does keeps a rename from replacing the file.
  EXPECT_EQ(OpenHeldForRewrite(path.c_str()), nullptr);
  EXPECT_TRUE(RenameReplacing((dir / "new.dat").c_str(), path.c_str()));
  EXPECT_TRUE(FileClose(held));
  EXPECT_EQ(ReadFileBytes(path), (std::vector<uint8_t>{7}));
#endif
}

// A second name of a file (the backup's way of keeping it) shares its bytes until one of the
// names is replaced by a rename, and the file is never written in place while it has one.
TEST(FileCalls, ASecondNameSharesTheFileUntilEitherNameIsReplaced)
{
  ScratchDir dir;
  const std::string first = dir / "module.dat";
  const std::string second = dir / "backup.dat";
  WriteFileBytes(first, {1, 2, 3});
  WriteFileBytes(dir / "new.dat", {7});
  MakeFolders(dir / "folder");
  ASSERT_TRUE(LinkFileAs(first.c_str(), second.c_str()));
  EXPECT_EQ(ReadFileBytes(second), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(LinkFileAs(first.c_str(), second.c_str()));  // the name is taken
  EXPECT_FALSE(LinkFileAs((dir / "missing").c_str(), (dir / "x").c_str()));
  EXPECT_FALSE(LinkFileAs((dir / "folder").c_str(), (dir / "x").c_str()));
  EXPECT_FALSE(FileExistsForTest(dir / "x"));
  EXPECT_TRUE(RenameReplacing((dir / "new.dat").c_str(), first.c_str()));
  EXPECT_EQ(ReadFileBytes(first), (std::vector<uint8_t>{7}));
  EXPECT_EQ(ReadFileBytes(second), (std::vector<uint8_t>{1, 2, 3}));

  // Held by another so that no rename can replace it (Windows): a file with a second name is
  // not opened to be written in place, and one without is given no second name.
  ASSERT_TRUE(DeleteOneFile(first.c_str()));
  ASSERT_TRUE(LinkFileAs(second.c_str(), first.c_str()));
  FileHandle held = HoldFileForTest(first.c_str());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(OpenHeldForRewrite(first.c_str()), nullptr);
  EXPECT_TRUE(FileClose(held));
  EXPECT_EQ(ReadFileBytes(first), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(ReadFileBytes(second), (std::vector<uint8_t>{1, 2, 3}));
  const std::string alone = dir / "alone.dat";
  WriteFileBytes(alone, {4});
  held = HoldFileForTest(alone.c_str());
  ASSERT_NE(held, nullptr);
#if defined(_WIN32)
  EXPECT_FALSE(LinkFileAs(alone.c_str(), (dir / "x").c_str()));
#else
  EXPECT_TRUE(LinkFileAs(alone.c_str(), (dir / "x").c_str()));
#endif
  EXPECT_TRUE(FileClose(held));
}

bool AlwaysThere(const char*) { return true; }

TEST(FileCalls, AReplacedTableIsUsedUntilTheNativeOneIsPutBack)
{
  FileSystemCalls calls = NativeFileSystemCalls();
  calls.pathExists = AlwaysThere;
  SetFileSystemCalls(&calls);
  EXPECT_TRUE(PathExists("no such path, anywhere"));
  SetFileSystemCalls(nullptr);
  EXPECT_FALSE(PathExists("no such path, anywhere"));
}

}  // namespace
}  // namespace kdx
