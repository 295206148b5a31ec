// Path slots and bounded path building: a path that does not fit its buffer is refused, never cut.
#pragma once

#include <cstddef>
#include <initializer_list>

namespace kdx {

// A path slot: a NUL-terminated narrow path in a 520-byte buffer.
constexpr size_t kPathSlotSize = 520;

// Writes the concatenation of parts into out (outSize bytes with the terminator). Returns false,
// leaving out as an empty string, when the result would not fit.
[[nodiscard]] bool JoinPath(char* out, size_t outSize, std::initializer_list<const char*> parts);

// True for either separator; both are accepted wherever a path is taken apart by either kind.
inline bool IsAnySeparator(char c) { return c == '/' || c == '\\'; }

// Length of a NUL-terminated string inside a slot of slotSize bytes; slotSize when unterminated.
size_t SlotLength(const char* slot, size_t slotSize = kPathSlotSize);

}  // namespace kdx
