// Scratch folders under the system's temporary folder, removed with everything in them.
#include "support/scratch.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "platform/child_process.h"
#include "platform/file_calls.h"

namespace kdx::test {
namespace fs = std::filesystem;

ScratchDir::ScratchDir() : ScratchDir(false) {}

ScratchDir::ScratchDir(bool preferMemory)
{
  static std::atomic<unsigned> serial{0};
  std::random_device rd;
  fs::path base = fs::temp_directory_path();
#if !defined(_WIN32)
  std::error_code memoryError;
  if (preferMemory && fs::is_directory("/dev/shm", memoryError)) base = "/dev/shm";
#else
  (void)preferMemory;
#endif
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto name = "kdx-test-" + std::to_string(rd()) + "-" + std::to_string(serial++);
    const auto dir = base / name;
    std::error_code ec;
    if (fs::create_directory(dir, ec)) {
      path_ = dir.string();
      if (path_.back() != kPathSeparator) path_ += kPathSeparator;
      return;
    }
  }
  throw std::runtime_error("cannot make a scratch folder");
}

ScratchDir::~ScratchDir()
{
  std::error_code ec;
  // Give write permission back first so read-only fixtures can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ec);
}

std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::vector<uint8_t>> ReadFolderFiles(const std::string& folder)
{
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = ReadFileBytes(entry.path().string());
  }
  return files;
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
  // A file of that name goes first, so that another name of it (a backup's) keeps its bytes, as
  // it does when the library replaces a file. One held so that it cannot go is written in place.
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(path, ec))) fs::remove(path, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool FileExistsForTest(const std::string& path)
{
  std::error_code ec;
  return fs::exists(path, ec);
}

bool MakeSymlinkForTest(const std::string& target, const std::string& link)
{
  return MakeSymbolicLinkForTest(target.c_str(), link.c_str());
}

void MakeFolders(const std::string& path)
{
  std::error_code ec;
  fs::create_directories(path, ec);
}

}  // namespace kdx::test
