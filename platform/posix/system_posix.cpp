// UUIDs, large pages, local time and the library's own path on POSIX.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/system.h"

namespace kdx {
namespace {
std::atomic<bool (*)(LocalTime*)> g_localTimeHook{nullptr};
}  // namespace

bool NewUuid(uint8_t bytes[16])
{
  size_t got = 0;
  while (got < 16) {
    const ssize_t n = ::getrandom(bytes + got, 16 - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  // Version 4, variant 1, as UuidCreate makes them (Data3's high nibble is byte 7 in memory).
  bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return true;
}

void AdviseLargePages(void* block, size_t size)
{
#ifdef MADV_HUGEPAGE
  const auto start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t begin = (start + kLargePageSize - 1) & ~uintptr_t{kLargePageSize - 1};
  const uintptr_t end = (start + size) & ~uintptr_t{kLargePageSize - 1};
  // Only a hint: a refusal leaves the block on ordinary pages.
  if (block != nullptr && size <= UINTPTR_MAX - start && end > begin) {
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#else
  (void)block;
  (void)size;
#endif
}

void DropCachedPages(const char* path)
{
  // Only a regular file is opened (a device never is, for a hint), without waiting and never
  // through a link, and advised when what was opened still is one.
  struct stat info {};
  if (path == nullptr || ::lstat(path, &info) != 0 || !S_ISREG(info.st_mode)) return;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
#ifdef POSIX_FADV_DONTNEED
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#endif
  }
  (void)::close(fd);
}

void SetLocalTimeHook(bool (*hook)(LocalTime* out)) { g_localTimeHook.store(hook); }

bool GetLocalTime(LocalTime* out)
{
  if (auto hook = g_localTimeHook.load()) return hook(out);
  const time_t now = std::time(nullptr);
  struct tm tmv {};
  if (now == static_cast<time_t>(-1) || ::localtime_r(&now, &tmv) == nullptr) return false;
  out->year = tmv.tm_year + 1900;
  out->month = tmv.tm_mon + 1;
  out->day = tmv.tm_mday;
  out->hour = tmv.tm_hour;
  out->minute = tmv.tm_min;
  out->second = tmv.tm_sec;
  return true;
}

bool GetModulePath(const void* addressInModule, char* out, size_t outSize)
{
  if (out == nullptr || outSize == 0) return false;
  Dl_info info{};
  if (::dladdr(addressInModule, &info) == 0 || info.dli_fname == nullptr) return false;
  // The absolute path the module was loaded from.
  char* resolved = ::realpath(info.dli_fname, nullptr);
  if (resolved == nullptr) return false;
  const size_t len = std::strlen(resolved);
  const bool fits = len < outSize;
  if (fits) std::memcpy(out, resolved, len + 1);
  std::free(resolved);
  return fits;
}

}  // namespace kdx
