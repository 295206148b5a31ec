// Interrupted and failing builds. A build is ended at every file operation in turn (in a child
// process), or run with one file operation failing once or from then on; the store is then
// attached afresh (recovery and load) and the live store must be, byte for byte, the old store
// or the new one, never anything else: the old one with the failed-build count raised wherever
// a build had begun to change it. The same for the recovery itself, and for a real full disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pipeline/build_marker.h"
#include "pipeline/pipeline.h"
#include "pipeline/recovery.h"
#include "common/bytes.h"
#include "common/paths.h"
#include "engine/slot_table.h"
#include "format/update_record.h"
#include "platform/child_process.h"
#include "platform/file_calls.h"
#include "platform/shared_library.h"
#include "store/atomic_file.h"
#include "store/layout.h"
#include "store/ownership.h"
#include "engine/state.h"
#include "support/fault_injection.h"
#include "support/file_call_hook.h"
#include "support/scratch.h"
#include "support/store_writer.h"
#include "support/writers.h"

namespace kdx {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::FaultInjector;
using test::FaultMode;
using test::StoreFixture;
using test::Version;

const std::string kSep(1, kPathSeparator);
const DataVersion kStoreVersion = Version(1, 2, 3, 5);
const DataVersion kTarget = Version(1, 2, 4, 6);
constexpr uint32_t kOldCount = 3;

// The builds the loops run, each on a fresh small store of thirty sound tables.
enum class Scenario {
  kOneTable,   // an update image appending a record to table 101
  kAllTables,  // thirty whole module files
  kRefused,    // an update image the build applies and the verification refuses: rolled back
  kNoRecord,   // kOneTable on a store without a record, which the build creates
  kNewTable,   // kAllTables on a store without table 131, whose file the build adds
  kFiled,      // kOneTable with a package and a file the build leaves out, all three filed
};

// A store without a record has no count to raise: a failed build leaves it exactly as it was.
bool CountsFailures(Scenario s) { return s != Scenario::kNoRecord; }
bool WholeFiles(Scenario s) { return s == Scenario::kAllTables || s == Scenario::kNewTable; }

const char* NameOf(Scenario s)
{
  switch (s) {
    case Scenario::kOneTable: return "one table";
    case Scenario::kAllTables: return "all thirty tables";
    case Scenario::kRefused: return "refused and rolled back";
    case Scenario::kNoRecord: return "one table on a store without a record";
    case Scenario::kNewTable: return "all thirty tables on a store without one";
    case Scenario::kFiled: return "one table, a package and a file left out, filed";
  }
  return "?";
}

// The folders of one store below a base folder: the store root and the received files.
struct Layout {
  explicit Layout(const std::string& folder)
      : base(folder),
        root(folder + "ZT11" + kSep),
        live(root + "zt822013/"),
        backup(root + "backup/"),
        recv(folder + "received" + kSep)
  {
  }
  std::string base, root, live, backup, recv;
};

// The received files of kFiled besides the record and the update, by name: a package (an update
// image the build applies without a change) and a module update numbered 1, which the build
// leaves out and filing files all the same.
const std::map<std::string, Bytes>& FiledInputs()
{
  static const std::map<std::string, Bytes> inputs = {
      {"zt100pack.upd", test::StreamImage(0x8000, {0}, Version(1, 2, 1), Version(1, 2, 2))},
      {"zt100001.dll.1.2.4", Bytes(5000, 0x6B)},
  };
  return inputs;
}

std::string WriteReceived(const Layout& l, const std::string& name, const Bytes& bytes)
{
  test::WriteFileBytes(l.recv + name, bytes);
  return l.recv + name;
}

// The thirty received whole files, in catalogue order.
void AddWholeFiles(const Layout& l, std::vector<std::string>* inputs)
{
  for (const test::StoreTable& t : test::kStoreTables) {
    inputs->push_back(l.recv + test::ModuleFileName(t.moduleNumber));
  }
}

// Writes the store and the scenario's received files afresh (whatever was there goes) and
// answers the inputs of the build.
std::vector<std::string> PrepareStore(const Layout& l, Scenario scenario)
{
  std::error_code ec;
  fs::remove_all(l.root, ec);
  fs::remove_all(l.recv, ec);
  StoreFixture::SoundAt(kStoreVersion, kOldCount).Write(l.live);
  for (const char* folder : {"backup", "zt822012", "zt822015", "zt822010", "zt822011", "zt822016"}) {
    test::MakeFolders(l.root + folder);
  }
  test::MakeFolders(l.recv);
  std::vector<std::string> inputs = {
      WriteReceived(l, "zt100170.dll", test::InfoRecordBytes(kTarget, Version(1, 2, 0), 0, 0x777))};
  const auto update = [&](uint32_t key) {
    const Bytes record = test::UpdateRecordBytes(101, OP_APPEND, 0, test::KeyRecord(key, 8), 0x5D);
    return WriteReceived(l, "zt100101.dll.1.2.3-1.2.4", test::StreamImage(101, record, kTarget, kTarget));
  };
  switch (scenario) {
    case Scenario::kNoRecord:
      fs::remove(l.live + kRecordFileName);
      inputs.push_back(update(0x40));
      break;
    case Scenario::kOneTable: inputs.push_back(update(0x40)); break;
    case Scenario::kFiled:
      inputs.push_back(update(0x40));
      for (const auto& [name, bytes] : FiledInputs()) inputs.push_back(WriteReceived(l, name, bytes));
      break;
    case Scenario::kRefused:
      // Key 0 after keys 1 and 4: applied and written, refused by the verification.
      inputs.push_back(update(0));
      break;
    case Scenario::kNewTable: fs::remove(l.live + "zt100131.dll"); [[fallthrough]];
    case Scenario::kAllTables: {
      StoreFixture whole = StoreFixture::Sound(3);
      whole.version = kTarget;
      whole.writeRecordFile = false;
      whole.Write(l.recv);
      AddWholeFiles(l, &inputs);
      break;
    }
  }
  return inputs;
}

std::vector<char> Slots(const std::vector<std::string>& paths)
{
  std::vector<char> slots(paths.size() * kPathSlotSize, '\0');
  for (size_t i = 0; i < paths.size(); ++i) paths[i].copy(slots.data() + i * kPathSlotSize, paths[i].size());
  return slots;
}

Result RunBuild(const Layout& l, const std::vector<std::string>& inputs)
{
  StoreState state{};
  const std::vector<char> slots = Slots(inputs);
  const auto count = static_cast<uint32_t>(inputs.size());
  const Result result = RunBuildPipeline(l.root.c_str(), slots.data(), count, &state);
  ClearStoreState(&state);
  return result;
}

using Files = std::map<std::string, Bytes>;

// The files of a folder by name; temporary files and the marker apart.
Files FilesOf(const std::string& folder, std::vector<std::string>* temporaries = nullptr)
{
  Files files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (IsTemporaryName(name.c_str())) {
      if (temporaries != nullptr) temporaries->push_back(name);
      continue;
    }
    files[name] = test::ReadFileBytes(entry.path().string());
  }
  return files;
}

uint32_t Word(const Bytes& b, size_t off) { return LoadU32(b.data() + off); }

// A record file's bytes with another failed-build count and the checksum made right again.
Bytes WithCount(Bytes record, uint32_t count)
{
  StoreU32(record.data() + 48, count);
  StoreU32(record.data() + 8, 0);
  uint32_t sum = 0;
  for (size_t off = 0; off < 56; off += 4) sum += Word(record, off);
  StoreU32(record.data() + 8, sum);
  return record;
}

// A module file without its per-file key: version, length and the descrambled records. Two
// writings of the same table differ only in their keys.
Bytes Unkeyed(const Bytes& file)
{
  if (file.size() < 28) return file;
  const Bytes scrambled(file.begin() + 28, file.end());
  Bytes out(file.begin(), file.begin() + 20);
  const Bytes plain = test::ScrambleForTest(scrambled, test::StartByteForTest(Word(file, 24)));
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

enum class Outcome { kOld, kOldCounted, kNew, kNewUnreset, kNeither };

const char* NameOf(Outcome o)
{
  switch (o) {
    case Outcome::kOld: return "old";
    case Outcome::kOldCounted: return "old, count raised";
    case Outcome::kNew: return "new";
    case Outcome::kNewUnreset: return "new, count not reset";
    case Outcome::kNeither: return "neither";
  }
  return "?";
}

// The two stores a build may leave: the old one and (for a build that succeeds) the new one.
struct Ends {
  Files old;
  Files fresh;  // empty for a refused build
  Result result = 0;
  uint64_t calls = 0;
  std::vector<test::CallRecord> log;  // of the run without faults

  Outcome Classify(const Files& live) const
  {
    const auto sameModules = [&](const Files& expected, bool unkeyed) {
      if (live.size() != expected.size() || live.count(kRecordFileName) != expected.count(kRecordFileName)) {
        return false;
      }
      for (const auto& [name, bytes] : expected) {
        if (name == kRecordFileName) continue;
        const auto found = live.find(name);
        if (found == live.end()) return false;
        if (unkeyed ? Unkeyed(found->second) != Unkeyed(bytes) : found->second != bytes) return false;
      }
      return true;
    };
    if (sameModules(old, false)) {
      if (old.count(kRecordFileName) == 0) return Outcome::kOld;
      const Bytes& record = live.at(kRecordFileName);
      const Bytes& oldRecord = old.at(kRecordFileName);
      if (record == oldRecord) return Outcome::kOld;
      if (record == WithCount(oldRecord, kOldCount + 1)) return Outcome::kOldCounted;
    }
    if (!fresh.empty() && sameModules(fresh, true)) {
      const Bytes& record = live.at(kRecordFileName);
      const Bytes& newRecord = fresh.at(kRecordFileName);
      if (record == newRecord) return Outcome::kNew;
      if (record == WithCount(newRecord, kOldCount)) return Outcome::kNewUnreset;
    }
    return Outcome::kNeither;
  }
};

// The old store, and the build run once without faults for the new one and its call count.
Ends EndsOf(const Layout& l, Scenario scenario)
{
  Ends ends;
  const std::vector<std::string> inputs = PrepareStore(l, scenario);
  ends.old = FilesOf(l.live);
  {
    FaultInjector counter(FaultMode::kCountOnly, 0);
    ends.result = RunBuild(l, inputs);
    ends.calls = counter.calls();
    ends.log = counter.log();
  }
  if (ends.result == 0) ends.fresh = FilesOf(l.live);
  return ends;
}

// Attaches afresh as the library does: recovery, then the load. Answers the recovery's result.
Result Attach(const Layout& l, Result* loaded = nullptr)
{
  // Counted only, so that the flushes stay out of the disk's way.
  FaultInjector passThrough(FaultMode::kCountOnly, 0);
  const Result recovered = RecoverInterruptedBuild(l.root.c_str());
  StoreState state{};
  const Result load = LoadStoreState(l.root.c_str(), &state);
  ClearStoreState(&state);
  if (loaded != nullptr) *loaded = load;
  return recovered;
}

bool MarkerPresent(const Layout& l) { return test::FileExistsForTest(l.backup + kBuildMarkerName); }

// What is left of interrupted replacements in the two folders the library replaces files in.
std::vector<std::string> Temporaries(const Layout& l)
{
  std::vector<std::string> names;
  FilesOf(l.live, &names);
  FilesOf(l.backup, &names);
  return names;
}

// --- child processes -----------------------------------------------------------------------

// A job for a child process: build or recover, ended at call `at`. Where there is no fork the
// test program is started again with the job in this variable and only the running test.
constexpr const char kChildVariable[] = "KDX_FAULT_CHILD";
constexpr int kChildCompleted = 0;

struct ChildJob {
  bool recover = false;
  Scenario scenario = Scenario::kOneTable;
  uint64_t at = 0;
  std::string base;
};

int RunJob(const ChildJob& job)
{
  const Layout l(job.base);
  std::vector<std::string> inputs;
  if (!job.recover) {
    // The inputs the parent prepared; only their paths are formed here.
    inputs.push_back(l.recv + "zt100170.dll");
    if (WholeFiles(job.scenario)) {
      AddWholeFiles(l, &inputs);
    } else {
      inputs.push_back(l.recv + "zt100101.dll.1.2.3-1.2.4");
    }
    if (job.scenario == Scenario::kFiled) {
      for (const auto& entry : FiledInputs()) inputs.push_back(l.recv + entry.first);
    }
  }
  FaultInjector injector(FaultMode::kEndProcess, job.at);
  if (job.recover) {
    (void)RecoverInterruptedBuild(l.root.c_str());
  } else {
    (void)RunBuild(l, inputs);
  }
  return kChildCompleted;
}

int ForkedJob(void* context) { return RunJob(*static_cast<const ChildJob*>(context)); }

std::string Encode(const ChildJob& job)
{
  return std::string(job.recover ? "r" : "b") + "|" + std::to_string(static_cast<int>(job.scenario)) + "|" +
         std::to_string(job.at) + "|" + job.base;
}

bool Decode(const std::string& text, ChildJob* job)
{
  const size_t a = text.find('|');
  const size_t b = a == std::string::npos ? a : text.find('|', a + 1);
  const size_t c = b == std::string::npos ? b : text.find('|', b + 1);
  if (c == std::string::npos) return false;
  job->recover = text.substr(0, a) == "r";
  job->scenario = static_cast<Scenario>(std::stoi(text.substr(a + 1, b - a - 1)));
  job->at = std::stoull(text.substr(b + 1, c - b - 1));
  job->base = text.substr(c + 1);
  return true;
}

// In a started-again test program: does the job and ends before any test runs.
class ChildRole : public ::testing::Environment {
 public:
  void SetUp() override
  {
    const char* text = std::getenv(kChildVariable);
    if (text == nullptr) return;
    ChildJob job;
    std::_Exit(Decode(text, &job) ? RunJob(job) : 2);
  }
};
[[maybe_unused]] ::testing::Environment* const kChildRole = ::testing::AddGlobalTestEnvironment(new ChildRole);

// Runs the job in a child process: kEndedAtCallExitCode when it was ended at its call,
// kChildCompleted when it finished first.
int RunChild(const ChildJob& job)
{
  if (CanForkChild()) return RunInForkedChild(&ForkedJob, const_cast<ChildJob*>(&job));
  char program[kPathSlotSize];
  if (!GetProgramPath(program, sizeof program)) return -1;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const char* args[] = {filter.c_str()};
  const std::string value = Encode(job);
  return RunProgram(program, args, 1, kChildVariable, value.c_str());
}

// Where every crash point costs a new process (Windows, under Wine that is slow) the loops try
// about this many points per build, spread evenly over its calls; elsewhere every one.
constexpr uint64_t kPointsWithoutFork = 40;
constexpr uint64_t kFaultPointsWithoutFork = 50;

uint64_t StrideFor(uint64_t calls, uint64_t points) { return std::max<uint64_t>(1, calls / points); }

// The point after n: every stride-th call up to the last call of the run without faults, then
// each one after it until the run completes.
uint64_t NextPoint(uint64_t n, uint64_t stride, uint64_t calls)
{
  if (n >= calls) return n + 1;
  return std::min(n + stride, calls);
}

// --- the loops -------------------------------------------------------------------------------

struct Tally {
  uint64_t points = 0;
  std::map<Outcome, uint64_t> outcomes;
  uint64_t neither = 0;

  void Print(const char* what, Scenario scenario) const
  {
    std::string line;
    for (const auto& [outcome, n] : outcomes) {
      line += std::string(", ") + NameOf(outcome) + " " + std::to_string(n);
    }
    std::printf("[  tally   ] %s, %s: %llu points, %llu stores neither old nor new%s\n", what, NameOf(scenario),
                static_cast<unsigned long long>(points), static_cast<unsigned long long>(neither), line.c_str());
  }
};

class CrashTest : public ::testing::TestWithParam<Scenario> {
 protected:
  // The loops rewrite the store once per point: in memory where the system allows.
  test::ScratchDir dir{true};
  const Layout l{dir.path()};
};

// The build ended at call N for N = 1, 2, ... until it completes without reaching N.
TEST_P(CrashTest, BuildEndedAtEveryFileOperationLeavesTheOldOrTheNewStore)
{
  const Scenario scenario = GetParam();
  const Ends ends = EndsOf(l, scenario);
  ASSERT_EQ(ends.result, scenario == Scenario::kRefused ? DFE_BAD_DATA : 0u);
  const uint64_t stride = CanForkChild() ? 1 : StrideFor(ends.calls, kPointsWithoutFork);
  Tally tally;
  bool completed = false;
  for (uint64_t n = 1; !completed && n <= 2 * ends.calls + 10; n = NextPoint(n, stride, ends.calls)) {
    SCOPED_TRACE("ended at call " + std::to_string(n));
    (void)PrepareStore(l, scenario);
    ChildJob job;
    job.scenario = scenario;
    job.at = n;
    job.base = l.base;
    const int code = RunChild(job);
    ASSERT_TRUE(code == test::kEndedAtCallExitCode || code == kChildCompleted) << "child exit code " << code;
    completed = code == kChildCompleted;

    const bool marker = MarkerPresent(l);
    const Files before = FilesOf(l.live);
    Result loaded = 0;
    EXPECT_EQ(Attach(l, &loaded), 0u);
    const Files after = FilesOf(l.live);
    if (after.count(kRecordFileName) != 0) {
      EXPECT_EQ(loaded, 0u);
    }
    const Outcome outcome = ends.Classify(after);
    ++tally.points;
    ++tally.outcomes[outcome];

    bool allowed;
    if (completed) {
      // A whole run: what the run without faults left.
      allowed = outcome == (scenario == Scenario::kRefused ? Outcome::kOldCounted : Outcome::kNew) && !marker;
    } else if (marker) {
      // A build under way, or a rollback not finished: the old store comes back, counted once,
      // and whatever the build had created is gone.
      allowed = outcome == (CountsFailures(scenario) ? Outcome::kOldCounted : Outcome::kOld);
    } else {
      // Before the marker nothing live has changed; after it is gone the run has committed or
      // finished its rollback. The attach then changes nothing.
      allowed = after == before && (outcome == Outcome::kOld ||
                                    outcome == (scenario == Scenario::kRefused ? Outcome::kOldCounted : Outcome::kNew));
    }
    if (outcome == Outcome::kNeither) ++tally.neither;
    EXPECT_TRUE(allowed) << NameOf(outcome) << (marker ? " with a marker" : " without a marker");
    EXPECT_FALSE(MarkerPresent(l));
    EXPECT_EQ(Temporaries(l), std::vector<std::string>{});
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(completed);
  tally.Print("build ended at a file operation", scenario);
  EXPECT_EQ(tally.neither, 0u);
  RecordProperty("crash_points", static_cast<int>(tally.points));
  RecordProperty("neither_old_nor_new", static_cast<int>(tally.neither));
}

// The Nth file operation fails, once or from then on: a run that answers 0 has left the new
// store, every other one the old store.
TEST_P(CrashTest, BuildWithAFailingFileOperationAnswersForWhatItLeft)
{
  const Scenario scenario = GetParam();
  const Ends ends = EndsOf(l, scenario);
  const std::string record = l.live + kRecordFileName;
  const std::vector<std::string> recordPaths = {record, test::TemporaryOf(record)};
  // No child processes here, but under Wine every file operation is slow.
  const uint64_t stride = CanForkChild() ? 1 : StrideFor(ends.calls, kFaultPointsWithoutFork);
  for (const FaultMode mode : {FaultMode::kFailOnce, FaultMode::kFailFromThenOn}) {
    const char* modeName = mode == FaultMode::kFailOnce ? "failing once" : "failing from then on";
    Tally tally;
    bool completed = false;
    for (uint64_t n = 1; !completed && n <= 2 * ends.calls + 10; n = NextPoint(n, stride, ends.calls)) {
      SCOPED_TRACE(std::string(modeName) + " at call " + std::to_string(n));
      const std::vector<std::string> inputs = PrepareStore(l, scenario);
      Result result = 0;
      uint64_t firstFailed = 0;
      uint64_t commitPoint = 0;
      bool recordFailed = false;
      bool lockFailed = false;
      {
        FaultInjector injector(mode, n);
        result = RunBuild(l, inputs);
        completed = !injector.reached();
        firstFailed = injector.FirstFailed();
        commitPoint = injector.FirstSucceeded("deleteFile", std::string("backup/") + kBuildMarkerName);
        recordFailed = injector.AnyFailedOn(recordPaths);
        lockFailed = injector.AnyFailedOn({kStoreLockName});
      }
      // With the faults gone, as in a process started afresh.
      EXPECT_EQ(Attach(l), 0u);
      const Outcome outcome = ends.Classify(FilesOf(l.live));
      ++tally.points;
      ++tally.outcomes[outcome];
      if (outcome == Outcome::kNeither) ++tally.neither;

      if (completed) {
        EXPECT_EQ(result, ends.result);
      }
      if (result == 0) {
        // A sound build always passed its commit point; a count that could not be reset is
        // the one thing a fault after it may leave.
        EXPECT_NE(commitPoint, 0u);
        EXPECT_TRUE(outcome == Outcome::kNew || (outcome == Outcome::kNewUnreset && recordFailed)) << NameOf(outcome);
      } else {
        // A failed build: the old store, counted unless the record itself could not be written
        // (or there is none), with nothing the build created left in it, or the store's lock
        // could not be had (a build without it touches nothing).
        EXPECT_TRUE(outcome == Outcome::kOldCounted ||
                    (outcome == Outcome::kOld && (recordFailed || lockFailed || !CountsFailures(scenario))))
            << NameOf(outcome);
        // Nothing after the commit point fails a sound build. (A refused build removes its
        // marker at the end of its rollback instead.)
        if (scenario != Scenario::kRefused && commitPoint != 0) {
          EXPECT_LT(firstFailed, commitPoint);
        }
      }
      if (scenario == Scenario::kRefused) {
        EXPECT_NE(result, 0u);
      }
      EXPECT_FALSE(MarkerPresent(l));
      EXPECT_EQ(Temporaries(l), std::vector<std::string>{});
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(completed) << modeName;
    tally.Print(modeName, scenario);
    EXPECT_EQ(tally.neither, 0u);
  }
}

// The names kFiled files its inputs under, each with the bytes received.
std::map<std::string, Bytes> FiledTargets(const Layout& l)
{
  return {
      {l.root + "zt822015/zt100pack.upd", test::ReadFileBytes(l.recv + "zt100pack.upd")},
      {l.root + "zt822012/1.2.3" + kSep + "zt100101.dll.1.2.3",
       test::ReadFileBytes(l.recv + "zt100101.dll.1.2.3-1.2.4")},
      {l.root + "zt822012/1.2.4" + kSep + "zt100001.dll.1.2.4", test::ReadFileBytes(l.recv + "zt100001.dll.1.2.4")},
  };
}

// How many filed names hold the bytes received; false in *torn when one holds anything else.
size_t WholeFiled(const std::map<std::string, Bytes>& targets, bool* torn)
{
  size_t whole = 0;
  for (const auto& [path, bytes] : targets) {
    if (!test::FileExistsForTest(path)) continue;
    if (test::ReadFileBytes(path) == bytes) {
      ++whole;
    } else {
      *torn = true;
    }
  }
  return whole;
}

// What is left of interrupted filings in the package folder and the version folders.
std::vector<std::string> FilingTemporaries(const Layout& l)
{
  std::vector<std::string> names;
  FilesOf(l.root + "zt822015/", &names);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(l.root + "zt822012/", ec)) {
    if (entry.is_directory()) FilesOf(entry.path().string() + kSep, &names);
  }
  return names;
}

uint64_t CommitPointOf(const std::vector<test::CallRecord>& log)
{
  for (const test::CallRecord& r : log) {
    if (r.succeeded && std::string(r.call) == "deleteFile" &&
        test::EndsWith(r.path, std::string("backup/") + kBuildMarkerName))
      return r.number;
  }
  return 0;
}

// Filing ended at each file operation after the commit point, and each one failing once or from
// then on: every filed name is absent or holds the received bytes whole, never a part of them
// nor anything else; the next attach deletes what is left of the temporaries and keeps the new
// store.
TEST_F(CrashTest, FilingInterruptedAnywhereLeavesEachFiledNameAbsentOrWhole)
{
  const Ends ends = EndsOf(l, Scenario::kFiled);
  ASSERT_EQ(ends.result, 0u);
  const std::map<std::string, Bytes> targets = FiledTargets(l);
  bool torn = false;
  ASSERT_EQ(WholeFiled(targets, &torn), targets.size());
  const uint64_t commitPoint = CommitPointOf(ends.log);
  ASSERT_NE(commitPoint, 0u);
  const uint64_t stride = CanForkChild() ? 1 : StrideFor(ends.calls - commitPoint, kPointsWithoutFork);

  size_t partly = 0;  // points with some names filed and some not
  bool completed = false;
  for (uint64_t n = commitPoint + 1; !completed && n <= 2 * ends.calls + 10; n = NextPoint(n, stride, ends.calls)) {
    SCOPED_TRACE("ended at call " + std::to_string(n));
    (void)PrepareStore(l, Scenario::kFiled);
    ChildJob job;
    job.scenario = Scenario::kFiled;
    job.at = n;
    job.base = l.base;
    const int code = RunChild(job);
    ASSERT_TRUE(code == test::kEndedAtCallExitCode || code == kChildCompleted) << "child exit code " << code;
    completed = code == kChildCompleted;
    const size_t whole = WholeFiled(targets, &torn);
    EXPECT_FALSE(torn);
    if (whole != 0 && whole != targets.size()) ++partly;
    EXPECT_EQ(Attach(l), 0u);
    EXPECT_EQ(ends.Classify(FilesOf(l.live)), Outcome::kNew);
    EXPECT_EQ(WholeFiled(targets, &torn), whole);
    EXPECT_FALSE(torn);
    EXPECT_EQ(FilingTemporaries(l), std::vector<std::string>{});
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(partly, 0u) << "no point fell between two filings";

  for (const FaultMode mode : {FaultMode::kFailOnce, FaultMode::kFailFromThenOn}) {
    const char* modeName = mode == FaultMode::kFailOnce ? "failing once" : "failing from then on";
    completed = false;
    for (uint64_t n = commitPoint + 1; !completed && n <= 2 * ends.calls + 10; n = NextPoint(n, stride, ends.calls)) {
      SCOPED_TRACE(std::string(modeName) + " at call " + std::to_string(n));
      const std::vector<std::string> inputs = PrepareStore(l, Scenario::kFiled);
      Result result = ~0u;
      {
        FaultInjector injector(mode, n);
        result = RunBuild(l, inputs);
        completed = !injector.reached();
      }
      // Past the commit point nothing changes the run's answer.
      EXPECT_EQ(result, 0u);
      (void)WholeFiled(targets, &torn);
      EXPECT_FALSE(torn);
      // A failed copy deletes its temporary; only a deletion that fails too leaves it behind.
      if (mode == FaultMode::kFailOnce) {
        EXPECT_EQ(FilingTemporaries(l), std::vector<std::string>{});
      }
      EXPECT_EQ(Attach(l), 0u);
      EXPECT_EQ(FilingTemporaries(l), std::vector<std::string>{});
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(completed) << modeName;
  }
}

// The number of the last open for reading of a table of folder (not the record, which the
// commit itself reads) before call `before`, or 0.
uint64_t LastLiveReadBefore(const std::vector<test::CallRecord>& log, const std::string& folder, uint64_t before)
{
  uint64_t last = 0;
  for (const test::CallRecord& r : log) {
    if (r.number < before && std::string(r.call) == "openRead" && r.path.rfind(folder, 0) == 0 &&
        !test::EndsWith(r.path, kRecordFileName))
      last = r.number;
  }
  return last;
}

// The write-back leaves its files for one flush of the store after the verification: that flush
// comes before the commit point, and any of its flushes failing fails the build, rolled back.
TEST_F(CrashTest, FailedFlushOfTheWrittenBackStoreFailsTheBuildBeforeItsCommit)
{
  const Ends ends = EndsOf(l, Scenario::kOneTable);
  ASSERT_EQ(ends.result, 0u);
  uint64_t commitPoint = 0;
  uint64_t markerWritten = 0;
  std::vector<uint64_t> storeFlushes;
  for (const test::CallRecord& r : ends.log) {
    const std::string call = r.call;
    const bool onMarker = test::EndsWith(r.path, std::string("backup/") + kBuildMarkerName);
    if (call == "renameFile" && onMarker && markerWritten == 0) markerWritten = r.number;
    if (call == "deleteFile" && onMarker && commitPoint == 0) commitPoint = r.number;
    // The backup's flushes of the live files it links come before its marker.
    if (call == "flushFile" && r.path.rfind(l.live, 0) == 0 && markerWritten != 0) storeFlushes.push_back(r.number);
  }
  // The table written back and the record, after the verification's reads of the store.
  std::vector<std::string> flushed;
  for (const uint64_t n : storeFlushes) flushed.push_back(ends.log[n - 1].path.substr(l.live.size()));
  EXPECT_EQ(flushed, (std::vector<std::string>{"zt100101.dll", kRecordFileName}));
  ASSERT_EQ(storeFlushes.size(), 2u);
  const uint64_t lastRead = LastLiveReadBefore(ends.log, l.live, commitPoint);
  ASSERT_NE(lastRead, 0u);
  EXPECT_GT(storeFlushes.front(), lastRead);
  EXPECT_LT(storeFlushes.back(), commitPoint);
  for (const uint64_t n : {storeFlushes.front(), storeFlushes.back()}) {
    SCOPED_TRACE("flush at call " + std::to_string(n) + " failing");
    const std::vector<std::string> inputs = PrepareStore(l, Scenario::kOneTable);
    Result result = 0;
    {
      FaultInjector injector(FaultMode::kFailOnce, n);
      result = RunBuild(l, inputs);
      ASSERT_TRUE(injector.reached());
      EXPECT_STREQ(injector.log()[n - 1].call, "flushFile");
    }
    EXPECT_EQ(result, DFE_WRITE_FAILED);
    EXPECT_EQ(Attach(l), 0u);
    EXPECT_EQ(ends.Classify(FilesOf(l.live)), Outcome::kOldCounted);
    EXPECT_FALSE(MarkerPresent(l));
  }
}

// The number of the nth rename into folder in a log, or 0.
uint64_t NthRenameInto(const std::vector<test::CallRecord>& log, const std::string& folder, int nth)
{
  for (const test::CallRecord& r : log) {
    const bool intoFolder = r.succeeded && std::string(r.call) == "renameFile" && r.path.rfind(folder, 0) == 0;
    if (intoFolder && --nth == 0) return r.number;
  }
  return 0;
}

// The recovery itself ended at each of its file operations in turn, then a second attach: the
// old store, counted once, whatever the first recovery had done. The builds are interrupted
// while they change the live store: the whole-file installation after four files (after 23, the
// added table file among them, on the store without it), the rollback of the refused build after
// it has put nine files back.
using RecoveryCrashTest = CrashTest;

TEST_P(RecoveryCrashTest, RecoveryEndedAtEveryFileOperationIsFinishedByTheNextAttach)
{
  const Scenario scenario = GetParam();
  const Ends ends = EndsOf(l, scenario);
  const int nth = scenario == Scenario::kNewTable ? 24 : WholeFiles(scenario) ? 5 : 12;
  const uint64_t interruptAt = NthRenameInto(ends.log, l.live, nth);
  ASSERT_NE(interruptAt, 0u);

  (void)PrepareStore(l, scenario);
  ChildJob build;
  build.scenario = scenario;
  build.at = interruptAt;
  build.base = l.base;
  ASSERT_EQ(RunChild(build), test::kEndedAtCallExitCode);
  ASSERT_TRUE(MarkerPresent(l));
  ASSERT_EQ(ends.Classify(FilesOf(l.live)), Outcome::kNeither) << "the live store is half changed";
  const fs::path root = fs::path(l.root).parent_path();  // without the closing separator
  const fs::path saved = fs::path(l.base) / "saved";
  fs::copy(root, saved, fs::copy_options::recursive);

  // The calls of a whole recovery, from a copy of the state.
  uint64_t calls = 0;
  {
    FaultInjector counter(FaultMode::kCountOnly, 0);
    ASSERT_EQ(RecoverInterruptedBuild(l.root.c_str()), 0u);
    calls = counter.calls();
  }
  const uint64_t stride = CanForkChild() ? 1 : StrideFor(calls, kPointsWithoutFork);
  Tally tally;
  bool completed = false;
  for (uint64_t m = 1; !completed && m <= 2 * calls + 10; m = NextPoint(m, stride, calls)) {
    SCOPED_TRACE("recovery ended at call " + std::to_string(m));
    fs::remove_all(root);
    fs::copy(saved, root, fs::copy_options::recursive);
    ChildJob recover;
    recover.recover = true;
    recover.at = m;
    recover.base = l.base;
    const int code = RunChild(recover);
    ASSERT_TRUE(code == test::kEndedAtCallExitCode || code == kChildCompleted) << "child exit code " << code;
    completed = code == kChildCompleted;
    Result loaded = 0;
    EXPECT_EQ(Attach(l, &loaded), 0u);
    EXPECT_EQ(loaded, 0u);
    const Outcome outcome = ends.Classify(FilesOf(l.live));
    ++tally.points;
    ++tally.outcomes[outcome];
    if (outcome == Outcome::kNeither) ++tally.neither;
    EXPECT_EQ(outcome, CountsFailures(scenario) ? Outcome::kOldCounted : Outcome::kOld) << NameOf(outcome);
    EXPECT_FALSE(MarkerPresent(l));
    EXPECT_EQ(Temporaries(l), std::vector<std::string>{});
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(completed);
  tally.Print("recovery ended at a file operation", scenario);
  EXPECT_EQ(tally.neither, 0u);
}

// A real full disk: the store on a small tmpfs whose free space a filler file cuts down to
// 0, 1, 2, ... pages. Each run either fails and leaves the old store or succeeds with the new.
class FullDisk {
 public:
  explicit FullDisk(const std::string& folder) : folder_(folder)
  {
    test::MakeFolders(folder_);
    const std::string command = "mount -t tmpfs -o size=1m tmpfs '" + folder_ + "' >/dev/null 2>&1";
    mounted_ = std::system(command.c_str()) == 0;
  }
  ~FullDisk()
  {
    if (!mounted_) return;
    const std::string command = "umount '" + folder_ + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not unmount %s\n", folder_.c_str());
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  bool mounted() const { return mounted_; }

  // Fills the disk up to `pages` free pages of 4096 bytes.
  void LeaveFree(uint64_t pages) const
  {
    const std::string filler = folder_ + "filler";
    std::error_code ec;
    fs::remove(filler, ec);
    const uint64_t available = fs::space(folder_).available;
    const uint64_t keep = pages * 4096;
    uint64_t left = available > keep ? available - keep : 0;
    std::ofstream out(filler, std::ios::binary);
    const std::vector<char> block(1 << 16, 'f');
    while (left > 0) {
      const uint64_t n = std::min<uint64_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  void Empty() const
  {
    std::error_code ec;
    fs::remove(folder_ + "filler", ec);
  }

 private:
  std::string folder_;
  bool mounted_ = false;
};

using FullDiskTest = CrashTest;

TEST_P(FullDiskTest, BuildOnAFullDiskFailsCleanlyOrSucceedsWhole)
{
#if defined(_WIN32)
  GTEST_SKIP() << "a Windows program cannot mount a tmpfs";
#else
  const Scenario scenario = GetParam();
  FullDisk disk(dir / "disk/");
  if (!disk.mounted()) {
    GTEST_SKIP() << "no tmpfs could be mounted here (it takes root and a system that allows mounts)";
  }
  const Layout onDisk(dir / "disk/");
  const Ends ends = EndsOf(onDisk, scenario);
  ASSERT_EQ(ends.result, 0u);
  uint64_t failed = 0;
  uint64_t pages = 0;
  Result result = 1;
  for (; result != 0 && pages < 200; ++pages) {
    SCOPED_TRACE(std::to_string(pages) + " pages free");
    const std::vector<std::string> inputs = PrepareStore(onDisk, scenario);
    disk.LeaveFree(pages);
    result = RunBuild(onDisk, inputs);
    const Outcome outcome = ends.Classify(FilesOf(onDisk.live));
    if (result == 0) {
      EXPECT_EQ(outcome, Outcome::kNew) << NameOf(outcome);
    } else {
      ++failed;
      EXPECT_TRUE(outcome == Outcome::kOld || outcome == Outcome::kOldCounted) << NameOf(outcome);
    }
    // With room again, as the host would find it later: the same store, counted once if it failed.
    disk.Empty();
    Result loaded = 0;
    EXPECT_EQ(Attach(onDisk, &loaded), 0u);
    EXPECT_EQ(loaded, 0u);
    const Outcome attached = ends.Classify(FilesOf(onDisk.live));
    const bool old = attached == Outcome::kOld || attached == Outcome::kOldCounted;
    EXPECT_TRUE(result == 0 ? attached == Outcome::kNew : old) << NameOf(attached);
    EXPECT_FALSE(MarkerPresent(onDisk));
    EXPECT_EQ(Temporaries(onDisk), std::vector<std::string>{});
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(result, 0u) << "the build never found room enough";
  EXPECT_GT(failed, 0u) << "the disk was never too full";
  std::printf("[  tally   ] full disk, %s: failed cleanly with 0 to %llu pages free, succeeded with %llu\n",
              NameOf(scenario), static_cast<unsigned long long>(failed - 1),
              static_cast<unsigned long long>(pages - 1));
#endif
}

std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& param)
{
  switch (param.param) {
    case Scenario::kOneTable: return "OneTable";
    case Scenario::kAllTables: return "AllTables";
    case Scenario::kRefused: return "Refused";
    case Scenario::kNoRecord: return "NoRecord";
    case Scenario::kNewTable: return "NewTable";
    case Scenario::kFiled: return "Filed";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Builds, CrashTest,
                         ::testing::Values(Scenario::kOneTable, Scenario::kAllTables, Scenario::kRefused,
                                           Scenario::kNoRecord, Scenario::kNewTable),
                         ScenarioName);
// A one-table build never has a half-changed live store to recover.
INSTANTIATE_TEST_SUITE_P(InterruptedBuilds, RecoveryCrashTest,
                         ::testing::Values(Scenario::kAllTables, Scenario::kRefused, Scenario::kNewTable),
                         ScenarioName);
INSTANTIATE_TEST_SUITE_P(SoundBuilds, FullDiskTest, ::testing::Values(Scenario::kOneTable, Scenario::kAllTables),
                         ScenarioName);

}  // namespace
}  // namespace kdx
