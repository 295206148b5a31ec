// An in-memory file system behind the platform seam, so that every fuzz input is a "file" without
// disk I/O, every change the library makes can be inspected, and a change outside a confining
// folder stops the run at the call that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/file_calls.h"

namespace kdx::fuzz {

using Bytes = std::vector<uint8_t>;

// Files and folders keyed by their normalised path: separators made '/', "." and ".." resolved
// as the operating system resolves them (at the top, ".." stays there), empty components
// dropped, and on Windows both separators accepted and letter case folded. Folders must exist
// before anything is made in them and names have at most 255 characters, as on a real disk;
// the top folder "/" always exists.
class MemoryFileSystem {
 public:
  MemoryFileSystem();
  ~MemoryFileSystem();
  MemoryFileSystem(const MemoryFileSystem&) = delete;
  MemoryFileSystem& operator=(const MemoryFileSystem&) = delete;

  // Puts this file system in force for every file-system call of the library, and back.
  void Install();
  void Uninstall();

  // Removes every file and folder, forgets the change log and the confinement.
  void Clear();

  // The files and folders, to be put back as they were with Restore (which also forgets the
  // change log; the confinement stays).
  struct State {
    std::map<std::string, Bytes> files;
    std::set<std::string> folders;
  };
  State Save() const { return State{files_, folders_}; }
  void Restore(const State& state);
  // Creates path as a folder, with every folder along it.
  void AddFolder(const std::string& path);
  // Creates or replaces the file, with every folder along its path. False, with nothing made,
  // when the path names a folder or a file lies along it.
  bool AddFile(const std::string& path, const Bytes& bytes);

  // The file's bytes, or null when there is no file of that path.
  const Bytes* File(const std::string& path) const;
  bool IsFolder(const std::string& path) const;
  // A file could be made at path once the missing folders along it are: it names no folder and
  // no file lies along it.
  bool CouldHoldFile(const std::string& path) const;
  // Every file, keyed by normalised path.
  const std::map<std::string, Bytes>& Files() const { return files_; }
  // Handles opened and not yet closed (file handles, listings and folders).
  size_t OpenHandles() const { return openHandles_; }

  // From now on, a call that would create, write, replace, delete or rename anything outside
  // folder (or folder itself) aborts the run with the offending path. Empty: no confinement.
  void ConfineChangesTo(const std::string& folder);
  // Normalised paths of every change made so far, in order.
  const std::vector<std::string>& Changes() const { return changes_; }

  static std::string Normalise(const char* path);
  // True when the normalised path lies strictly inside the normalised folder.
  static bool IsInside(const std::string& path, const std::string& folder);

  // The calls of the table, on the file system in force.
  FileHandle OpenRead(const char* path);
  FileHandle OpenWrite(const char* path);
  bool FileSize(FileHandle file, uint64_t* size);
  size_t Read(FileHandle file, void* buffer, size_t bytes);
  // Leaves the handle's position alone; reads nothing but the snapshot, so threads may share it.
  size_t ReadAt(FileHandle file, uint64_t offset, void* buffer, size_t bytes) const;
  size_t Write(FileHandle file, const void* buffer, size_t bytes);
  bool Close(FileHandle file);
  bool CreateDirectory(const char* path);
  bool RemoveDirectory(const char* path);
  bool CopyFile(const char* from, const char* to);
  bool LinkFile(const char* from, const char* to);
  bool DeleteFile(const char* path);
  bool RenameFile(const char* from, const char* to);
  bool SetAttributesNormal(const char* path);
  bool PathExists(const char* path);
  bool FlushDirectory(const char* path);
  bool FlushFile(const char* path);
  FindHandle FindFirst(const char* folder, FindEntry* entry);
  PathKind KindOfPath(const char* path) const;
  FileHandle LockFile(const char* path);
  bool FindNext(FindHandle find, FindEntry* entry);
  void FindClose(FindHandle find);
  FolderHandle OpenFolder(const char* folder);
  FileHandle OpenReadIn(FolderHandle folder, const char* name, uint64_t* size);
  void CloseFolder(FolderHandle folder);

 private:
  static std::string Parent(const std::string& key);
  // Logs a change and aborts when it lies outside the confinement.
  void Change(const std::string& key, const char* what, const char* rawPath);
  // A file may be made at key: its folder exists and key is no folder.
  bool CanHoldFile(const std::string& key) const;
  bool HasChildren(const std::string& key) const;

  std::map<std::string, Bytes> files_;
  std::set<std::string> folders_;
  std::vector<std::string> changes_;
  std::string confinement_;
  size_t openHandles_ = 0;
  bool installed_ = false;
};

}  // namespace kdx::fuzz
