// Scratch folders for tests: each test that touches files gets its own and removes it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kdx::test {

class ScratchDir {
 public:
  ScratchDir();
  // With preferMemory, under a memory-backed folder where the system has one ("/dev/shm"),
  // for tests that rewrite a store thousands of times; else as above.
  explicit ScratchDir(bool preferMemory);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The folder's path, ending in the platform separator.
  const std::string& path() const { return path_; }
  // path() + relative.
  std::string operator/(const std::string& relative) const { return path_ + relative; }

 private:
  std::string path_;
};

// Whole-file helpers for fixtures (through the C++ library, not the code under test).
std::vector<uint8_t> ReadFileBytes(const std::string& path);
// Writes a new file at path (one there goes first, so that another name of it keeps its bytes).
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Every regular file directly in folder, by name, with its bytes.
std::map<std::string, std::vector<uint8_t>> ReadFolderFiles(const std::string& folder);
bool FileExistsForTest(const std::string& path);
void MakeFolders(const std::string& path);

// Makes a symbolic link at link that points to target (MakeSymbolicLinkForTest).
bool MakeSymlinkForTest(const std::string& target, const std::string& link);

}  // namespace kdx::test
