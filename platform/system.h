// Facts the system gives the library: fresh UUIDs, large pages, the file cache's pages, the local time (with its test
// hook) and the path of a loaded module (platform/*/system_*.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdx {

// A fresh 16-byte UUID in the byte order of the Windows UUID structure (UuidCreate on Windows,
// the OS random source on POSIX). False when none could be had.
[[nodiscard]] bool NewUuid(uint8_t bytes[16]);

// A hint for a block of many MiB that is about to be filled: asks the system to back the whole
// large pages (2 MiB) inside [block, block + size) with large pages where it can, which saves
// most of the page faults of the first touch. Changes nothing the caller can see; does nothing
// where the system offers no such pages.
constexpr size_t kLargePageSize = size_t{2} << 20;
void AdviseLargePages(void* block, size_t size);

// A hint for a regular file that nothing will read again soon: asks the system to give back the
// clean pages its cache holds of it, so that a file written next takes those pages instead of
// memory the system must first make ready. Changes nothing the caller can see (the file reads
// the same, from the disk); follows no link; does nothing where the system offers no such hint.
void DropCachedPages(const char* path);

// The local calendar time, as the C library's broken-down time gives it.
struct LocalTime {
  int year;    // e.g. 2024
  int month;   // 1-12
  int day;     // 1-31
  int hour;    // 0-23
  int minute;  // 0-59
  int second;  // 0-61
};
// False when the local time cannot be had.
[[nodiscard]] bool GetLocalTime(LocalTime* out);
// Test hook: when set, GetLocalTime answers from it (null: from the clock; a hook answering
// false stands for a clock that cannot be read).
void SetLocalTimeHook(bool (*hook)(LocalTime* out));

// The full path of the module (shared library or DLL) that holds `addressInModule`, for the
// library to find its own folder. False when it cannot be had or does not fit.
[[nodiscard]] bool GetModulePath(const void* addressInModule, char* out, size_t outSize);

}  // namespace kdx
