// The mirror's file and process calls on POSIX (open with O_NOFOLLOW | O_NONBLOCK and fstat,
// sendfile on Linux) and on Windows (the platform layer's open, reads at an offset).
#include "kdxhost/served_file.h"

#include <filesystem>

#if defined(_WIN32)
#include <windows.h>

#include "platform/file_calls.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#if defined(__linux__)
#include <sys/sendfile.h>
#endif
#endif

namespace kdx::tools {

#if defined(_WIN32)

// Backs ServedFile, entry stamps and the process calls with one of two implementations, chosen at
// compile time. In both, Open takes the handle and records the size once, ReadAt and SendTo work
// from offsets the caller gives, and the destructor closes the handle. CanSend has to be asked
// first, because SendTo just answers -1 where there is no sendfile.
std::unique_ptr<ServedFile> ServedFile::Open(const std::string& path)
{
  // The platform's open refuses a reparse point and anything but a disk file on the handle.
  FileHandle handle = FileOpenRead(path.c_str());
  if (handle == nullptr) return nullptr;
  std::unique_ptr<ServedFile> file(new ServedFile());
  file->handle_ = handle;
  // handle_ is already set, so returning here lets the destructor close the handle.
  if (!FileSize(handle, &file->size_)) return nullptr;
  return file;
}

ServedFile::~ServedFile()
{
  if (handle_ != nullptr) (void)FileClose(handle_);
}

size_t ServedFile::ReadAt(uint64_t offset, void* buffer, size_t bytes)
{
  return FileReadAt(handle_, offset, buffer, bytes);
}

bool ServedFile::CanSend() { return false; }

long long ServedFile::SendTo(intptr_t, uint64_t*, size_t, bool*) { return -1; }

bool StampOf(const std::string& path, EntryStamp* stamp)
{
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
  stamp->size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  // FILETIME counts 100 ns from 1601.
  const uint64_t written = (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
  // The subtracted number is 1970 in those units: a time 10000000 units past it becomes
  // 1000000000, one second in nanoseconds.
  stamp->modified = (static_cast<int64_t>(written) - 116444736000000000) * 100;
  // The creation time fills the place of the POSIX file number, so a new file with the same size
  // and write time can still differ.
  stamp->id = (uint64_t{data.ftCreationTime.dwHighDateTime} << 32) | data.ftCreationTime.dwLowDateTime;
  return true;
}

unsigned long CurrentProcessId() { return ::GetCurrentProcessId(); }

bool ProcessRuns(unsigned long id)
{
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  // Access denied means a process with that id exists but may not be opened, so it counts as
  // running.
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  // A process object can outlive its process while handles to it are open, so opening it proves
  // nothing. The zero wait times out only while the process has not ended.
  const bool runs = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return runs;
}

void IgnoreBrokenPipes() {}

uint64_t RaiseOpenFileLimit() { return uint64_t{1} << 24; }

#else

namespace {
// Undoes the +1 that Open stores: descriptor 0 is kept as 1, so a null handle_ can mean that
// nothing is open.
int Fd(void* handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)) - 1; }
}  // namespace

std::unique_ptr<ServedFile> ServedFile::Open(const std::string& path)
{
  // O_NONBLOCK: a pipe or device swapped in is opened without waiting for a writer, then
  // refused by fstat on the same descriptor, so no name is looked up twice.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<ServedFile> file(new ServedFile());
  file->handle_ = reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);
  file->size_ = static_cast<uint64_t>(st.st_size);
  return file;
}

ServedFile::~ServedFile()
{
  if (handle_ != nullptr) ::close(Fd(handle_));
}

size_t ServedFile::ReadAt(uint64_t offset, void* buffer, size_t bytes)
{
  size_t done = 0;
  // pread may return less than asked before the end of the file, so the loop goes on until the
  // buffer is full or a read gives 0.
  while (done < bytes) {
    const ssize_t n =
        ::pread(Fd(handle_), static_cast<char*>(buffer) + done, bytes - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Bytes already read are given up too, so a failure is not taken for a short read at the end.
    if (n < 0) return 0;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

#if defined(__linux__)
bool ServedFile::CanSend() { return true; }

long long ServedFile::SendTo(intptr_t socket, uint64_t* offset, size_t count, bool* full)
{
  *full = false;
  off_t at = static_cast<off_t>(*offset);
  for (;;) {
    // sendfile advances at, not the descriptor's own position; *offset follows only after bytes
    // were sent.
    const ssize_t n = ::sendfile(static_cast<int>(socket), Fd(handle_), &at, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *full = true;
      return 0;
    }
    if (n <= 0) return -1;  // 0: the file ended before its size, so it changed under the handle
    *offset = static_cast<uint64_t>(at);
    return n;
  }
}
#else
bool ServedFile::CanSend() { return false; }
long long ServedFile::SendTo(intptr_t, uint64_t*, size_t, bool*) { return -1; }
#endif

bool StampOf(const std::string& path, EntryStamp* stamp)
{
  struct stat st;
  // lstat stamps a link itself, so a link pointed elsewhere by replacing it shows as a change.
  if (::lstat(path.c_str(), &st) != 0) return false;
  stamp->size = static_cast<uint64_t>(st.st_size);
  stamp->modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp->id = static_cast<uint64_t>(st.st_ino);
  return true;
}

unsigned long CurrentProcessId() { return static_cast<unsigned long>(::getpid()); }

// Signal 0 delivers nothing and only checks the id; EPERM means the process exists but belongs to
// someone else.
bool ProcessRuns(unsigned long id) { return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM; }

void IgnoreBrokenPipes() { (void)::signal(SIGPIPE, SIG_IGN); }

uint64_t RaiseOpenFileLimit()
{
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    // The soft limit may rise to the hard one without privileges. Reading it again afterwards
    // gives the value in force even when the raise was refused.
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
  }
  // No limit is reported as 16777216, the same number the Windows branch gives.
  return limit.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 24 : static_cast<uint64_t>(limit.rlim_cur);
}

#endif

}  // namespace kdx::tools
