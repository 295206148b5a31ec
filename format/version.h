// Reading and comparing DataVersion values, and the key order of store-state entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/version.h"

namespace kdx {

// Reads "major.minor.build[.serial]" into version (preset by the caller): each field a decimal
// number with leading white space and one sign allowed, kept as unsigned 32 bits; trailing text
// after each number is ignored. True when three fields were found; the fields found are written
// even when it answers false.
[[nodiscard]] bool ParseVersion(const char* text, DataVersion* version);

// Compares major, minor and build (never serial): +1 when a is older, -1 when newer, 0 when equal.
int CompareVersion(const DataVersion& a, const DataVersion& b);

// Compares two keys of four u32 words in order: -1 when a is smaller, +1 larger, 0 equal.
int CompareEntryKey(const uint32_t a[4], const uint32_t b[4]);

// "%u.%u.%u.%06u" into out (at least kVersionTextSize bytes).
void FormatVersionFull(const DataVersion& v, char* out, size_t outSize);
// "%u.%u.%u" into out.
void FormatVersionFolder(const DataVersion& v, char* out, size_t outSize);

}  // namespace kdx
