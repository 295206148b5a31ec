// Fuzz target of a whole incremental build (BuildStoreUpdate) on the fixture store. The first
// input byte picks the store's shape, the rest is one received update file; the incoming
// record names the target version. A refused build leaves every store file byte-identical; an
// accepted one leaves exactly the tables of the reference model (the ones it loaded, with their
// versions; the others untouched) and the merged record, and then VerifyStore gives the verdict
// of the reference verification. Nothing is written outside the live folder and the received
// files are only read. Whatever the verdict, the work of the application is bounded by the
// input: the records applied and the bytes checked (CRCs, record streams) stay within a small
// constant times the image's size plus the sizes of the tables it loaded.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/update_stream.h"
#include "pipeline/update_build.h"
#include "common/paths.h"
#include "harness.h"
#include "memory_fs.h"
#include "engine/verify.h"
#include "store_fixture.h"

namespace {

using namespace kdx;
using namespace kdx::fuzz;

const DataVersion kBaseVersion{2, 5, 1, 0};
const DataVersion kIncomingBase{2, 5, 50, 0};
constexpr uint32_t kStoreFailedCount = 2;
constexpr uint32_t kIncomingFailedCount = 9;
constexpr uint32_t kStoreStamp = 0x1234u;
constexpr uint32_t kIncomingStamp = 0x5678u;

MemoryFileSystem& FileSystem()
{
  static MemoryFileSystem* fs = [] {
    auto* created = new MemoryFileSystem;
    created->Install();
    return created;
  }();
  return *fs;
}

std::string LiveFolder() { return std::string(StoreRootForFuzz()) + "zt822013/"; }

// The store before the build, made once per shape.
const MemoryFileSystem::State& StoreBefore(uint8_t shape)
{
  static std::map<uint8_t, MemoryFileSystem::State> made;
  const uint8_t key = shape & (kShapeFileBits | kShapeNoStoreRecord);
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  MemoryFileSystem& fs = FileSystem();
  fs.Clear();
  fs.AddFolder(LiveFolder());
  fs.AddFolder(IncomingFolderForFuzz());
  for (const auto& [name, bytes] : FixtureModuleFiles(key)) fs.AddFile(LiveFolder() + name, bytes);
  if ((key & kShapeNoStoreRecord) == 0) {
    fs.AddFile(LiveFolder() + "zt100170.dll",
               RefInfoRecordBytes(FixtureCurrentVersion(), kBaseVersion, kStoreFailedCount, kStoreStamp));
  }
  fs.AddFile(std::string(IncomingFolderForFuzz()) + "zt100170.dll",
             RefInfoRecordBytes(FixtureTargetVersion(), kIncomingBase, kIncomingFailedCount, kIncomingStamp));
  return made.emplace(key, fs.Save()).first->second;
}

// The live folder's files by file name.
RefFiles LiveFiles(const MemoryFileSystem& fs)
{
  RefFiles files;
  const std::string live = MemoryFileSystem::Normalise(LiveFolder().c_str()) + "/";
  for (const auto& [key, bytes] : fs.Files()) {
    if (key.compare(0, live.size(), live) == 0) files[key.substr(live.size())] = bytes;
  }
  return files;
}

void CheckMergedRecord(const RefFiles& after, bool storeRecordReadable)
{
  const auto it = after.find("zt100170.dll");
  FUZZ_CHECK_MSG(it != after.end() && it->second.size() == 56, "the store's record after the build");
  const Bytes expected =
      storeRecordReadable
          ? RefInfoRecordBytes(FixtureTargetVersion(), kIncomingBase, kStoreFailedCount, kIncomingStamp)
          : RefInfoRecordBytes(FixtureTargetVersion(), kIncomingBase, kIncomingFailedCount, kIncomingStamp);
  FUZZ_CHECK_MSG(it->second == expected, "the merged record differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;  // no shape byte: not an input of this target
  const uint8_t shape = data[0];
  MemoryFileSystem& fs = FileSystem();
  const MemoryFileSystem::State& before = StoreBefore(shape);
  fs.Restore(before);
  fs.ConfineChangesTo(LiveFolder());
  const RefFiles filesBefore = LiveFiles(fs);

  Bytes update(data + 1, data + size);
  if ((shape & kShapeRepairChecksums) != 0) RepairChecksums(update.data(), update.size());
  const std::string updatePath = std::string(IncomingFolderForFuzz()) + "zt100101.dll.2.5.100-2.5.110";
  fs.AddFile(updatePath, update);
  char inputs[2 * kPathSlotSize] = {};
  std::snprintf(inputs, kPathSlotSize, "%s", updatePath.c_str());
  std::snprintf(inputs + kPathSlotSize, kPathSlotSize, "%szt100170.dll", IncomingFolderForFuzz());

  ResetApplyWork();
  const Result result = BuildStoreUpdate(LiveFolder().c_str(), inputs, 2);
  const ApplyWork work = ApplyWorkSoFar();
  Trace(std::string("build ") + ResultName(result));
  FUZZ_CHECK(fs.OpenHandles() == 0);
  FUZZ_CHECK_MSG(*fs.File(updatePath) == update, "the received file was changed");
  const RefFiles filesAfter = LiveFiles(fs);

  // The reference: the same image on the tables of the store before the build.
  const bool storeRecordReadable = (shape & kShapeNoStoreRecord) == 0;
  const DataVersion current = storeRecordReadable ? FixtureCurrentVersion() : DataVersion{};
  std::array<RefTable, kRefTableCount> tables = RefTables();
  Bytes image = update;
  Result expected = DFE_READ_FAILED;  // an empty update file cannot be read
  if (!image.empty()) {
    expected =
        RefApplyUpdateImage(tables, current, FixtureTargetVersion(), filesBefore, image.data(), image.size()).result;
  }
  FUZZ_CHECK_MSG(result == expected, std::string(ResultName(result)) + " instead of " + ResultName(expected));

  // Every byte of the image lies in at most one nested image per depth, so its CRC-32 is taken
  // at most once per depth (the outermost included) and its record, if any, is checked and
  // applied once.
  uint64_t loadedBytes = 0;
  for (const RefTable& table : tables) {
    if (table.loaded) loadedBytes += filesBefore.at(RefFileName(table.number)).size();
  }
  constexpr uint64_t kWorkPerByte = kMaxBundleDepth + 3;
  const uint64_t bound = kWorkPerByte * (update.size() + loadedBytes);
  FUZZ_CHECK_MSG(work.recordsApplied + work.bytesChecked <= bound,
                 std::to_string(work.recordsApplied) + " records applied and " + std::to_string(work.bytesChecked) +
                     " bytes checked for an image of " + std::to_string(update.size()) + " bytes");

  if (result != 0) {
    FUZZ_CHECK_MSG(filesAfter == filesBefore, "a refused build changed the store");
    return 0;
  }
  FUZZ_CHECK(filesAfter.size() == filesBefore.size() + (storeRecordReadable ? 0 : 1));
  for (const RefTable& table : tables) {
    const std::string name = RefFileName(table.number);
    const Bytes& file = filesAfter.at(name);
    if (!table.loaded) {
      FUZZ_CHECK_MSG(file == filesBefore.at(name), name + " changed though no image loaded it");
      continue;
    }
    Bytes records;
    DataVersion version;
    FUZZ_CHECK_MSG(RefUnwrapModuleFile(file, &records, &version), name + " was written unreadable");
    FUZZ_CHECK_MSG(records == table.records, name + ": records differ");
    FUZZ_CHECK_MSG(SameVersion(version, table.version), name + ": version " + VersionText(version));
  }
  CheckMergedRecord(filesAfter, storeRecordReadable);

  const Result verdict = VerifyStore(LiveFolder().c_str());
  const Result expectedVerdict = RefVerifyStore(filesAfter);
  Trace(std::string("verification ") + ResultName(verdict));
  FUZZ_CHECK_MSG(verdict == expectedVerdict,
                 std::string("verification ") + ResultName(verdict) + " instead of " + ResultName(expectedVerdict));
  FUZZ_CHECK(fs.OpenHandles() == 0);
  return 0;
}
