// Recovery at attach: leftover temporary files removed, and the rollback of a build whose marker
// is still in "backup/" finished from the backed-up files the marker names.
#include "pipeline/recovery.h"

#include <cstdint>
#include <cstring>

#include "pipeline/backup.h"
#include "pipeline/build_marker.h"
#include "pipeline/input_names.h"
#include "common/memory.h"
#include "common/paths.h"
#include "modules/container.h"
#include "platform/file_calls.h"
#include "store/atomic_file.h"
#include "store/info_record.h"
#include "store/layout.h"

namespace kdx {
namespace {

struct Folders {
  char live[kPathSlotSize];
  char backup[kPathSlotSize];
  char record[kPathSlotSize];
};

// folder + the entry's name into out.
bool EntryPath(const char* folder, const BuildMarkerEntry& entry, char* out, size_t outSize)
{
  char name[kLongestMarkerName + 1];
  std::memcpy(name, entry.name, entry.nameLength);
  name[entry.nameLength] = '\0';
  return JoinPath(out, outSize, {folder, name});
}

bool IsRecordEntry(const BuildMarkerEntry& entry)
{
  return entry.nameLength == sizeof kRecordFileName - 1 && StartsWithRecordName(entry.name, entry.nameLength);
}

// Every named backed-up file is there with the size and CRC-32 the marker gives.
Result CheckBackedUpFiles(const Folders& folders, const uint8_t* marker, size_t size, uint32_t count)
{
  size_t offset = kBuildMarkerHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    BuildMarkerEntry entry;
    if (!NextBuildMarkerEntry(marker, size, &offset, &entry)) return DFE_BAD_DATA;
    char path[kPathSlotSize];
    FileDigest found;
    if (!EntryPath(folders.backup, entry, path, sizeof path) || !DigestOfFile(path, &found) ||
        found.size != entry.digest.size || found.crc != entry.digest.crc) {
      return DFE_READ_FAILED;
    }
  }
  return 0;
}

// Deletes every live file the marker does not name: the files the interrupted build created.
// The backup the marker lists was complete, so these are exactly the files it added.
Result RemoveFilesTheMarkerDoesNotName(const Folders& folders, const uint8_t* marker, size_t size, uint32_t count)
{
  // The names, each with its NUL, fit in the marker's own size.
  auto* names = static_cast<char*>(Allocate(size));
  if (names == nullptr) return DFE_NO_MEMORY;
  size_t used = 0;
  size_t offset = kBuildMarkerHeaderSize;
  Result result = 0;
  for (uint32_t i = 0; i < count && result == 0; ++i) {
    BuildMarkerEntry entry;
    if (!NextBuildMarkerEntry(marker, size, &offset, &entry)) {
      result = DFE_BAD_DATA;
      break;
    }
    std::memcpy(names + used, entry.name, entry.nameLength);
    names[used + entry.nameLength] = '\0';
    used += entry.nameLength + 1;
  }
  if (result == 0 && !RemoveUnlistedFiles(folders.live, names, used)) result = DFE_WRITE_FAILED;
  FreeAndNull(&names);
  return result;
}

// Puts every named file back (a second name of the backed-up file, or a copy, each tested
// against the marker again) and raises the count. DFE_WRITE_FAILED when any of it could not be
// done; the restores go on past a failure so the live store comes as close to the old one as it
// can.
Result RestoreBackedUpFiles(const Folders& folders, const uint8_t* marker, size_t size, uint32_t count)
{
  bool restored = true;
  bool linked = false;
  bool recordNamed = false;
  size_t offset = kBuildMarkerHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    BuildMarkerEntry entry;
    if (!NextBuildMarkerEntry(marker, size, &offset, &entry)) return DFE_BAD_DATA;
    recordNamed = recordNamed || IsRecordEntry(entry);
    char from[kPathSlotSize];
    char to[kPathSlotSize];
    const Replacement made =
        EntryPath(folders.backup, entry, from, sizeof from) && EntryPath(folders.live, entry, to, sizeof to)
            ? ReplaceFileByLinkOrCopy(from, to, &entry.digest, nullptr)
            : Replacement::kFailed;
    restored = restored && made != Replacement::kFailed;
    linked = linked || made == Replacement::kLinked;
  }
  if (linked && !FlushFolder(folders.live)) restored = false;
  if (!restored) return DFE_WRITE_FAILED;
  const Result removed = RemoveFilesTheMarkerDoesNotName(folders, marker, size, count);
  if (removed != 0) return removed;
  // As after a rollback in the build itself: one more failed build, counted in the restored
  // record. A store that had no record has nothing to count in.
  const Result counted = IncrementFailedBuildCount(folders.record);
  if (counted != 0 && recordNamed) return DFE_WRITE_FAILED;
  return 0;
}

// The temporaries an interrupted filing left: in the package folder and in each version folder
// (real folders only, as a walk takes them; one named with a leading dot is never filed into).
void RemoveFilingTemporaries(const char* storeRoot)
{
  char folder[kPathSlotSize];
  if (JoinPath(folder, sizeof folder, {storeRoot, kPackageFolder})) RemoveLeftoverTemporaries(folder);
  if (!JoinPath(folder, sizeof folder, {storeRoot, kVersionFolders})) return;
  FindEntry entry;
  FindHandle find = FindFirstEntry(folder, &entry);
  if (find == nullptr) return;
  const char separator[2] = {kPathSeparator, '\0'};
  do {
    char versionFolder[kPathSlotSize];
    if (entry.isDirectory && entry.name[0] != '.' &&
        JoinPath(versionFolder, sizeof versionFolder, {folder, entry.name, separator})) {
      RemoveLeftoverTemporaries(versionFolder);
    }
  } while (FindNextEntry(find, &entry));
  FindCloseEntry(find);
}

}  // namespace

Result RecoverInterruptedBuild(const char* storeRoot)
{
  if (storeRoot == nullptr) return DFE_INVALID_ARG;
  Folders folders;
  char markerPath[kPathSlotSize];
  if (!JoinPath(folders.live, sizeof folders.live, {storeRoot, kLiveFolder}) ||
      !JoinPath(folders.backup, sizeof folders.backup, {storeRoot, kBackupFolder}) ||
      !JoinPath(folders.record, sizeof folders.record, {storeRoot, kLiveFolder, kRecordFileName}) ||
      !BuildMarkerPath(storeRoot, markerPath, sizeof markerPath)) {
    return DFE_INVALID_ARG;
  }

  RemoveLeftoverTemporaries(folders.live);
  RemoveLeftoverTemporaries(folders.backup);
  RemoveFilingTemporaries(storeRoot);
  if (!PathExists(markerPath)) return 0;

  uint8_t* marker = nullptr;
  size_t size = 0;
  if (!ReadWholeFile(markerPath, &marker, &size)) return DFE_READ_FAILED;
  uint32_t count = 0;
  Result result = CheckBuildMarker(marker, size, &count) ? 0 : DFE_BAD_DATA;
  // Nothing is copied unless every file the marker names is there as it was backed up.
  if (result == 0) result = CheckBackedUpFiles(folders, marker, size, count);
  if (result == 0) result = RestoreBackedUpFiles(folders, marker, size, count);
  FreeAndNull(&marker);
  if (result == 0 && !RemoveBuildMarker(storeRoot)) result = DFE_WRITE_FAILED;
  return result;
}

}  // namespace kdx
