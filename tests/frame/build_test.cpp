// The build export through the loaded library: its frame (lock, refusals), a whole-file
// installation that commits and reloads, and a fault that rolls back.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/test_hooks.h"
#include "kdx30952.h"
#include "loaded_library.h"
#include "platform/file_calls.h"
#include "support/scratch.h"
#include "support/store_writer.h"
#include "support/writers.h"

namespace kdx::test {
namespace {

using BuildFn = unsigned(KDX_CALL*)(const char*, unsigned);
using VersionFn = unsigned(KDX_CALL*)(char*);
using RequestFn = unsigned(KDX_CALL*)(unsigned*, char*, char*);
using ReloadFn = unsigned(KDX_CALL*)(void);

const std::string kSep(1, kPathSeparator);

// Input slots of fn_DFBuild: 520 bytes each.
std::vector<char> Slots(const std::vector<std::string>& paths)
{
  std::vector<char> slots(paths.size() * KDX_PATH_SLOT_SIZE, '\0');
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_LT(paths[i].size(), KDX_PATH_SLOT_SIZE);
    std::memcpy(&slots[i * KDX_PATH_SLOT_SIZE], paths[i].c_str(), paths[i].size() + 1);
  }
  return slots;
}

class BuildTest : public ::testing::Test {
 protected:
  std::string Root() const { return StoreRootOf(dir_.path()); }
  std::string LiveFolder() const { return Root() + "zt822013" + kSep; }

  static StoreFixture Store(const DataVersion& version, uint32_t failedBuilds = 0)
  {
    return StoreFixture::SoundAt(version, failedBuilds, Version(2, 6, 100));
  }

  void Load()
  {
    library_ = std::make_unique<LoadedLibrary>(dir_.path());
    ASSERT_TRUE(library_->loaded());
    build_ = library_->Export<BuildFn>("fn_DFBuild");
    version_ = library_->Export<VersionFn>("kdx30952_0001");
    request_ = library_->Export<RequestFn>("kdx30952_0007");
    reload_ = library_->Export<ReloadFn>("kdx30952_0008");
    ASSERT_TRUE(build_ && version_ && request_ && reload_);
  }

  std::string VersionText() const
  {
    char text[64] = {};
    EXPECT_EQ(version_(text), 0u);
    return text;
  }
  std::string Query() const
  {
    unsigned kind = 0;
    char url[256] = {};
    char query[128] = {};
    EXPECT_EQ(request_(&kind, url, query), 0u);
    return query;
  }

  // Whole module files and the record of a store at `version`, received into incoming/.
  std::vector<std::string> ReceiveWholeFiles(const DataVersion& version, const std::vector<std::string>& names)
  {
    const std::string incoming = incoming_.path();
    Store(version).Write(incoming);
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back(incoming + name);
    return paths;
  }

  ScratchDir dir_;
  ScratchDir incoming_;
  std::unique_ptr<LoadedLibrary> library_;
  BuildFn build_ = nullptr;
  VersionFn version_ = nullptr;
  RequestFn request_ = nullptr;
  ReloadFn reload_ = nullptr;
};

TEST_F(BuildTest, NoInputsAreRefusedWithoutTouchingTheStore)
{
  Store(Version(2, 6, 1205)).Write(LiveFolder());
  ASSERT_NO_FATAL_FAILURE(Load());
  const std::vector<char> slots = Slots({incoming_ / "zt100101.dll"});
  EXPECT_EQ(build_(slots.data(), 0), DFE_INVALID_ARG);
  EXPECT_EQ(build_(nullptr, 1), DFE_INVALID_ARG);
  EXPECT_FALSE(FileExistsForTest(Root() + "backup" + kSep + "zt100170.dll"));
  EXPECT_EQ(Query(), "zt400001=0&zt400002=2.6.1205.000000&zt400003=0");
}

TEST_F(BuildTest, AWholeFileInstallationCommitsAndReloadsTheState)
{
  Store(Version(2, 6, 1205), 2).Write(LiveFolder());
  // Something in a staging folder, which a whole-file installation empties.
  const std::string staged = Root() + "zt822015" + kSep + "zt100000.dll.2.6.1-2.6.2";
  MakeFolders(Root() + "zt822015");
  WriteFileBytes(staged, {1, 2, 3});
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(VersionText(), "2.6.1205.000000");

  const std::vector<char> slots = Slots(ReceiveWholeFiles(Version(2, 6, 1206, 5), {"zt100170.dll", "zt100101.dll"}));
  EXPECT_EQ(build_(slots.data(), 2), 0u);

  // The state was reloaded by the build itself: the merged record's version, the count reset.
  EXPECT_EQ(VersionText(), "2.6.1206.000005");
  EXPECT_EQ(Query(), "zt400001=0&zt400002=2.6.1206.000005&zt400003=0");
  EXPECT_EQ(ReadFileBytes(LiveFolder() + "zt100101.dll"), ReadFileBytes(incoming_ / "zt100101.dll"));
  EXPECT_FALSE(FileExistsForTest(staged));
  EXPECT_TRUE(FileExistsForTest(Root() + "backup" + kSep + "zt100101.dll"));
}

TEST_F(BuildTest, AFaultDuringTheBuildRollsBackAndCountsAFailedBuild)
{
  Store(Version(2, 6, 1205)).Write(LiveFolder());
  ASSERT_NO_FATAL_FAILURE(Load());
  auto setFaultPoint = library_->Export<TestSetBuildFaultPointFn>("kdx30952_TestSetBuildFaultPoint");
  ASSERT_NE(setFaultPoint, nullptr);
  const std::vector<uint8_t> liveModule = ReadFileBytes(LiveFolder() + "zt100101.dll");

  const std::vector<char> slots = Slots(ReceiveWholeFiles(Version(2, 6, 1206), {"zt100170.dll", "zt100101.dll"}));
  setFaultPoint(1);
  const unsigned result = build_(slots.data(), 2);
  setFaultPoint(0);
  EXPECT_EQ(result, DFE_BUILD_FAULT);

  // The live files are those from before the run; the state in memory was not reloaded.
  EXPECT_EQ(ReadFileBytes(LiveFolder() + "zt100101.dll"), liveModule);
  EXPECT_EQ(VersionText(), "2.6.1205.000000");
  EXPECT_EQ(Query(), "zt400001=0&zt400002=2.6.1205.000000&zt400003=0");
  // The failed build was counted in the live record, seen after a reload.
  EXPECT_EQ(reload_(), 0u);
  EXPECT_EQ(Query(), "zt400001=0&zt400002=2.6.1205.000000&zt400003=1");

  // The lock was left: the next build runs and commits.
  EXPECT_EQ(build_(slots.data(), 2), 0u);
  EXPECT_EQ(VersionText(), "2.6.1206.000000");
}

}  // namespace
}  // namespace kdx::test
