// File-system calls on POSIX: raw file descriptors, opendir listings, lstat so that links are
// never taken for folders. Every open names O_NOFOLLOW, so that a link at the end of a path is
// refused, and O_NONBLOCK, so that a pipe or device is refused after its open instead of being
// waited on (for a regular file the flag changes nothing).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>

#include "common/memory.h"
#include "platform/file_calls.h"
#include "platform/folder_part.h"

// Nothing here allocates but through the library's own Allocate, which fails with a null the
// callers answer for (and which the allocation-failure hook of the tests reaches): no C++
// exception can come out of a file call.
namespace kdx {
namespace {

// The longest path a call here forms or copies, terminator included; longer ones fail the call.
constexpr size_t kLongestPath = 4096;

// path copied into out without its trailing separators (a lone "/" stays). False when it does
// not fit.
bool WithoutTrailingSeparators(const char* path, char (&out)[kLongestPath])
{
  size_t len = std::strlen(path);
  if (len >= sizeof out) return false;
  while (len > 1 && path[len - 1] == '/') --len;
  std::memcpy(out, path, len);
  out[len] = '\0';
  return true;
}

int ToFd(FileHandle h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)) - 1; }
FileHandle FromFd(int fd) { return reinterpret_cast<FileHandle>(static_cast<intptr_t>(fd) + 1); }

constexpr int kNoFollowNoWait = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The descriptor when it is open on a regular file (its size in *size when asked), else it is
// closed and -1 comes back.
int KeepIfRegular(int fd, uint64_t* size = nullptr)
{
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

// Opens path with flags and answers the descriptor when it is a regular file, else -1.
int OpenRegular(const char* path, int flags, mode_t mode = 0)
{
  return KeepIfRegular(::open(path, flags | kNoFollowNoWait, mode));
}

FileHandle OpenRead(const char* path)
{
  const int fd = OpenRegular(path, O_RDONLY);
  return fd < 0 ? nullptr : FromFd(fd);
}

FileHandle OpenWrite(const char* path)
{
  // O_EXCL refuses every existing name, a link included, dangling or not.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | kNoFollowNoWait, 0644);
  return fd < 0 ? nullptr : FromFd(fd);
}

bool Size(FileHandle file, uint64_t* size)
{
  struct stat st {};
  if (::fstat(ToFd(file), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

size_t Read(FileHandle file, void* buffer, size_t bytes)
{
  size_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < bytes) {
    const ssize_t n = ::read(ToFd(file), p + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool ReserveSpace(FileHandle file, uint64_t bytes)
{
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
  // Kept to the file's size: the room is set aside, the size and bytes stay as they are.
  if (bytes == 0 || bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  for (;;) {
    if (::fallocate(ToFd(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0) return true;
    if (errno != EINTR) return false;
  }
#else
  (void)file;
  (void)bytes;
  return false;
#endif
}

size_t ReadAt(FileHandle file, uint64_t offset, void* buffer, size_t bytes)
{
  size_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < bytes) {
    if (offset + done > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) break;
    const ssize_t n = ::pread(ToFd(file), p + done, bytes - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t Write(FileHandle file, const void* buffer, size_t bytes)
{
  size_t done = 0;
  const auto* p = static_cast<const char*>(buffer);
  while (done < bytes) {
    const ssize_t n = ::write(ToFd(file), p + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool Flush(FileHandle file) { return ::fsync(ToFd(file)) == 0; }
bool Close(FileHandle file) { return ::close(ToFd(file)) == 0; }

bool CreateDirectory(const char* path) { return ::mkdir(path, 0755) == 0; }

bool RemoveDirectory(const char* path)
{
  // A link to a folder is removed as the link, never through it.
  char p[kLongestPath];
  if (!WithoutTrailingSeparators(path, p)) return false;
  struct stat st {};
  if (::lstat(p, &st) == 0 && S_ISLNK(st.st_mode)) return ::unlink(p) == 0;
  return ::rmdir(p) == 0;
}

bool CopyFile(const char* from, const char* to)
{
  const int in = OpenRegular(from, O_RDONLY);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return false;
  }
  // The target is opened without truncating it: when it is the source itself (the same name,
  // another link to it, or a path through a linked folder) the copy is refused, as the Windows
  // copy refuses it, instead of emptying the file.
  const int out = OpenRegular(to, O_WRONLY | O_CREAT, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  struct stat target {};
  if (::fstat(out, &target) != 0 || (target.st_dev == st.st_dev && target.st_ino == st.st_ino) ||
      ::ftruncate(out, 0) != 0) {
    ::close(in);
    ::close(out);
    return false;
  }
  bool ok = true;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (Write(FromFd(out), buffer, static_cast<size_t>(n)) != static_cast<size_t>(n)) {
      ok = false;
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  return ok;
}

bool DeleteFile(const char* path)
{
  struct stat st {};
  if (::lstat(path, &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::unlink(path) == 0;
}

bool RenameFile(const char* from, const char* to) { return ::rename(from, to) == 0; }

bool SetAttributesNormal(const char* path)
{
  struct stat st {};
  if (::lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) return false;
  return ::chmod(path, st.st_mode | S_IWUSR | S_IRUSR) == 0;
}

bool PathExists(const char* path)
{
  struct stat st {};
  return ::stat(path, &st) == 0;
}

bool FlushDirectory(const char* path)
{
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool FlushFile(const char* path)
{
  // fsync takes a descriptor opened for reading as well; the file is neither created nor cut.
  const int fd = OpenRegular(path, O_RDONLY);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool StartWriteback(const char* path)
{
#if defined(__linux__)
  const int fd = OpenRegular(path, O_RDONLY);
  if (fd < 0) return false;
  // Writeback of every changed page is started; the call neither waits for it nor writes the
  // file's metadata (the flush that follows does both).
  const bool started = ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
  ::close(fd);
  return started;
#else
  (void)path;
  return false;
#endif
}

struct Listing {
  DIR* dir;
  char path[kLongestPath];  // the folder with a separator, then the entry's name while it is looked at
  size_t folderLength;
};

bool Fill(Listing* listing, FindEntry* entry)
{
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(listing->dir);
    if (d == nullptr) return false;
    const size_t len = std::strlen(d->d_name);
    if (len >= sizeof entry->name) continue;  // a name Windows could not list either
    std::memcpy(entry->name, d->d_name, len + 1);
#ifdef _DIRENT_HAVE_D_TYPE
    // The listing's own type, where the file system gives one, is what lstat would say.
    if (d->d_type != DT_UNKNOWN) {
      entry->isLink = d->d_type == DT_LNK;
      entry->isDirectory = d->d_type == DT_DIR;
      entry->isOther = !entry->isLink && !entry->isDirectory && d->d_type != DT_REG;
      return true;
    }
#endif
    struct stat st {};
    const bool fits = len < sizeof listing->path - listing->folderLength;
    if (fits) std::memcpy(listing->path + listing->folderLength, d->d_name, len + 1);
    if (!fits || ::lstat(listing->path, &st) != 0) {
      entry->isDirectory = false;
      entry->isLink = false;
      entry->isOther = false;
    } else {
      entry->isLink = S_ISLNK(st.st_mode);
      entry->isDirectory = S_ISDIR(st.st_mode);
      entry->isOther = !entry->isLink && !entry->isDirectory && !S_ISREG(st.st_mode);
    }
    return true;
  }
}

FindHandle FindFirst(const char* folder, FindEntry* entry)
{
  const size_t folderLength = std::strlen(folder);
  // Room for the folder, a separator and at least a one-character name.
  if (folderLength + 2 >= kLongestPath) return nullptr;
  // A trailing separator would make the open follow a link; without it O_NOFOLLOW refuses a
  // folder that is itself a link, so no listing reaches out of the tree through one.
  char name[kLongestPath];
  if (!WithoutTrailingSeparators(folder, name)) return nullptr;
  void* block = Allocate(sizeof(Listing));
  if (block == nullptr) return nullptr;
  const int fd = ::open(name, O_RDONLY | O_DIRECTORY | kNoFollowNoWait);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    Release(block);
    return nullptr;
  }
  auto* listing = new (block) Listing{dir, {}, folderLength};
  std::memcpy(listing->path, folder, folderLength);
  if (folderLength != 0 && folder[folderLength - 1] != '/' && folder[folderLength - 1] != '\\') {
    listing->path[listing->folderLength++] = '/';
  }
  if (!Fill(listing, entry)) {
    ::closedir(dir);
    Release(listing);
    return nullptr;
  }
  return listing;
}

bool FindNext(FindHandle find, FindEntry* entry) { return Fill(static_cast<Listing*>(find), entry); }

void FindClose(FindHandle find)
{
  auto* listing = static_cast<Listing*>(find);
  if (listing == nullptr) return;
  ::closedir(listing->dir);
  Release(listing);
}

PathKind KindOf(const char* path)
{
  struct stat st {};
  if (::lstat(path, &st) != 0) return PathKind::kMissing;
  if (S_ISLNK(st.st_mode)) return PathKind::kLink;
  if (S_ISDIR(st.st_mode)) return PathKind::kFolder;
  return S_ISREG(st.st_mode) ? PathKind::kFile : PathKind::kOther;
}

// Waits for the exclusive flock of fd; false (fd left open) when it cannot be had.
bool WaitForFlock(int fd)
{
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// True when fd is open on the file that path names now (the same device and file number).
bool IsTheFileAt(int fd, const char* path)
{
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// A lock handle holds two descriptors: the lock file's and its folder's.
static_assert(sizeof(FileHandle) >= 2 * sizeof(uint32_t), "a handle holds two descriptors");
FileHandle FromLockFds(int file, int folder)
{
  const uint64_t packed =
      (static_cast<uint64_t>(static_cast<uint32_t>(folder + 1)) << 32) | static_cast<uint32_t>(file + 1);
  return reinterpret_cast<FileHandle>(static_cast<uintptr_t>(packed));
}
int LockFileFd(FileHandle lock) { return static_cast<int>(reinterpret_cast<uintptr_t>(lock) & 0xFFFFFFFFu) - 1; }
int LockFolderFd(FileHandle lock) { return static_cast<int>(reinterpret_cast<uintptr_t>(lock) >> 32) - 1; }

// Replacements of the lock file between its open and its lock that are waited out before the
// lock is given up: each one means another process made the file anew.
constexpr int kLockAttempts = 64;

FileHandle LockExclusive(const char* path)
{
  // flock belongs to the open file, so a second open waits even in this process; the system
  // releases it when the process ends, however it ends. A lock on a file that is no longer the
  // one at path (removed or replaced while this open waited) keeps nobody out: start over.
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < kLockAttempts; ++attempt) {
    fd = OpenRegular(path, O_RDWR | O_CREAT, 0644);
    if (fd < 0) return nullptr;
    if (!WaitForFlock(fd)) {
      ::close(fd);
      return nullptr;
    }
    if (!IsTheFileAt(fd, path)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return nullptr;
  // The lock file's name can be taken away while it is held, and a process that comes later
  // then makes and locks a new one. The folder the lock file stands in cannot be replaced
  // without moving the whole store: its flock, taken by every holder after the file's, keeps
  // such a process waiting all the same.
  char folder[kLongestPath];
  const size_t folderLength = FolderPartLength(path);
  if (folderLength == 0) {
    std::memcpy(folder, ".", 2);
  } else if (folderLength < sizeof folder) {
    std::memcpy(folder, path, folderLength);
    folder[folderLength] = '\0';
  } else {
    ::close(fd);
    return nullptr;
  }
  const int folderFd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0 || !WaitForFlock(folderFd)) {
    if (folderFd >= 0) ::close(folderFd);
    ::close(fd);
    return nullptr;
  }
  return FromLockFds(fd, folderFd);
}

void Unlock(FileHandle lock)
{
  if (lock == nullptr) return;
  for (const int fd : {LockFolderFd(lock), LockFileFd(lock)}) {
    (void)::flock(fd, LOCK_UN);
    ::close(fd);
  }
}

// A rename never fails on POSIX because a reader holds the target.
FileHandle OpenHeldForRewrite(const char* /*path*/) { return nullptr; }

FolderHandle OpenFolder(const char* folder)
{
  // As for a listing: without its trailing separator O_NOFOLLOW refuses a folder that is a link.
  char name[kLongestPath];
  if (!WithoutTrailingSeparators(folder, name)) return nullptr;
  const int fd = ::open(name, O_RDONLY | O_DIRECTORY | kNoFollowNoWait);
  return fd < 0 ? nullptr : FromFd(fd);
}

FileHandle OpenReadIn(FolderHandle folder, const char* name, uint64_t* size)
{
  if (folder == nullptr || name[0] == '\0' || FolderPartLength(name) != 0) return nullptr;
  uint64_t found = 0;
  const int fd = KeepIfRegular(::openat(ToFd(folder), name, O_RDONLY | kNoFollowNoWait), &found);
  if (fd < 0) return nullptr;
  *size = found;
  return FromFd(fd);
}

void CloseFolder(FolderHandle folder)
{
  if (folder != nullptr) ::close(ToFd(folder));
}

bool LinkFile(const char* from, const char* to)
{
  // Without AT_SYMLINK_FOLLOW a link at from would be given the second name as the link itself,
  // never its target; what the new name holds is checked, so that nothing but a regular file is
  // ever given one.
  if (::linkat(AT_FDCWD, from, AT_FDCWD, to, 0) != 0) return false;
  struct stat st {};
  if (::lstat(to, &st) == 0 && S_ISREG(st.st_mode)) return true;
  (void)::unlink(to);
  return false;
}

constexpr FileSystemCalls kPosixCalls = {
    OpenRead,
    OpenWrite,
    Size,
    Read,
    Write,
    Flush,
    Close,
    CreateDirectory,
    RemoveDirectory,
    CopyFile,
    DeleteFile,
    RenameFile,
    SetAttributesNormal,
    PathExists,
    FlushDirectory,
    FindFirst,
    FindNext,
    FindClose,
    FlushFile,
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

// Any byte but '/' and NUL may stand in a POSIX file name.
bool FileSystemKeepsName(const char* name, size_t len)
{
  return name != nullptr && std::memchr(name, '/', len) == nullptr && std::memchr(name, '\0', len) == nullptr;
}

const FileSystemCalls& NativeFileSystemCalls() { return kPosixCalls; }

}  // namespace kdx
