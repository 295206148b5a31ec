// `kdxpack init`: a sound store folder of thirty module files and the store's record, filled
// with made-up but consistent records.
#pragma once

#include <cstdint>
#include <string>

#include "common/version.h"

namespace kdx::tools {

// Keys that init writes lie in [kFirstMadeKey, kLastMadeKey], so that hand-written updates can
// add records below and above every existing one.
constexpr uint32_t kFirstMadeKey = 0x00010000u;
constexpr uint32_t kLastMadeKey = 0xEFFFFFFFu;

struct StoreRecipe {
  DataVersion currentVersion;
  DataVersion baseVersion;
  uint32_t recordsPerTable = 100;  // ranges of a range table; members follow from the ranges
  uint32_t seed = 1;
};

struct MadeStore {
  std::string liveFolder;  // storeFolder + "zt822013" + separator
  uint64_t records = 0;    // over all thirty tables
};

// Writes storeFolder/zt822013/ with thirty module files and "zt100170.dll". Every table is
// strictly ascending, every range of 103 and 105 lies inside its member table with ascending
// members, and every reference of 103, 107 and 159 is a key of both 169 and 168. Throws
// UsageError when a file cannot be written.
MadeStore MakeStore(const std::string& storeFolder, const StoreRecipe& recipe);

// Writes a store information record with the given versions and failed-build count.
void WriteRecordFile(const std::string& path, const DataVersion& currentVersion, const DataVersion& baseVersion,
                     uint32_t failedBuildCount);

}  // namespace kdx::tools
