// kdxhost's own table of module codes against the library's catalogue: a host that selects a
// module by a code the library does not give it would get the wrong file list.
#include <gtest/gtest.h>

#include <cstdint>

#include "format/catalogue.h"
#include "kdxhost/module_codes.h"

namespace kdx::tools {
namespace {

TEST(HostModules, TheHostKnowsExactlyTheLibrarysModuleCodes)
{
  for (uint32_t number = 0; number < 256; ++number) {
    uint32_t hostCode = 0;
    for (const HostModule& module : kHostModules)
      if (module.moduleNumber == number) hostCode = module.moduleCode;
    EXPECT_EQ(hostCode, ModuleCodeOfNumber(number)) << "module number " << number;
  }
}

}  // namespace
}  // namespace kdx::tools
