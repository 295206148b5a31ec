// Recovery of a build that was cut off by the end of its process, run at process attach before
// the store state is loaded.
//
// A build changes the live store only while its marker (pipeline/build_marker.h) is in "backup/",
// and every file it writes there is replaced whole. So whatever point a process ended at, the
// live store holds, file by file, either the old bytes or the new, and a marker tells that the
// old ones must come back. With the marker gone the build has committed (or finished its
// rollback); what follows the commit point (filing the received files, emptying the staging
// folders, the reload) only touches the package and version folders, which an interruption
// leaves incomplete but never torn: each filed file is renamed in whole over its name, and a
// temporary left beside it is deleted here (the scans pass over one in the meantime).
#pragma once

#include "common/result.h"

namespace kdx {

// Under storeRoot (ending in a separator):
//   1. deletes the temporary files that interrupted replacements left in "zt822013/",
//      "backup/", the package folder and each version folder;
//   2. without a marker, answers 0;
//   3. with one, tests it and every backed-up file it names against its size and CRC-32, and
//      only when all of them pass copies each back over the live file (each copy tested again),
//      deletes every live file it does not name (what the build created; folders, links and
//      reserved names aside), raises the failed-build count in the live record and removes the
//      marker.
// Results: 0 when no marker was found or the rollback was finished; DFE_BAD_DATA for a marker
// that fails its own tests and DFE_READ_FAILED for a named file that is missing, unreadable or
// not the one backed up: in both cases nothing in the live store is touched and the marker
// stays; DFE_WRITE_FAILED when a file could not be put back or deleted, the count not raised or the
// marker not removed: the marker stays and the next recovery starts over, which is harmless: it
// copies the same files again, so the count ends one above the backed-up record's however many
// times the recovery ran. DFE_NO_MEMORY, with the marker kept, when the list of names to keep
// cannot be had.
// DFE_INVALID_ARG for a null or too long root.
[[nodiscard]] Result RecoverInterruptedBuild(const char* storeRoot);

}  // namespace kdx
