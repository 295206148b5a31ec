// Why the core refused: the check that failed and where, recorded beside the result code at
// the place the refusal is made. Internal: no export carries it; kdxpack and the tests read it.
//
// Each thread has one record. The library frame clears it when a call comes in, and a caller of
// the core that reads it (kdxpack, a test) clears it before the operation. It is written only
// on failure paths, so a call that succeeds pays for the clear and nothing else. The place that
// first sees a fault records its check; a place that hands a failure from beneath on adds what
// it knows (the table, the bundle entry, the record) to the fields still unset, and records its
// own check only when nothing beneath recorded one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"

namespace kdx {

enum class FailureCheck : uint8_t {
  kNone,
  kOutOfMemory,
  // Files.
  kFileUnreadable,  // cannot be opened, sized or read
  kFileEmpty,
  kFileTooLarge,    // larger than this process can hold
  kFileNotWritten,  // cannot be created, written, flushed or renamed into place
  kPathTooLong,     // a path formed from the store's folders does not fit its slot
  kNoFileKey,       // no UUID for a module file's key
  // Module files.
  kModuleFileTooShort,        // fewer bytes than the 28-byte header
  kModuleLengthMismatch,      // the header's payload length is not the file's size - 28
  kModulePayloadCrc,          // the payload's CRC-32 is not the header's
  kModuleFilePayloadTooLong,  // a payload longer than a 32-bit length
  // Update images (value: the field read; other: what it was tested against).
  kImageTooShort,    // fewer bytes than the 48-byte header
  kImageWrongMagic,  // not "PP"
  kImageEmptyPayload,
  kImageMinorsDiffer,  // the two versions' minor fields differ
  kImageMinorTooHigh,  // a minor field above 6
  kImagePayloadBeyondImage,
  kImageCrcMismatch,
  kImageNotNewerThanStore,  // the first version is not newer than the store's
  kImageBeyondTarget,       // the first version is newer than the build's target
  kBundleTooDeep,
  kBundleEntriesBeyondPayload,
  kBundleEntryOutsidePayload,
  kBundleEntriesOverlap,  // a nested image starts inside the entry table or the image before it
  // Update records.
  kRecordHeaderCut,      // fewer than 12 bytes left for a record header
  kRecordBeyondPayload,  // the record's length runs past the payload
  kRecordUnknownTable,
  kRecordWidth,  // the record's length is not the table's record width
  kRecordTableNotLoaded,
  kRecordRangeTableNotLoaded,  // an insert or delete in a member table whose range table is not loaded
  kRecordCrc,
  kRecordOperation,  // an invalid code, or an index beyond the table
  // Store verification (index: the record; value and other: the values compared).
  kTableWidth,           // the catalogue's width does not suit the test of the table
  kTableOutOfOrder,      // a key not above the key of the record before it
  kRangeOutsideMembers,  // a range neither empty nor inside its member table
  kMembersOutOfOrder,    // members inside a range not ascending
  kReferenceNotAKey,     // a value that 169 and 168 do not both hold as a key
  // The store's information record.
  kInfoRecordUnreadable,  // cannot be read, or fails its size and checksum tests
  kInfoRecordNotMerged,   // the store's record could not be rewritten with the incoming one
  // The build.
  kInputsMissing,          // no inputs, or no store information record among them
  kInputPathUnterminated,  // an input slot holds no terminated path
  kInputPathWithoutSeparator,
  kInputNameUnfit,             // a received whole file not named as one of the thirty tables
  kEarlierRollbackUnfinished,  // a marker of an earlier run whose files could not be put back
  kBackupIncomplete,
  kBuildMarkerNotWritten,
  kBuildMarkerNotRemoved,
  kBuildMarkerDamaged,
  kTooManyFilesToFlush,
  kFilesNotFlushed,  // the files the build wrote could not be flushed to stable storage
  kBuildFault,       // a fault was caught while the store was changing
  // The store's owner.
  kStoreLockNotHad,           // the store's lock file could not be opened or locked
  kStandingFolderNotAFolder,  // a standing folder is a link, a file or anything but a folder
  kInputNotARegularFile,      // a received file is a link, a pipe or a device
  kStoreUnusable,             // an interrupted build's marker stands and the lock to roll it back cannot be had
};

// Where a check failed and the values it compared; each field says "none" by its initial value.
// Refusals name the fields they know, in this order: {.table = 104, .index = 7, .hasValues =
// true, .value = v, .other = w}.
struct FailureWhere {
  uint32_t table = 0;   // module number of the table, 0 when none
  int64_t input = -1;   // input of the build (its slot), -1 when none
  int64_t entry = -1;   // bundle entry (the innermost), -1 when none
  int64_t index = -1;   // record index in the table or in the innermost image's stream, -1 when none
  int64_t offset = -1;  // byte offset in the file or the innermost payload, -1 when none
  bool hasValues = false;
  uint64_t value = 0;  // the value the check read, where it has one
  uint64_t other = 0;  // what it was compared with, where it has one
};

// The reason of the last refusal: the check that failed, and where.
struct FailureReason : FailureWhere {
  FailureCheck check = FailureCheck::kNone;
};

void ClearFailureReason();
const FailureReason& LastFailureReason();
// Puts a reason read with LastFailureReason back, over what the work since recorded (a rollback
// whose own steps may fail keeps the reason of the refusal that caused it).
void RestoreFailureReason(const FailureReason& reason);

// Records check, and where it failed, as the reason of a refusal (over whatever was recorded
// before) and answers result, so that a refusal reads `return Refuse(DFE_BAD_DATA, ...)`.
Result Refuse(Result result, FailureCheck check, const FailureWhere& where = {});
// The same for a test that answers false.
bool RefuseFalse(FailureCheck check, const FailureWhere& where = {});
// Hands on a failure from beneath: adds where to the fields still unset, and records check
// only when no check is recorded. Answers result.
Result RefuseAfter(Result result, FailureCheck check, const FailureWhere& where = {});

// A short text of the check ("the CRC-16 of an update record's payload does not match").
const char* FailureCheckText(FailureCheck check);
// The reason in one line, the check's text and then where, into out (size bytes, terminated):
// "the key of a record is not above the key of the record before it (table 120, record 5,
// 0x00010000 after 0x00010000)". Empty for no reason.
void DescribeFailureReason(const FailureReason& reason, char* out, size_t size);

}  // namespace kdx
