// Loading a shared library as a host does (dlopen / LoadLibraryA) and finding its exports, and
// the running program's own path: for kdxhost and the tests, the library itself loads none
// (platform/*/shared_library_*.cpp).
#pragma once

#include <cstddef>

namespace kdx {

using LibraryHandle = void*;
LibraryHandle OpenSharedLibrary(const char* path);  // null on failure
void* FindLibrarySymbol(LibraryHandle library, const char* name);
void CloseSharedLibrary(LibraryHandle library);
// The full path of the running program, for finding files beside it.
[[nodiscard]] bool GetProgramPath(char* out, size_t outSize);

}  // namespace kdx
