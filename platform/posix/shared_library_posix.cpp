// Loading a shared library and the running program's path on POSIX.
#include <dlfcn.h>
#include <unistd.h>

#include "platform/shared_library.h"

namespace kdx {

// A null path or handle would name the program's own global scope to dlopen and dlsym; here it
// names nothing.
LibraryHandle OpenSharedLibrary(const char* path)
{
  return path != nullptr ? ::dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
}

void* FindLibrarySymbol(LibraryHandle library, const char* name)
{
  return library != nullptr && name != nullptr ? ::dlsym(library, name) : nullptr;
}

void CloseSharedLibrary(LibraryHandle library)
{
  if (library != nullptr) ::dlclose(library);
}

bool GetProgramPath(char* out, size_t outSize)
{
  if (out == nullptr || outSize == 0) return false;
  // readlink writes no terminator; a link text that fills the whole room may have been cut,
  // so it is refused.
  const ssize_t n = ::readlink("/proc/self/exe", out, outSize);
  if (n <= 0 || static_cast<size_t>(n) >= outSize) {
    out[0] = '\0';
    return false;
  }
  out[n] = '\0';
  return true;
}

}  // namespace kdx
