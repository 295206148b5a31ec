// UUIDs, local time and its hook, module and program paths, the file-cache hint.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/file_calls.h"
#include "platform/shared_library.h"
#include "platform/system.h"
#include "support/scratch.h"

namespace kdx {
namespace {

TEST(Uuid, FreshRandomUuidsInTheWindowsByteOrder)
{
  std::set<std::vector<uint8_t>> seen;
  for (int i = 0; i < 64; ++i) {
    uint8_t bytes[16];
    ASSERT_TRUE(NewUuid(bytes));
    // Version 4 in Data3's high nibble (byte 7, Data3 being little-endian), variant 10xx.
    EXPECT_EQ(bytes[7] >> 4, 4) << i;
    EXPECT_EQ(bytes[8] >> 6, 2) << i;
    seen.insert(std::vector<uint8_t>(bytes, bytes + 16));
  }
  EXPECT_EQ(seen.size(), 64u);
}

bool FixedTime(LocalTime* out)
{
  *out = LocalTime{2031, 12, 31, 23, 59, 58};
  return true;
}

bool BrokenClock(LocalTime*) { return false; }

TEST(LocalClock, HookAnswersUntilClearedThenTheClockDoes)
{
  LocalTime t{};
  SetLocalTimeHook(FixedTime);
  ASSERT_TRUE(GetLocalTime(&t));
  EXPECT_EQ(t.year, 2031);
  EXPECT_EQ(t.month, 12);
  EXPECT_EQ(t.day, 31);
  EXPECT_EQ(t.hour, 23);
  EXPECT_EQ(t.minute, 59);
  EXPECT_EQ(t.second, 58);
  SetLocalTimeHook(BrokenClock);
  EXPECT_FALSE(GetLocalTime(&t));
  SetLocalTimeHook(nullptr);
  ASSERT_TRUE(GetLocalTime(&t));
  EXPECT_GE(t.year, 2024);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
  EXPECT_LE(t.hour, 23);
  EXPECT_LE(t.minute, 59);
  EXPECT_LE(t.second, 61);
}

TEST(ModulePath, TheTestProgramIsItsOwnModule)
{
  // The tests are linked into one program, so the module of any of its functions is the program.
  char module[1024];
  char program[1024];
  ASSERT_TRUE(GetModulePath(reinterpret_cast<const void*>(&FixedTime), module, sizeof module));
  ASSERT_TRUE(GetProgramPath(program, sizeof program));
  EXPECT_STREQ(module, program);
  EXPECT_GT(RootPrefixLength(program), 0u) << program;
  EXPECT_TRUE(PathExists(program));

  // A buffer with room for the terminator is enough; one byte less is refused, never cut.
  const size_t len = std::strlen(program);
  std::vector<char> exact(len + 1);
  EXPECT_TRUE(GetProgramPath(exact.data(), exact.size()));
  EXPECT_STREQ(exact.data(), program);
  EXPECT_TRUE(GetModulePath(reinterpret_cast<const void*>(&FixedTime), exact.data(), exact.size()));
  std::vector<char> shorter(len);
  EXPECT_FALSE(GetProgramPath(shorter.data(), shorter.size()));
  EXPECT_FALSE(GetModulePath(reinterpret_cast<const void*>(&FixedTime), shorter.data(), shorter.size()));
  EXPECT_FALSE(GetProgramPath(program, 0));
}

// The hint leaves every name as it was: a file reads the same, a folder, a missing name and no
// name are passed over.
TEST(FileCacheHint, ChangesNothingAnyNameHolds)
{
  test::ScratchDir dir;
  const std::vector<uint8_t> bytes(300000, 0x5A);
  test::WriteFileBytes(dir / "file", bytes);
  test::MakeFolders(dir / "folder");
  for (const std::string name : {"file", "folder", "missing"}) DropCachedPages((dir / name).c_str());
  DropCachedPages(nullptr);
  EXPECT_EQ(test::ReadFileBytes(dir / "file"), bytes);
  EXPECT_EQ(KindOfPath((dir / "folder").c_str()), PathKind::kFolder);
  EXPECT_FALSE(PathExists((dir / "missing").c_str()));
}

}  // namespace
}  // namespace kdx
