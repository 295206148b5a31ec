// The tools' own calls on POSIX: O_APPEND opens, flock without waiting, isatty.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/tool_calls.h"

namespace kdx {
namespace {

FileHandle FromFd(int fd) { return reinterpret_cast<FileHandle>(static_cast<intptr_t>(fd) + 1); }

// As the table's opens: no link at the end of the path, no wait on a pipe or device, and the
// descriptor kept only when it is open on a regular file.
int OpenRegular(const char* path, int flags, mode_t mode = 0)
{
  const int fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FileHandle FileOpenAppend(const char* path)
{
  const int fd = OpenRegular(path, O_WRONLY | O_APPEND);
  return fd < 0 ? nullptr : FromFd(fd);
}

FileHandle TryLockFileExclusive(const char* path, bool* busy)
{
  *busy = false;
  const int fd = OpenRegular(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0) return nullptr;
  // The same flock as LockFileExclusive, so UnlockFile releases either.
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FromFd(fd);
    if (errno != EINTR) break;
  }
  *busy = errno == EWOULDBLOCK;
  ::close(fd);
  return nullptr;
}

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace kdx
