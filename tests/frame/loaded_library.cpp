// Loading a copy of the built library as a host does.
#include "loaded_library.h"

#include <algorithm>

#include "frame/test_hooks.h"
#include "platform/file_calls.h"
#include "platform/folder_part.h"
#include "support/scratch.h"

namespace kdx::test {

// The build supplies both file names, which are looked up beside the test program.
const char* const kShippedLibrary = KDX_SHIPPED_LIBRARY_FILE;
const char* const kTestableLibrary = KDX_TESTABLE_LIBRARY_FILE;
#if defined(_WIN32)
const char* const kHostLibraryName = "kdx30952.dll";
#else
const char* const kHostLibraryName = "libkdx30952.so";
#endif

std::string ProgramFolder()
{
  char path[1024];
  if (!GetProgramPath(path, sizeof path)) return std::string();
  // The cut has to keep the last separator, because the constructor appends the library's file
  // name directly.
  path[FolderPartLength(path)] = '\0';
  return path;
}

LoadedLibrary::LoadedLibrary(const std::string& folder, const char* builtName, const char* copyName)
    : path_(folder + copyName)
{
  // A copy in each folder gives the library its own store root and globals. The folder must end in
  // a separator.
  WriteFileBytes(path_, ReadFileBytes(ProgramFolder() + builtName));
  handle_ = OpenSharedLibrary(path_.c_str());
}

LoadedLibrary::~LoadedLibrary() { Unload(); }

void* LoadedLibrary::Symbol(const char* name) const
{
  return handle_ != nullptr ? FindLibrarySymbol(handle_, name) : nullptr;
}

StoreState* LoadedLibrary::State() const
{
  auto fn = Export<TestStoreStateFn>("kdx30952_TestStoreState");
  return fn != nullptr ? fn() : nullptr;
}

void LoadedLibrary::Unload()
{
  CloseSharedLibrary(handle_);
  // The destructor calls Unload again after an explicit one; the null handle keeps the library
  // from being closed twice.
  handle_ = nullptr;
}

std::string FolderOfLength(const std::string& folder, size_t length)
{
  std::string path = folder;
  while (path.size() < length) {
    // A segment has at most 200 characters, separator included. With 201 left, taking 200 would
    // strand one, so 198 are added and then 3.
    size_t segment = std::min<size_t>(length - path.size(), 200);
    // A last segment of one character could only be a separator: lengthen this one instead.
    if (length - path.size() - segment == 1) segment -= 2;
    path += std::string(segment - 1, 'd') + kPathSeparator;
  }
  MakeFolders(path);
  return path;
}

std::string StoreRootOf(const std::string& folder) { return folder + "ZT11" + kPathSeparator; }

}  // namespace kdx::test
