// The mirror's own use of the file system and the process: files opened once and refused
// unless they are regular files on the handle itself, sent straight from the file to a socket
// where the system can, and the few facts about entries and processes the mirror's snapshot
// folder needs. Everything that differs between POSIX and Windows stays in served_file.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kdx::tools {

class ServedFile {
 public:
  // Opens path for reading without following a link at its end and without waiting on a pipe
  // or device; null unless the opened handle is a regular file.
  static std::unique_ptr<ServedFile> Open(const std::string& path);
  ~ServedFile();
  ServedFile(const ServedFile&) = delete;
  ServedFile& operator=(const ServedFile&) = delete;

  uint64_t size() const { return size_; }
  // Up to bytes from offset into buffer; fewer only at the end; 0 on failure.
  size_t ReadAt(uint64_t offset, void* buffer, size_t bytes);

  // Whether SendTo can work here (POSIX sendfile); without it the caller reads in buffers.
  static bool CanSend();
  // Sends up to count bytes from *offset to the non-blocking socket, moving *offset on: the
  // bytes sent, 0 with *full set when the socket takes nothing now, -1 on failure.
  long long SendTo(intptr_t socket, uint64_t* offset, size_t count, bool* full);

 private:
  ServedFile() = default;
  void* handle_ = nullptr;
  uint64_t size_ = 0;
};

// What tells one version of a directory entry from the next: its size, modification time and
// (POSIX) file number, taken without following a link. False when there is no such entry.
struct EntryStamp {
  uint64_t size = 0;
  int64_t modified = 0;  // nanoseconds since 1970 where the system keeps them
  uint64_t id = 0;
  bool operator==(const EntryStamp&) const = default;
};
bool StampOf(const std::string& path, EntryStamp* stamp);

// This process's id, and whether a process of that id runs.
unsigned long CurrentProcessId();
bool ProcessRuns(unsigned long id);

// A write to a connection its peer has closed fails instead of ending the process (POSIX
// raises SIGPIPE for sendfile, which has no flag against it); nothing to do on Windows.
void IgnoreBrokenPipes();

// Raises this process's limit of open files to the most it may have; answers the limit now in
// force (a large number where there is none to speak of).
uint64_t RaiseOpenFileLimit();

}  // namespace kdx::tools
