// Made-up store contents that pass every ordering and reference check of the store verification,
// written through the core's module file and information record writers.
#include "kdxpack/store_maker.h"

#include <vector>

#include "cli/tool_support.h"
#include "common/bytes.h"
#include "engine/slot_table.h"
#include "kdxpack/seeded_random.h"
#include "kdxpack/tables.h"
#include "modules/container.h"
#include "platform/file_calls.h"
#include "store/fs_helpers.h"
#include "store/info_record.h"
#include "store/layout.h"

namespace kdx::tools {
namespace {

// n strictly ascending values in [low, high]: one from each of n equal buckets.
std::vector<uint32_t> AscendingKeys(size_t n, SeededRandom& random, uint32_t low, uint32_t high)
{
  std::vector<uint32_t> keys(n);
  if (n == 0) return keys;
  const uint64_t span = (static_cast<uint64_t>(high) - low + 1) / n;
  for (size_t i = 0; i < n; ++i)
    keys[i] = static_cast<uint32_t>(low + i * span + random.Below(static_cast<uint32_t>(span)));
  return keys;
}

class TableBytes {
 public:
  explicit TableBytes(uint8_t width) : width_(width) {}
  // Starts a record; its words are set with Set.
  void Add() { bytes_.resize(bytes_.size() + width_, 0); }
  void Set(size_t word, uint32_t value) { StoreU32(&bytes_[bytes_.size() - width_ + word * 4], value); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t count() const { return bytes_.size() / width_; }

 private:
  uint8_t width_;
  std::vector<uint8_t> bytes_;
};

// A range table over fresh members: ranges of 0 to 4 members (an empty one now and then), the
// members of each range strictly ascending.
void MakeLinkedPair(const std::vector<uint32_t>& rangeKeys, SeededRandom& random, TableBytes* ranges,
                    TableBytes* members)
{
  uint32_t next = 0;
  for (const uint32_t key : rangeKeys) {
    const uint32_t size = random.Below(8) == 0 ? 0 : 1 + random.Below(4);
    ranges->Add();
    ranges->Set(0, key);
    ranges->Set(1, next);
    ranges->Set(2, next + size - 1);  // an empty range ends one before it begins
    for (const uint32_t value : AscendingKeys(size, random, kFirstMadeKey, kLastMadeKey)) {
      members->Add();
      members->Set(0, value);
    }
    next += size;
  }
}

void WriteTable(const std::string& liveFolder, uint8_t moduleNumber, const TableBytes& table,
                const DataVersion& version)
{
  const std::string path = liveFolder + ModuleFileName(moduleNumber);
  const auto& bytes = table.bytes();
  if (!WriteModuleFile(path.c_str(), bytes.data(), bytes.size(), version)) throw UsageError(CannotWrite(path));
}

}  // namespace

MadeStore MakeStore(const std::string& storeFolder, const StoreRecipe& recipe)
{
  MadeStore made;
  made.liveFolder = WithSeparator(storeFolder) + "zt822013" + kPathSeparator;
  (void)MakeDirectories(made.liveFolder.c_str());
  if (!PathExists(made.liveFolder.c_str()))
    throw UsageError(CannotWrite(made.liveFolder.substr(0, made.liveFolder.size() - 1)));

  SeededRandom random(recipe.seed);
  const size_t n = recipe.recordsPerTable;
  // The keys that 103, 107 and 159 refer to: every one is a key of both 169 and 168.
  const std::vector<uint32_t> referenced = AscendingKeys(n, random, kFirstMadeKey, kLastMadeKey);
  auto anyReferenced = [&] { return referenced[random.Below(static_cast<uint32_t>(n))]; };

  for (size_t p = 0; p < kSlotCount; ++p) {
    const TableInfo info = TableOfNumber(kSlotCatalogue[p].moduleNumber);
    if (info.role == TableRole::kMember) continue;  // written with its range table
    TableBytes table(info.recordWidth);
    switch (info.moduleNumber) {
      case 103:
      case 105: {
        TableBytes members(4);
        // 103's sort keys are references; 105's are keys of its own.
        const std::vector<uint32_t> keys =
            info.moduleNumber == 103 ? referenced : AscendingKeys(n, random, kFirstMadeKey, kLastMadeKey);
        MakeLinkedPair(keys, random, &table, &members);
        WriteTable(made.liveFolder, static_cast<uint8_t>(info.moduleNumber + 1), members, recipe.currentVersion);
        made.records += members.count();
        break;
      }
      case 169:
      case 168:
        for (const uint32_t key : referenced) {
          table.Add();
          table.Set(0, key);
          for (size_t w = 1; w < 16; ++w) table.Set(w, random.Next());
        }
        break;
      default:
        for (const uint32_t key : AscendingKeys(n, random, kFirstMadeKey, kLastMadeKey)) {
          table.Add();
          table.Set(0, key);
          if (info.recordWidth >= 8) table.Set(1, random.Next());
          if (info.recordWidth >= 12) table.Set(2, random.Next());
          // 107 always refers to a key; 159 does now and then, else holds 0xFFFFFFFF.
          if (info.moduleNumber == 107) table.Set(1, anyReferenced());
          if (info.moduleNumber == 159) table.Set(1, random.Below(6) == 0 ? 0xFFFFFFFFu : anyReferenced());
        }
        break;
    }
    WriteTable(made.liveFolder, info.moduleNumber, table, recipe.currentVersion);
    made.records += table.count();
  }
  WriteRecordFile(made.liveFolder + kRecordFileName, recipe.currentVersion, recipe.baseVersion, 0);
  return made;
}

void WriteRecordFile(const std::string& path, const DataVersion& currentVersion, const DataVersion& baseVersion,
                     uint32_t failedBuildCount)
{
  StoreInfoRecord record;
  record.size = kInfoRecordSize;
  record.currentVersion = currentVersion;
  record.baseVersion = baseVersion;
  record.failedBuildCount = failedBuildCount;
  record.stamp = PackStamp();
  if (WriteInfoRecord(path.c_str(), &record) != 0) throw UsageError(CannotWrite(path));
}

}  // namespace kdx::tools
