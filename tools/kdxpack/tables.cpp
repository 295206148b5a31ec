// Table roles from the slot catalogue: the linked pairs 103/104 and 105/106, and the three
// tables whose records refer to keys of 169 and 168.
#include "kdxpack/tables.h"

#include <cstdio>

#include "engine/slot_table.h"

namespace kdx::tools {

TableInfo TableOfNumber(uint32_t moduleNumber)
{
  TableInfo info;
  for (size_t p = 0; p < kSlotCount; ++p) {
    if (kSlotCatalogue[p].moduleNumber != moduleNumber) continue;
    info.position = static_cast<int>(p);
    info.moduleNumber = kSlotCatalogue[p].moduleNumber;
    info.recordWidth = kSlotCatalogue[p].recordWidth;
    if (moduleNumber == 103 || moduleNumber == 105) info.role = TableRole::Range;
    else if (moduleNumber == 104 || moduleNumber == 106) info.role = TableRole::Member;
    else if (moduleNumber == 107 || moduleNumber == 159) info.role = TableRole::Reference;
    return info;
  }
  return info;
}

std::string ModuleFileName(uint32_t moduleNumber)
{
  char name[32];
  std::snprintf(name, sizeof name, "zt100%03u.dll", static_cast<unsigned>(moduleNumber));
  return name;
}

}  // namespace kdx::tools
