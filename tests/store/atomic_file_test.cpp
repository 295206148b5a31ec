// Whole-file replacement through a temporary file: its name, the write and the copy with every
// one of their file operations failing in turn, digests, and the removal of leftovers.
#include "store/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/crc.h"
#include "common/paths.h"
#include "platform/child_process.h"
#include "platform/file_calls.h"
#include "support/fault_injection.h"
#include "support/file_call_hook.h"
#include "store/stretch_read.h"
#include "support/scratch.h"
#include "support/writers.h"

namespace kdx {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::FaultInjector;
using test::FaultMode;
using test::FileExistsForTest;
using test::ReadFileBytes;
using test::WriteFileBytes;

// The names in folder, sorted.
std::vector<std::string> NamesIn(const std::string& folder)
{
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TemporaryPath, IsTheTargetsNameWithThePrefixInTheSameFolder)
{
  struct Case {
    std::string target;
    bool formed;
    std::string temporary;
  };
  // "d/" + "~new." + the name takes 519 characters with the longest name that still fits.
  const std::string longest(kPathSlotSize - 8, 'n');
  const Case cases[] = {
      {"C:/store/zt822013/zt100101.dll", true, "C:/store/zt822013/~new.zt100101.dll"},
      {"C:\\s\\backup/build.marker", true, "C:\\s\\backup/~new.build.marker"},
      {"a\\b/c", true, "a\\b/~new.c"},              // the last separator of either kind
      {"zt100170.dll", true, "~new.zt100170.dll"},  // no folder at all
      {"C:/store/", false, ""},                     // names no file
      {"", false, ""},
      {"d/" + longest, true, "d/~new." + longest},
      {"d/" + longest + "n", false, ""},  // one more would not fit a slot
  };
  for (const Case& c : cases) {
    char out[kPathSlotSize] = "junk";
    EXPECT_EQ(TemporaryPathOf(c.target.c_str(), out, sizeof out), c.formed) << c.target;
    EXPECT_EQ(std::string(out), c.temporary) << c.target;
  }
  char out[8];
  EXPECT_FALSE(TemporaryPathOf("a/b", out, sizeof out));  // "a/~new.b" needs nine bytes
  EXPECT_FALSE(TemporaryPathOf(nullptr, out, sizeof out));
  EXPECT_TRUE(IsTemporaryName("~new.zt100101.dll"));
  EXPECT_FALSE(IsTemporaryName("~ne"));
  EXPECT_FALSE(IsTemporaryName("zt100101.dll~new."));
}

class ReplacementTest : public ::testing::Test {
 public:
  test::ScratchDir dir;
  const std::string target = dir / "zt100101.dll";
  const std::string source = dir / "incoming.bin";
  const Bytes oldBytes = Bytes(300, 0x11);
  const Bytes newBytes = Bytes(100 * 1024 + 7, 0x22);  // more than one piece of a copy

  void SetUp() override
  {
    WriteFileBytes(target, oldBytes);
    WriteFileBytes(source, newBytes);
  }
};

TEST_F(ReplacementTest, WriteGoesThroughTheTemporaryFileAndReplacesTheTargetWhole)
{
  test::FileCallHook hook;
  ASSERT_TRUE(WriteFileReplacing(target.c_str(), newBytes.data(), newBytes.size()));
  EXPECT_EQ(hook.writes, std::vector<std::string>{test::TemporaryOf(target)});
  EXPECT_EQ(hook.replaced, std::vector<std::string>{target});
  EXPECT_EQ(ReadFileBytes(target), newBytes);
  // Shorter than before, and empty: nothing of the old bytes stays.
  ASSERT_TRUE(WriteFileReplacing(target.c_str(), newBytes.data(), 5));
  EXPECT_EQ(ReadFileBytes(target), Bytes(5, 0x22));
  ASSERT_TRUE(WriteFileReplacing(target.c_str(), nullptr, 0));
  EXPECT_TRUE(ReadFileBytes(target).empty());
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"incoming.bin", "zt100101.dll"}));
  // Without the folder nothing is made.
  EXPECT_FALSE(WriteFileReplacing((dir / "no/such.bin").c_str(), newBytes.data(), 1));
  EXPECT_FALSE(FileExistsForTest(dir / "no"));
  EXPECT_FALSE(WriteFileReplacing(target.c_str(), nullptr, 1));
}

TEST_F(ReplacementTest, ReadOnlyTargetIsReplaced)
{
  fs::permissions(target, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  ASSERT_TRUE(WriteFileReplacing(target.c_str(), newBytes.data(), newBytes.size()));
  EXPECT_EQ(ReadFileBytes(target), newBytes);
}

// A temporary file of the target's name left behind, or planted as a link to a file outside the
// folder, and a target that is itself a link: the replacement writes a new file of its own, and
// nothing outside is written.
TEST_F(ReplacementTest, LeftoverTemporariesAndLinksAreNeverWrittenThrough)
{
  const std::string temporary = test::TemporaryOf(target);
  WriteFileBytes(temporary, {9, 9});
  ASSERT_TRUE(WriteFileReplacing(target.c_str(), newBytes.data(), 10));
  EXPECT_EQ(ReadFileBytes(target), Bytes(10, 0x22));
  EXPECT_FALSE(FileExistsForTest(temporary));
#if !defined(_WIN32)  // Wine makes no symbolic links
  test::ScratchDir outside;
  const std::string victim = outside / "victim.dat";
  WriteFileBytes(victim, {5});
  for (const bool byCopy : {false, true}) {
    SCOPED_TRACE(byCopy ? "copy" : "write");
    fs::create_symlink(victim, temporary);
    const bool replaced = byCopy ? ReplaceFileByCopy(source.c_str(), target.c_str(), nullptr, nullptr)
                                 : WriteFileReplacing(target.c_str(), newBytes.data(), 10);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(ReadFileBytes(target).size(), byCopy ? newBytes.size() : 10u);
    EXPECT_EQ(ReadFileBytes(victim), Bytes{5});
  }
  // A target that is a link is replaced by the rename: the link goes, its target stays.
  fs::remove(target);
  fs::create_symlink(victim, target);
  ASSERT_TRUE(WriteFileReplacing(target.c_str(), newBytes.data(), 10));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(ReadFileBytes(victim), Bytes{5});
#endif
}

// Every file operation of a replacement made to fail in turn: the target keeps its old bytes
// and no temporary file stays, except when only the folder flush after the rename fails (the
// target is then new, and the answer still false).
TEST_F(ReplacementTest, EachFailingOperationLeavesTheOldFileAndNoTemporary)
{
  struct Way {
    const char* what;
    bool (*run)(const ReplacementTest& t);
  };
  const Way ways[] = {
      {"write",
       [](const ReplacementTest& t) {
         return WriteFileReplacing(t.target.c_str(), t.newBytes.data(), t.newBytes.size());
       }},
      {"write flushed at commit",
       [](const ReplacementTest& t) {
         return WriteFileReplacing(t.target.c_str(), t.newBytes.data(), 10, t.newBytes.data() + 10,
                                   t.newBytes.size() - 10, Durability::kAtCommit);
       }},
      {"copy",
       [](const ReplacementTest& t) {
         return ReplaceFileByCopy(t.source.c_str(), t.target.c_str(), nullptr, nullptr);
       }},
      {"second name",
       [](const ReplacementTest& t) {
         return ReplaceFileByLink(t.source.c_str(), t.target.c_str(), nullptr, nullptr);
       }},
  };
  for (const Way& way : ways) {
    bool completed = false;
    size_t failures = 0;
    for (uint64_t n = 1; !completed && n < 100; ++n) {
      SCOPED_TRACE(std::string(way.what) + ", call " + std::to_string(n) + " failing");
      WriteFileBytes(target, oldBytes);
      bool done = false;
      std::string failedCall;
      {
        FaultInjector injector(FaultMode::kFailOnce, n);
        done = way.run(*this);
        completed = !injector.reached();
        for (const auto& r : injector.log()) {
          if (r.failed) failedCall = r.call;
        }
      }
      EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"incoming.bin", "zt100101.dll"}));
      // Some failures are passed over (clearing a mark, closing the source after its bytes
      // were read, a first open retried after making folders); none may leave a mix.
      if (completed || done) {
        EXPECT_TRUE(completed || (failedCall != "write" && failedCall != "flush" && failedCall != "renameFile"))
            << failedCall;
        EXPECT_EQ(ReadFileBytes(target), newBytes) << failedCall;
      } else if (failedCall == "flushDirectory") {
        EXPECT_EQ(ReadFileBytes(target), newBytes);
      } else {
        ++failures;
        EXPECT_EQ(ReadFileBytes(target), oldBytes) << failedCall;
      }
    }
    EXPECT_TRUE(completed) << way.what;
    EXPECT_GE(failures, 4u) << way.what;  // open, write, close, rename at least
  }
}

TEST_F(ReplacementTest, CopyIsTestedAgainstTheExpectedDigestAndGivesItsOwn)
{
  FileDigest copied;
  ASSERT_TRUE(ReplaceFileByCopy(source.c_str(), target.c_str(), nullptr, &copied));
  EXPECT_EQ(ReadFileBytes(target), newBytes);
  EXPECT_EQ(copied.size, newBytes.size());
  EXPECT_EQ(copied.crc, Crc32(newBytes.data(), newBytes.size()));
  FileDigest digest;
  ASSERT_TRUE(DigestOfFile(target.c_str(), &digest));
  EXPECT_EQ(digest.size, copied.size);
  EXPECT_EQ(digest.crc, copied.crc);

  // A source that is not what was expected replaces nothing.
  WriteFileBytes(target, oldBytes);
  FileDigest wrongCrc = copied;
  wrongCrc.crc ^= 1;
  FileDigest wrongSize = copied;
  wrongSize.size += 1;
  for (const FileDigest& expected : {wrongCrc, wrongSize}) {
    EXPECT_FALSE(ReplaceFileByCopy(source.c_str(), target.c_str(), &expected, nullptr));
    EXPECT_EQ(ReadFileBytes(target), oldBytes);
  }
  EXPECT_TRUE(ReplaceFileByCopy(source.c_str(), target.c_str(), &copied, nullptr));
  EXPECT_EQ(ReadFileBytes(target), newBytes);
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"incoming.bin", "zt100101.dll"}));
}

// The target becomes a second name of the source, with the source's digest; it keeps those
// bytes when the source is replaced as the build replaces a live file, and a target that
// already is the source's file stays so, without a temporary left beside it.
TEST_F(ReplacementTest, ASecondNameKeepsTheBytesThroughTheSourcesReplacement)
{
  FileDigest linked;
  ASSERT_TRUE(ReplaceFileByLink(source.c_str(), target.c_str(), nullptr, &linked));
  EXPECT_EQ(ReadFileBytes(target), newBytes);
  EXPECT_EQ(linked.size, newBytes.size());
  EXPECT_EQ(linked.crc, Crc32(newBytes.data(), newBytes.size()));
  ASSERT_TRUE(ReplaceFileByLink(source.c_str(), target.c_str(), &linked, nullptr));
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"incoming.bin", "zt100101.dll"}));
  ASSERT_TRUE(WriteFileReplacing(source.c_str(), oldBytes.data(), 7, nullptr, 0, Durability::kAtCommit));
  EXPECT_EQ(ReadFileBytes(source), Bytes(7, 0x11));
  EXPECT_EQ(ReadFileBytes(target), newBytes);

  // Bytes that are not the expected ones replace nothing, and so does a missing source.
  FileDigest wrong = linked;
  wrong.crc ^= 1;
  EXPECT_FALSE(ReplaceFileByLink(target.c_str(), source.c_str(), &wrong, nullptr));
  EXPECT_FALSE(ReplaceFileByLink((dir / "missing").c_str(), source.c_str(), nullptr, nullptr));
  EXPECT_EQ(ReadFileBytes(source), Bytes(7, 0x11));
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"incoming.bin", "zt100101.dll"}));
}

// The digest of a second name read by a reader's workers: the same calls as a plain one apart
// from the reads, which are as many; the same digest; and a read that fails anywhere fails the
// link as a plain one's does, with the target as it was and no temporary left.
TEST_F(ReplacementTest, ALinkWhoseDigestWorkersShareMakesTheSameCallsAndFails)
{
  Bytes large(5 * 1024 * 1024 + 321);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  WriteFileBytes(source, large);
  StretchReader reader(3, 1);
  uint64_t firstRead = 0;
  const auto run = [&](StretchReader* with, std::vector<std::string>* calls, uint64_t* reads, FileDigest* digest) {
    FaultInjector counter(FaultMode::kCountOnly, 0);
    ASSERT_TRUE(ReplaceFileByLink(source.c_str(), target.c_str(), nullptr, digest, with));
    for (const test::CallRecord& r : counter.log()) {
      if (std::string(r.call) == "read") {
        if (*reads == 0) firstRead = r.number;
        ++*reads;
      } else {
        calls->push_back(std::string(r.call) + " " + r.path);
      }
    }
  };
  std::vector<std::string> plainCalls;
  std::vector<std::string> sharedCalls;
  uint64_t plainReads = 0;
  uint64_t sharedReads = 0;
  FileDigest plain;
  FileDigest shared;
  run(nullptr, &plainCalls, &plainReads, &plain);
  WriteFileBytes(target, oldBytes);
  run(&reader, &sharedCalls, &sharedReads, &shared);
  EXPECT_GT(reader.Workers(), 0u);
  EXPECT_EQ(sharedCalls, plainCalls);
  EXPECT_EQ(sharedReads, plainReads);
  EXPECT_EQ(shared.size, large.size());
  EXPECT_EQ(shared.crc, Crc32(large.data(), large.size()));
  EXPECT_EQ(shared.crc, plain.crc);

  // The reads are numbered one after another, nothing else between them: the nth fails.
  for (const uint64_t nth : {uint64_t{0}, sharedReads / 2, sharedReads - 1}) {
    SCOPED_TRACE("read " + std::to_string(nth) + " fails");
    WriteFileBytes(target, oldBytes);
    FaultInjector injector(FaultMode::kFailOnce, firstRead + nth);
    FileDigest none;
    EXPECT_FALSE(ReplaceFileByLink(source.c_str(), target.c_str(), nullptr, &none, &reader));
    EXPECT_TRUE(injector.reached());
    EXPECT_EQ(ReadFileBytes(target), oldBytes);
    EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"incoming.bin", "zt100101.dll"}));
  }
}

// Where no second name can be made the file is copied, as tested against the expected digest.
TEST_F(ReplacementTest, ASourceGivenNoSecondNameIsCopied)
{
  FileDigest expected{newBytes.size(), Crc32(newBytes.data(), newBytes.size())};
  FileDigest done;
  {
    FaultInjector injector(FaultMode::kFailFromThenOn, 1);
    EXPECT_EQ(ReplaceFileByLinkOrCopy(source.c_str(), target.c_str(), &expected, &done), Replacement::kFailed);
  }
  EXPECT_EQ(ReadFileBytes(target), oldBytes);
  uint64_t linkCall = 0;
  {
    FaultInjector counter(FaultMode::kCountOnly, 0);
    ASSERT_EQ(ReplaceFileByLinkOrCopy(source.c_str(), target.c_str(), &expected, &done), Replacement::kLinked);
    for (const auto& r : counter.log()) {
      if (std::string(r.call) == "linkFile") linkCall = r.number;
    }
  }
  ASSERT_NE(linkCall, 0u);
  WriteFileBytes(target, oldBytes);
  {
    FaultInjector injector(FaultMode::kFailOnce, linkCall);
    EXPECT_EQ(ReplaceFileByLinkOrCopy(source.c_str(), target.c_str(), &expected, &done), Replacement::kCopied);
    EXPECT_TRUE(injector.reached());
  }
  EXPECT_EQ(ReadFileBytes(target), newBytes);
  EXPECT_EQ(done.crc, expected.crc);
  // The copy is a file of its own: replacing the source leaves it.
  WriteFileBytes(source, {1});
  EXPECT_EQ(ReadFileBytes(target), newBytes);
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"incoming.bin", "zt100101.dll"}));
}

TEST_F(ReplacementTest, CopyMakesMissingFoldersAndDigestsAnEmptyFile)
{
  const std::string deep = dir / "a/b/c.bin";
  WriteFileBytes(source, {});
  FileDigest copied;
  ASSERT_TRUE(ReplaceFileByCopy(source.c_str(), deep.c_str(), nullptr, &copied));
  EXPECT_TRUE(ReadFileBytes(deep).empty());
  EXPECT_EQ(copied.size, 0u);
  EXPECT_EQ(copied.crc, 0xFFFFFFFFu);
  EXPECT_FALSE(ReplaceFileByCopy((dir / "missing").c_str(), target.c_str(), nullptr, nullptr));
  EXPECT_EQ(ReadFileBytes(target), oldBytes);
  FileDigest none;
  EXPECT_FALSE(DigestOfFile((dir / "missing").c_str(), &none));
}

TEST_F(ReplacementTest, WriteFlushedAtCommitLeavesTheFlushToTheFolderPass)
{
  {
    FaultInjector injector(FaultMode::kCountOnly, 0);
    ASSERT_TRUE(
        WriteFileReplacing(target.c_str(), newBytes.data(), newBytes.size(), nullptr, 0, Durability::kAtCommit));
    for (const auto& r : injector.log()) {
      EXPECT_NE(std::string(r.call), "flush");
      EXPECT_NE(std::string(r.call), "flushDirectory");
    }
  }
  EXPECT_EQ(ReadFileBytes(target), newBytes);
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"incoming.bin", "zt100101.dll"}));
}

// A target held open by another program so that no rename can replace it (Windows, without
// delete sharing): only a write-back, which its backup can undo, writes it in place.
TEST_F(ReplacementTest, OnlyAWriteAtCommitRewritesATargetHeldByAnother)
{
  FileHandle held = HoldFileForTest(target.c_str());
  ASSERT_NE(held, nullptr);
  const bool now = WriteFileReplacing(target.c_str(), newBytes.data(), 10);
  const Bytes afterNow = ReadFileBytes(target);
  const bool atCommit =
      WriteFileReplacing(target.c_str(), newBytes.data(), 20, newBytes.data(), 5, Durability::kAtCommit);
  EXPECT_TRUE(FileClose(held));
  EXPECT_TRUE(atCommit);
  EXPECT_EQ(ReadFileBytes(target), Bytes(25, 0x22));
#if defined(_WIN32)
  EXPECT_FALSE(now);
  EXPECT_EQ(afterNow, oldBytes);
#else
  EXPECT_TRUE(now);
  EXPECT_EQ(afterNow, Bytes(10, 0x22));
#endif
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"incoming.bin", "zt100101.dll"}));
}

// A write-back over a target held so, when the target has a second name (a backup's): writing
// it in place would change the backup too, so it is refused and both names keep their bytes.
TEST_F(ReplacementTest, AHeldTargetWithASecondNameIsNeverRewrittenInPlace)
{
  const std::string backup = dir / "backup.dll";
  ASSERT_TRUE(LinkFileAs(target.c_str(), backup.c_str()));
  FileHandle held = HoldFileForTest(target.c_str());
  ASSERT_NE(held, nullptr);
  const bool written = WriteFileReplacing(target.c_str(), newBytes.data(), 20, nullptr, 0, Durability::kAtCommit);
  const Bytes afterWrite = ReadFileBytes(target);
  EXPECT_TRUE(FileClose(held));
  EXPECT_EQ(ReadFileBytes(backup), oldBytes);
#if defined(_WIN32)
  EXPECT_FALSE(written);
  EXPECT_EQ(afterWrite, oldBytes);
#else
  EXPECT_TRUE(written);  // no holder keeps a rename from replacing it here
  EXPECT_EQ(afterWrite, Bytes(20, 0x22));
#endif
}

// Each named file of the folder is flushed, then the folder; a flush that fails makes the answer
// false, and the others are still made.
TEST(FileFlush, FlushesTheNamedFilesThenTheFolder)
{
  test::ScratchDir dir;
  for (const char* name : {"zt100101.dll", "zt100104.dll", "zt100170.dll"}) WriteFileBytes(dir / name, {1});
  const std::string folder = dir.path();
  const char* names[] = {"zt100104.dll", "zt100170.dll"};
  std::vector<uint64_t> flushCalls;  // the numbers of every flush of the pass
  {
    FaultInjector injector(FaultMode::kCountOnly, 0, true);
    ASSERT_TRUE(FlushFiles(folder.c_str(), names, 2));
    std::vector<std::string> order;
    for (const auto& r : injector.log()) {
      order.push_back(std::string(r.call) + " " + fs::path(r.path).filename().string());
      flushCalls.push_back(r.number);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"flushFile zt100104.dll", "flushFile zt100170.dll", "flushDirectory "}));
  }
  for (const uint64_t failing : flushCalls) {
    FaultInjector injector(FaultMode::kFailOnce, failing);
    EXPECT_FALSE(FlushFiles(folder.c_str(), names, 2)) << "call " << failing;
    EXPECT_EQ(injector.calls(), 3u) << "call " << failing;  // the rest are still made
  }
  const char* missing[] = {"zt100105.dll"};
  EXPECT_FALSE(FlushFiles(folder.c_str(), missing, 1));
  EXPECT_TRUE(FlushFiles(folder.c_str(), nullptr, 0));
  EXPECT_FALSE(FlushFiles((dir / "missing/").c_str(), nullptr, 0));
  EXPECT_FALSE(FlushFiles(nullptr, names, 2));
}

TEST(LeftoverTemporaries, OnlyPrefixedFilesOfTheFolderGo)
{
  test::ScratchDir dir;
  for (const char* name : {"~new.zt100101.dll", "~new.build.marker", "zt100101.dll", "x~new.y", "~ne"}) {
    WriteFileBytes(dir / name, {1});
  }
  test::MakeFolders(dir / "~new.folder/inner");
  WriteFileBytes(dir / "~new.folder/~new.deeper", {2});
  RemoveLeftoverTemporaries(dir.path().c_str());
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"x~new.y", "zt100101.dll", "~ne", "~new.folder"}));
  EXPECT_TRUE(FileExistsForTest(dir / "~new.folder/~new.deeper"));
  RemoveLeftoverTemporaries((dir / "missing/").c_str());  // nothing to list: nothing happens
}

}  // namespace
}  // namespace kdx
