// Tables looked up in the slot catalogue, and their module file names.
#include "kdxpack/tables.h"

#include "format/catalogue.h"

namespace kdx::tools {

TableInfo TableOfNumber(uint32_t moduleNumber)
{
  TableInfo info;
  const size_t p = SlotPosition(moduleNumber);
  if (p == kSlotCount) return info;
  info.position = static_cast<int>(p);
  info.moduleNumber = kSlotCatalogue[p].moduleNumber;
  info.recordWidth = kSlotCatalogue[p].recordWidth;
  info.role = kSlotCatalogue[p].role;
  return info;
}

std::string ModuleFileName(uint32_t moduleNumber)
{
  char name[kModuleFileNameSize];
  FormatModuleFileName(moduleNumber, name);
  return name;
}

}  // namespace kdx::tools
