// The shared library's entry on POSIX: the frame's attach work runs when the loader maps the
// library, its detach work when the library is unloaded (or the process ends).
#include "platform/library_entry.h"

namespace {

__attribute__((constructor)) void OnLibraryLoad() { kdx::LibraryAttach(); }

__attribute__((destructor)) void OnLibraryUnload() { kdx::LibraryDetach(); }

}  // namespace
