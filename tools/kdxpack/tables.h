// What kdxpack knows of a table beyond its width: its role in the store, read from the core's
// slot catalogue.
#pragma once

#include <cstdint>
#include <string>

namespace kdx::tools {

enum class TableRole { Plain, Range, Member, Reference };

struct TableInfo {
  int position = -1;  // slot position, -1 for a number without a table
  uint8_t moduleNumber = 0;
  uint8_t recordWidth = 0;
  TableRole role = TableRole::Plain;
};

// The table of a module number; position -1 when the catalogue has none.
TableInfo TableOfNumber(uint32_t moduleNumber);
// "zt100107.dll" for 107.
std::string ModuleFileName(uint32_t moduleNumber);

}  // namespace kdx::tools
