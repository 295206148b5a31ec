// The one rule for received names, and the build's classification and filing holding to it: each
// name of the table is what ClassifyReceivedName says, the build reads exactly the files it
// takes, and filing puts exactly the files it files where the rule says.
#include "pipeline/received_name.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "common/failure_reason.h"
#include "pipeline/pipeline.h"
#include "platform/file_calls.h"
#include "engine/state.h"
#include "support/file_call_hook.h"
#include "support/scratch.h"
#include "support/store_writer.h"
#include "support/writers.h"

namespace kdx {
namespace {

namespace fs = std::filesystem;
using test::Version;

const std::string kSep(1, kPathSeparator);

struct NameCase {
  std::string name;
  ReceivedKind kind;
  bool taken;  // handed to the build
  bool plain;  // 12 characters
  // Where filing puts it below the store root ("" for nowhere), with '/' between its folders and name.
  std::string filed;
};

constexpr ReceivedKind kRecord = ReceivedKind::kRecord;
constexpr ReceivedKind kWhole = ReceivedKind::kWholeModule;
constexpr ReceivedKind kPackage = ReceivedKind::kPackage;
constexpr ReceivedKind kUpdate = ReceivedKind::kModuleUpdate;
constexpr ReceivedKind kLeftOut = ReceivedKind::kLeftOut;

const std::vector<NameCase>& NameCases()
{
  static const std::vector<NameCase> cases = {
    // The information file: its name at either end, letter case aside; taken by its number.
    {"zt100170.dll", kRecord, true, true, ""},
    {"ZT100170.DLL.1.2.3", kRecord, true, false, ""},
    {"zt100000zt100170.dll", kRecord, true, false, ""},
    {"zt100250zt100170.DLL", kRecord, false, false, ""},
    // 12 characters: a whole module file when numbered 101 to 199, else a package or nothing.
    {"zt100101.dll", kWhole, true, true, ""},
    {"ZT100199.DLL", kWhole, true, true, ""},
    {"zt100357.dll", kWhole, true, true, ""},  // 101 in its low eight bits
    {"zt100200.dll", kLeftOut, false, true, ""},
    {"zt100100.dll", kLeftOut, false, true, ""},
    {"zt100pkg.dat", kPackage, true, true, "zt822015/zt100pkg.dat"},
    // Packages: numbered 0 in all 32 bits, filed under their own names.
    {"zt100000_2.6.837767.pkg", kPackage, true, false, "zt822015/zt100000_2.6.837767.pkg"},
    {"ZT100PKG-1.2.3", kPackage, true, false, "zt822015/ZT100PKG-1.2.3"},
    {"zt1004294967296.x", kPackage, true, false, "zt822015/zt1004294967296.x"},
    // 256 is 0 to the build, not to filing, which finds no version after 13 characters.
    {"zt100256-x", kLeftOut, true, false, ""},
    // Module updates: a version after the 13-character stem; the build takes 101 to 199.
    {"zt100101.dll.1.2.3-1.2.4", kUpdate, true, false, "zt822012/1.2.3/zt100101.dll.1.2.3"},
    {"zt100199.dll.1.2.3.4", kUpdate, true, false, "zt822012/1.2.3/zt100199.dll.1.2.3"},
    {"zt100101.dll.1.2.3.", kUpdate, true, false, "zt822012/1.2.3/zt100101.dll.1.2.3"},
    {"zt100001.dll.1.2.3", kUpdate, false, false, "zt822012/1.2.3/zt100001.dll.1.2.3"},
    {"zt100100.dll.1.2.3", kUpdate, false, false, "zt822012/1.2.3/zt100100.dll.1.2.3"},
    {"zt100200.dll.1.2.3", kUpdate, false, false, "zt822012/1.2.3/zt100200.dll.1.2.3"},
    {"zt100356.dll.1.2.3", kUpdate, false, false, "zt822012/1.2.3/zt100356.dll.1.2.3"},
    {"zt100357.dll.1.2.3", kUpdate, true, false, "zt822012/1.2.3/zt100357.dll.1.2.3"},
    {"zt100-12.dll.1.2.3", kUpdate, false, false, "zt822012/1.2.3/zt100-12.dll.1.2.3"},
    {"zt100-155.dl.1.2.3", kUpdate, true, false, "zt822012/1.2.3/zt100-155.dl.1.2.3"},  // -155 is 101
    // No version of three fields after the stem, or no more than the stem.
    {"zt100101.dll.1.2", kLeftOut, true, false, ""},
    {"zt100101.dll.x", kLeftOut, true, false, ""},
    {"zt100101.dll.", kLeftOut, true, false, ""},
    {"zt100101.dll1", kLeftOut, true, false, ""},
  // A trailing dot Windows would drop from the name.
#if defined(_WIN32)
    {"zt100pkg.", kLeftOut, true, false, ""},
#else
    {"zt100pkg.", kPackage, true, false, "zt822015/zt100pkg."},
#endif
  };
  return cases;
}

TEST(ClassifyReceivedName, AnswersEachNameOfTheTable)
{
  for (const NameCase& c : NameCases()) {
    SCOPED_TRACE(c.name);
    const ReceivedName got = ClassifyReceivedName(c.name.data(), c.name.size());
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.taken, c.taken);
    EXPECT_EQ(got.plain, c.plain);
    if (c.kind == kUpdate) {
      EXPECT_EQ("zt822012/" + std::to_string(got.version.major) + "." + std::to_string(got.version.minor) + "." +
                    std::to_string(got.version.build) + "/" + got.filedName,
                c.filed);
    } else {
      EXPECT_STREQ(got.filedName, "");
    }
    EXPECT_EQ(got.leftOut == LeftOut::kNone, c.kind != kLeftOut);
  }
  // Only the length counts: what follows it is not part of the name.
  const char text[] = "zt100101.dll.1.2.3-1.2.4";
  EXPECT_EQ(ClassifyReceivedName(text, 12).kind, kWhole);
  EXPECT_EQ(ClassifyReceivedName(text, 5).kind, kPackage);
  EXPECT_EQ(ClassifyReceivedName(text, 0).kind, kLeftOut);
  EXPECT_EQ(ClassifyReceivedName(text, 0).leftOut, LeftOut::kUnfitName);
  EXPECT_EQ(ClassifyReceivedName(nullptr, 0).kind, kLeftOut);
  const std::string tooLong(600, 'a');
  EXPECT_EQ(ClassifyReceivedName(tooLong.data(), tooLong.size()).leftOut, LeftOut::kUnfitName);
}

// Each name received beside the record and a package that keeps the build incremental: the
// build reads the file once when it takes it (it applies it; a name ending in the record's is
// the record, which the first input already is), filing once more when it files it, and the
// filed copy is where the table says.
TEST(ClassifyReceivedName, TheBuildAndFilingHoldToIt)
{
  for (const NameCase& c : NameCases()) {
    SCOPED_TRACE(c.name);
#if defined(_WIN32)
    if (c.name.back() == '.') continue;  // no such file can be made to receive
#endif
    test::ScratchDir dir;
    const std::string root = dir / ("ZT11" + kSep);
    test::StoreFixture::SoundAt(Version(1, 2, 3)).Write(root + "zt822013" + kSep);
    test::MakeBuildFolders(root);
    const std::string recv = dir / ("received" + kSep);
    const std::string named = recv + "named" + kSep;
    test::MakeFolders(named);
    // Changes nothing when applied; its versions end below the store's.
    const test::Bytes noOp = test::StreamImage(0x8000, {0}, Version(1, 2, 1), Version(1, 2, 2));
    test::WriteFileBytes(recv + "zt100170.dll", test::InfoRecordBytes(Version(1, 2, 4), Version(1, 2, 0), 0));
    test::WriteFileBytes(recv + "zt100noop.upd", noOp);
    test::WriteFileBytes(named + c.name, noOp);
    const std::vector<std::string> inputs = {recv + "zt100170.dll", recv + "zt100noop.upd", named + c.name};
    const std::vector<char> slots = test::InputSlots(inputs);
    StoreState state{};
    test::FileCallHook hook;
    ASSERT_EQ(RunBuildPipeline(root.c_str(), slots.data(), 3, &state), 0u)
        << FailureCheckText(LastFailureReason().check);
    ClearStoreState(&state);

    std::string lower = c.name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool endsWithRecord = lower.size() >= 12 && lower.compare(lower.size() - 12, 12, "zt100170.dll") == 0;
    const size_t builtReads = c.taken && !endsWithRecord ? 1 : 0;
    const size_t filedReads = c.filed.empty() ? 0 : 1;
    EXPECT_EQ(hook.ReadsOf(named + c.name), builtReads + filedReads);
    size_t filedFiles = 0;
    for (const char* folder : {"zt822015", "zt822012"}) {
      for (const auto& entry : fs::recursive_directory_iterator(root + folder)) {
        if (!entry.is_regular_file() || entry.path().filename() == "zt100noop.upd") continue;
        ++filedFiles;
        EXPECT_EQ(fs::relative(entry.path(), root).generic_string(), c.filed);
        EXPECT_EQ(test::ReadFileBytes(entry.path().string()), noOp);
      }
    }
    EXPECT_EQ(filedFiles, filedReads);
  }
}

}  // namespace
}  // namespace kdx
