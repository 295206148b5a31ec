// A table of the core's slot catalogue as kdxpack looks it up by module number.
#pragma once

#include <cstdint>
#include <string>

#include "format/catalogue.h"

namespace kdx::tools {

struct TableInfo {
  int position = -1;  // slot position, -1 for a number without a table
  uint8_t moduleNumber = 0;
  uint8_t recordWidth = 0;
  TableRole role = TableRole::kPlain;
};

// The table of a module number; position -1 when the catalogue has none.
TableInfo TableOfNumber(uint32_t moduleNumber);
// "zt100107.dll" for 107.
std::string ModuleFileName(uint32_t moduleNumber);

}  // namespace kdx::tools
