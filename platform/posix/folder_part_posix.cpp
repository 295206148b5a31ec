// The folder part of a path on POSIX, where names are bytes and '/' alone separates.
#include <cstring>

#include "platform/folder_part.h"

namespace kdx {

size_t FolderPartLength(const char* path)
{
  if (path == nullptr) return 0;
  const char* last = std::strrchr(path, '/');
  return last != nullptr ? static_cast<size_t>(last - path) + 1 : 0;
}

}  // namespace kdx
