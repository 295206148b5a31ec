// Filing of the received files once a build has committed, and the clearing of the staging
// folders after a build from plain names. Past the commit point: nothing here changes the live
// store.
#pragma once

#include <cstdint>

#include "common/result.h"

namespace kdx {

// Files each of the count received inputs (slots of 520 bytes in paths): a package file into
// the package folder under its own name, a module update file into the folder of the version
// in its name; the record and names unfit for a folder are passed over, as are copies that
// fail and targets that a folder planted as a link would take out of the store. DFE_BAD_PATH when an input's path holds
// no separator (the inputs after it are not filed), otherwise 0.
[[nodiscard]] Result FileReceivedInputs(const char* storeRoot, const char* paths, uint32_t count);
// Empties the five staging folders. Always true.
bool ClearStagingFolders(const char* storeRoot);

}  // namespace kdx
