// Many host threads calling every export of the loaded library at once, while one build moves the
// store from one version to the next and refused builds leave it as it was: every answer names
// one of the two versions, never a torn or third one, and none goes back behind the build.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/memory.h"
#include "engine/slot_table.h"
#include "format/update_record.h"
#include "frame/test_hooks.h"
#include "kdx30952.h"
#include "loaded_library.h"
#include "modules/container.h"
#include "support/scratch.h"
#include "support/store_writer.h"
#include "support/writers.h"

namespace kdx::test {
namespace {

using BuildFn = unsigned(KDX_CALL*)(const char*, unsigned);
using VersionFn = unsigned(KDX_CALL*)(char*);
using FileListFn = unsigned(KDX_CALL*)(unsigned, char**, unsigned*, const char*, const char*);
using ReleaseFn = void(KDX_CALL*)(char*);
using RequestFn = unsigned(KDX_CALL*)(unsigned*, char*, char*);
using ReloadFn = unsigned(KDX_CALL*)(void);

const std::string kSep(1, kPathSeparator);
const std::string kUrl = std::string(KDX_UPDATE_SERVER) + "/cgi-bin/zt911022";

// The store starts at A; the one good build takes it to B. The refused builds aim at C, so a
// damaged image that got through would show as a third version.
const DataVersion kA = Version(2, 6, 1205);
const DataVersion kB = Version(2, 6, 1206);
const DataVersion kC = Version(2, 6, 1207);
const char* const kTextA = "2.6.1205.000000";
const char* const kTextB = "2.6.1206.000000";
const char* const kGoodUpdateName = "zt100101.dll.2.6.1205-2.6.1206";
// Where a successful build files the update: its version folder and shortened name.
const char* const kFiledUpdate = "zt822012/2.6.1205/zt100101.dll.2.6.1205";
constexpr uint32_t kAppendedKey = 0x40;  // above the keys 1 and 4 of table 101 in a sound store

constexpr int kThreads = 16;
constexpr int kCallsPerThread = 625;  // 10 000 export calls in all
// Thread 0 makes the good build, threads 1 to 3 one refused build each before it, threads 4 to 6
// one each after it.
constexpr int kBuilder = 0;
constexpr int kRefusedBefore = 3;
constexpr int kRefusedAfter = 3;
// The builder's calls before its build, so that the old version is seen for a while.
constexpr int kBuilderWarmUp = 150;
constexpr int kLiveFiles = 31;  // thirty modules and the record

// Input slots of fn_DFBuild: 520 bytes each.
std::vector<char> Slots(const std::vector<std::string>& paths)
{
  std::vector<char> slots(paths.size() * KDX_PATH_SLOT_SIZE, '\0');
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].size() >= KDX_PATH_SLOT_SIZE) std::abort();
    std::memcpy(&slots[i * KDX_PATH_SLOT_SIZE], paths[i].c_str(), paths[i].size() + 1);
  }
  return slots;
}

// An update image of table 101 appending one record, covering the versions first to second.
Bytes AppendImage(const DataVersion& first, const DataVersion& second, uint32_t key, bool badRecordCrc = false,
                  bool badImageCrc = false)
{
  ImageSpec desc;
  desc.first = first;
  desc.second = second;
  desc.kind = 101;
  desc.payload = UpdateRecordBytes(101, OP_APPEND, 0, KeyRecord(key, RecordWidthOf(101)), 0x5D, badRecordCrc);
  desc.badCrc = badImageCrc;
  return ImageBytes(desc);
}

// The damaged images of the refused builds, one per refusing thread of each group.
struct Damage {
  const char* name;
  Bytes image;
};
std::vector<Damage> Damages()
{
  Bytes truncated = AppendImage(kC, kC, kAppendedKey + 1);
  truncated.pop_back();  // the payload length now runs past the image's end
  return {{"image CRC-32", AppendImage(kC, kC, kAppendedKey + 1, false, true)},
          {"record CRC-16", AppendImage(kC, kC, kAppendedKey + 1, true, false)},
          {"truncated image", truncated}};
}

enum Phase { kNone, kAtA, kAtB, kWrong };

// One answer of the library as a thread saw it, with where it lay against the good build.
struct Answer {
  Phase phase = kNone;
  int failedBuilds = -1;  // from the update request; -1 when the call tells none
  bool startedAfterBuild = false;
  bool endedBeforeBuild = false;
  std::string what;  // the call and, when wrong, what it answered
};

class ConcurrencyTest : public ::testing::Test {
 protected:
  std::string Root() const { return StoreRootOf(dir_.path()); }
  std::string LiveFolder() const { return Root() + "zt822013" + kSep; }
  // A path as the file list gives it.
  std::string Listed(const std::string& relative) const
  {
    std::string path = Root() + relative;
    for (char& c : path)
      if (c == '/') c = kPathSeparator;
    return path;
  }

  void SetUp() override
  {
    StoreFixture::SoundAt(kA, 0, Version(2, 6, 100)).Write(LiveFolder());

    // The good build: the incoming record at B and an update of table 101 from A to B.
    const std::string good = incoming_ / ("good" + kSep);
    MakeFolders(good);
    WriteFileBytes(good + "zt100170.dll", InfoRecordBytes(kB, Version(2, 6, 100), 0));
    goodUpdate_ = AppendImage(kB, kB, kAppendedKey);
    WriteFileBytes(good + kGoodUpdateName, goodUpdate_);
    goodSlots_ = Slots({good + "zt100170.dll", good + kGoodUpdateName});

    // The refused builds: each damage in a folder of its own with the incoming record at C.
    const std::vector<Damage> damages = Damages();
    for (size_t i = 0; i < damages.size(); ++i) {
      const std::string folder = incoming_ / ("damaged" + std::to_string(i) + kSep);
      MakeFolders(folder);
      WriteFileBytes(folder + "zt100170.dll", InfoRecordBytes(kC, Version(2, 6, 100), 0));
      WriteFileBytes(folder + "zt100101.dll.2.6.1207-2.6.1207", damages[i].image);
      refusedSlots_.push_back(Slots({folder + "zt100170.dll", folder + "zt100101.dll.2.6.1207-2.6.1207"}));
      damageNames_.push_back(damages[i].name);
    }

    library_ = std::make_unique<LoadedLibrary>(dir_.path());
    ASSERT_TRUE(library_->loaded());
    build_ = library_->Export<BuildFn>("fn_DFBuild");
    version_ = library_->Export<VersionFn>("kdx30952_0001");
    fileList_ = library_->Export<FileListFn>("kdx30952_0004");
    release_ = library_->Export<ReleaseFn>("kdx30952_0005");
    request_ = library_->Export<RequestFn>("kdx30952_0007");
    reload_ = library_->Export<ReloadFn>("kdx30952_0008");
    mostInLock_ = library_->Export<TestMostThreadsInLockFn>("kdx30952_TestMostThreadsInLock");
    ASSERT_TRUE(build_ && version_ && fileList_ && release_ && request_ && reload_ && mostInLock_);
  }

  Answer AskVersion() const
  {
    char text[64];
    std::memset(text, '#', sizeof text);
    const unsigned result = version_(text);
    text[sizeof text - 1] = '\0';
    Answer answer;
    answer.what = "kdx30952_0001 " + std::to_string(result) + " " + text;
    if (result == 0 && std::strcmp(text, kTextA) == 0)
      answer.phase = kAtA;
    else if (result == 0 && std::strcmp(text, kTextB) == 0)
      answer.phase = kAtB;
    else
      answer.phase = kWrong;
    return answer;
  }

  Answer AskRequest() const
  {
    unsigned kind = 77;
    char url[256];
    char query[128];
    std::memset(url, '#', sizeof url);
    std::memset(query, '#', sizeof query);
    const unsigned result = request_(&kind, url, query);
    url[sizeof url - 1] = '\0';
    query[sizeof query - 1] = '\0';
    Answer answer;
    answer.phase = kWrong;
    answer.what = "kdx30952_0007 " + std::to_string(result) + " " + std::to_string(kind) + " " + url + " " + query;
    if (result != 0 || kind != 2 || url != kUrl) return answer;
    for (const auto& [phase, text] : {std::pair{kAtA, kTextA}, std::pair{kAtB, kTextB}}) {
      const std::string prefix = std::string("zt400001=0&zt400002=") + text + "&zt400003=";
      const std::string q = query;
      if (q.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string count = q.substr(prefix.size());
      if (count.empty() || count.size() > 2 || count.find_first_not_of("0123456789") != std::string::npos) continue;
      answer.phase = phase;
      answer.failedBuilds = std::stoi(count);
    }
    return answer;
  }

  // Client at A: the store at A answers that the client is up to date; at B it lists the filed
  // update and the record. Client far behind: the full list of the live files either way.
  Answer AskFileList(bool clientAtA) const
  {
    char sentinel = 0;
    char* block = &sentinel;
    unsigned count = 12345;
    const unsigned result = fileList_(0, &block, &count, clientAtA ? "2.6.1205" : "2.6.1000", "0");
    Answer answer;
    answer.phase = kWrong;
    answer.what = std::string("kdx30952_0004 ") + (clientAtA ? "client at A " : "old client ") +
                  std::to_string(result) + " count " + std::to_string(count);
    if (result == DFE_SAME_VERSION) {
      if (clientAtA && block == &sentinel && count == 12345) answer.phase = kAtA;
      return answer;
    }
    if (result != 0 || block == nullptr || block == &sentinel) return answer;
    const auto slot = [&](unsigned i) { return std::string(block + size_t{i} * KDX_PATH_SLOT_SIZE); };
    if (clientAtA) {
      if (count == 2 && slot(0) == Listed(kFiledUpdate) && slot(1) == Listed("zt822013/zt100170.dll"))
        answer.phase = kAtB;
    } else if (count == kLiveFiles && slot(0) == Listed("zt822013/zt100101.dll") &&
               slot(count - 1) == Listed("zt822013/zt100139.dll")) {
      answer.phase = kNone;  // the same list at A and at B
    }
    if (answer.phase == kWrong) answer.what += " first " + slot(0);
    release_(block);
    return answer;
  }

  ScratchDir dir_;
  ScratchDir incoming_;
  Bytes goodUpdate_;
  std::vector<char> goodSlots_;
  std::vector<std::vector<char>> refusedSlots_;
  std::vector<std::string> damageNames_;
  std::unique_ptr<LoadedLibrary> library_;
  BuildFn build_ = nullptr;
  VersionFn version_ = nullptr;
  FileListFn fileList_ = nullptr;
  ReleaseFn release_ = nullptr;
  RequestFn request_ = nullptr;
  ReloadFn reload_ = nullptr;
  TestMostThreadsInLockFn mostInLock_ = nullptr;
};

TEST_F(ConcurrencyTest, QueriesSeeOneVersionOrTheNextWhileBuildsRunAndRefusedBuildsChangeNothing)
{
  std::atomic<bool> go{false};
  std::atomic<bool> buildStarted{false};
  std::atomic<bool> buildReturned{false};
  std::atomic<int> refusedBeforeDone{0};
  std::vector<std::vector<Answer>> answers(kThreads);
  // Results of the builds, and what the builder saw just before its build.
  std::atomic<unsigned> goodResult{0xFFFFFFFFu};
  std::vector<unsigned> refusedResults(kThreads, 0);
  std::vector<int> refusedDuringPhase(kThreads, kNone);
  Answer beforeBuild;

  const auto run = [&](int t) {
    while (!go.load()) std::this_thread::yield();
    std::vector<Answer>& log = answers[t];
    const bool refusesBefore = t >= 1 && t <= kRefusedBefore;
    const bool refusesAfter = t > kRefusedBefore && t <= kRefusedBefore + kRefusedAfter;
    bool refusalPending = refusesBefore || refusesAfter;
    bool built = false;
    int calls = 0;
    // Every call that tells a version is logged with where it lay against the good build.
    const auto note = [&](auto&& ask) {
      const bool startedAfter = buildReturned.load();
      Answer answer = ask();
      answer.startedAfterBuild = startedAfter;
      answer.endedBeforeBuild = !buildStarted.load();
      log.push_back(answer);
      return answer;
    };
    while (calls < kCallsPerThread) {
      const int left = kCallsPerThread - calls;
      // The calls kept for the builds still to come: no ordinary step may use them up.
      const int reserved = (refusalPending ? 1 : 0) + (t == kBuilder && !built ? 4 : 0);
      const int spare = left - reserved;
      if (t == kBuilder && !built &&
          ((calls >= kBuilderWarmUp && refusedBeforeDone.load() == kRefusedBefore) || spare == 0)) {
        while (refusedBeforeDone.load() < kRefusedBefore) std::this_thread::yield();
        // Every earlier refused build is in the live record now; no later one has started.
        (void)reload_();
        beforeBuild = note([&] { return AskRequest(); });
        buildStarted.store(true);
        goodResult.store(build_(goodSlots_.data(), 2));
        buildReturned.store(true);
        (void)note([&] { return AskVersion(); });
        built = true;
        calls += 4;
        continue;
      }
      if (refusalPending && calls >= 10 + 5 * t && (refusesBefore || buildReturned.load() || spare == 0)) {
        while (refusesAfter && !buildReturned.load()) std::this_thread::yield();
        const int damage = (t - 1) % kRefusedBefore;
        refusedResults[t] = build_(refusedSlots_[damage].data(), 2);
        if (refusesBefore) refusedBeforeDone.fetch_add(1);
        refusedDuringPhase[t] = refusesBefore ? kAtA : kAtB;
        refusalPending = false;
        ++calls;
        continue;
      }
      switch ((calls + t) % 5) {
        case 0:
          (void)note([&] { return AskVersion(); });
          ++calls;
          break;
        case 1:
          (void)note([&] { return AskRequest(); });
          ++calls;
          break;
        case 2:
        case 3:
          if (spare < 2) {
            (void)note([&] { return AskVersion(); });
            ++calls;
          } else {
            // kdx30952_0004 and, when it handed a block over, kdx30952_0005.
            const Answer answer = note([&] { return AskFileList(((calls + t) % 5) == 2); });
            calls += answer.phase == kAtA ? 1 : 2;
          }
          break;
        default:
          (void)reload_();
          ++calls;
          break;
      }
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, t);
  go.store(true);
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(goodResult.load(), 0u);
  for (int t = 1; t <= kRefusedBefore + kRefusedAfter; ++t) {
    SCOPED_TRACE(std::string(damageNames_[(t - 1) % kRefusedBefore]) +
                 (refusedDuringPhase[t] == kAtA ? " before the good build" : " after the good build"));
    EXPECT_EQ(refusedResults[t], DFE_BAD_DATA);
  }
  // Just before the good build the store was at A and had counted the earlier refused builds.
  EXPECT_EQ(beforeBuild.phase, kAtA) << beforeBuild.what;
  EXPECT_EQ(beforeBuild.failedBuilds, kRefusedBefore) << beforeBuild.what;

  size_t seenA = 0;
  size_t seenB = 0;
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    Phase last = kAtA;
    int lastCount[] = {0, 0, 0, 0};
    int wrong = 0;
    for (const Answer& answer : answers[t]) {
      if (answer.phase == kNone) continue;
      // A few wrong answers are shown in full; the count says how many there were.
      if (answer.phase == kWrong) {
        if (++wrong <= 3) ADD_FAILURE() << "answer of neither version: " << answer.what;
        continue;
      }
      (answer.phase == kAtA ? seenA : seenB) += 1;
      if (answer.startedAfterBuild) {
        EXPECT_EQ(answer.phase, kAtB) << "after the build: " << answer.what;
      }
      if (answer.endedBeforeBuild) {
        EXPECT_EQ(answer.phase, kAtA) << "before the build: " << answer.what;
      }
      EXPECT_GE(answer.phase, last) << "back behind B: " << answer.what;
      last = answer.phase;
      if (answer.failedBuilds >= 0) {
        // Within a version the count only rises, and only by that version's refused builds.
        EXPECT_GE(answer.failedBuilds, lastCount[answer.phase]) << answer.what;
        EXPECT_LE(answer.failedBuilds, answer.phase == kAtA ? kRefusedBefore : kRefusedAfter) << answer.what;
        lastCount[answer.phase] = answer.failedBuilds;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
  EXPECT_GT(seenA, 0u);
  EXPECT_GT(seenB, 0u);
  EXPECT_EQ(mostInLock_(), 1);

  // The store at B verifies, with exactly the refused builds after the good one counted.
  EXPECT_EQ(reload_(), 0u);
  const Answer finalVersion = AskVersion();
  EXPECT_EQ(finalVersion.phase, kAtB) << finalVersion.what;
  const Answer finalRequest = AskRequest();
  EXPECT_EQ(finalRequest.phase, kAtB) << finalRequest.what;
  EXPECT_EQ(finalRequest.failedBuilds, kRefusedAfter) << finalRequest.what;
  // Table 101 holds its records and the one appended by the good build, stamped B; the update
  // was filed once.
  uint8_t* records = nullptr;
  size_t length = 0;
  DataVersion stamped{};
  ASSERT_TRUE(ReadModuleFile((LiveFolder() + "zt100101.dll").c_str(), &records, &length, &stamped));
  Bytes expected = StoreFixture::Sound(2).Table(101);
  AppendRecord(&expected, KeyRecord(kAppendedKey, RecordWidthOf(101)));
  EXPECT_EQ(Bytes(records, records + length), expected);
  Release(records);
  EXPECT_EQ(stamped.build, kB.build);
  EXPECT_EQ(ReadFileBytes(Listed(kFiledUpdate)), goodUpdate_);
}

// An update of a few kilobytes whose nested bundles all point their entries at one image (3^32
// visits, were they followed) is refused at its first bundle, so the store lock is free again at
// once: a version query from another thread is answered, and the store is as it was but for the
// count of failed builds. A build that walked the bundles would keep this test from ever ending.
TEST_F(ConcurrencyTest, ABundleBombIsRefusedAtOnceWhileAnotherThreadsQueryIsAnswered)
{
  Bytes image = AppendImage(kC, kC, kAppendedKey + 1);
  for (int level = 0; level < 32; ++level) {
    Bytes payload;
    for (int e = 0; e < 3; ++e) {
      PutU32(payload, 0);
      PutVersion(payload, kC);
      PutU32(payload, 3 * 28);
      PutU32(payload, static_cast<uint32_t>(image.size()));
    }
    payload.insert(payload.end(), image.begin(), image.end());
    ImageSpec desc;
    desc.first = kB;
    desc.second = kC;
    desc.kind = static_cast<uint16_t>(0x8000 | 3);
    desc.payload = payload;
    image = ImageBytes(desc);
  }
  ASSERT_LE(image.size(), 4400u);
  const std::string folder = incoming_ / ("bomb" + kSep);
  MakeFolders(folder);
  WriteFileBytes(folder + "zt100170.dll", InfoRecordBytes(kC, Version(2, 6, 100), 0));
  WriteFileBytes(folder + "zt100000.dll.2.6.1206-2.6.1207", image);
  const std::vector<char> slots = Slots({folder + "zt100170.dll", folder + "zt100000.dll.2.6.1206-2.6.1207"});
  const auto before = ReadFolderFiles(LiveFolder());

  unsigned buildResult = 0;
  Answer query;
  std::thread builder([&] { buildResult = build_(slots.data(), 2); });
  std::thread asker([&] { query = AskVersion(); });
  builder.join();
  asker.join();
  EXPECT_EQ(buildResult, DFE_BAD_DATA);
  EXPECT_EQ(query.phase, kAtA) << query.what;
  auto after = ReadFolderFiles(LiveFolder());
  EXPECT_EQ(after.size(), before.size());
  after.erase("zt100170.dll");
  auto expected = before;
  expected.erase("zt100170.dll");
  EXPECT_EQ(after, expected);
  // A failed build leaves the state in memory; a reload reads the raised count.
  EXPECT_EQ(reload_(), 0u);
  const Answer request = AskRequest();
  EXPECT_EQ(request.phase, kAtA) << request.what;
  EXPECT_EQ(request.failedBuilds, 1) << request.what;
}

}  // namespace
}  // namespace kdx::test
