// The module catalogue: module numbers, their module codes, and the number in a file name.
#pragma once

#include <cstdint>

namespace kdx {

// The 16-bit module code of a module number; 0 for a number without one.
uint32_t ModuleCodeOfNumber(uint32_t moduleNumber);
// The decimal number after the five-character prefix of the file name (text after the last
// separator of either kind): sign allowed, 32-bit wrap-around, 0 when no digit follows.
int32_t ModuleNumberOfPath(const char* path);

}  // namespace kdx
