// The DLL's entry point: process attach and detach run the library frame's work; thread attach
// and detach do nothing. Every reason is answered TRUE, also when the store could not be loaded.
#include <windows.h>

#include "platform/library_entry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
  (void)instance;
  (void)reserved;
  switch (reason) {
    case DLL_PROCESS_ATTACH: kdx::LibraryAttach(); break;
    case DLL_PROCESS_DETACH: kdx::LibraryDetach(); break;
    default: break;
  }
  return TRUE;
}
