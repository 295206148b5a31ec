// Fuzz target of the module number of a file name (ModuleNumberOfPath), which classification
// and the store scan use on received and listed names: the input up to its first NUL is a path,
// and the number must equal that of a reference reading written here.
#include <cctype>
#include <cstdint>
#include <string>

#include "harness.h"
#include "modules/catalogue.h"

namespace {

using namespace kdx::fuzz;

int32_t ReferenceModuleNumber(const std::string& path)
{
  const size_t separator = path.find_last_of("/\\");
  const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
  if (name.size() <= 5) return 0;
  size_t at = 5;
  while (at < name.size() && std::isspace(static_cast<unsigned char>(name[at])) != 0) ++at;
  bool negative = false;
  if (at < name.size() && (name[at] == '+' || name[at] == '-')) negative = name[at++] == '-';
  uint64_t value = 0;
  while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])) != 0)
    value = (value * 10 + static_cast<uint64_t>(name[at++] - '0')) % 4294967296ull;
  if (negative) value = (4294967296ull - value) % 4294967296ull;
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = input.substr(0, input.find('\0'));
  const int32_t number = kdx::ModuleNumberOfPath(path.c_str());
  FUZZ_CHECK_MSG(number == ReferenceModuleNumber(path), path + " gave " + std::to_string(number));
  return 0;
}
