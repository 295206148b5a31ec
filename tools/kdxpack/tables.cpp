// Table roles from the slot catalogue: the linked pairs 103/104 and 105/106, and the three
// tables whose records refer to keys of 169 and 168.
#include "kdxpack/tables.h"

#include "format/catalogue.h"

namespace kdx::tools {

TableInfo TableOfNumber(uint32_t moduleNumber)
{
  TableInfo info;
  for (size_t p = 0; p < kSlotCount; ++p) {
    if (kSlotCatalogue[p].moduleNumber != moduleNumber) continue;
    info.position = static_cast<int>(p);
    info.moduleNumber = kSlotCatalogue[p].moduleNumber;
    info.recordWidth = kSlotCatalogue[p].recordWidth;
    switch (kSlotCatalogue[p].role) {
      case kdx::TableRole::kRange: info.role = TableRole::Range; break;
      case kdx::TableRole::kMember: info.role = TableRole::Member; break;
      case kdx::TableRole::kReference: info.role = TableRole::Reference; break;
      default: info.role = TableRole::Plain; break;
    }
    return info;
  }
  return info;
}

std::string ModuleFileName(uint32_t moduleNumber)
{
  char name[kModuleFileNameSize];
  FormatModuleFileName(moduleNumber, name);
  return name;
}

}  // namespace kdx::tools
