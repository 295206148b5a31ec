// The update build: whole-file installation or incremental application of update images to the
// live store, write-back of the touched tables and merge of the information record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"
#include "common/version.h"
#include "engine/slot_table.h"

namespace kdx {

// inputs: count path slots of 520 bytes. storeDirectory ends in a separator. Every file it
// writes into the store is replaced whole (a temporary file renamed over it). A merge of the
// incoming record that fails after the tables were written fails the build with the merge's
// result, since the store's record would name the old version over the new tables.
[[nodiscard]] Result BuildStoreUpdate(const char* storeDirectory, const char* inputs, uint32_t count);
[[nodiscard]] Result ApplyUpdateFile(ModuleSlot* slots, const DataVersion& currentVersion,
                                     const DataVersion& targetVersion, const char* storeDirectory,
                                     const char* path);
[[nodiscard]] Result InstallWholeFiles(const char* storeDirectory, const char* inputs, uint32_t count,
                                       bool* installed);

}  // namespace kdx
