// Filing of the received files once a build has committed, and the clearing of the staging
// folders after a build from plain names. Past the commit point: nothing here changes the live
// store.
#pragma once

#include <cstdint>

#include "common/result.h"

namespace kdx {

// Files each of the count received inputs (slots of 520 bytes in paths) as its name says
// (pipeline/received_name.h): a package into the package folder under its own name, a module
// update into the folder of the version in its name. Each is copied into a new temporary file
// beside its target, flushed and renamed over the target, so that a name standing there (a
// second name of another file, a link) is replaced, never written through. The record, names
// left out, copies that fail (their temporary deleted) and targets that a folder planted as a
// link would take out of the store are passed over. DFE_BAD_PATH when an input's path holds no
// separator (the inputs after it are not filed), otherwise 0.
[[nodiscard]] Result FileReceivedInputs(const char* storeRoot, const char* paths, uint32_t count);
// Empties the five staging folders. Always true.
bool ClearStagingFolders(const char* storeRoot);

}  // namespace kdx
