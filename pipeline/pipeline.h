// The build transaction behind fn_DFBuild: backup, classification, update build, verification,
// then commit (filing and reload) or rollback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"
#include "engine/state.h"

namespace kdx {

// The worker of fn_DFBuild. storeRoot ends in the platform separator; paths holds count slots
// of 520 bytes; state is reloaded on a successful run. Runs its two stages inside fault guards.
//
// The live store changes only while the build marker (pipeline/build_marker.h) is in "backup/":
// it is written once every live file is backed up and flushed (a run that cannot write it
// builds nothing and fails with DFE_WRITE_FAILED), and removed right after the failed-build
// count is reset (the commit point) or once a rollback has put every listed file back, deleted
// every live file the backup did not list (what the build created) and counted the failed build. A run whose marker
// cannot be removed at the commit point fails with DFE_WRITE_FAILED and rolls back; a rollback that cannot be finished
// leaves the marker for the next attach or run (RecoverInterruptedBuild), and a run that finds a marker of an earlier
// run finishes that rollback first (and builds nothing when it cannot put the files back).
//
// A run holds the store's lock (store/ownership.h) from before its backup to after its reload,
// waiting for a build or an attach of another process to finish first; a run that cannot take
// it, or finds a standing folder that is a link, fails with DFE_WRITE_FAILED and touches
// nothing. A received input that is a link, a pipe or a device fails the run with
// DFE_READ_FAILED before anything is copied (it is rolled back and counted like any failed build).
[[nodiscard]] Result RunBuildPipeline(const char* storeRoot, const char* paths, uint32_t count, StoreState* state);

// Test hook: a fault is raised at the given point of the next runs (0: none; 1: inside the
// backup/build/verification region; 2: inside the commit/rollback region).
void SetBuildFaultPointForTest(int point);

}  // namespace kdx
