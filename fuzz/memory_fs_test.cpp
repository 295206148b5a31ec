// The in-memory file system of the fuzz harnesses behaves like a disk where the oracles rely on
// it: path normalisation, folders that must exist, listings, and the confinement check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_fs.h"

namespace kdx::fuzz {
namespace {

// Checks the in-memory file system against fixed expectations, first through its static path
// functions and then through the library's own file calls. The fixture installs a fresh object for
// each of its tests, so those calls reach that object, while AddFile, AddFolder and File set up
// and inspect the tree directly. Steps within a test build on each other: files and folders made
// by one expectation are used or removed by later ones. The death test, left out on Windows,
// covers the confinement.
TEST(MemoryFileSystem, NormalisesPathsAsTheSystemResolvesThem)
{
  struct Case {
    const char* path;
    const char* key;
  };
  const Case cases[] = {
    {"/a/b/../c", "/a/c"},
    {"/a/./b//c/", "/a/b/c"},
    {"/..", "/"},
    {"/a/../../b", "/b"},
    {"relative/x", "/relative/x"},
    {"", "/"},
#if defined(_WIN32)
    {"C:\\Store\\ZT11\\zt822013/ZT100101.DLL", "/c:/store/zt11/zt822013/zt100101.dll"},
    {"C:\\s\\zt822015\\a/../../../x", "/c:/x"},
#else
    {"/s/a\\..\\b", "/s/a\\..\\b"},  // a backslash is part of a POSIX name
#endif
  };
  for (const Case& c : cases) EXPECT_EQ(MemoryFileSystem::Normalise(c.path), c.key) << c.path;

  EXPECT_TRUE(MemoryFileSystem::IsInside("/r/x", "/r"));
  EXPECT_TRUE(MemoryFileSystem::IsInside("/r/x", "/"));
  EXPECT_FALSE(MemoryFileSystem::IsInside("/r", "/r"));
  EXPECT_FALSE(MemoryFileSystem::IsInside("/rx", "/r"));
  EXPECT_FALSE(MemoryFileSystem::IsInside("/", "/"));
}

// No TearDown is needed, because the destructor of fs_ uninstalls it after each test.
class MemoryFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { fs_.Install(); }
  MemoryFileSystem fs_;
};

TEST_F(MemoryFileSystemTest, FilesNeedTheirFolderAndNeverReplaceAFolder)
{
  // Also makes "/s" and "/s/live", which the calls below take for granted.
  ASSERT_TRUE(fs_.AddFile("/s/live/a.dll", {1, 2, 3}));
  EXPECT_FALSE(fs_.AddFile("/s/live", {1}));          // a folder
  EXPECT_FALSE(fs_.AddFile("/s/live/a.dll/b", {1}));  // below a file
  // Fails because "/s/missing" is not a folder yet; it is made further down, and the same file
  // name then works as a copy target.
  EXPECT_EQ(FileOpenWrite("/s/missing/b.dll"), nullptr);
  EXPECT_FALSE(CreateFolder("/s/missing/deeper"));
  EXPECT_FALSE(CreateFolder("/s/live"));                          // exists already
  EXPECT_FALSE(fs_.AddFile("/s/" + std::string(256, 'n'), {1}));  // a name no disk keeps
  EXPECT_FALSE(CreateFolder(("/s/" + std::string(256, 'n')).c_str()));
  EXPECT_TRUE(fs_.AddFile("/s/" + std::string(255, 'n'), {1}));
  EXPECT_TRUE(CreateFolder("/s/missing"));
  EXPECT_FALSE(CopyFileReplacing("/s/live/a.dll", "/s/live"));
  EXPECT_TRUE(CopyFileReplacing("/s/live/a.dll", "/s/missing/b.dll"));
  EXPECT_EQ(*fs_.File("/s/missing/b.dll"), (Bytes{1, 2, 3}));
  // A second name is made only where no name is taken, and keeps the bytes the file had.
  EXPECT_FALSE(LinkFileAs("/s/live/a.dll", "/s/missing/b.dll"));
  EXPECT_FALSE(LinkFileAs("/s/live/none.dll", "/s/missing/c.dll"));
  EXPECT_FALSE(LinkFileAs("/s/live/a.dll", "/s/nowhere/c.dll"));
  ASSERT_TRUE(LinkFileAs("/s/live/a.dll", "/s/missing/c.dll"));
  // AddFile may replace a file that exists. The second name must keep the old three bytes, which
  // shows that the two do not share storage.
  ASSERT_TRUE(fs_.AddFile("/s/live/a.dll", {4}));
  EXPECT_EQ(*fs_.File("/s/missing/c.dll"), (Bytes{1, 2, 3}));
  EXPECT_TRUE(DeleteOneFile("/s/missing/c.dll"));
  EXPECT_FALSE(RemoveFolder("/s/missing"));  // not empty
  EXPECT_TRUE(DeleteOneFile("/s/missing/b.dll"));
  EXPECT_TRUE(RemoveFolder("/s/missing"));
  EXPECT_FALSE(PathExists("/s/missing"));
}

TEST_F(MemoryFileSystemTest, ReadsWritesAndListsLikeADisk)
{
  fs_.AddFolder("/s");
  FileHandle out = FileOpenWrite("/s/a.bin");
  ASSERT_NE(out, nullptr);
  const uint8_t bytes[] = {9, 8, 7};
  EXPECT_EQ(FileWrite(out, bytes, 3), 3u);
  EXPECT_TRUE(FileClose(out));
  FileHandle in = FileOpenRead("/s/a.bin");
  ASSERT_NE(in, nullptr);
  uint64_t size = 0;
  EXPECT_TRUE(FileSize(in, &size));
  EXPECT_EQ(size, 3u);
  // One byte larger than the file, so the read has to stop short at 3.
  uint8_t back[4] = {};
  EXPECT_EQ(FileRead(in, back, sizeof back), 3u);
  EXPECT_EQ(back[2], 7);
  EXPECT_TRUE(FileClose(in));
  EXPECT_EQ(FileOpenRead("/s"), nullptr);  // a folder is no file

  fs_.AddFolder("/s/sub");
  std::vector<std::string> names;
  FindEntry entry;
  FindHandle find = FindFirstEntry("/s/", &entry);
  ASSERT_NE(find, nullptr);
  do names.push_back(std::string(entry.name) + (entry.isDirectory ? "/" : ""));
  while (FindNextEntry(find, &entry));
  FindCloseEntry(find);
  // The two dot entries come first, then files and folders together in name order.
  EXPECT_EQ(names, (std::vector<std::string>{"./", "../", "a.bin", "sub/"}));
  // Both file handles and the listing have been closed by now, so a count above zero would mean a
  // close call that failed to lower it.
  EXPECT_EQ(fs_.OpenHandles(), 0u);

  const MemoryFileSystem::State saved = fs_.Save();
  EXPECT_TRUE(DeleteOneFile("/s/a.bin"));
  fs_.Restore(saved);
  EXPECT_NE(fs_.File("/s/a.bin"), nullptr);
  // The deletion was logged, so the log is empty only because Restore clears it.
  EXPECT_TRUE(fs_.Changes().empty());
}

#if !defined(_WIN32)
TEST(MemoryFileSystemDeathTest, ChangeOutsideTheConfinementStopsTheRun)
{
  // In this style the child process runs the test again from its start, so it builds its own file
  // system before it reaches the fatal call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MemoryFileSystem fs;
  fs.Install();
  fs.AddFolder("/root/live");
  fs.AddFolder("/outside");
  fs.ConfineChangesTo("/root/");
  FileHandle inside = FileOpenWrite("/root/live/x");
  EXPECT_NE(inside, nullptr);
  EXPECT_TRUE(FileClose(inside));
  // "/root" itself does not count as inside the confinement. The call survives because an existing
  // folder is refused before the change is logged.
  EXPECT_FALSE(CreateFolder("/root"));  // nothing new made: no change
  // Resolves to "/outside/x", whose folder exists, so the confinement is all that stands in the
  // way. A check of the raw text would be misled by the "/root" at its start.
  EXPECT_DEATH((void)FileOpenWrite("/root/live/../../outside/x"), "lies outside /root");
  EXPECT_DEATH((void)DeleteOneFile("/root/.."), "lies outside /root");
}
#endif

}  // namespace
}  // namespace kdx::fuzz
