// Loading the library as a host does: a copy of the built library placed in a folder of the
// test's own, loaded from there, its exports found by name.
#pragma once

#include <cstddef>
#include <string>

#include "platform/shared_library.h"
#include "engine/state.h"

namespace kdx::test {

// File names of the two builds, beside the test program.
extern const char* const kShippedLibrary;
extern const char* const kTestableLibrary;
// The file name a host gives the library: kdx30952.dll, libkdx30952.so.
extern const char* const kHostLibraryName;

// The folder of the running test program, ending in a separator.
std::string ProgramFolder();

class LoadedLibrary {
 public:
  // Copies the build named builtName into folder (ending in a separator) as copyName and loads
  // the copy; loaded() tells whether that worked.
  LoadedLibrary(const std::string& folder, const char* builtName = kTestableLibrary,
                const char* copyName = kHostLibraryName);
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  const std::string& path() const { return path_; }
  // The export of that name, or null.
  void* Symbol(const char* name) const;
  template <typename Fn>
  Fn Export(const char* name) const
  {
    return reinterpret_cast<Fn>(Symbol(name));
  }
  // The library's own store state (test build only; null otherwise).
  StoreState* State() const;
  // Unloads the library (detach); nothing of it may be used afterwards.
  void Unload();

 private:
  std::string path_;
  LibraryHandle handle_ = nullptr;
};

// Makes folder + subfolders so that the result is exactly `length` characters long, ending in
// a separator, and answers it.
std::string FolderOfLength(const std::string& folder, size_t length);
// The longest store root the attach accepts. The longest path formed from it is the temporary
// of a filed module update file, root + "zt822012/" + "4294967295.4294967295.4294967295" +
// separator + "~new." + 13 characters and the version again: 92 characters more, which must fit
// 520 bytes with the terminator (on Windows the 259 characters the narrow calls take).
#if defined(_WIN32)
constexpr size_t kLongestAcceptedRoot = 167;
#else
constexpr size_t kLongestAcceptedRoot = 427;
#endif
// The store root that a library loaded from folder forms: folder + "ZT11" + separator.
std::string StoreRootOf(const std::string& folder);

}  // namespace kdx::test
