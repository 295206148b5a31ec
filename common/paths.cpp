// Bounded concatenation of path parts.
#include "common/paths.h"

#include <cstring>

namespace kdx {

bool JoinPath(char* out, size_t outSize, std::initializer_list<const char*> parts)
{
  if (out == nullptr || outSize == 0) return false;
  size_t used = 0;
  for (const char* part : parts) {
    const size_t len = part != nullptr ? std::strlen(part) : 0;
    // A length equal to the room left is refused, as the terminator needs a byte: 520 bytes hold
    // 519 characters. Since used stays below outSize, the subtraction cannot wrap.
    if (len >= outSize - used) {
      out[0] = '\0';
      return false;
    }
    std::memcpy(out + used, part, len);
    used += len;
  }
  out[used] = '\0';
  return true;
}

size_t SlotLength(const char* slot, size_t slotSize)
{
  // The search is bounded, so an unterminated slot is not overrun.
  const void* end = std::memchr(slot, '\0', slotSize);
  return end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - slot) : slotSize;
}

}  // namespace kdx
