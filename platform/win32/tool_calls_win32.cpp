// The tools' own calls on Windows: opens at a file's end, LockFileEx without waiting, the
// console test of the standard output.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/tool_calls.h"

namespace kdx {
namespace {

// The handle when it is open on a regular file on disk (no link, no folder, no device), else it
// is closed and null comes back: the test the table's opens make.
FileHandle KeepIfRegular(HANDLE h)
{
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  FILE_ATTRIBUTE_TAG_INFO info{};
  const DWORD unfit = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
  if (::GetFileType(h) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info) ||
      (info.FileAttributes & unfit) != 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  return h;
}

}  // namespace

FileHandle FileOpenAppend(const char* path)
{
  FileHandle file = KeepIfRegular(::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file == nullptr) return nullptr;
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(static_cast<HANDLE>(file), zero, nullptr, FILE_END)) {
    ::CloseHandle(static_cast<HANDLE>(file));
    return nullptr;
  }
  return file;
}

FileHandle TryLockFileExclusive(const char* path, bool* busy)
{
  *busy = false;
  FileHandle file = KeepIfRegular(
      ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file == nullptr) return nullptr;
  // The first byte, as LockFileExclusive locks it, so UnlockFile releases either.
  OVERLAPPED at{};
  if (::LockFileEx(static_cast<HANDLE>(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return file;
  *busy = ::GetLastError() == ERROR_LOCK_VIOLATION;
  ::CloseHandle(static_cast<HANDLE>(file));
  return nullptr;
}

bool StandardOutputIsTerminal()
{
  DWORD mode = 0;
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  return out != nullptr && out != INVALID_HANDLE_VALUE && ::GetFileType(out) == FILE_TYPE_CHAR &&
         ::GetConsoleMode(out, &mode);
}

}  // namespace kdx
