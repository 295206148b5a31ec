// The one decimal reader of the library's texts (version fields, module numbers, counts).
#pragma once

#include <cstdint>

namespace kdx {

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The decimal number at the start of text: white space skipped, one sign taken, digits read up
// to the first non-digit, 32-bit wrap-around, a '-' negating it; 0 when no digit follows.
inline uint32_t ReadDecimal(const char* text)
{
  while (IsBlank(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + static_cast<uint32_t>(*text - '0');
  return negative ? 0u - value : value;
}

}  // namespace kdx
