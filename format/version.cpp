// Reading, comparing and formatting DataVersion values, and the key order of store-state entries.
#include "format/version.h"

#include "common/decimal.h"

#include <cstdio>
#include <cstring>

namespace kdx {

// Turns dotted version text into four unsigned fields and back, and orders versions and entry
// keys. The file-list query parses the client's text here, then compares the result with the
// store's versions. Nothing is shared between calls.
bool ParseVersion(const char* text, DataVersion* version)
{
  if (text == nullptr || version == nullptr) return false;
  // Stored before any dot is looked for, because the file-list query reads a plain count such as
  // "3" from major and ignores the false result.
  version->major = ReadDecimal(text);
  const char* dot = std::strchr(text, '.');
  if (dot == nullptr) return false;
  version->minor = ReadDecimal(dot + 1);
  dot = std::strchr(dot + 1, '.');
  if (dot == nullptr) return false;
  version->build = ReadDecimal(dot + 1);
  dot = std::strchr(dot + 1, '.');
  version->serial = dot != nullptr ? ReadDecimal(dot + 1) : 0;
  return true;
}

int CompareVersion(const DataVersion& a, const DataVersion& b)
{
  const uint32_t left[3] = {a.major, a.minor, a.build};
  const uint32_t right[3] = {b.major, b.minor, b.build};
  for (int i = 0; i < 3; ++i) {
    // The first differing field decides: 2.5.90 against 2.5.110 gives 1 at build, the opposite
    // sign to CompareEntryKey.
    if (left[i] != right[i]) return left[i] < right[i] ? 1 : -1;
  }
  return 0;
}

int CompareEntryKey(const uint32_t a[4], const uint32_t b[4])
{
  for (int i = 0; i < 4; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

void FormatVersionFull(const DataVersion& v, char* out, size_t outSize)
{
  if (out == nullptr || outSize == 0) return;
  // Six digits is a minimum width: serial 7 prints as 000007, a longer one in full.
  std::snprintf(out, outSize, "%u.%u.%u.%06u", static_cast<unsigned>(v.major), static_cast<unsigned>(v.minor),
                static_cast<unsigned>(v.build), static_cast<unsigned>(v.serial));
}

void FormatVersionFolder(const DataVersion& v, char* out, size_t outSize)
{
  if (out == nullptr || outSize == 0) return;
  std::snprintf(out, outSize, "%u.%u.%u", static_cast<unsigned>(v.major), static_cast<unsigned>(v.minor),
                static_cast<unsigned>(v.build));
}

}  // namespace kdx
