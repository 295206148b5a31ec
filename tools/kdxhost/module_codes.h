// What the host knows of the modules it may ask for by code, and of the folders the library
// makes beside itself. The library holds the same module table (its catalogue); the tests of
// kdxpack hold the two side by side.
#pragma once

#include <cstdint>

namespace kdx::tools {

struct HostModule {
  uint32_t moduleNumber;  // the table's number, 131 for zt100131.dll
  uint32_t moduleCode;    // the code the file-list export selects it by
};

// The twenty modules that have a module code; every other table has none and is listed for
// every code.
inline constexpr HostModule kHostModules[] = {
    {111, 0x0300}, {112, 0x0400}, {120, 0x1101}, {121, 0x1109}, {123, 0x1209}, {124, 0x1203}, {125, 0x1208},
    {127, 0x1302}, {128, 0x1303}, {129, 0x1404}, {130, 0x1405}, {131, 0x1406}, {132, 0x1407}, {133, 0x150A},
    {134, 0x150B}, {135, 0x1600}, {136, 0x1700}, {137, 0x1800}, {138, 0x1900}, {139, 0x1A00},
};

// The store folder beside the library, the folders in it that loading the library makes, and
// the store's lock file, which the load makes too.
inline constexpr const char kHostStoreFolder[] = "ZT11";
inline constexpr const char* const kFoldersMadeAtLoad[] = {"zt822012", "backup", "zt822015"};
inline constexpr const char kStoreLockMadeAtLoad[] = "store.lock";

}  // namespace kdx::tools
