// The shared library loaded as the product's updater loads it: by its full path in an install
// folder, each export looked up by name when first needed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kdx30952.h"
#include "platform/shared_library.h"

namespace kdx::tools {

// Room for the texts the exports write: the version text needs 44 bytes and the query 84; the
// URL's length follows the library's server setting, which this buffer leaves ample room for.
constexpr size_t kVersionBufferSize = 64;
constexpr size_t kUrlBufferSize = 4096;
constexpr size_t kQueryBufferSize = 128;

// "libkdx30952.so" on POSIX, "kdx30952.dll" on Windows.
const char* LibraryFileName();

class HostLibrary {
 public:
  // Loads installFolder + LibraryFileName(); throws UsageError when there is no such file or it
  // cannot be loaded. Loading runs the library's attach, which forms its store root beside it.
  explicit HostLibrary(const std::string& installFolder);
  ~HostLibrary();
  HostLibrary(const HostLibrary&) = delete;
  HostLibrary& operator=(const HostLibrary&) = delete;

  const std::string& path() const { return path_; }

  // The exports, with the calling convention of the public header. Each throws UsageError when
  // the library does not export that name.
  decltype(&fn_DFBuild) Build() { return Find<decltype(&fn_DFBuild)>("fn_DFBuild"); }
  decltype(&kdx30952_0001) QueryVersion() { return Find<decltype(&kdx30952_0001)>("kdx30952_0001"); }
  decltype(&kdx30952_0004) ListFiles() { return Find<decltype(&kdx30952_0004)>("kdx30952_0004"); }
  decltype(&kdx30952_0005) ReleaseList() { return Find<decltype(&kdx30952_0005)>("kdx30952_0005"); }
  decltype(&kdx30952_0007) QueryRequest() { return Find<decltype(&kdx30952_0007)>("kdx30952_0007"); }
  decltype(&kdx30952_0008) Reload() { return Find<decltype(&kdx30952_0008)>("kdx30952_0008"); }

  // kdx30952_0004 with these arguments, the filled slots copied into *paths, and the block
  // released with kdx30952_0005. Returns the export's result; *paths is empty unless it is 0.
  uint32_t ListFilePaths(uint32_t moduleCode, const std::string& clientVersion, const std::string& countText,
                         std::vector<std::string>* paths);
  // fn_DFBuild with one 520-byte slot per input, in order; each input must fit a slot.
  uint32_t BuildFiles(const std::vector<std::string>& inputs);

 private:
  void* FindExport(const char* name);
  template <typename Fn>
  Fn Find(const char* name)
  {
    return reinterpret_cast<Fn>(FindExport(name));
  }

  std::string path_;
  LibraryHandle handle_ = nullptr;
};

}  // namespace kdx::tools
