// A wrapper around the native file-system calls for tests: it records the files opened, the
// copies made and the files replaced, and makes chosen opens or copies fail.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_calls.h"

namespace kdx::test {

// Installs itself as the table in force for its lifetime and puts the native table back when
// it goes. One at a time.
class FileCallHook {
 public:
  FileCallHook();
  ~FileCallHook();
  FileCallHook(const FileCallHook&) = delete;
  FileCallHook& operator=(const FileCallHook&) = delete;

  // Paths handed to openRead (and the folder and name handed to openReadIn, joined), openWrite
  // (and, as new names, linkFile) and (as targets) copyFile, in call order.
  std::vector<std::string> reads;
  std::vector<std::string> writes;
  std::vector<std::string> copyTargets;
  // Targets of the copies that succeeded, in call order.
  std::vector<std::string> copied;
  // Targets of the renames that succeeded, in call order: the files that a whole-file
  // replacement (a temporary file renamed over its target) has replaced.
  std::vector<std::string> replaced;
  // Paths handed to startWriteback, in call order (made from any thread; read them once the
  // calls have ended).
  std::vector<std::string> writebacks;

  // A path ending in one of these fails to open for writing (or to be made as a second name
  // of a file by linkFile) / as a copy target / as a copy source. The names are compared with
  // the path's tail.
  std::vector<std::string> failOpenWrite;
  std::vector<std::string> failCopyTo;
  std::vector<std::string> failCopyFrom;

  // How many read opens ended in the given tail.
  size_t ReadsOf(const std::string& tail) const;

 private:
  static FileHandle OpenRead(const char* path);
  static FolderHandle OpenFolder(const char* folder);
  static FileHandle OpenReadIn(FolderHandle folder, const char* name, uint64_t* size);
  static void CloseFolder(FolderHandle folder);
  static FileHandle OpenWrite(const char* path);
  static bool CopyOne(const char* from, const char* to);
  static bool RenameOne(const char* from, const char* to);
  static bool LinkOne(const char* from, const char* to);
  static bool StartWriteback(const char* path);

  FileSystemCalls calls_;
  std::map<FolderHandle, std::string> folders_;  // the open folders' paths
  std::mutex writebackMutex_;
};

// True when path ends in tail.
bool EndsWith(const std::string& path, const std::string& tail);
// The temporary file that a whole-file replacement of path writes first: its folder, the
// temporary prefix, its name.
std::string TemporaryOf(const std::string& path);

}  // namespace kdx::test
