// The folder part of a path on Windows: a scan in the ANSI code page, so that the second byte
// of a double-byte character is never taken for a separator.
#include <windows.h>

#include "platform/folder_part.h"

namespace kdx {

size_t FolderPartLength(const char* path)
{
  if (path == nullptr) return 0;
  size_t end = 0;
  for (size_t i = 0; path[i] != '\0'; ++i) {
    if (IsDBCSLeadByte(static_cast<BYTE>(path[i]))) {
      // A lead byte at the very end has no second byte to step over.
      if (path[i + 1] == '\0') break;
      ++i;
      continue;
    }
    if (path[i] == '\\' || path[i] == '/') end = i + 1;
  }
  return end;
}

}  // namespace kdx
