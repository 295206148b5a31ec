// Small text forms kdxpack prints: versions in their full form and fixed-width hexadecimal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/version.h"
#include "format/version.h"

namespace kdx::tools {

// "2.6.1205.000000".
inline std::string VersionText(const DataVersion& v)
{
  char text[kVersionTextSize];
  FormatVersionFull(v, text, sizeof text);
  return text;
}

// "0x" and the value in at least `digits` upper-case hexadecimal digits.
inline std::string Hex(uint32_t v, int digits = 8)
{
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(v));
  return text;
}

}  // namespace kdx::tools
