// The update build: whole-file installation or incremental application of update images to the
// live store, write-back of the touched tables and merge of the information record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"
#include "common/version.h"
#include "engine/slot_table.h"
#include "store/writeback_ahead.h"

namespace kdx {

// The files a build wrote with Durability::kAtCommit, to be flushed before the build commits:
// the written-back tables in catalogue order, then the store's record.
struct UnflushedFiles {
  static constexpr size_t kNameSize = 16;  // "zt100" + number + ".dll" and its terminator
  char names[kSlotCount + 1][kNameSize] = {};
  const char* list[kSlotCount + 1] = {};  // names[0 .. count), as FlushFiles takes them
  size_t count = 0;
};

// inputs: count path slots of 520 bytes. storeDirectory ends in a separator. Every file it
// writes into the store is replaced whole (a temporary file renamed over it). The tables of the
// write-back and the merged record are left unflushed, so that the disk writes them while the
// caller goes on; their names go into *unflushed (when not null), and a caller that needs them to
// survive a crash flushes them with FlushFiles (the pipeline does, after its verification). A
// merge of the incoming record that fails after the tables were written fails the build with
// the merge's result, since the store's record would name the old version over the new tables.
// Each file left unflushed is handed to *ahead (when not null) as soon as it is in place, so
// that its writeback starts while the build goes on. A fault inside the build goes on to the
// caller's fault guard once the tables are given back.
[[nodiscard]] Result BuildStoreUpdate(const char* storeDirectory, const char* inputs, uint32_t count,
                                      UnflushedFiles* unflushed = nullptr, WritebackAhead* ahead = nullptr);
[[nodiscard]] Result ApplyUpdateFile(ModuleSlot* slots, const DataVersion& currentVersion,
                                     const DataVersion& targetVersion, const char* storeDirectory, const char* path);
[[nodiscard]] Result InstallWholeFiles(const char* storeDirectory, const char* inputs, uint32_t count, bool* installed);

}  // namespace kdx
