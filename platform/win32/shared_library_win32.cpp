// Loading a shared library and the running program's path on Windows.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstring>

#include "platform/shared_library.h"
#include "platform/win32/module_file_name_win32.h"

namespace kdx {

// Carries Windows module handles as LibraryHandle values, with null standing for a failed load,
// and turns null arguments away before they reach the system.
LibraryHandle OpenSharedLibrary(const char* path)
{
  return path != nullptr ? static_cast<LibraryHandle>(::LoadLibraryA(path)) : nullptr;
}

void* FindLibrarySymbol(LibraryHandle library, const char* name)
{
  if (library == nullptr || name == nullptr) return nullptr;
  const FARPROC proc = ::GetProcAddress(static_cast<HMODULE>(library), name);
  void* address = nullptr;
  static_assert(sizeof proc == sizeof address, "an export's address fits a data pointer");
  // A static_cast cannot turn a function pointer into void*, so the bytes are copied; a missing
  // export stays null.
  std::memcpy(&address, &proc, sizeof address);
  return address;
}

void CloseSharedLibrary(LibraryHandle library)
{
  if (library != nullptr) ::FreeLibrary(static_cast<HMODULE>(library));
}

// A null module means the executable that started the process, even when this code runs inside a
// DLL.
bool GetProgramPath(char* out, size_t outSize) { return CopyModuleFileName(nullptr, out, outSize); }

}  // namespace kdx
