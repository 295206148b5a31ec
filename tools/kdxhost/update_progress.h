// What an update run shows while it downloads. On a terminal one live line, rewritten in place
// at most ten times a second: the file, its bytes so far, the rate and the time the whole list
// still needs; it ends as the summary. Elsewhere (a file, a pipe) one line per file and the
// summary. In JSON nothing is shown until the document at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "kdxhost/file_list.h"

namespace kdx::tools {

// "512 bytes", "12.3 kB", "45.6 MB", "1.2 GB".
std::string SizeText(uint64_t bytes);
// "850.0 kB/s", "12.3 MB/s".
std::string RateText(uint64_t bytes, double seconds);

class DownloadProgress {
 public:
  enum class Mode { kLiveLine, kLines, kSilent };

  // totalBytes: the listed sizes added up; kept counts as done from the start.
  DownloadProgress(std::ostream& out, Mode mode, size_t fileCount, uint64_t totalBytes);

  // File index (from 0) begins, with kept of its bytes already on disk.
  void BeginFile(size_t index, const ListedFile& file, uint64_t kept);
  // The file now has bytes of its size on disk (kept ones included).
  void Advance(uint64_t bytes);
  // What was kept of the file is dropped: it starts again from nothing.
  void DropKept();
  // The file is whole: received of its bytes came in this run over seconds, the rest was kept;
  // restarted when what was kept had to be dropped because the server's copy changed.
  void EndFile(uint64_t received, double seconds, bool restarted);
  // The summary: every file is whole.
  void Finish();
  // Ends the live line so that a line printed next starts on its own.
  void Break();

  uint64_t receivedBytes() const { return received_; }
  uint64_t keptBytes() const { return kept_; }
  double seconds() const;

 private:
  void Paint(bool force);

  std::ostream& out_;
  Mode mode_;
  size_t fileCount_;
  uint64_t totalBytes_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastPaint_;
  bool lineShown_ = false;
  size_t shownLength_ = 0;
  size_t index_ = 0;
  ListedFile file_;
  uint64_t fileKept_ = 0;
  uint64_t fileBytes_ = 0;
  uint64_t doneBefore_ = 0;  // bytes of the files before this one
  uint64_t received_ = 0;    // bytes that came over the network in this run, whole files
  uint64_t kept_ = 0;        // bytes that earlier runs had kept, whole files
};

}  // namespace kdx::tools
