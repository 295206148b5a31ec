// The table of file-system calls in force, which tests may replace.
#include <atomic>

#include "platform/file_calls.h"

namespace kdx {
namespace {
// Null stands for the native table, so file calls work before any table is set; only the pointer
// is kept, so a replacement must outlive its use.
std::atomic<const FileSystemCalls*> g_calls{nullptr};
}  // namespace

const FileSystemCalls& CurrentFileSystemCalls()
{
  const FileSystemCalls* calls = g_calls.load(std::memory_order_acquire);
  return calls != nullptr ? *calls : NativeFileSystemCalls();
}

void SetFileSystemCalls(const FileSystemCalls* calls) { g_calls.store(calls, std::memory_order_release); }

size_t RootPrefixLength(const char* path)
{
  if (path == nullptr || path[0] == '\0') return 0;
  const bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
  // Each character is read only once the one before it is known not to be the terminator: "C:"
  // gives 2, "C:/a" gives 3.
  if (letter && path[1] == ':') return (path[2] == '\\' || path[2] == '/') ? 3 : 2;
  if (path[0] == '\\' || path[0] == '/') return 1;
  return 0;
}

}  // namespace kdx
