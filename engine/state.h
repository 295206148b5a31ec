// The store state: the in-memory picture of the store that the queries answer from, loaded and
// tidied from the store's folders.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/grow_array.h"
#include "common/result.h"
#include "common/version.h"
#include "engine/package_entry.h"

namespace kdx {

struct StoreState {
  uint32_t family;
  uint32_t loadStatus;
  DataVersion currentVersion;
  DataVersion baseVersion;
  uint32_t failedBuildCount;
  uint32_t newestPackageBuild;
  uint32_t oldestPackageBuild;
  GrowArray storeFiles;  // of PackageEntry, ascending key order
  GrowArray packages;    // of PackageEntry, ascending key order
  char root[520];
};

// Scan kinds of the walk context.
constexpr uint32_t SCAN_PACKAGES = 9;
constexpr uint32_t SCAN_VERSION_FOLDERS = 10;
constexpr uint32_t SCAN_LIVE_STORE = 11;

// Clears the state and loads it from the store under root (ending in a separator): the record,
// the kept packages (tidying the package and version folders) and the live files.
// 0, DFE_INVALID_ARG, or the failure of reading the store's record.
[[nodiscard]] Result LoadStoreState(const char* root, StoreState* state);
// Releases both arrays and zeroes every field. Answers 0.
Result ClearStoreState(StoreState* state);

// Helpers of the load, exposed for tests.
void AddPackageFile(StoreState* state, const char* path);
void AddStoreFile(StoreState* state, const char* path);

}  // namespace kdx
