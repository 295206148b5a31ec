// The build transaction behind fn_DFBuild: backup, classification, update build, verification,
// then commit (filing and reload) or rollback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"
#include "store/state.h"

namespace kdx {

// The worker of fn_DFBuild. storeRoot ends in the platform separator; paths holds count slots
// of 520 bytes; state is reloaded on a successful run. Runs its two stages inside fault guards.
[[nodiscard]] Result RunBuildPipeline(const char* storeRoot, const char* paths, uint32_t count,
                                      StoreState* state);

// Copies every file of the live folder into "backup/", listing the names copied (each followed
// by its NUL) in a new block the caller releases. Always true.
bool BackupLiveStore(const char* storeRoot, char** names, size_t* usedLength);
// Copies the listed files back from "backup/" into the live folder. Always true.
bool RestoreLiveStore(const char* storeRoot, const char* names, size_t usedLength);
// Empties the five staging folders. Always true.
bool ClearStagingFolders(const char* storeRoot);

// Test hook: a fault is raised at the given point of the next runs (0: none; 1: inside the
// backup/build/verification region; 2: inside the commit/rollback region).
void SetBuildFaultPointForTest(int point);

}  // namespace kdx
