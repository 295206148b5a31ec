// The module catalogue: module codes of module numbers, and module numbers of file names.
#include <gtest/gtest.h>

#include <cstdint>

#include "format/catalogue.h"

namespace kdx {
namespace {

TEST(ModuleCodeOfNumber, CatalogueRowsAndNumbersWithoutACode)
{
  struct Case {
    uint32_t moduleNumber;
    uint32_t moduleCode;
  };
  const Case cases[] = {
      // The twenty numbers with a code.
      {111, 0x0300},
      {112, 0x0400},
      {120, 0x1101},
      {121, 0x1109},
      {123, 0x1209},
      {124, 0x1203},
      {125, 0x1208},
      {127, 0x1302},
      {128, 0x1303},
      {129, 0x1404},
      {130, 0x1405},
      {131, 0x1406},
      {132, 0x1407},
      {133, 0x150A},
      {134, 0x150B},
      {135, 0x1600},
      {136, 0x1700},
      {137, 0x1800},
      {138, 0x1900},
      {139, 0x1A00},
      // Tables without a code, gaps in the catalogue, the record file and numbers it does not know.
      {101, 0},
      {102, 0},
      {103, 0},
      {108, 0},
      {110, 0},
      {113, 0},
      {122, 0},
      {126, 0},
      {140, 0},
      {159, 0},
      {168, 0},
      {169, 0},
      {170, 0},
      {180, 0},
      {0, 0},
      // The whole 32-bit number is compared, not its low bits.
      {131 + 65536, 0},
      {131 + 256, 0},
      {0xFFFFFFFFu, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ModuleCodeOfNumber(c.moduleNumber), c.moduleCode) << c.moduleNumber;
}

TEST(ModuleNumberOfPath, NumberAfterThePrefixOfTheFileName)
{
  struct Case {
    const char* path;
    int32_t number;
  };
  const Case cases[] = {
      {"zt100131.dll", 131},
      {"zt100170.dll", 170},
      {"zt100357.dll", 357},  // whose low eight bits are 101
      {"zt100101.dll.1.2.3-1.2.4", 101},
      // The last separator of either kind ends the folder part, on every platform.
      {"C:\\store\\ZT11\\zt822013/zt100120.dll", 120},
      {"/tmp/ZT11/zt822013\\zt100120.dll", 120},
      {"a/zt100999.dll\\zt100121.dll", 121},
      {"a\\zt100999.dll/zt100121.dll", 121},
      {"zt100555/zt100", 0},  // digits in a folder never count
      // The prefix is passed over, not checked.
      {"ab12345.dll", 45},
      // Signs, white space and wrap-around.
      {"zt100-12.dll", -12},
      {"zt100+12.dll", 12},
      {"zt100 \t7.dll", 7},
      {"zt100  -3", -3},
      {"zt100+-3", 0},
      {"zt100- 3", 0},
      {"zt1002147483648", INT32_MIN},
      {"zt1004294967297.dll", 1},
      {"zt100-4294967295", 1},
      // No digit where the number belongs.
      {"zt100x12.dll", 0},
      {"zt100.dll", 0},
      {"zt100", 0},
      {"zt10", 0},
      {"z", 0},
      {"", 0},
      {"dir/", 0},
      {"dir\\zt100120.dll\\", 0},
      {"dir/zt1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ModuleNumberOfPath(c.path), c.number) << c.path;
  EXPECT_EQ(ModuleNumberOfPath(nullptr), 0);
}

}  // namespace
}  // namespace kdx
