// The version, update-request and file-list queries through the loaded library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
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

using VersionFn = unsigned(KDX_CALL*)(char*);
using FileListFn = unsigned(KDX_CALL*)(unsigned, char**, unsigned*, const char*, const char*);
using ReleaseFn = void(KDX_CALL*)(char*);
using RequestFn = unsigned(KDX_CALL*)(unsigned*, char*, char*);
using ReloadFn = unsigned(KDX_CALL*)(void);

const std::string kUrl = std::string(KDX_UPDATE_SERVER) + "/cgi-bin/zt911022";
const std::string kUnusableQuery = "zt400001=0&zt400002=0.0.0.000000&zt400003=3";
const std::string kSep(1, kPathSeparator);

// The live files of a written store in the live store's key order: module code 0 first by
// number (the record file, number 170, among them), then by module code.
const uint32_t kLiveKeyOrder[] = {101, 103, 104, 105, 106, 107, 108, 159, 168, 169, 170, 111, 112, 120, 121, 124,
                                  125, 123, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139};

std::string FileName(uint32_t moduleNumber) { return ModuleFileName(moduleNumber); }

class QueryTest : public ::testing::Test {
 protected:
  std::string Root() const { return StoreRootOf(dir_.path()); }
  std::string LiveFolder() const { return Root() + "zt822013" + kSep; }
  std::string PackageFolder() const { return Root() + "zt822015" + kSep; }

  static StoreFixture Store(const DataVersion& version, uint32_t failedBuilds = 0)
  {
    return StoreFixture::SoundAt(version, failedBuilds, Version(2, 6, 100));
  }

  // A kept package in the package folder: an update image covering builds first to last.
  // kind 0x8000 is a bundle (module code 0); a module number gives that module's code.
  void WritePackage(const std::string& name, uint32_t firstBuild, uint32_t lastBuild, uint16_t kind = 0x8000)
  {
    ImageSpec desc;
    desc.first = Version(2, 6, firstBuild);
    desc.second = Version(2, 6, lastBuild);
    desc.kind = kind;
    desc.payload = {1, 2, 3, 4};
    MakeFolders(PackageFolder());
    WriteFileBytes(PackageFolder() + name, ImageBytes(desc));
  }

  void Load()
  {
    library_ = std::make_unique<LoadedLibrary>(dir_.path());
    ASSERT_TRUE(library_->loaded());
    version_ = library_->Export<VersionFn>("kdx30952_0001");
    fileList_ = library_->Export<FileListFn>("kdx30952_0004");
    release_ = library_->Export<ReleaseFn>("kdx30952_0005");
    request_ = library_->Export<RequestFn>("kdx30952_0007");
    reload_ = library_->Export<ReloadFn>("kdx30952_0008");
    ASSERT_TRUE(version_ && fileList_ && release_ && request_ && reload_);
  }

  std::string VersionText() const
  {
    char text[64];
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(version_(text), 0u);
    return text;
  }

  struct Request {
    unsigned kind;
    std::string url;
    std::string query;
  };
  Request UpdateRequest() const
  {
    unsigned kind = 77;
    char url[256];
    char query[128];
    std::memset(url, '#', sizeof url);
    std::memset(query, '#', sizeof query);
    EXPECT_EQ(request_(&kind, url, query), 0u);
    return {kind, url, query};
  }

  struct FileList {
    unsigned result;
    std::vector<std::string> paths;
  };
  // Calls the file-list export. On success the listed paths are collected and the block is
  // released; on failure nothing may have been written.
  FileList List(unsigned moduleCode, const char* client, const char* count) const
  {
    char sentinel = 0;
    char* block = &sentinel;
    unsigned slots = 12345;
    FileList out{fileList_(moduleCode, &block, &slots, client, count), {}};
    if (out.result != 0) {
      EXPECT_EQ(block, &sentinel);
      EXPECT_EQ(slots, 12345u);
      return out;
    }
    EXPECT_NE(block, nullptr);
    if (block == nullptr) return out;
    for (unsigned i = 0; i < slots; ++i) {
      const std::string path(block + size_t{i} * KDX_PATH_SLOT_SIZE);
      if (kPathSeparator != '/') {
        EXPECT_EQ(path.find('/'), std::string::npos) << path;
      }
      out.paths.push_back(path);
    }
    release_(block);
    return out;
  }

  std::vector<std::string> LivePaths(uint32_t moduleCodeFilter) const
  {
    std::vector<std::string> paths;
    for (uint32_t number : kLiveKeyOrder) {
      const bool coded = (number >= 111 && number <= 139);
      if (coded && moduleCodeFilter != 0 && !(moduleCodeFilter == 0x1406 && number == 131)) continue;
      paths.push_back(LiveFolder() + FileName(number));
    }
    return paths;
  }
  std::string RecordPath() const { return LiveFolder() + "zt100170.dll"; }

  ScratchDir dir_;
  std::unique_ptr<LoadedLibrary> library_;
  VersionFn version_ = nullptr;
  FileListFn fileList_ = nullptr;
  ReleaseFn release_ = nullptr;
  RequestFn request_ = nullptr;
  ReloadFn reload_ = nullptr;
};

TEST_F(QueryTest, SoundStoreAnswersItsVersionAndRequest)
{
  Store(Version(2, 6, 1205, 0)).Write(LiveFolder());
  ASSERT_NO_FATAL_FAILURE(Load());
  EXPECT_EQ(VersionText(), "2.6.1205.000000");
  Request request = UpdateRequest();
  EXPECT_EQ(request.kind, 2u);
  EXPECT_EQ(request.url, kUrl);
  EXPECT_EQ(request.query, "zt400001=0&zt400002=2.6.1205.000000&zt400003=0");

  // The serial and the failed-build count as the store has them, after a reload.
  Store(Version(2, 6, 1205, 42), 2).Write(LiveFolder());
  EXPECT_EQ(reload_(), 0u);
  EXPECT_EQ(VersionText(), "2.6.1205.000042");
  EXPECT_EQ(UpdateRequest().query, "zt400001=0&zt400002=2.6.1205.000042&zt400003=2");
}

TEST_F(QueryTest, TheLiveStoreIsVerifiedOnEveryCall)
{
  const StoreFixture sound = Store(Version(2, 6, 1205));
  sound.Write(LiveFolder());
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(VersionText(), "2.6.1205.000000");

  struct Case {
    const char* what;
    void (*damage)(const std::string& live, const StoreFixture& sound);
    const char* version;
  };
  const Case cases[] = {
      {"a table out of order (DFE_BAD_DATA)",
       [](const std::string& live, const StoreFixture& s) {
         StoreFixture damaged = s;
         damaged.Table(101).clear();
         AppendRecord(&damaged.Table(101), KeyRecord(9, 8));
         AppendRecord(&damaged.Table(101), KeyRecord(3, 8));
         damaged.Write(live);
       },
       "0.0.0.3758099974"},
      {"a module file failing its checksum (DFE_READ_FAILED)",
       [](const std::string& live, const StoreFixture&) {
         std::vector<uint8_t> bytes = ReadFileBytes(live + "zt100131.dll");
         bytes.back() ^= 0x40;
         WriteFileBytes(live + "zt100131.dll", bytes);
       },
       "0.0.0.3758099972"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage(LiveFolder(), sound);
    EXPECT_EQ(VersionText(), c.version);
    Request request = UpdateRequest();
    EXPECT_EQ(request.kind, 2u);
    EXPECT_EQ(request.url, kUrl);
    EXPECT_EQ(request.query, kUnusableQuery);
    // Mended, the store answers again without a reload.
    sound.Write(LiveFolder());
    EXPECT_EQ(VersionText(), "2.6.1205.000000");
    EXPECT_EQ(UpdateRequest().query, "zt400001=0&zt400002=2.6.1205.000000&zt400003=0");
  }
}

TEST_F(QueryTest, AFailedAttachLoadIsReportedUntilTheNextReload)
{
  ASSERT_NO_FATAL_FAILURE(Load());
  EXPECT_EQ(VersionText(), "0.0.0.3758099972");
  Request request = UpdateRequest();
  EXPECT_EQ(request.kind, 2u);
  EXPECT_EQ(request.url, kUrl);
  EXPECT_EQ(request.query, kUnusableQuery);
  EXPECT_EQ(List(0, "2.6.1000", "0").result, DFE_READ_FAILED);

  // A store that appears on disk is not seen before the state is reloaded.
  Store(Version(2, 6, 1205)).Write(LiveFolder());
  EXPECT_EQ(VersionText(), "0.0.0.3758099972");
  EXPECT_EQ(reload_(), 0u);
  EXPECT_EQ(VersionText(), "2.6.1205.000000");
  EXPECT_EQ(List(0, "2.6.1000", "0").result, 0u);
}

TEST_F(QueryTest, AFaultWhileAnsweringGivesTheDefinedAnswers)
{
  Store(Version(2, 6, 1205), 1).Write(LiveFolder());
  ASSERT_NO_FATAL_FAILURE(Load());
  auto setGuardFault = library_->Export<TestSetGuardFaultFn>("kdx30952_TestSetGuardFault");
  ASSERT_NE(setGuardFault, nullptr);

  // A block obtained before the faults, released while they are raised.
  char* block = nullptr;
  unsigned slots = 0;
  ASSERT_EQ(fileList_(0, &block, &slots, "2.6.1000", "0"), 0u);

  setGuardFault(1);
  EXPECT_EQ(VersionText(), "0.0.0.3758099968");  // DFE_QUERY_FAULT
  // What the guarded part wrote before the fault stays; the query is that of an unusable store.
  Request request = UpdateRequest();
  EXPECT_EQ(request.kind, 2u);
  EXPECT_EQ(request.url, kUrl);
  EXPECT_EQ(request.query, kUnusableQuery);
  release_(block);
  setGuardFault(0);

  // Nothing was left held: the next answers are the store's own.
  EXPECT_EQ(VersionText(), "2.6.1205.000000");
  EXPECT_EQ(UpdateRequest().query, "zt400001=0&zt400002=2.6.1205.000000&zt400003=1");
}

TEST_F(QueryTest, FileListRefusesBadRequestsWithoutWritingAnything)
{
  Store(Version(2, 6, 1205)).Write(LiveFolder());
  ASSERT_NO_FATAL_FAILURE(Load());
  EXPECT_EQ(List(0, "2.6.1205.77", "0").result, DFE_SAME_VERSION);
  EXPECT_EQ(List(0, "2.6", "0").result, DFE_BAD_REQUEST);
  EXPECT_EQ(List(0, "2.7.0", "0").result, DFE_BAD_DATA);
  EXPECT_EQ(List(0, "3.0.0", "0").result, DFE_BAD_DATA);
  EXPECT_EQ(List(0, "2.6.1206", "0").result, DFE_BAD_DATA);
  EXPECT_EQ(List(0, nullptr, "0").result, DFE_BAD_REQUEST);
  EXPECT_EQ(List(0, "2.6.1000", nullptr).result, DFE_BAD_REQUEST);

  unsigned slots = 5;
  char* block = nullptr;
  EXPECT_EQ(fileList_(0, nullptr, &slots, "2.6.1000", "0"), DFE_BAD_REQUEST);
  EXPECT_EQ(slots, 5u);
  EXPECT_EQ(fileList_(0, &block, nullptr, "2.6.1000", "0"), DFE_BAD_REQUEST);
  EXPECT_EQ(block, nullptr);
}

// A store at build 106 whose base is older than every client below, with the kept packages of
// builds 104 to 105 and of build 106.
class PackageListTest : public QueryTest {
 protected:
  void SetUp() override
  {
    Store(Version(2, 6, 106)).Write(LiveFolder());
    WritePackage(kOlder, 104, 105);
    WritePackage(kNewer, 106, 106);
    ASSERT_NO_FATAL_FAILURE(Load());
  }
  std::string Package(const char* name) const { return PackageFolder() + name; }

  static constexpr const char* kOlder = "zt100000.dll.2.6.104-2.6.105";
  static constexpr const char* kNewer = "zt100000.dll.2.6.106-2.6.106";
};

TEST_F(PackageListTest, ClientsGetThePackagesThatLeadToTheStoreOrTheFullList)
{
  const std::vector<std::string> both = {Package(kOlder), Package(kNewer), RecordPath()};
  const std::vector<std::string> newerOnly = {Package(kNewer), RecordPath()};
  struct Case {
    unsigned moduleCode;
    const char* client;
    const char* count;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {0, "2.6.103", "0", both},
      {0, "2.6.105", "0", both},          // at the last build of a package spanning two builds
      {0, "2.6.102", "0", LivePaths(0)},  // the packages do not reach back to 102
      {0x1406, "2.6.105", "0", newerOnly},
      {0x1406, "2.6.103", "0", both},
      {0x1406, "2.6.102", "0", LivePaths(0x1406)},
      // The failed-build count read as a version field, unsigned.
      {0, "2.6.103", "3", LivePaths(0)},
      {0, "2.6.103", "-1", LivePaths(0)},
      {0, "2.6.103", "2", both},
      {0, "2.6.103", "abc", both},
      // A client older than the store's base version.
      {0, "2.5.105", "0", LivePaths(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " count " + c.count + " code " + std::to_string(c.moduleCode));
    const FileList list = List(c.moduleCode, c.client, c.count);
    EXPECT_EQ(list.result, 0u);
    EXPECT_EQ(list.paths, c.expected);
  }
}

TEST_F(QueryTest, IncrementalListFollowsTheCodesAndBuildsOfEachPackage)
{
  // A chain over builds 104 to 108: a bundle of build 104 alone, an image of module 131 (code
  // 0x1406) for 105 to 106 and one of module 120 (code 0x1101) for 107 to 108.
  Store(Version(2, 6, 108)).Write(LiveFolder());
  const char* bundle = "zt100000.dll.2.6.104-2.6.104";
  const char* p131 = "zt100131.dll.2.6.105-2.6.106";
  const char* p120 = "zt100120.dll.2.6.107-2.6.108";
  WritePackage(bundle, 104, 104);
  WritePackage(p131, 105, 106, 131);
  WritePackage(p120, 107, 108, 120);
  ASSERT_NO_FATAL_FAILURE(Load());
  const std::string b = PackageFolder() + bundle;
  const std::string m131 = PackageFolder() + p131;
  const std::string m120 = PackageFolder() + p120;
  const std::string record = RecordPath();
  struct Case {
    unsigned moduleCode;
    const char* client;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {0, "2.6.103", {b, m131, m120, record}},
      // At the only build of a package: not listed again.
      {0, "2.6.104", {m131, m120, record}},
      // At the last build of a package spanning two builds: listed again for every module only.
      {0, "2.6.106", {m131, m120, record}},
      {0x1406, "2.6.106", {record}},
      {0, "2.6.107", {m120, record}},
      // A package of another module code is passed over however old the client is; an uncoded
      // one is listed for any code.
      {0x1406, "2.6.104", {m131, record}},
      {0x1101, "2.6.104", {m120, record}},
      {0x0300, "2.6.104", {record}},
      {0x0300, "2.6.103", {b, record}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " code " + std::to_string(c.moduleCode));
    const FileList list = List(c.moduleCode, c.client, "0");
    EXPECT_EQ(list.result, 0u);
    EXPECT_EQ(list.paths, c.expected);
  }
}

TEST_F(PackageListTest, NoMemoryForTheSlotsLeavesTheCountOfSlotsAskedFor)
{
  auto failAfter = library_->Export<TestSetAllocationFailureAfterFn>("kdx30952_TestSetAllocationFailureAfter");
  ASSERT_NE(failAfter, nullptr);
  struct Case {
    const char* client;
    unsigned slotsAsked;
  };
  for (const Case& c : {Case{"2.6.102", 31u}, Case{"2.6.104", 3u}}) {
    SCOPED_TRACE(c.client);
    char sentinel = 0;
    char* block = &sentinel;
    unsigned slots = 0;
    failAfter(0);
    const unsigned result = fileList_(0, &block, &slots, c.client, "0");
    failAfter(-1);
    EXPECT_EQ(result, DFE_NO_MEMORY);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(slots, c.slotsAsked);
  }
  EXPECT_EQ(List(0, "2.6.104", "0").paths.size(), 3u);
}

TEST_F(QueryTest, WithoutKeptPackagesEveryClientGetsTheFullList)
{
  Store(Version(2, 6, 106)).Write(LiveFolder());
  ASSERT_NO_FATAL_FAILURE(Load());
  const std::string record = LiveFolder() + "zt100170.dll";
  EXPECT_EQ(record, Root() + "zt822013" + kSep + "zt100170.dll");
  for (const char* client : {"2.6.105", "2.6.50"}) {
    SCOPED_TRACE(client);
    const FileList list = List(0, client, "0");
    EXPECT_EQ(list.result, 0u);
    EXPECT_EQ(list.paths, LivePaths(0));
  }
}

TEST_F(QueryTest, AFilterThatNoFileMatchesListsTheUncodedFilesInAFullBlock)
{
  Store(Version(2, 6, 106)).Write(LiveFolder());
  ASSERT_NO_FATAL_FAILURE(Load());
  char* block = nullptr;
  unsigned count = 0;
  ASSERT_EQ(fileList_(0xBEEF, &block, &count, "2.6.50", "0"), 0u);
  ASSERT_NE(block, nullptr);
  const std::vector<std::string> uncoded = LivePaths(0xBEEF);
  ASSERT_EQ(count, uncoded.size());
  for (unsigned i = 0; i < count; ++i) EXPECT_EQ(std::string(block + i * KDX_PATH_SLOT_SIZE), uncoded[i]);
  // The block holds a slot for every live file; those behind the filled ones are empty.
  for (size_t i = count; i < std::size(kLiveKeyOrder); ++i) EXPECT_EQ(block[i * KDX_PATH_SLOT_SIZE], '\0');
  release_(block);
}

TEST_F(QueryTest, QueriesAndReloadsFromSeveralThreadsAreSerialised)
{
  Store(Version(2, 6, 1205)).Write(LiveFolder());
  ASSERT_NO_FATAL_FAILURE(Load());
  auto mostInLock = library_->Export<TestMostThreadsInLockFn>("kdx30952_TestMostThreadsInLock");
  ASSERT_NE(mostInLock, nullptr);

  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) {
          if (reload_() != 0) wrong.fetch_add(1);
          continue;
        }
        char text[64];
        if (version_(text) != 0 || std::string(text) != "2.6.1205.000000") wrong.fetch_add(1);
        char* block = nullptr;
        unsigned count = 0;
        if (fileList_(0, &block, &count, "2.6.1000", "0") != 0 || count != std::size(kLiveKeyOrder) ||
            std::string(block + (count - 1) * KDX_PATH_SLOT_SIZE) != LiveFolder() + "zt100139.dll")
          wrong.fetch_add(1);
        release_(block);
      }
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(mostInLock(), 1);
}

}  // namespace
}  // namespace kdx::test
