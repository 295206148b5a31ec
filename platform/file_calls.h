// The file-system calls the library makes, and the facts of path names it forms on this
// platform. The calls go through a table of function pointers (FileSystemCalls) so that tests
// can wrap them: make the Nth call fail, once or from then on. Code outside platform/ calls the
// free functions below, which dispatch through the table in force. The native tables are in
// platform/win32/files_win32.cpp and platform/posix/files_posix.cpp, the table in force in
// platform/file_calls.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdx {

// The separator the library writes into paths it forms: '\' on Windows, '/' on POSIX. Both
// platforms also accept '/' as written in the folder names ("zt822013/").
#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// Whether the file system takes two names that differ only in the letter case of A to Z for
// the same file: true on Windows, false on POSIX.
#if defined(_WIN32)
constexpr bool kFileNamesIgnoreCase = true;
#else
constexpr bool kFileNamesIgnoreCase = false;
#endif

// Length of the root prefix of a path, after which folder creation starts: 3 for "C:\" (or
// "C:/"), 2 for a bare "C:", 1 for a leading separator, 0 for a relative path.
size_t RootPrefixLength(const char* path);

// True when the file system keeps a file name (without separators) as written and it names an
// ordinary file: on Windows not with a trailing dot or space, none of <>:"|?* or control
// characters, and not a device name such as CON or LPT1 (with or without an extension).
bool FileSystemKeepsName(const char* name, size_t len);

// One entry of a folder listing.
struct FindEntry {
  char name[260];    // the entry's name, without its folder
  bool isDirectory;  // a real folder; a symbolic link or reparse point is never reported as one
  bool isLink;       // a symbolic link (or reparse point); never followed by a walk or removal
  bool isOther;      // neither a regular file, a folder nor a link: a pipe, socket or device
};

// What a path names, without following a link at its end.
enum class PathKind {
  kMissing,  // nothing, or nothing that can be looked at
  kFile,     // a regular file
  kFolder,   // a real folder
  kLink,     // a symbolic link or reparse point, whatever it points to (or whether it does)
  kOther,    // a pipe, socket or device
};

// The longest path, in characters, that the narrow file calls of the platform take: on
// Windows MAX_PATH less its terminator (a host that is not long-path aware refuses longer
// ones), on POSIX a path slot less its terminator (the slot, not the system, is the limit).
#if defined(_WIN32)
constexpr size_t kLongestNativePath = 259;
#else
constexpr size_t kLongestNativePath = 519;
#endif

using FileHandle = void*;
using FindHandle = void*;
// A folder held open so that files in it can be opened by name (openFolder, openReadIn).
using FolderHandle = void*;

// No call of the table follows a symbolic link (or reparse point) at the end of the path it is
// given, and none waits on a pipe or device: what is not a regular file is refused by every
// call that opens a file. Links along the path, before its last name, are the caller's matter.
struct FileSystemCalls {
  // An existing regular file for reading. Null on failure, for a link and for anything but a
  // regular file. On Windows the file stays open to other readers, writers and deleters.
  FileHandle (*openRead)(const char* path);
  // Creates path as a new file for writing. Null on failure, and when anything of that name
  // exists (a file, a link, dangling or not, a pipe): nothing is ever truncated or written
  // through a link.
  FileHandle (*openWrite)(const char* path);
  bool (*fileSize)(FileHandle file, uint64_t* size);
  size_t (*read)(FileHandle file, void* buffer, size_t bytes);         // bytes read
  size_t (*write)(FileHandle file, const void* buffer, size_t bytes);  // bytes written
  bool (*flush)(FileHandle file);                                      // to stable storage
  bool (*close)(FileHandle file);                                      // false when buffered data could not be written
  bool (*createDirectory)(const char* path);                           // false when it exists or cannot be made
  bool (*removeDirectory)(const char* path);                           // an empty folder (or a link to one)
  // Copies a regular file over a regular file or none; refused when either is a link or
  // anything but a regular file.
  bool (*copyFile)(const char* from, const char* to);
  bool (*deleteFile)(const char* path);                  // a link goes as the link
  bool (*renameFile)(const char* from, const char* to);  // replaces an existing target (a link as the link)
  bool (*setAttributesNormal)(const char* path);         // clears read-only (POSIX: owner write back)
  bool (*pathExists)(const char* path);                  // a file or folder of that name exists
  bool (*flushDirectory)(const char* path);              // folder's entries to stable storage
  // Lists folder (a path ending in a separator). Null when it cannot be listed, and when the
  // folder itself is a link; else the first entry is in *entry. "." and ".." are reported as
  // on Windows; callers skip dot-folders.
  FindHandle (*findFirst)(const char* folder, FindEntry* entry);
  bool (*findNext)(FindHandle find, FindEntry* entry);  // false at the end
  void (*findClose)(FindHandle find);
  bool (*flushFile)(const char* path);  // an existing file's data to stable storage
  PathKind (*pathKind)(const char* path);
  // Opens the lock file at path (creating it when missing) and waits until this handle holds
  // its exclusive lock, shared by every process on the machine: flock on POSIX, LockFileEx on
  // Windows. Null when it cannot be opened (a link, anything but a regular file) or locked.
  // The lock is the handle's own: a second handle waits for it even in the same process. The
  // lock is had on the file that path names once it is had (a file removed or replaced while
  // the call waited is let go and the call starts over), and taking the name away while it is
  // held lets no one else in: on Windows the file is held open without delete sharing, on
  // POSIX the holder also holds the flock of the lock file's folder.
  FileHandle (*lockFile)(const char* path);
  void (*unlockFile)(FileHandle lock);  // releases the lock and closes the handle
  // When another program holds the regular file at path open in a way that refuses its
  // replacement by a rename (on Windows: opened without delete sharing), opens it for writing
  // in place, cut to nothing. Null otherwise, always on POSIX, where a rename never fails so,
  // and for a file that has another name (linkFile): writing it would change that one too.
  FileHandle (*openHeldForRewrite)(const char* path);
  // Opens folder (a path, with or without a trailing separator) for opening the files in it by
  // name: a real folder only, null for a link to one (the folder itself, not what it points
  // to, is looked at), anything but a folder, and on failure. On POSIX the files are then
  // opened relative to the folder that was opened, which no later change of the path along it
  // can redirect, and each open walks one name instead of the whole path; on Windows the handle
  // keeps the folder's path and each open joins the name to it.
  FolderHandle (*openFolder)(const char* folder);
  // Opens the file `name` (one name, no separator) of folder for reading, as openRead opens a
  // path, refusing the same (a link, anything but a regular file), and gives its size from the
  // same look at the open file. Null on failure; *size is then unchanged.
  FileHandle (*openReadIn)(FolderHandle folder, const char* name, uint64_t* size);
  void (*closeFolder)(FolderHandle folder);  // null is passed over
  // Makes to a second name of the regular file from (a hard link: one file, its bytes shared
  // by both names). Refused when to exists (a link included), when from is a link or anything
  // but a regular file, where the file system has no such names or the two lie on different
  // volumes, and on Windows when another program holds from open so that no rename could
  // replace it (a file shared so could then only be written in place). A caller that is
  // refused copies instead.
  bool (*linkFile)(const char* from, const char* to);
  // Bytes read from the file's byte offset on (fewer at its end or on failure). Several threads
  // may read one handle at once; the position that read goes on from is unspecified afterwards.
  size_t (*readAt)(FileHandle file, uint64_t offset, void* buffer, size_t bytes);
  // A hint for a file just made with openWrite that `bytes` bytes will be written into it from
  // its start: the file system may set their room aside now, as one piece, without changing the
  // file's size or bytes. On Linux a file system that would otherwise put off choosing the room
  // until writeback (ext4) then has nothing to choose at a rename over another file, where it
  // would start the new file's writeback and wait for the disk. False when nothing was set
  // aside (always on Windows, whose file systems choose the room as they write); nothing relies
  // on the answer.
  bool (*reserveSpace)(FileHandle file, uint64_t bytes);
  // A hint that the regular file at path, written and closed, will be flushed soon: the system
  // may start writing its changed bytes out now, without waiting for them (a flush still does).
  // It may take a while to hand them to the disk, so callers give it on a thread of their own
  // while they go on. False when nothing was started (always on Windows, which has no such
  // call); nothing relies on the answer.
  bool (*startWriteback)(const char* path);
};

// The table of the running platform.
const FileSystemCalls& NativeFileSystemCalls();
// The table in force; tests replace it and put it back (null restores the native table).
const FileSystemCalls& CurrentFileSystemCalls();
void SetFileSystemCalls(const FileSystemCalls* calls);

inline FileHandle FileOpenRead(const char* path) { return CurrentFileSystemCalls().openRead(path); }
inline FileHandle FileOpenWrite(const char* path) { return CurrentFileSystemCalls().openWrite(path); }
inline bool FileSize(FileHandle f, uint64_t* size) { return CurrentFileSystemCalls().fileSize(f, size); }
inline size_t FileRead(FileHandle f, void* b, size_t n) { return CurrentFileSystemCalls().read(f, b, n); }
inline size_t FileReadAt(FileHandle f, uint64_t at, void* b, size_t n)
{
  return CurrentFileSystemCalls().readAt(f, at, b, n);
}
inline size_t FileWrite(FileHandle f, const void* b, size_t n) { return CurrentFileSystemCalls().write(f, b, n); }
inline bool FileReserveSpace(FileHandle f, uint64_t n) { return CurrentFileSystemCalls().reserveSpace(f, n); }
inline bool FileFlush(FileHandle f) { return CurrentFileSystemCalls().flush(f); }
inline bool FileClose(FileHandle f) { return CurrentFileSystemCalls().close(f); }
inline bool CreateFolder(const char* p) { return CurrentFileSystemCalls().createDirectory(p); }
inline bool RemoveFolder(const char* p) { return CurrentFileSystemCalls().removeDirectory(p); }
inline bool CopyFileReplacing(const char* from, const char* to) { return CurrentFileSystemCalls().copyFile(from, to); }
inline bool DeleteOneFile(const char* p) { return CurrentFileSystemCalls().deleteFile(p); }
inline bool RenameReplacing(const char* from, const char* to) { return CurrentFileSystemCalls().renameFile(from, to); }
inline bool SetAttributesNormal(const char* p) { return CurrentFileSystemCalls().setAttributesNormal(p); }
inline bool PathExists(const char* p) { return CurrentFileSystemCalls().pathExists(p); }
inline bool FlushFolder(const char* p) { return CurrentFileSystemCalls().flushDirectory(p); }
inline bool FlushFileAt(const char* p) { return CurrentFileSystemCalls().flushFile(p); }
inline bool StartWritebackAt(const char* p) { return CurrentFileSystemCalls().startWriteback(p); }
inline FindHandle FindFirstEntry(const char* folder, FindEntry* e)
{
  return CurrentFileSystemCalls().findFirst(folder, e);
}
inline bool FindNextEntry(FindHandle h, FindEntry* e) { return CurrentFileSystemCalls().findNext(h, e); }
inline void FindCloseEntry(FindHandle h) { CurrentFileSystemCalls().findClose(h); }
inline PathKind KindOfPath(const char* p) { return CurrentFileSystemCalls().pathKind(p); }
inline FileHandle LockFileExclusive(const char* p) { return CurrentFileSystemCalls().lockFile(p); }
inline void UnlockFile(FileHandle lock) { CurrentFileSystemCalls().unlockFile(lock); }
inline FileHandle OpenHeldForRewrite(const char* p) { return CurrentFileSystemCalls().openHeldForRewrite(p); }
inline FolderHandle FolderOpen(const char* folder) { return CurrentFileSystemCalls().openFolder(folder); }
inline FileHandle FileOpenReadIn(FolderHandle folder, const char* name, uint64_t* size)
{
  return CurrentFileSystemCalls().openReadIn(folder, name, size);
}
inline void FolderClose(FolderHandle folder) { CurrentFileSystemCalls().closeFolder(folder); }
inline bool LinkFileAs(const char* from, const char* to) { return CurrentFileSystemCalls().linkFile(from, to); }

}  // namespace kdx
