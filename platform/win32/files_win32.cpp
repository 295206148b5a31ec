// File-system calls on Windows: kernel32 file handles and listings through the narrow (ANSI)
// calls, shlwapi's existence test. Reparse points (symbolic links, junctions) are never taken
// for folders, so no walk or removal goes through one, and files are opened with
// FILE_FLAG_OPEN_REPARSE_POINT, so that a link is opened as itself and refused.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <shlwapi.h>

#include <cstring>

#include "common/memory.h"
#include "common/paths.h"
#include "platform/file_calls.h"
#include "platform/folder_part.h"

namespace kdx {
namespace {

// Paths the seam forms itself (listing patterns, trimmed folder names) fit this buffer or are
// refused; the narrow calls take no longer paths anyway.
constexpr size_t kPathBuffer = 1024;

// One ReadFile or WriteFile call moves at most this much, so a count always fits a DWORD.
constexpr size_t kMaxTransfer = 1u << 30;

// What the C runtime's streams share, and what the library's own reads share: other programs
// may go on reading, writing and deleting a file the library reads.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE ToHandle(FileHandle file) { return static_cast<HANDLE>(file); }

// The handle when it is open on a regular file on a disk (no reparse point, no pipe, no
// device); otherwise it is closed and null comes back.
FileHandle KeepIfRegular(HANDLE h)
{
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  // The attributes and reparse tag alone: the whole information block costs a lookup of the
  // file's name as well, which on every read of every table adds up.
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

FileHandle OpenRead(const char* path)
{
  // A folder cannot be opened without FILE_FLAG_BACKUP_SEMANTICS, so only files come back.
  return KeepIfRegular(::CreateFileA(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr));
}

FileHandle OpenWrite(const char* path)
{
  // CREATE_NEW refuses every existing name; with FILE_FLAG_OPEN_REPARSE_POINT a link counts as
  // one, dangling or not.
  const HANDLE h = ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

bool Size(FileHandle file, uint64_t* size)
{
  LARGE_INTEGER li{};
  if (!::GetFileSizeEx(ToHandle(file), &li) || li.QuadPart < 0) return false;
  *size = static_cast<uint64_t>(li.QuadPart);
  return true;
}

size_t Read(FileHandle file, void* buffer, size_t bytes)
{
  size_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < bytes) {
    const size_t want = bytes - done < kMaxTransfer ? bytes - done : kMaxTransfer;
    DWORD got = 0;
    if (!::ReadFile(ToHandle(file), p + done, static_cast<DWORD>(want), &got, nullptr) || got == 0) break;
    done += got;
  }
  return done;
}

// NTFS and FAT choose a file's room as it is written: nothing to set aside first.
bool ReserveSpace(FileHandle, uint64_t) { return false; }

// Windows has no call that starts a file's writeback without waiting for it; its cache writes
// dirty pages out on its own.
bool StartWriteback(const char*) { return false; }

// A synchronous handle read at an offset given with each call: ReadFile then moves the file's
// position, which no caller of ReadAt relies on.
size_t ReadAt(FileHandle file, uint64_t offset, void* buffer, size_t bytes)
{
  size_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < bytes) {
    const size_t want = bytes - done < kMaxTransfer ? bytes - done : kMaxTransfer;
    const uint64_t at = offset + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!::ReadFile(ToHandle(file), p + done, static_cast<DWORD>(want), &got, &where) || got == 0) break;
    done += got;
  }
  return done;
}

size_t Write(FileHandle file, const void* buffer, size_t bytes)
{
  size_t done = 0;
  const auto* p = static_cast<const char*>(buffer);
  while (done < bytes) {
    const size_t want = bytes - done < kMaxTransfer ? bytes - done : kMaxTransfer;
    DWORD put = 0;
    if (!::WriteFile(ToHandle(file), p + done, static_cast<DWORD>(want), &put, nullptr) || put == 0) break;
    done += put;
  }
  return done;
}

bool Flush(FileHandle file) { return ::FlushFileBuffers(ToHandle(file)) != FALSE; }
bool Close(FileHandle file) { return ::CloseHandle(ToHandle(file)) != FALSE; }

bool MakeFolder(const char* path) { return ::CreateDirectoryA(path, nullptr) != FALSE; }

// path with its trailing separators cut off (its root prefix kept) into out; false when it
// does not fit.
bool TrimSeparators(const char* path, char* out, size_t outSize)
{
  if (!JoinPath(out, outSize, {path})) return false;
  size_t len = std::strlen(out);
  const size_t root = RootPrefixLength(out);
  while (len > root && IsAnySeparator(out[len - 1])) out[--len] = '\0';
  return true;
}

bool RemoveFolderOrLink(const char* path)
{
  // RemoveDirectoryA takes a reparse point away as the link, leaving its target alone. The name
  // is trimmed of trailing separators first so that the link itself, not its target, is named.
  char trimmed[kPathBuffer];
  if (!TrimSeparators(path, trimmed, sizeof trimmed)) return ::RemoveDirectoryA(path) != FALSE;
  return ::RemoveDirectoryA(trimmed) != FALSE;
}

bool IsReparsePoint(const char* path)
{
  const DWORD attributes = ::GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool CopyReplacing(const char* from, const char* to)
{
  // CopyFileA would read through a linked source and write through a linked target.
  if (IsReparsePoint(from) || IsReparsePoint(to)) return false;
  return ::CopyFileA(from, to, FALSE) != FALSE;
}

bool DeleteFileOrLink(const char* path)
{
  if (::DeleteFileA(path)) return true;
  // A link to a folder is a folder to DeleteFileA; it goes as the link, as on POSIX.
  const DWORD attributes = ::GetFileAttributesA(path);
  const DWORD folderLink = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & folderLink) == folderLink) return RemoveFolderOrLink(path);
  return false;
}

bool MoveReplacing(const char* from, const char* to)
{
  return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

bool MakeAttributesNormal(const char* path)
{
  // Links are left as they are: clearing attributes must never reach through one to its target.
  const DWORD attributes = ::GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  return ::SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL) != FALSE;
}

bool Exists(const char* path) { return ::PathFileExistsA(path) != FALSE; }

bool FlushFolderEntries(const char* path)
{
  // Best effort: a folder handle cannot be flushed through the narrow calls, and the file system
  // commits its own metadata; renames are already written through (MOVEFILE_WRITE_THROUGH). The
  // answer says only whether the folder is there, as the POSIX version fails for a missing one.
  const DWORD attributes = ::GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool FillEntry(const WIN32_FIND_DATAA& data, FindEntry* entry)
{
  const void* end = std::memchr(data.cFileName, '\0', sizeof data.cFileName);
  if (end == nullptr) return false;
  const size_t len = static_cast<size_t>(static_cast<const char*>(end) - data.cFileName);
  if (len >= sizeof entry->name) return false;
  std::memcpy(entry->name, data.cFileName, len + 1);
  // Every reparse point counts as a link, so no walk ever enters one.
  entry->isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  entry->isDirectory = !entry->isLink && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  entry->isOther = !entry->isLink && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0;
  return true;
}

FindHandle FindFirst(const char* folder, FindEntry* entry)
{
  const size_t len = std::strlen(folder);
  const bool ends = len > 0 && IsAnySeparator(folder[len - 1]);
  const char separator[2] = {kPathSeparator, '\0'};
  char pattern[kPathBuffer];
  // A folder that is itself a reparse point is not listed: the listing would show its target.
  if (!TrimSeparators(folder, pattern, sizeof pattern) || IsReparsePoint(pattern)) return nullptr;
  if (!JoinPath(pattern, sizeof pattern, {folder, ends ? "" : separator, "*.*"})) return nullptr;
  WIN32_FIND_DATAA data;
  const HANDLE h = ::FindFirstFileA(pattern, &data);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  while (!FillEntry(data, entry)) {
    if (!::FindNextFileA(h, &data)) {
      ::FindClose(h);
      return nullptr;
    }
  }
  return h;
}

bool FindNext(FindHandle find, FindEntry* entry)
{
  WIN32_FIND_DATAA data;
  do {
    if (!::FindNextFileA(static_cast<HANDLE>(find), &data)) return false;
  } while (!FillEntry(data, entry));
  return true;
}

void FindCloseListing(FindHandle find)
{
  if (find != nullptr) ::FindClose(static_cast<HANDLE>(find));
}

bool FlushExistingFile(const char* path)
{
  // FlushFileBuffers needs a handle with write access; OPEN_EXISTING neither creates nor cuts
  // the file, and the sharing flags let programs that hold it open go on.
  const HANDLE file = ::CreateFileA(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ok = ::FlushFileBuffers(file) != FALSE;
  ::CloseHandle(file);
  return ok;
}

PathKind KindOf(const char* path)
{
  const DWORD attributes = ::GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return PathKind::kLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::kFolder;
  return (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? PathKind::kOther : PathKind::kFile;
}

// True when file is open on the file that path names now (the same volume and file index).
bool IsTheFileAt(HANDLE file, const char* path)
{
  const HANDLE named = ::CreateFileA(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION held{};
  BY_HANDLE_FILE_INFORMATION found{};
  const bool same = ::GetFileInformationByHandle(file, &held) && ::GetFileInformationByHandle(named, &found) &&
                    held.dwVolumeSerialNumber == found.dwVolumeSerialNumber &&
                    held.nFileIndexHigh == found.nFileIndexHigh && held.nFileIndexLow == found.nFileIndexLow;
  ::CloseHandle(named);
  return same;
}

// Replacements of the lock file between its open and its lock that are waited out before the
// lock is given up: each one means another process made the file anew.
constexpr int kLockAttempts = 64;

FileHandle LockExclusive(const char* path)
{
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // Opened without delete sharing, by every process that waits for the lock as by its holder:
    // while one has it open, nobody can delete or rename the file and let a later process lock
    // a new one of the same name. A missing file is made as a new one, so that nothing is ever
    // made through a name that stands already (a link that points nowhere, which Wine does not
    // show as a reparse point); one made by another process in between is opened again.
    const DWORD access = GENERIC_READ | GENERIC_WRITE;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE opened = ::CreateFileA(path, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (opened == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
      opened = ::CreateFileA(path, access, share, nullptr, CREATE_NEW, flags, nullptr);
      if (opened == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS) continue;
    }
    FileHandle file = KeepIfRegular(opened);
    if (file == nullptr) return nullptr;
    // The first byte stands for the whole store. Without LOCKFILE_FAIL_IMMEDIATELY the call
    // waits on this synchronous handle until the lock is had; the system releases it when the
    // process ends.
    OVERLAPPED at{};
    if (!::LockFileEx(ToHandle(file), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
      ::CloseHandle(ToHandle(file));
      return nullptr;
    }
    // A lock on a file that is no longer the one at path (replaced before this open shut others
    // out) keeps nobody out: start over.
    if (IsTheFileAt(ToHandle(file), path)) return file;
    OVERLAPPED again{};
    (void)::UnlockFileEx(ToHandle(file), 0, 1, 0, &again);
    ::CloseHandle(ToHandle(file));
  }
  return nullptr;
}

void Unlock(FileHandle lock)
{
  if (lock == nullptr) return;
  OVERLAPPED at{};
  (void)::UnlockFileEx(ToHandle(lock), 0, 1, 0, &at);
  ::CloseHandle(ToHandle(lock));
}

FileHandle OpenHeldForRewrite(const char* path)
{
  // A rename over the file needs delete access to it; a program holding it open without delete
  // sharing refuses exactly that, and only then is the file written in place.
  const HANDLE probe = ::CreateFileA(path, DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    ::CloseHandle(probe);
    return nullptr;
  }
  if (::GetLastError() != ERROR_SHARING_VIOLATION) return nullptr;
  // Opened first without cutting it: a file with another name (a backup's link) is left alone.
  FileHandle file = KeepIfRegular(::CreateFileA(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file == nullptr) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(ToHandle(file), &info) || info.nNumberOfLinks != 1 ||
      !::SetEndOfFile(ToHandle(file))) {
    ::CloseHandle(ToHandle(file));
    return nullptr;
  }
  return file;
}

bool LinkFile(const char* from, const char* to)
{
  if (IsReparsePoint(from)) return false;
  // A file held open without delete sharing could only be written in place later, which its
  // second name would share: such a file is not linked (the probe is OpenHeldForRewrite's).
  const HANDLE probe = ::CreateFileA(from, DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(probe);
  if (!::CreateHardLinkA(to, from, nullptr)) return false;
  if (KindOf(to) == PathKind::kFile) return true;
  (void)::DeleteFileA(to);
  return false;
}

// A folder handle: the folder's path with a separator, to which each open joins a name. The
// narrow calls have no open relative to a folder handle.
struct OpenedFolder {
  char path[kPathBuffer];
};

FolderHandle OpenFolder(const char* folder)
{
  char trimmed[kPathBuffer];
  if (!TrimSeparators(folder, trimmed, sizeof trimmed)) return nullptr;
  // A reparse point is refused as the listing refuses it: its target is not looked at.
  const DWORD attributes = ::GetFileAttributesA(trimmed);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return nullptr;
  auto* opened = static_cast<OpenedFolder*>(Allocate(sizeof(OpenedFolder)));
  if (opened == nullptr) return nullptr;
  const size_t len = std::strlen(folder);
  const bool ends = len > 0 && IsAnySeparator(folder[len - 1]);
  const char separator[2] = {kPathSeparator, '\0'};
  if (!JoinPath(opened->path, sizeof opened->path, {folder, ends ? "" : separator})) {
    Release(opened);
    return nullptr;
  }
  return opened;
}

FileHandle OpenReadIn(FolderHandle folder, const char* name, uint64_t* size)
{
  if (folder == nullptr || name[0] == '\0' || FolderPartLength(name) != 0) return nullptr;
  char path[kPathBuffer];
  if (!JoinPath(path, sizeof path, {static_cast<const OpenedFolder*>(folder)->path, name})) return nullptr;
  FileHandle file = OpenRead(path);
  uint64_t found = 0;
  if (file == nullptr || !Size(file, &found)) {
    if (file != nullptr) ::CloseHandle(ToHandle(file));
    return nullptr;
  }
  *size = found;
  return file;
}

void CloseFolder(FolderHandle folder) { Release(folder); }

constexpr FileSystemCalls kWin32Calls = {
    OpenRead,
    OpenWrite,
    Size,
    Read,
    Write,
    Flush,
    Close,
    MakeFolder,
    RemoveFolderOrLink,
    CopyReplacing,
    DeleteFileOrLink,
    MoveReplacing,
    MakeAttributesNormal,
    Exists,
    FlushFolderEntries,
    FindFirst,
    FindNext,
    FindCloseListing,
    FlushExistingFile,
    KindOf,
    LockExclusive,
    Unlock,
    OpenHeldForRewrite,
    OpenFolder,
    OpenReadIn,
    CloseFolder,
    LinkFile,
    ReadAt,
    ReserveSpace,
    StartWriteback,
};

}  // namespace

bool FileSystemKeepsName(const char* name, size_t len)
{
  if (name == nullptr || len == 0) return false;
  // Windows drops a trailing dot or space, and a colon names a stream of another file.
  if (name[len - 1] == '.' || name[len - 1] == ' ') return false;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || std::strchr("<>:\"|?*/\\", c) != nullptr) return false;
  }
  // Device names open the device, whatever extension follows them.
  size_t stem = 0;
  while (stem < len && name[stem] != '.') ++stem;
  while (stem > 0 && name[stem - 1] == ' ') --stem;
  char upper[5] = {};
  if (stem < 3 || stem > 4) return true;
  for (size_t i = 0; i < stem; ++i) {
    const char c = name[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  for (const char* device : {"CON", "PRN", "AUX", "NUL"})
    if (std::strcmp(upper, device) == 0) return false;
  if (stem == 4 && (std::strncmp(upper, "COM", 3) == 0 || std::strncmp(upper, "LPT", 3) == 0) && upper[3] >= '0' &&
      upper[3] <= '9')
    return false;
  return true;
}

const FileSystemCalls& NativeFileSystemCalls() { return kWin32Calls; }

}  // namespace kdx
