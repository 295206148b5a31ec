// Loading the shared library from its install folder and finding its exports.
#include "kdxhost/host_library.h"

#include <cstring>

#include "cli/tool_support.h"
#include "platform/shared_library.h"

namespace kdx::tools {

const char* LibraryFileName()
{
#if defined(_WIN32)
  return "kdx30952.dll";
#else
  return "libkdx30952.so";
#endif
}

HostLibrary::HostLibrary(const std::string& installFolder) : path_(WithSeparator(installFolder) + LibraryFileName())
{
  if (!PathExists(path_.c_str()))
    throw UsageError("no library at " + path_ + " (--dir names the folder the library is installed in)");
  handle_ = OpenSharedLibrary(path_.c_str());
  if (handle_ == nullptr) throw UsageError("cannot load " + path_);
}

HostLibrary::~HostLibrary() { CloseSharedLibrary(handle_); }

uint32_t HostLibrary::ListFilePaths(uint32_t moduleCode, const std::string& clientVersion, const std::string& countText,
                                    std::vector<std::string>* paths)
{
  auto listFiles = ListFiles();
  auto release = ReleaseList();
  char* list = nullptr;
  unsigned int count = 0;
  const uint32_t result = listFiles(moduleCode, &list, &count, clientVersion.c_str(), countText.c_str());
  paths->clear();
  if (result == 0 && list != nullptr) {
    for (unsigned int i = 0; i < count; ++i) {
      const char* slot = list + static_cast<size_t>(i) * KDX_PATH_SLOT_SIZE;
      paths->emplace_back(slot, strnlen(slot, KDX_PATH_SLOT_SIZE));
    }
  }
  release(list);
  return result;
}

uint32_t HostLibrary::BuildFiles(const std::vector<std::string>& inputs)
{
  // The zero fill ends every input that is shorter than its slot; the copy below brings no
  // terminator of its own.
  std::vector<char> slots(inputs.size() * KDX_PATH_SLOT_SIZE, '\0');
  for (size_t i = 0; i < inputs.size(); ++i)
    std::memcpy(&slots[i * KDX_PATH_SLOT_SIZE], inputs[i].c_str(), inputs[i].size());
  return Build()(slots.data(), static_cast<unsigned int>(inputs.size()));
}

void* HostLibrary::FindExport(const char* name)
{
  void* symbol = FindLibrarySymbol(handle_, name);
  if (symbol == nullptr) throw UsageError(path_ + " has no export " + name);
  return symbol;
}

}  // namespace kdx::tools
