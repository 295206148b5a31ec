// kdxpack check: the whole build of received files (fn_DFBuild's pipeline, with its backup,
// verification and rollback) run on a scratch copy of a store, so that a publisher or a host's
// operator learns whether the store would take them and, when not, the check that refused them,
// with the store itself left as it is.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/failure_reason.h"
#include "common/result.h"
#include "common/version.h"

namespace kdx::tools {

struct StoreCheck {
  Result attach = 0;  // what the library's attach would report for the copy (its load status)
  Result result = 0;  // what fn_DFBuild answers
  FailureReason reason;
  bool hadRecord = false;  // the store's information record could be read before the build
  DataVersion versionBefore;
  uint32_t failedBefore = 0;
  bool hasRecordAfter = false;
  DataVersion versionAfter;  // the copy's record after the build
  uint32_t failedAfter = 0;
  size_t linked = 0;  // files the copy took as second names of the store's
  size_t copied = 0;  // files copied (the record, filed packages and module updates, and
                      // whatever the file system would not link)
};

// Copies the tree of storeRoot (a folder holding zt822013/) into a fresh scratch folder under
// the system's temporary folder, does what the library's attach does there (the standing
// folders made, an interrupted build rolled back, the state loaded) and runs the build
// pipeline with inputs, full paths that each fit a 520-byte slot. The scratch folder is removed
// before the call returns. Nothing under storeRoot is written: the live and backup tables are
// taken as second names (hard links) where the file system makes them, since the build only
// ever renames new files over those names, and every file that the build could write into in
// place (the record, the package and version folders) is a copy of its own. Throws UsageError
// when storeRoot holds no store or the copy cannot be made.
StoreCheck CheckBuild(const std::string& storeRoot, const std::vector<std::string>& inputs);

}  // namespace kdx::tools
