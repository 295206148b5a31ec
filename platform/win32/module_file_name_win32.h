// The file name of a loaded module, for the module's and the program's own paths. Included by
// the Windows sources only, after <windows.h>.
#pragma once

#include <cstddef>

namespace kdx {

// The file name of a loaded module; false when it cannot be had or was cut to fit.
inline bool CopyModuleFileName(HMODULE module, char* out, size_t outSize)
{
  if (out == nullptr || outSize == 0) return false;
  const DWORD room = outSize > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(outSize);
  const DWORD n = ::GetModuleFileNameA(module, out, room);
  // A name that filled the whole buffer was cut short (and may lack its terminator).
  if (n == 0 || n >= room) {
    out[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace kdx
