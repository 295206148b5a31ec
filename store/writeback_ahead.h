// WritebackAhead: starts the disk's writeback of files as soon as they are written, on a thread
// of its own, so that the caller goes on (writing the next file, verifying the store) while the
// disk takes them, instead of handing the disk everything at the flush that makes them durable.
//
// Each file given is hinted once (StartWritebackAt), in the order given. Nothing relies on a
// hint: one that is not taken, a thread that cannot be had, or a file past kMostFiles leaves its
// writeback to the flush, as without this. The thread starts at the first file and ends at
// Finish (or the destructor), which waits for the hints in hand.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "common/paths.h"

namespace kdx {

class WritebackAhead {
 public:
  static constexpr size_t kMostFiles = 32;

  WritebackAhead() = default;
  WritebackAhead(const WritebackAhead&) = delete;
  WritebackAhead& operator=(const WritebackAhead&) = delete;
  ~WritebackAhead() { Finish(); }

  // Hints the file at path on the thread. Passed over when path does not fit a path slot, when
  // kMostFiles were given, and after Finish.
  void Start(const char* path);
  // Waits for every hint given, then ends the thread.
  void Finish();

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  char paths_[kMostFiles][kPathSlotSize] = {};
  size_t given_ = 0;
  size_t taken_ = 0;
  bool finished_ = false;  // no more files are taken; the thread ends once its hints are made
};

}  // namespace kdx
