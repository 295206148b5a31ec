// Loading the shared library from its install folder and finding its exports.
#include "kdxhost/host_library.h"

#include "cli/tool_support.h"

namespace kdx::tools {

const char* LibraryFileName()
{
#if defined(_WIN32)
  return "kdx30952.dll";
#else
  return "libkdx30952.so";
#endif
}

HostLibrary::HostLibrary(const std::string& installFolder)
    : path_(WithSeparator(installFolder) + LibraryFileName())
{
  if (!PathExists(path_.c_str()))
    throw UsageError("no library at " + path_ + " (--dir names the folder the library is installed in)");
  handle_ = OpenSharedLibrary(path_.c_str());
  if (handle_ == nullptr) throw UsageError("cannot load " + path_);
}

HostLibrary::~HostLibrary()
{
  CloseSharedLibrary(handle_);
}

void* HostLibrary::FindExport(const char* name)
{
  void* symbol = FindLibrarySymbol(handle_, name);
  if (symbol == nullptr) throw UsageError(path_ + " has no export " + name);
  return symbol;
}

}  // namespace kdx::tools
