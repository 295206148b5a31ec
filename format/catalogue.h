// The catalogue: the thirty record tables in slot order with their widths, the module codes of
// module numbers, and the number in a file name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdx {

constexpr size_t kSlotCount = 30;
constexpr size_t kLinkedGroupSize = 5;  // positions 0 to 4: 101, 103, 104, 105, 106

// The catalogue of the thirty tables, in slot order.
struct SlotCatalogueEntry {
  uint8_t moduleNumber;
  uint8_t recordWidth;
};
extern const SlotCatalogueEntry kSlotCatalogue[kSlotCount];

// The 16-bit module code of a module number; 0 for a number without one.
uint32_t ModuleCodeOfNumber(uint32_t moduleNumber);
// The decimal number after the five-character prefix of the file name (text after the last
// separator of either kind): sign allowed, 32-bit wrap-around, 0 when no digit follows.
int32_t ModuleNumberOfPath(const char* path);

}  // namespace kdx
