// The shared library's entry: what the loader runs when it maps and unmaps the library.
#pragma once

namespace kdx {

// The shared library's process attach and detach work. The library frame defines both; the
// entry point that the loader runs calls them: DllMain on Windows (platform/win32/entry/), a
// load-time constructor and an unload-time destructor on POSIX (platform/posix/entry/). The
// entry files are linked into the shared library only.
void LibraryAttach();
void LibraryDetach();

}  // namespace kdx
