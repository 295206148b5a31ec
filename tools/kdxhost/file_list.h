// The file list a mirror sends its clients, as text: one line per file, "PATH SIZE CRC32", in
// the order the store listed them. PATH is relative to the store root with '/' between its
// parts; SIZE is decimal; CRC32 is the common CRC-32 of the file's bytes (the complement of the
// form the module payloads carry) in eight lower-case hexadecimal digits. Both sides hold every
// name to the same rule, so a mirror never lists a name its clients would refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kdx::tools {

struct ListedFile {
  std::string path;  // relative to the store root, '/' between its parts
  uint64_t size = 0;
  uint32_t crc32 = 0;
};

// Limits a client holds a list to: far above any store, low enough that a hostile list cannot
// make it allocate or download without bound.
constexpr size_t kMaxListedFiles = 4096;
constexpr size_t kMaxListBytes = size_t{1} << 20;
constexpr uint64_t kMaxListedFileSize = uint64_t{1} << 30;
constexpr size_t kMaxListedPathLength = 240;

// True when path has the form of a listed name: parts of letters, digits, '.', '_' and '-'
// joined by single '/', none of them empty, "." or "..", and no longer than
// kMaxListedPathLength. Nothing else passes: no leading '/', no '\', no drive, no space. The form
// is the same on every platform, so it is what a publication index, signed once for clients of
// every platform, holds its paths to.
bool HasListedPathForm(std::string_view path);

// True when path has the listed form and can name a file inside a download folder here: none of
// its parts is a name the file system would change or take for a device (Windows).
bool IsSafeListedPath(const std::string& path);

// The common CRC-32 of bytes; with previous, the common CRC-32 of the bytes before these, the
// CRC-32 of both runs together (a file checked piece by piece as it arrives).
uint32_t FileCrc32(const void* bytes, size_t length, uint32_t previous = 0);

// One line of the list, with its '\n'.
std::string FormatListLine(const ListedFile& file);

// Reads a list body. False with a reason in *error for a line that is not of the form, a path
// that IsSafeListedPath refuses, a path listed twice (letter case not counting), a size over
// kMaxListedFileSize, or more than kMaxListedFiles lines; *files is then unspecified.
bool ParseFileList(const std::string& body, std::vector<ListedFile>* files, std::string* error);

}  // namespace kdx::tools
