// Verification of a whole store folder: every module file read, ordering and references tested.
#pragma once

#include "common/result.h"

namespace kdx {

// 0 when the thirty module files in storeDirectory (ending in a separator) form a sound store;
// DFE_READ_FAILED when one cannot be read, DFE_BAD_DATA when an ordering or reference test fails.
[[nodiscard]] Result VerifyStore(const char* storeDirectory);

}  // namespace kdx
