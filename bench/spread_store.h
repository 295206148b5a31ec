// Spread-key stores for the benchmarks: the shape `kdxpack init` makes (every table the same
// number of records, keys spread over 0x00010000 to 0xEFFFFFFF, the references of 103, 107 and
// 159 drawn from the keys 169 and 168 share), at any size, past the record count init allows.
//
//   const std::string live = kdx::bench::GenerateSpreadStore(folder, 256ull << 20);
//   // live == folder + "zt822013/": thirty module files and "zt100170.dll", or "" on failure
#pragma once

#include <cstdint>
#include <string>

#include "common/version.h"

namespace kdx::bench {

// The version of every module file and of the record of a generated spread store.
constexpr DataVersion kSpreadStoreVersion{5, 1, 100, 0};

// Records per table that give about recordBytes bytes of records over the thirty tables.
uint32_t SpreadRecordsPerTable(uint64_t recordBytes);

// Writes folder/zt822013/ (folders made as needed) with about recordBytes bytes of records, the
// same bytes for the same size and seed. Returns the live folder, ending in a separator, or an
// empty string when a file cannot be written.
[[nodiscard]] std::string GenerateSpreadStore(const std::string& folder, uint64_t recordBytes, uint32_t seed = 1);

}  // namespace kdx::bench
