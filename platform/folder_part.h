// The folder part of a path, as the platform's own names divide it (platform/*/folder_part_*.cpp).
#pragma once

#include <cstddef>

namespace kdx {

// Length of the folder part of path: up to and including its last separator, found by a scan
// that steps over the double-byte characters of the ANSI code page on Windows (whose second
// byte may look like a backslash); 0 when the path holds no separator.
size_t FolderPartLength(const char* path);

}  // namespace kdx
