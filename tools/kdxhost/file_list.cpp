// The mirror's file list as text: the name rule both sides hold, and the line form.
#include "kdxhost/file_list.h"

#include <cstdio>
#include <set>

#include "common/crc.h"
#include "platform/file_calls.h"

namespace kdx::tools {
namespace {

bool IsNameCharacter(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// A decimal number of at most 20 digits that fits in 64 bits.
bool ParseDecimal64(const std::string& text, uint64_t* value)
{
  // Twenty digits is the length of the largest 64-bit value, 18446744073709551615; a longer text
  // is refused even when the extra digits are leading zeros.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying whether v * 10 + digit would pass UINT64_MAX. With v =
    // 1844674407370955161 a last digit 5 just fits, while 6 lowers the quotient to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

bool ParseCrcText(const std::string& text, uint32_t* value)
{
  if (text.size() != 8) return false;
  uint32_t v = 0;
  for (const char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint32_t>(c - 'a' + 10);
    else
      return false;
    v = (v << 4) | digit;
  }
  *value = v;
  return true;
}

// Folds ASCII letters only, which is enough because ParseFileList calls it on paths that
// IsSafeListedPath has already passed.
std::string Lowered(std::string text)
{
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The listed form; with keptHere, every part also a name this platform's file system keeps.
bool IsListedPath(std::string_view path, bool keptHere)
{
  if (path.empty() || path.size() > kMaxListedPathLength) return false;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (const char c : part)
      if (!IsNameCharacter(c)) return false;
    if (keptHere && !FileSystemKeepsName(part.data(), part.size())) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool HasListedPathForm(std::string_view path) { return IsListedPath(path, false); }

bool IsSafeListedPath(const std::string& path) { return IsListedPath(path, true); }

uint32_t FileCrc32(const void* bytes, size_t length, uint32_t previous)
{
  // The common form is the register's complement, so the register goes on from ~previous.
  return ~Crc32(bytes, length, ~previous);
}

std::string FormatListLine(const ListedFile& file)
{
  // At most 32 characters go in: two spaces, 20 digits of size, 8 of CRC, the newline and the
  // terminator.
  char numbers[48];
  std::snprintf(numbers, sizeof numbers, " %llu %08x\n", static_cast<unsigned long long>(file.size),
                static_cast<unsigned>(file.crc32));
  return file.path + numbers;
}

bool ParseFileList(const std::string& body, std::vector<ListedFile>* files, std::string* error)
{
  files->clear();
  std::set<std::string> seen;
  size_t at = 0;
  size_t lineNumber = 0;
  while (at < body.size()) {
    const size_t newline = body.find('\n', at);
    if (newline == std::string::npos) {
      *error = "the list's last line has no end";
      return false;
    }
    const std::string line = body.substr(at, newline - at);
    at = newline + 1;
    ++lineNumber;
    const std::string where = "list line " + std::to_string(lineNumber) + ": ";
    if (files->size() == kMaxListedFiles) {
      *error = where + "more than " + std::to_string(kMaxListedFiles) + " files";
      return false;
    }
    const size_t crcSpace = line.rfind(' ');
    const size_t sizeSpace =
        crcSpace == std::string::npos || crcSpace == 0 ? std::string::npos : line.rfind(' ', crcSpace - 1);
    if (sizeSpace == std::string::npos) {
      *error = where + "not 'PATH SIZE CRC32'";
      return false;
    }
    ListedFile file;
    file.path = line.substr(0, sizeSpace);
    if (!IsSafeListedPath(file.path)) {
      *error = where + "refused name '" + file.path.substr(0, 80) + "'";
      return false;
    }
    if (!ParseDecimal64(line.substr(sizeSpace + 1, crcSpace - sizeSpace - 1), &file.size) ||
        !ParseCrcText(line.substr(crcSpace + 1), &file.crc32)) {
      *error = where + "not 'PATH SIZE CRC32'";
      return false;
    }
    if (file.size > kMaxListedFileSize) {
      *error = where + file.path + " is larger than " + std::to_string(kMaxListedFileSize) + " bytes";
      return false;
    }
    if (!seen.insert(Lowered(file.path)).second) {
      *error = where + file.path + " is listed twice";
      return false;
    }
    files->push_back(std::move(file));
  }
  return true;
}

}  // namespace kdx::tools
