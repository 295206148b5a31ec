// Fuzz target of the module number of a file name (ModuleNumberOfPath), which classification
// and the store scan use on received and listed names: the input up to its first NUL is a path,
// and the number must equal that of a reference reading written here.
#include <cstdint>
#include <string>

#include "harness.h"
#include "format/catalogue.h"

using namespace kdx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = input.substr(0, input.find('\0'));
  const int32_t number = kdx::ModuleNumberOfPath(path.c_str());
  FUZZ_CHECK_MSG(number == RefModuleNumber(path), path + " gave " + std::to_string(number));
  return 0;
}
