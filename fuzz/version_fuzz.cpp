// Fuzz target of the version texts. The input up to its first NUL is parsed with ParseVersion
// and with a reference parser written here; the answers and every field written must agree, and
// fields not reached must keep the caller's values. An accepted version formatted in the full
// form parses back to itself. The text after the first NUL is parsed as a second version, and
// CompareVersion of the two must follow the reference order of major, minor and build.
#include <cstdint>
#include <string>

#include "harness.h"
#include "format/version.h"

namespace {

using namespace kdx;
using namespace kdx::fuzz;

DataVersion Untouched()
{
  DataVersion v;
  v.major = v.minor = v.build = v.serial = 0xA5A5A5A5u;
  return v;
}

DataVersion CheckOne(const std::string& text, bool* complete)
{
  DataVersion v = Untouched();
  const bool ok = ParseVersion(text.c_str(), &v);
  const RefParsedVersion expected = RefParseVersion(text);
  FUZZ_CHECK_MSG(ok == expected.complete, text);
  const uint32_t got[4] = {v.major, v.minor, v.build, v.serial};
  for (int i = 0; i < 4; ++i)
    FUZZ_CHECK_MSG(got[i] == (i < expected.fieldsWritten ? expected.fields[i] : 0xA5A5A5A5u), text);
  if (ok) {
    char full[kVersionTextSize];
    FormatVersionFull(v, full, sizeof full);
    DataVersion back = Untouched();
    FUZZ_CHECK(ParseVersion(full, &back) && SameVersion(back, v));
  }
  *complete = ok;
  return v;
}

int ReferenceOrder(const DataVersion& a, const DataVersion& b)
{
  if (a.major != b.major) return a.major < b.major ? 1 : -1;
  if (a.minor != b.minor) return a.minor < b.minor ? 1 : -1;
  if (a.build != b.build) return a.build < b.build ? 1 : -1;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string first = input.substr(0, nul);
  const std::string second = nul == std::string::npos ? std::string() : input.substr(nul + 1).c_str();
  bool firstComplete = false, secondComplete = false;
  const DataVersion a = CheckOne(first, &firstComplete);
  const DataVersion b = CheckOne(second, &secondComplete);
  if (firstComplete && secondComplete) {
    FUZZ_CHECK(CompareVersion(a, b) == ReferenceOrder(a, b));
    FUZZ_CHECK(CompareVersion(b, a) == -ReferenceOrder(a, b));
  }
  return 0;
}
