// Fuzz target of the update image application (ApplyUpdateImage) on a fresh slot table over the
// fixture store. The first input byte picks the store's shape, the rest is the image, applied
// from a block of exactly its size. The result, every slot (loaded or not, version, records)
// and the image's bytes afterwards (record payloads are descrambled in place) must equal those
// of the reference model; an image refused by its own header tests loads nothing; nothing is
// written and no file is left open.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/memory.h"
#include "engine/slot_table.h"
#include "engine/update_stream.h"
#include "harness.h"
#include "memory_fs.h"
#include "store_fixture.h"

namespace {

using namespace kdx;
using namespace kdx::fuzz;

MemoryFileSystem& FileSystem()
{
  static MemoryFileSystem* fs = [] {
    auto* created = new MemoryFileSystem;
    created->Install();
    return created;
  }();
  return *fs;
}

void CheckSlots(const ModuleSlot* slots, const std::array<RefTable, kRefTableCount>& expected, bool headerRefused)
{
  for (size_t p = 0; p < kSlotCount; ++p) {
    const ModuleSlot& slot = slots[p];
    const RefTable& table = expected[p];
    const std::string where = "slot " + std::to_string(p) + " (" + std::to_string(table.number) + ")";
    FUZZ_CHECK_MSG(slot.moduleNumber == table.number && slot.recordWidth == table.width, where);
    FUZZ_CHECK_MSG((slot.records.data != nullptr) == table.loaded, where);
    FUZZ_CHECK_MSG(!headerRefused || slot.records.data == nullptr, where + ": loaded by a refused image");
    FUZZ_CHECK_MSG(SameVersion(slot.version, table.version),
                   where + ": version " + VersionText(slot.version) + " instead of " + VersionText(table.version));
    if (!table.loaded) {
      FUZZ_CHECK_MSG(slot.records.count == 0, where);
      continue;
    }
    FUZZ_CHECK_MSG(slot.records.count == table.Count(), where + ": " + std::to_string(slot.records.count) +
                                                            " records instead of " + std::to_string(table.Count()));
    FUZZ_CHECK_MSG(slot.records.count * slot.recordWidth <= slot.records.capacity, where);
    FUZZ_CHECK_MSG(
        table.records.empty() || std::memcmp(slot.records.data, table.records.data(), table.records.size()) == 0,
        where + ": records differ");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;  // no shape byte: not an input of this target
  const uint8_t shape = data[0];
  Bytes repaired(data + 1, data + size);
  if ((shape & kShapeRepairChecksums) != 0) RepairChecksums(repaired.data(), repaired.size());
  const uint8_t* image = repaired.data();
  const size_t imageSize = repaired.size();

  MemoryFileSystem& fs = FileSystem();
  const std::string storeDirectory = std::string(StoreRootForFuzz()) + "zt822013/";
  const RefFiles& files = FixtureModuleFiles(shape);
  // The store of the previous input stays when it had the same shape: an application writes
  // nothing, which is checked below.
  static int storeShape = -1;
  if (storeShape != (shape & kShapeFileBits)) {
    fs.Clear();
    fs.AddFolder(storeDirectory);
    for (const auto& [name, bytes] : files) fs.AddFile(storeDirectory + name, bytes);
    storeShape = shape & kShapeFileBits;
  }
  const DataVersion current = (shape & kShapeNoStoreRecord) != 0 ? DataVersion{} : FixtureCurrentVersion();
  const DataVersion target = FixtureTargetVersion();

  ModuleSlot slots[kSlotCount];
  SetUpSlotTable(slots);
  auto* buffer = static_cast<uint8_t*>(Allocate(imageSize));
  FUZZ_CHECK(buffer != nullptr);
  if (imageSize != 0) std::memcpy(buffer, image, imageSize);
  const Result result = ApplyUpdateImage(slots, kSlotCount, current, target, storeDirectory.c_str(), buffer, imageSize);

  std::array<RefTable, kRefTableCount> tables = RefTables();
  Bytes expectedImage(image, image + imageSize);
  const RefApplyOutcome expected =
      RefApplyUpdateImage(tables, current, target, files, expectedImage.data(), expectedImage.size());

  Trace(std::string("result ") + ResultName(result));
  FUZZ_CHECK_MSG(result == expected.result,
                 std::string(ResultName(result)) + " instead of " + ResultName(expected.result));
  CheckSlots(slots, tables, expected.headerRefused);
  FUZZ_CHECK_MSG(imageSize == 0 || std::memcmp(buffer, expectedImage.data(), imageSize) == 0,
                 "the image's bytes differ after the application");
  FUZZ_CHECK(fs.Changes().empty() && fs.OpenHandles() == 0);
  Release(buffer);
  ReleaseSlotTable(slots);
  return 0;
}
