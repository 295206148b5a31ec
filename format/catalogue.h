// The catalogue: the thirty record tables in slot order with their widths, the module codes of
// module numbers, and the number in a file name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdx {

constexpr size_t kSlotCount = 30;
constexpr size_t kLinkedGroupSize = 5;  // positions 0 to 4: 101, 103, 104, 105, 106

// What a table's records are to the tests that reach across tables (table_records.h gives
// their fields). A member table's range table is the slot just before it.
enum class TableRole : uint8_t {
  kPlain,      // key-sorted records
  kRange,      // 103, 105: ranges of the member table after it
  kMember,     // 104, 106: members of the ranges of the table before it
  kReference,  // 107, 159: records that refer to a key of 169 and 168
  kKey,        // 169, 168: the keys the references name
};

struct SlotCatalogueEntry {
  uint8_t moduleNumber;
  uint8_t recordWidth;
  TableRole role;
  // A second role: the table's key is also a reference to a key of 169 and 168 (103).
  bool keyRefers = false;
  // Of a kReference table: a reference of kNoReference refers to nothing (159).
  bool mayReferToNothing = false;
};

// The thirty tables in slot order. The order carries meaning: the range table of a member table
// is the slot just before it, and positions 0 to 4 are the linked group that kind-180 images
// update together.
inline constexpr SlotCatalogueEntry kSlotCatalogue[kSlotCount] = {
    {101, 8, TableRole::kPlain},  {103, 12, TableRole::kRange, true},
    {104, 4, TableRole::kMember}, {105, 12, TableRole::kRange},
    {106, 4, TableRole::kMember}, {107, 12, TableRole::kReference},
    {108, 8, TableRole::kPlain},  {159, 12, TableRole::kReference, false, true},
    {169, 64, TableRole::kKey},   {168, 64, TableRole::kKey},
    {111, 4, TableRole::kPlain},  {112, 4, TableRole::kPlain},
    {120, 4, TableRole::kPlain},  {121, 4, TableRole::kPlain},
    {123, 4, TableRole::kPlain},  {124, 4, TableRole::kPlain},
    {125, 4, TableRole::kPlain},  {127, 4, TableRole::kPlain},
    {128, 4, TableRole::kPlain},  {129, 4, TableRole::kPlain},
    {130, 4, TableRole::kPlain},  {131, 4, TableRole::kPlain},
    {132, 4, TableRole::kPlain},  {133, 4, TableRole::kPlain},
    {134, 4, TableRole::kPlain},  {135, 4, TableRole::kPlain},
    {136, 4, TableRole::kPlain},  {137, 4, TableRole::kPlain},
    {138, 4, TableRole::kPlain},  {139, 4, TableRole::kPlain},
};

// The slot position of a module number; kSlotCount for a number without a table.
constexpr size_t SlotPosition(uint32_t moduleNumber)
{
  for (size_t p = 0; p < kSlotCount; ++p) {
    if (kSlotCatalogue[p].moduleNumber == moduleNumber) return p;
  }
  return kSlotCount;
}

// The role of a module number's table; kPlain for a number without a table.
constexpr TableRole RoleOfNumber(uint32_t moduleNumber)
{
  const size_t p = SlotPosition(moduleNumber);
  return p < kSlotCount ? kSlotCatalogue[p].role : TableRole::kPlain;
}

// True for 104 and 106, whose inserts and deletes move the ranges of the table before them.
constexpr bool IsMemberTable(uint32_t moduleNumber) { return RoleOfNumber(moduleNumber) == TableRole::kMember; }

static_assert(SlotPosition(104) == SlotPosition(103) + 1 && SlotPosition(106) == SlotPosition(105) + 1,
              "a member table follows its range table");
static_assert(SlotPosition(106) < kLinkedGroupSize, "the linked pairs are in the linked group");

// Module file names are this prefix, the module number in three digits and ".dll".
constexpr const char kModulePrefix[] = "zt100";
// Room for a module file name and its terminator, whatever the number.
constexpr size_t kModuleFileNameSize = 20;
// "zt100107.dll" for 107, into out (kModuleFileNameSize bytes).
void FormatModuleFileName(uint32_t moduleNumber, char out[kModuleFileNameSize]);

// The 16-bit module code of a module number; 0 for a number without one.
uint32_t ModuleCodeOfNumber(uint32_t moduleNumber);
// The decimal number after the five-character prefix of the file name (text after the last
// separator of either kind): sign allowed, 32-bit wrap-around, 0 when no digit follows.
int32_t ModuleNumberOfPath(const char* path);

}  // namespace kdx
