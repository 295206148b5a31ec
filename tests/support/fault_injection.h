// Fault loops over the file-system seam: a wrapper around every call of the file-system table
// that numbers the calls from 1 and makes the Nth one fail, once or from then on, or ends the
// process at it, as a crash or a kill would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_calls.h"

namespace kdx::test {

enum class FaultMode {
  kCountOnly,       // every call goes through; only counted and logged
  kFailOnce,        // call N fails, every other one goes through
  kFailFromThenOn,  // call N and every later one fail
  kEndProcess,      // the process ends at call N (std::_Exit with kEndedAtCallExitCode)
};

// The exit code of a process ended by kEndProcess.
constexpr int kEndedAtCallExitCode = 86;

// One call as the wrapper saw it.
struct CallRecord {
  uint64_t number = 0;     // from 1
  const char* call = "";   // the table's member name: "openWrite", "renameFile", ...
  std::string path;        // the path handed over (for rename, copy and link: the target), or the
                           // path the handle was opened with; empty when unknown
  bool failed = false;     // made to fail by the wrapper
  bool succeeded = false;  // went through and answered success (a handle, true, every byte)
};

// Installs itself as the table in force for its lifetime (one at a time) and puts the native
// table back when it goes.
//
// A failed call answers what the real call answers on failure (a null handle, false, 0 bytes;
// findClose and close still release what they hold, close then answering false). An ended
// process stops before the call, except for a write, which is first half done, as a write cut
// off by the end of the process would be, and a copy, which leaves its target holding the first
// half of the source's bytes.
//
// The flushes (flush, flushDirectory) are counted and can fail or end the process like any
// call, but unless passFlushes is set they do not reach the disk: what the kernel holds
// outlives the end of a process, and fault loops that run a build a thousand times need not
// wait for the disk.
class FaultInjector {
 public:
  FaultInjector(FaultMode mode, uint64_t at, bool passFlushes = false);
  ~FaultInjector();
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  uint64_t calls() const { return calls_; }
  // True once call N came (and failed, or was about to end the process).
  bool reached() const { return reached_; }
  const std::vector<CallRecord>& log() const { return log_; }

  // The number of the first call of that name on a path ending in tail that went through and
  // succeeded, or 0.
  uint64_t FirstSucceeded(const char* call, const std::string& tail) const;
  // The number of the first failed call, or 0.
  uint64_t FirstFailed() const;
  // True when a failed call's path ends in one of the tails.
  bool AnyFailedOn(const std::vector<std::string>& tails) const;

 private:
  friend struct FaultCalls;
  // Numbers the next call and logs it; true when it is to fail. Ends the process when it is
  // the one to end at (a write ends itself after its half).
  bool Next(const char* call, const std::string& path);
  bool EndsAtNext() const { return mode_ == FaultMode::kEndProcess && calls_ + 1 == at_; }
  void Succeeded(bool ok);  // of this thread's last call

  FaultMode mode_;
  uint64_t at_;
  bool passFlushes_;
  uint64_t calls_ = 0;
  bool reached_ = false;
  std::vector<CallRecord> log_;
  FileSystemCalls table_{};
};

}  // namespace kdx::test
