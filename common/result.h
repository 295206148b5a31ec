// Result codes shared by every subsystem: the values of the public header and their names.
#pragma once

#include <cstdint>

#include "kdx30952.h"

namespace kdx {

// A 32-bit result code: 0 for success, else one of the DFE_ codes of kdx30952.h.
using Result = uint32_t;

// The name of a code ("DFE_BAD_DATA"), "0" for success, "unknown" for any other value.
const char* ResultName(Result code);

}  // namespace kdx
