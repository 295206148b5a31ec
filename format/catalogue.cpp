// The module file names, the twenty module numbers that have a module code, and the module
// number read out of a file name.
#include "format/catalogue.h"

#include <cstddef>
#include <cstdio>

#include "common/decimal.h"
#include "common/paths.h"

namespace kdx {

namespace {

struct CatalogueRow {
  uint32_t moduleNumber;
  uint32_t moduleCode;
};

// The codes do not follow the numbers' order (123, 124 and 125 in particular).
constexpr CatalogueRow kCatalogue[] = {
    {111, 0x0300}, {112, 0x0400}, {120, 0x1101}, {121, 0x1109}, {123, 0x1209}, {124, 0x1203}, {125, 0x1208},
    {127, 0x1302}, {128, 0x1303}, {129, 0x1404}, {130, 0x1405}, {131, 0x1406}, {132, 0x1407}, {133, 0x150A},
    {134, 0x150B}, {135, 0x1600}, {136, 0x1700}, {137, 0x1800}, {138, 0x1900}, {139, 0x1A00},
};
static_assert(sizeof kCatalogue / sizeof kCatalogue[0] == 20, "twenty modules have a code");

// Characters of the family prefix that come before the number; they are not checked.
constexpr size_t kPrefixLength = sizeof kModulePrefix - 1;

}  // namespace

void FormatModuleFileName(uint32_t moduleNumber, char out[kModuleFileNameSize])
{
  std::snprintf(out, kModuleFileNameSize, "%s%03u.dll", kModulePrefix, static_cast<unsigned>(moduleNumber));
}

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
