// The catalogue: the thirty tables in slot order, the twenty module numbers that have a module
// code, and the module number read out of a file name.
#include "format/catalogue.h"

#include <cstddef>

#include "common/decimal.h"
#include "common/paths.h"

namespace kdx {

// Slot order carries meaning: the range table of a member table is the slot just before it,
// and positions 0 to 4 are the linked group that kind-180 images update together.
const SlotCatalogueEntry kSlotCatalogue[kSlotCount] = {
    {101, 8},  {103, 12}, {104, 4},  {105, 12}, {106, 4},  {107, 12}, {108, 8},  {159, 12},
    {169, 64}, {168, 64}, {111, 4},  {112, 4},  {120, 4},  {121, 4},  {123, 4},  {124, 4},
    {125, 4},  {127, 4},  {128, 4},  {129, 4},  {130, 4},  {131, 4},  {132, 4},  {133, 4},
    {134, 4},  {135, 4},  {136, 4},  {137, 4},  {138, 4},  {139, 4},
};

namespace {

struct CatalogueRow {
  uint32_t moduleNumber;
  uint32_t moduleCode;
};

// The codes do not follow the numbers' order (123, 124 and 125 in particular).
constexpr CatalogueRow kCatalogue[] = {
    {111, 0x0300}, {112, 0x0400}, {120, 0x1101}, {121, 0x1109}, {123, 0x1209},
    {124, 0x1203}, {125, 0x1208}, {127, 0x1302}, {128, 0x1303}, {129, 0x1404},
    {130, 0x1405}, {131, 0x1406}, {132, 0x1407}, {133, 0x150A}, {134, 0x150B},
    {135, 0x1600}, {136, 0x1700}, {137, 0x1800}, {138, 0x1900}, {139, 0x1A00},
};
static_assert(sizeof kCatalogue / sizeof kCatalogue[0] == 20, "twenty modules have a code");

// Characters of the family prefix "zt100" that come before the number; they are not checked.
constexpr size_t kPrefixLength = 5;

}  // namespace

uint32_t ModuleCodeOfNumber(uint32_t moduleNumber)
{
  for (const CatalogueRow& row : kCatalogue) {
    if (row.moduleNumber == moduleNumber) return row.moduleCode;
  }
  return 0;
}

int32_t ModuleNumberOfPath(const char* path)
{
  if (path == nullptr) return 0;
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (IsAnySeparator(*p)) name = p + 1;
  }
  for (size_t i = 0; i < kPrefixLength; ++i) {
    if (name[i] == '\0') return 0;
  }
  return static_cast<int32_t>(ReadDecimal(name + kPrefixLength));
}

}  // namespace kdx
