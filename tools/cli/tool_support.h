// Helpers shared by kdxhost and kdxpack: result codes in words, strict number parsing, absolute
// paths, and the one-line error that ends a run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "kdx30952.h"
#include "platform/file_calls.h"

namespace kdx::tools {

// Exit codes of both programs.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the library or a check answered with a failure
constexpr int kExitUsage = 2;   // a wrong argument, a missing or unreadable file, a wrong form

// A fault in what the user asked for; main prints "<program>: <what>" on stderr and exits 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "0x%08X" of a code.
inline std::string HexCode(uint32_t code)
{
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

// "DFE_BAD_DATA (0xE0000E06)", "0 (success)", or "unknown (0x12345678)".
inline std::string DescribeResult(uint32_t code)
{
  if (code == 0) return "0 (success)";
  const char* name = kdx30952_ResultName(code);
  return std::string(name != nullptr ? name : "unknown") + " (" + HexCode(code) + ")";
}

// {"code": 3758099974, "name": "DFE_BAD_DATA", "hex": "0xE0000E06"}; success is named "success".
inline nlohmann::ordered_json ResultJson(uint32_t code)
{
  const char* name = code == 0 ? "success" : kdx30952_ResultName(code);
  return {{"code", code}, {"name", name != nullptr ? name : "unknown"}, {"hex", HexCode(code)}};
}

// "1 image", "2 images".
inline std::string Plural(size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// A whole decimal number, or hexadecimal after "0x", that fits in 32 bits.
inline bool ParseU32(const std::string& text, uint32_t* value)
{
  if (text.empty()) return false;
  int base = 10;
  size_t start = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    start = 2;
  }
  uint64_t v = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    v = v * static_cast<unsigned>(base) + digit;
    if (v > 0xFFFFFFFFu) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

// The path made absolute against the working folder, with the platform's separator throughout
// on Windows (the library looks for '\' there).
inline std::string AbsolutePath(const std::string& path)
{
  std::error_code ec;
  std::string full = std::filesystem::absolute(std::filesystem::path(path), ec).lexically_normal().string();
  if (ec) throw UsageError("cannot make " + path + " absolute: " + ec.message());
#if defined(_WIN32)
  for (char& c : full)
    if (c == '/') c = kPathSeparator;
#endif
  return full;
}

// The folder part of a path, ending in a separator ("" when the path has none).
inline std::string FolderOf(const std::string& path)
{
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// Why a file could not be written at path, as far as the file system tells: "cannot write
// PATH: its folder F does not exist" and the like.
inline std::string CannotWrite(const std::string& path)
{
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string why;
  if (fs::is_directory(target, ec))
    why = "it is a folder";
  else if (!fs::exists(folder, ec))
    why = "its folder " + folder.string() + " does not exist";
  else if (!fs::is_directory(folder, ec))
    why = folder.string() + " is not a folder";
  else
    why = "the system refused it (no permission, or no room on the disk)";
  return "cannot write " + path + ": " + why;
}

// path with a separator at its end.
inline std::string WithSeparator(std::string path)
{
  if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += kPathSeparator;
  return path;
}

}  // namespace kdx::tools
