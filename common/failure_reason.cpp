// The record of the last refusal's reason, one per thread, and its text.
#include "common/failure_reason.h"

#include <cinttypes>
#include <cstdio>

namespace kdx {
namespace {

// The one state the functions here share. A reason has to be read on the thread that failed.
// Refuse starts the record anew and RefuseAfter only fills its gaps. Neither runs on success, so
// an old reason stays until ClearFailureReason or the next Refuse.
thread_local FailureReason t_reason;

// The first writer of a field wins. Failures are handed on from the inside out, so the innermost
// position is kept: with index 5 recorded, a caller adding table 120 and index 9 yields table 120,
// index 5.
void AddWhere(const FailureWhere& where, FailureReason* reason)
{
  // Table uses 0 for unset, the fields below use negative numbers, since 0 is a real slot, record
  // or offset. A field unset in where copies its own unset value, so where needs no test.
  if (reason->table == 0) reason->table = where.table;
  if (reason->input < 0) reason->input = where.input;
  if (reason->entry < 0) reason->entry = where.entry;
  if (reason->index < 0) reason->index = where.index;
  if (reason->offset < 0) reason->offset = where.offset;
  // The two values move as a pair under one flag, because 0 is a valid reading of either. Filling
  // them singly could set a value from one check beside a comparand from another.
  if (!reason->hasValues && where.hasValues) {
    reason->hasValues = true;
    reason->value = where.value;
    reason->other = where.other;
  }
}

// How the two values of a check read, as a format taking value and then other.
const char* ValuesForm(FailureCheck check)
{
  switch (check) {
    case FailureCheck::kTableOutOfOrder:
    case FailureCheck::kMembersOutOfOrder: return "0x%08" PRIX64 " after 0x%08" PRIX64;
    case FailureCheck::kRangeOutsideMembers: return "first %" PRIu64 ", last %" PRIu64;
    case FailureCheck::kReferenceNotAKey: return "value 0x%08" PRIX64;  // the other value is not shown
    case FailureCheck::kModuleLengthMismatch:
    case FailureCheck::kImagePayloadBeyondImage:
    case FailureCheck::kRecordBeyondPayload:
    case FailureCheck::kBundleEntriesBeyondPayload:
    case FailureCheck::kRecordWidth:
    case FailureCheck::kTableWidth: return "%" PRIu64 " where %" PRIu64 " fit";
    case FailureCheck::kImageMinorsDiffer: return "minors %" PRIu64 " and %" PRIu64;
    case FailureCheck::kImageMinorTooHigh: return "minor %" PRIu64 " above %" PRIu64;
    default: return "0x%08" PRIX64 " where 0x%08" PRIX64 " was expected";
  }
}

}  // namespace

void ClearFailureReason() { t_reason = FailureReason{}; }

const FailureReason& LastFailureReason() { return t_reason; }

void RestoreFailureReason(const FailureReason& reason) { t_reason = reason; }

Result Refuse(Result result, FailureCheck check, const FailureWhere& where)
{
  // Emptied first so that AddWhere finds each field unset and takes it from where. Otherwise a
  // table number of an earlier refusal would survive into this one.
  t_reason = FailureReason{};
  t_reason.check = check;
  AddWhere(where, &t_reason);
  return result;
}

// The result handed to Refuse is a dummy and is dropped; only the record matters here.
bool RefuseFalse(FailureCheck check, const FailureWhere& where)
{
  (void)Refuse(0, check, where);
  return false;
}

Result RefuseAfter(Result result, FailureCheck check, const FailureWhere& where)
{
  // With kRecordCrc recorded beneath and kBuildFault passed here, kRecordCrc stays and only the
  // position is completed. A stale check would be kept in the same way, hence the clear before an
  // operation.
  if (t_reason.check == FailureCheck::kNone) t_reason.check = check;
  AddWhere(where, &t_reason);
  return result;
}

const char* FailureCheckText(FailureCheck check)
{
  switch (check) {
    case FailureCheck::kNone: return "no reason recorded";
    case FailureCheck::kOutOfMemory: return "no memory could be had";
    case FailureCheck::kFileUnreadable: return "a file cannot be opened or read";
    case FailureCheck::kFileEmpty: return "a file is empty";
    case FailureCheck::kFileTooLarge: return "a file is larger than this process can hold";
    case FailureCheck::kFileNotWritten: return "a file cannot be written";
    case FailureCheck::kPathTooLong: return "a path does not fit its slot";
    case FailureCheck::kNoFileKey: return "no key could be drawn for a module file";
    case FailureCheck::kModuleFileTooShort: return "a module file is shorter than its 28-byte header";
    case FailureCheck::kModuleLengthMismatch: return "a module file's payload length is not the file's size less 28";
    case FailureCheck::kModulePayloadCrc: return "the CRC-32 of a module file's payload does not match";
    case FailureCheck::kModuleFilePayloadTooLong: return "a table is too long for a module file";
    case FailureCheck::kImageTooShort: return "an update image is shorter than its 48-byte header";
    case FailureCheck::kImageWrongMagic: return "an update image does not start with \"PP\"";
    case FailureCheck::kImageEmptyPayload: return "an update image's payload is empty";
    case FailureCheck::kImageMinorsDiffer: return "the minor fields of an update image's versions differ";
    case FailureCheck::kImageMinorTooHigh: return "an update image's minor field is above 6";
    case FailureCheck::kImagePayloadBeyondImage: return "an update image's payload runs past its end";
    case FailureCheck::kImageCrcMismatch: return "the CRC-32 of an update image's payload does not match";
    case FailureCheck::kImageNotNewerThanStore: return "an update image's first version is not newer than the store's";
    case FailureCheck::kImageBeyondTarget: return "an update image's first version is newer than the build's target";
    case FailureCheck::kBundleTooDeep: return "bundles nest deeper than 32";
    case FailureCheck::kBundleEntriesBeyondPayload: return "a bundle's entry table is longer than its payload";
    case FailureCheck::kBundleEntryOutsidePayload: return "a bundle entry's image lies outside the payload";
    case FailureCheck::kBundleEntriesOverlap:
      return "a bundle entry's image starts inside the entry table or the image before it";
    case FailureCheck::kRecordHeaderCut: return "an update record's header is cut short by the payload's end";
    case FailureCheck::kRecordBeyondPayload: return "an update record runs past the payload's end";
    case FailureCheck::kRecordUnknownTable: return "an update record names no table";
    case FailureCheck::kRecordWidth: return "an update record's length is not its table's record width";
    case FailureCheck::kRecordTableNotLoaded: return "an update record's table is not loaded";
    case FailureCheck::kRecordRangeTableNotLoaded:
      return "an insert or delete in a member table whose range table is not loaded";
    case FailureCheck::kRecordCrc: return "the CRC-16 of an update record's payload does not match";
    case FailureCheck::kRecordOperation: return "an update record's operation is invalid or its index beyond the table";
    case FailureCheck::kTableWidth: return "a table's record width does not suit its test";
    case FailureCheck::kTableOutOfOrder: return "a record's key is not above the key of the record before it";
    case FailureCheck::kRangeOutsideMembers: return "a range is neither empty nor inside its member table";
    case FailureCheck::kMembersOutOfOrder: return "a member inside a range is not above the member before it";
    case FailureCheck::kReferenceNotAKey: return "a referring value is not a key of both 169 and 168";
    case FailureCheck::kInfoRecordUnreadable: return "a store information record cannot be read or fails its tests";
    case FailureCheck::kInfoRecordNotMerged: return "the store's information record could not be rewritten";
    case FailureCheck::kInputsMissing: return "the build has no inputs, or no store information record among them";
    case FailureCheck::kInputPathUnterminated: return "an input slot holds no terminated path";
    case FailureCheck::kInputPathWithoutSeparator: return "an input path holds no separator";
    case FailureCheck::kInputNameUnfit: return "a received whole file is not named as one of the thirty tables";
    case FailureCheck::kEarlierRollbackUnfinished: return "an earlier build's rollback could not be finished";
    case FailureCheck::kBackupIncomplete: return "the live store could not be backed up whole";
    case FailureCheck::kBuildMarkerNotWritten: return "the build marker could not be written";
    case FailureCheck::kBuildMarkerNotRemoved: return "the build marker could not be removed at the commit point";
    case FailureCheck::kBuildMarkerDamaged: return "the build marker is damaged";
    case FailureCheck::kTooManyFilesToFlush: return "more files were written than the build can flush";
    case FailureCheck::kFilesNotFlushed: return "the files the build wrote could not be flushed";
    case FailureCheck::kBuildFault: return "a fault was caught while the store was changing";
    case FailureCheck::kStoreLockNotHad: return "the store's lock file could not be opened or locked";
    case FailureCheck::kStandingFolderNotAFolder: return "a folder of the store is a link or no folder";
    case FailureCheck::kInputNotARegularFile: return "a received file is a link, a pipe or a device";
    case FailureCheck::kStoreUnusable:
      return "an interrupted build's marker stands and the store's lock, without which it cannot be rolled back, "
             "cannot be had";
  }
  return "unknown check";
}

void DescribeFailureReason(const FailureReason& reason, char* out, size_t size)
{
  if (out == nullptr || size == 0) return;
  // Terminated before the test for kNone, so the caller gets an empty string rather than old
  // buffer contents.
  out[0] = '\0';
  if (reason.check == FailureCheck::kNone) return;
  size_t used = 0;
  // snprintf returns the length the whole text would have had, even when it cut it. Clamping to
  // size - 1 keeps out + used inside the buffer and size - used at least 1. With size 16 and a
  // 40-character text, used becomes 15, and later calls write only the terminator.
  const auto append = [&](int written) {
    if (written > 0) used += static_cast<size_t>(written);
    if (used >= size) used = size - 1;
  };
  append(std::snprintf(out, size, "%s", FailureCheckText(reason.check)));
  // Serves as separator and as state: " (" until a part is written, ", " afterwards.
  const char* open = " (";
  const auto part = [&](const char* form, auto... values) {
    append(std::snprintf(out + used, size - used, "%s", open));
    append(std::snprintf(out + used, size - used, form, values...));
    open = ", ";
  };
  // Parts run from the outermost place to the innermost, giving for instance "(input 2, table 120,
  // record 5)".
  if (reason.input >= 0) part("input %" PRId64, reason.input);
  if (reason.entry >= 0) part("bundle entry %" PRId64, reason.entry);
  if (reason.table != 0) part("table %u", static_cast<unsigned>(reason.table));
  if (reason.index >= 0) part("record %" PRId64, reason.index);
  if (reason.offset >= 0) part("offset %" PRId64, reason.offset);
  if (reason.hasValues) part(ValuesForm(reason.check), reason.value, reason.other);
  // A leading comma means that some part opened the parenthesis; with no part there is nothing to
  // close.
  if (open[0] == ',') append(std::snprintf(out + used, size - used, ")"));
}

}  // namespace kdx
