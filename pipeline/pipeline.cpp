// The build transaction behind fn_DFBuild: backup of the live store (backup.cpp), classification
// of the received files, update build and verification under the first fault guard; commit
// (count reset, filing or staging clean-up in filing.cpp, reload) or rollback (restore, count
// raised) under the second.
#include "pipeline/pipeline.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/failure_reason.h"
#include "common/memory.h"
#include "common/paths.h"
#include "engine/verify.h"
#include "pipeline/backup.h"
#include "pipeline/build_marker.h"
#include "pipeline/filing.h"
#include "pipeline/input_names.h"
#include "pipeline/received_name.h"
#include "pipeline/recovery.h"
#include "pipeline/update_build.h"
#include "platform/file_calls.h"
#include "platform/guard.h"
#include "store/atomic_file.h"
#include "store/info_record.h"
#include "store/layout.h"
#include "store/ownership.h"
#include "store/writeback_ahead.h"

namespace kdx {
namespace {

std::atomic<int> g_faultPoint{0};

void RaiseFaultAt(int point)
{
  if (g_faultPoint.load(std::memory_order_relaxed) == point) RaiseAccessViolationForTest();
}

// Everything one run carries through both guards. Owned blocks are held here as plain
// pointers and released after the guards, so a fault never strands them.
struct Run {
  const char* storeRoot = nullptr;
  const char* paths = nullptr;
  uint32_t count = 0;
  StoreState* state = nullptr;
  char* kept = nullptr;
  uint32_t keptCount = 0;
  NameList names;
  bool allPlainNames = true;
  Result result = 0;
  // The marker's course: written once the backup is complete, removed at the commit point or
  // once the rollback is finished (every listed file back and the failed build counted).
  bool markerWritten = false;
  bool committed = false;
  bool restored = false;
  bool counted = false;
  // Why the run was refused, as the step that refused recorded it; put back at the end over
  // whatever the rollback and the reload recorded since.
  FailureReason reason;
  char storeDirectory[kPathSlotSize] = {};
  char recordPath[kPathSlotSize] = {};
  // Starts the writeback of the build's unflushed files while the store is verified. Kept out
  // of the guards: its thread is ended after the first stage, however that ended.
  WritebackAhead ahead;
};

// The run fails with result; the reason just recorded is kept for the end of the run.
void FailRun(Run* run, Result result)
{
  run->result = result;
  run->reason = LastFailureReason();
}

const char* InputAt(const char* paths, uint32_t i) { return paths + size_t{i} * kPathSlotSize; }

// The build numbers its inputs in the kept list, which holds the received slots that passed the
// classification in their order; the reason names the received slot, as the host numbers it.
void NameReceivedInput(const Run& run)
{
  FailureReason reason = LastFailureReason();
  if (reason.input < 0 || reason.input >= run.keptCount) return;
  int64_t kept = 0;
  for (uint32_t i = 0; i < run.count; ++i) {
    if (std::memcmp(InputAt(run.paths, i), InputAt(run.kept, static_cast<uint32_t>(kept)), kPathSlotSize) != 0)
      continue;
    if (kept == reason.input) {
      reason.input = i;
      RestoreFailureReason(reason);
      return;
    }
    ++kept;
  }
}

// Keeps the inputs the build takes by their names (ClassifyReceivedName). False with
// DFE_BAD_PATH when, while every name so far was plain, a path holds no separator (or a slot
// holds no terminated path at all).
bool ClassifyInputs(Run* run)
{
  for (uint32_t i = 0; i < run->count; ++i) {
    const char* path = InputAt(run->paths, i);
    const size_t len = SlotLength(path);
    if (len >= kPathSlotSize) {
      FailRun(run, Refuse(DFE_BAD_PATH, FailureCheck::kInputPathUnterminated, {.input = i}));
      return false;
    }
    if (run->allPlainNames && !HasSeparator(path, len)) {
      FailRun(run, Refuse(DFE_BAD_PATH, FailureCheck::kInputPathWithoutSeparator, {.input = i}));
      return false;
    }
    const size_t nameOffset = FileNameOffset(path, len, LeadingSeparator::kEndsAFolder);
    const ReceivedName received = ClassifyReceivedName(path + nameOffset, len - nameOffset);
    if (!received.plain) run->allPlainNames = false;
    if (received.taken) {
      std::memcpy(run->kept + size_t{run->keptCount} * kPathSlotSize, path, kPathSlotSize);
      ++run->keptCount;
    }
  }
  return true;
}

// True unless a received input is a link (or reparse point), a pipe or a device: such a file
// would hand the build, the live store and every client whatever it leads to, or wait forever.
// A missing input, or a folder, fails later as an unreadable file does.
bool ReceivedInputsAreFiles(const Run& run)
{
  for (uint32_t i = 0; i < run.count; ++i) {
    const PathKind kind = KindOfPath(InputAt(run.paths, i));
    if (kind == PathKind::kLink || kind == PathKind::kOther) {
      return RefuseFalse(FailureCheck::kInputNotARegularFile, {.input = i});
    }
  }
  return true;
}

void FirstStage(void* context)
{
  Run* run = static_cast<Run*>(context);
  // A marker left by an earlier run whose rollback could not be finished: that rollback comes
  // first. When its files cannot be put back, the backup they are kept in must not be
  // overwritten: build nothing. A marker that cannot be acted on at all protects nothing, and
  // this run's backup and marker take its place.
  if (BuildMarkerPresent(run->storeRoot) && RecoverInterruptedBuild(run->storeRoot) == DFE_WRITE_FAILED) {
    FailRun(run, Refuse(DFE_WRITE_FAILED, FailureCheck::kEarlierRollbackUnfinished));
    return;
  }
  // Without a copy of every live file a failed build could not be undone: build nothing.
  if (!BackUpIntoList(run->storeRoot, &run->names) ||
      !BackupCoversTheBuild(run->storeRoot, run->names, run->paths, run->count)) {
    FailRun(run, Refuse(DFE_WRITE_FAILED, FailureCheck::kBackupIncomplete));
    return;
  }
  // From here on live files change; the marker says which backed-up files undo that, should the
  // process end before the run does. Without it nothing may change.
  if (!WriteBuildMarker(run->storeRoot, run->names.data, run->names.used, DigestsOf(run->names),
                        run->names.digests.count)) {
    FailRun(run, Refuse(DFE_WRITE_FAILED, FailureCheck::kBuildMarkerNotWritten));
    return;
  }
  run->markerWritten = true;
  if (!ClassifyInputs(run)) return;
  if (!ReceivedInputsAreFiles(*run)) {
    FailRun(run, DFE_READ_FAILED);
    return;
  }
  UnflushedFiles unflushed;
  Result result = BuildStoreUpdate(run->storeDirectory, run->kept, run->keptCount, &unflushed, &run->ahead);
  if (result != 0) NameReceivedInput(*run);
  RaiseFaultAt(1);
  if (result == 0) result = VerifyStore(run->storeDirectory);
  // The build left its writes unflushed, so that the disk takes them while the store is
  // verified; they must be on stable storage before the commit removes the marker.
  if (result == 0 && !FlushFiles(run->storeDirectory, unflushed.list, unflushed.count)) {
    result = Refuse(DFE_WRITE_FAILED, FailureCheck::kFilesNotFlushed);
  }
  if (result != 0) FailRun(run, result);
}

// The end of a rollback: the marker goes once every listed file is back and the failed build is
// counted (a store whose record was not backed up has nothing to count in). Otherwise it stays,
// and the next attach (or run) finishes the rollback from the same backup.
void FinishRollback(Run* run)
{
  if (!run->markerWritten || !run->restored || (!run->counted && RecordListed(run->names))) return;
  static_cast<void>(RemoveBuildMarker(run->storeRoot));
}

void SecondStage(void* context)
{
  Run* run = static_cast<Run*>(context);
  if (run->result == 0) {
    static_cast<void>(ResetFailedBuildCount(run->recordPath));
    // The commit point. A marker that stayed would roll this build back at the next attach, so
    // a build whose marker cannot be removed has failed and is rolled back now.
    if (RemoveBuildMarker(run->storeRoot)) {
      run->committed = true;
    } else {
      FailRun(run, Refuse(DFE_WRITE_FAILED, FailureCheck::kBuildMarkerNotRemoved));
    }
  }
  if (run->result != 0) {
    run->restored = RestoreListed(run->storeRoot, run->names.data, run->names.used, DigestsOf(run->names));
    // What the build created goes as well: a record merged into a store that had none, a whole
    // file installed under a new name. Only a run whose backup was complete (its marker written)
    // may have changed anything, and only its list names every file the live folder held.
    if (run->markerWritten) {
      run->restored = RemoveUnlistedFiles(run->storeDirectory, run->names.data, run->names.used) && run->restored;
    }
    RaiseFaultAt(2);
    run->counted = IncrementFailedBuildCount(run->recordPath) == 0;
    FinishRollback(run);
    return;
  }
  RaiseFaultAt(2);
  // Past the commit point only the package, version and staging folders change: a run cut off
  // from here on leaves the new live store with its filing or clearing unfinished. Each filed
  // file is either absent or whole (renamed in over its name), and the next attach deletes a
  // temporary left beside it.
  if (run->allPlainNames) {
    ClearStagingFolders(run->storeRoot);
  } else {
    const Result filed = FileReceivedInputs(run->storeRoot, run->paths, run->count);
    if (filed != 0) FailRun(run, filed);
  }
  if (run->state != nullptr) static_cast<void>(LoadStoreState(run->storeRoot, run->state));
}

}  // namespace

Result RunBuildPipeline(const char* storeRoot, const char* paths, uint32_t count, StoreState* state)
{
  if (paths == nullptr || count == 0 || storeRoot == nullptr) {
    return Refuse(DFE_INVALID_ARG, FailureCheck::kInputsMissing);
  }
  Run run;
  run.storeRoot = storeRoot;
  run.paths = paths;
  run.count = count;
  run.state = state;
  // The store's own paths must fit before anything is touched.
  if (!JoinPath(run.storeDirectory, sizeof run.storeDirectory, {storeRoot, kLiveFolder}) ||
      !JoinPath(run.recordPath, sizeof run.recordPath, {storeRoot, kLiveFolder, kRecordFileName})) {
    return Refuse(DFE_INVALID_ARG, FailureCheck::kPathTooLong);
  }
  // Only a 32-bit size can overflow here; the check is written so no compiler calls it void.
  size_t keptBytes = 0;
  if (__builtin_mul_overflow(size_t{count}, kPathSlotSize, &keptBytes)) {
    return Refuse(DFE_NO_MEMORY, FailureCheck::kOutOfMemory);
  }
  // The store is this run's alone until it returns, in every process (taken outside the guards,
  // which would skip its release). A standing folder that is a link would take the run's
  // writes out of the store: nothing is touched.
  StoreOwnership owner(storeRoot);
  if (!owner.held()) return Refuse(DFE_WRITE_FAILED, FailureCheck::kStoreLockNotHad);
  if (const Result standing = CheckStandingFolders(storeRoot); standing != 0) return standing;
  run.kept = static_cast<char*>(AllocateZeroed(keptBytes));
  if (run.kept == nullptr) return Refuse(DFE_NO_MEMORY, FailureCheck::kOutOfMemory);

  if (!RunGuarded(&FirstStage, &run)) FailRun(&run, Refuse(DFE_BUILD_FAULT, FailureCheck::kBuildFault));
  run.ahead.Finish();
  if (!RunGuarded(&SecondStage, &run)) {
    if (run.result != 0) {
      run.counted = IncrementFailedBuildCount(run.recordPath) == 0;
      FinishRollback(&run);
    } else if (run.markerWritten && !run.committed && !RemoveBuildMarker(storeRoot)) {
      // A fault before the commit point of a sound build: the marker must go for the build to
      // stand. When it cannot, the next attach rolls the build back, and the run says it failed.
      FailRun(&run, Refuse(DFE_WRITE_FAILED, FailureCheck::kBuildMarkerNotRemoved));
    }
  }
  if (run.result != 0) RestoreFailureReason(run.reason);
  ReleaseNameList(&run.names);
  FreeAndNull(&run.kept);
  return run.result;
}

void SetBuildFaultPointForTest(int point) { g_faultPoint.store(point, std::memory_order_relaxed); }

}  // namespace kdx
