// The backup a build makes of the live store before it changes anything, the test that the
// backup covers every file the build may replace, and the restore of a rollback.
#include "pipeline/backup.h"

#include <cstdint>
#include <cstring>

#include "common/memory.h"
#include "common/paths.h"
#include "format/catalogue.h"
#include "pipeline/build_marker.h"
#include "pipeline/input_names.h"
#include "platform/file_calls.h"
#include "platform/guard.h"
#include "store/atomic_file.h"
#include "store/layout.h"
#include "store/stretch_read.h"

namespace kdx {
namespace {

bool SameNameAnyCase(const char* a, const char* b, size_t length)
{
  for (size_t i = 0; i < length; ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool SameFileName(const char* a, const char* b, size_t length)
{
  if (!kFileNamesIgnoreCase) return std::memcmp(a, b, length) == 0;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < length; ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A lookup in a name list that starts where the last one ended: the live folder is listed in
// the order the backup listed it, so the first name tried is nearly always the one.
class ListedNames {
 public:
  ListedNames(const char* names, size_t used) : names_(names), used_(used) {}

  bool Holds(const char* name)
  {
    const size_t length = std::strlen(name);
    for (int pass = 0; pass < 2; ++pass) {
      const size_t end = pass == 0 ? used_ : at_;
      for (size_t offset = pass == 0 ? at_ : 0; offset < end;) {
        const char* listed = names_ + offset;
        const void* terminator = std::memchr(listed, '\0', used_ - offset);
        if (terminator == nullptr) return false;
        const size_t listedLength = static_cast<size_t>(static_cast<const char*>(terminator) - listed);
        offset += listedLength + 1;
        if (listedLength == length && SameFileName(listed, name, length)) {
          at_ = offset < used_ ? offset : 0;
          return true;
        }
      }
    }
    return false;
  }

 private:
  const char* names_;
  size_t used_;
  size_t at_ = 0;
};

// True when name (length characters) is among the listed names, letter case aside.
bool Listed(const NameList& list, const char* name, size_t length)
{
  for (size_t offset = 0; offset < list.used; offset += std::strlen(list.data + offset) + 1) {
    const char* listed = list.data + offset;
    if (std::strlen(listed) == length && SameNameAnyCase(listed, name, length)) return true;
  }
  return false;
}

// Room for needed more bytes: twice the capacity (10 bytes from none), or capacity + needed
// when that is more; new space zero-filled. False, with the list unchanged, for lack of memory.
bool MakeRoom(NameList* list, size_t needed)
{
  if (needed <= list->capacity - list->used) return true;
  if (needed > SIZE_MAX - list->capacity) return false;
  size_t capacity = list->capacity == 0 ? 10 : (list->capacity > SIZE_MAX / 2 ? SIZE_MAX : list->capacity * 2);
  if (capacity < list->capacity + needed) capacity = list->capacity + needed;
  auto* block = static_cast<char*>(AllocateZeroed(capacity));
  if (block == nullptr) return false;
  if (list->used != 0) std::memcpy(block, list->data, list->used);
  char* old = list->data;
  list->data = block;
  list->capacity = capacity;
  FreeAndNull(&old);
  return true;
}

// The backup's walk over the live folder, with what it holds: the listing, and the reader whose
// workers share the reads of the linked files' digests.
struct BackupWalk {
  const char* live;
  const char* backup;
  NameList* list;
  StretchReader* reader;
  FindHandle find;
  FindEntry entry;
  bool complete = true;
  bool linked = false;
};

// Backs up each listed entry and the ones after it.
void BackUpEntries(void* context)
{
  BackupWalk& walk = *static_cast<BackupWalk*>(context);
  NameList* list = walk.list;
  FindEntry& entry = walk.entry;
  do {
    // Links, pipes and devices are no part of the store: nothing reads through them.
    if (entry.isDirectory || entry.isLink || entry.isOther || IsReservedName(entry.name)) continue;
    const size_t len = std::strlen(entry.name);
    if (!MakeRoom(list, len + 1) || !EnsureCapacity(&list->digests, sizeof(FileDigest), 1)) {
      walk.complete = false;
      continue;
    }
    char from[kPathSlotSize];
    char to[kPathSlotSize];
    FileDigest digest;
    if (!JoinPath(from, sizeof from, {walk.live, entry.name}) || !JoinPath(to, sizeof to, {walk.backup, entry.name})) {
      walk.complete = false;
      continue;
    }
    // A second name of the live file costs no copy: the build replaces live files by renaming
    // new ones in and never writes one in place while it has another name, so the backed-up
    // name keeps the old file. Where the file system gives none, the file is copied. The record
    // is always copied: the commit writes it once more after the build has replaced it (the
    // count's reset), and a second name would keep the page that the build's replacement gives
    // back for that write, so that a disk with just room for the build had none for its commit.
    const bool record = len == sizeof kRecordFileName - 1 && SameNameAnyCase(entry.name, kRecordFileName, len);
    const Replacement made =
        record ? (ReplaceFileByCopy(from, to, nullptr, &digest) ? Replacement::kCopied : Replacement::kFailed)
               : ReplaceFileByLinkOrCopy(from, to, nullptr, &digest, walk.reader);
    if (made == Replacement::kFailed) {
      walk.complete = false;
      continue;
    }
    walk.linked = walk.linked || made == Replacement::kLinked;
    std::memcpy(list->data + list->used, entry.name, len + 1);
    list->used += len + 1;
    std::memcpy(list->digests.data + list->digests.count * sizeof(FileDigest), &digest, sizeof digest);
    ++list->digests.count;
  } while (FindNextEntry(walk.find, &entry));
}

}  // namespace

const FileDigest* DigestsOf(const NameList& list) { return reinterpret_cast<const FileDigest*>(list.digests.data); }

bool RecordListed(const NameList& list) { return Listed(list, kRecordFileName, sizeof kRecordFileName - 1); }

// Backs every file of the live folder up into the backup folder and lists the names backed up.
// Answers whether the backup is complete: every file backed up and listed. Sub-folders and
// symbolic links are not part of the live store and are passed over. The walk runs in a fault
// guard of its own, so that the digests' workers are stopped and the listing closed before a
// fault goes on to the caller's guard.
bool BackUpIntoList(const char* storeRoot, NameList* list)
{
  char live[kPathSlotSize];
  char backup[kPathSlotSize];
  if (!JoinPath(live, sizeof live, {storeRoot, kLiveFolder}) ||
      !JoinPath(backup, sizeof backup, {storeRoot, kBackupFolder})) {
    return false;
  }
  static_cast<void>(CreateFolder(backup));
  StretchReader reader;
  BackupWalk walk{live, backup, list, &reader, nullptr, {}};
  walk.find = FindFirstEntry(live, &walk.entry);
  // A live folder that exists but cannot be listed cannot be backed up.
  if (walk.find == nullptr) return !PathExists(live);
  const bool sound = RunGuarded(BackUpEntries, &walk);
  reader.Stop();
  FindCloseEntry(walk.find);
  if (!sound) PassFaultOn();
  bool complete = walk.complete;
  const bool linked = walk.linked;
  // The linked names last through a loss of power before the marker names them (a copy flushes
  // its own).
  if (linked && !FlushFolder(backup)) complete = false;
  return complete;
}

// A listing that an I/O error cuts short looks like one that ended. Every live file the build
// may replace must be in the backup: the thirty module files, the record and the received
// whole files (inputs with a 12-character name). One of them that is in the live folder but was
// not listed makes the backup incomplete. Listed names cost no call.
bool BackupCoversTheBuild(const char* storeRoot, const NameList& list, const char* paths, uint32_t count)
{
  const auto covered = [&](const char* name, size_t length) {
    if (Listed(list, name, length)) return true;
    char fileName[kLongestMarkerName + 1];
    char path[kPathSlotSize];
    if (length >= sizeof fileName) return true;  // no such name is ever replaced
    std::memcpy(fileName, name, length);
    fileName[length] = '\0';
    // Only a regular file needs its copy: a link (or a pipe) of a store name is unfit, as every
    // read refuses it, and the build replaces it by a regular file through its rename.
    return !JoinPath(path, sizeof path, {storeRoot, kLiveFolder, fileName}) || KindOfPath(path) != PathKind::kFile;
  };
  for (const SlotCatalogueEntry& table : kSlotCatalogue) {
    char name[kModuleFileNameSize];
    FormatModuleFileName(table.moduleNumber, name);
    if (!covered(name, std::strlen(name))) return false;
  }
  if (!covered(kRecordFileName, sizeof kRecordFileName - 1)) return false;
  constexpr size_t kPlainNameLength = 12;
  for (uint32_t i = 0; i < count; ++i) {
    const char* path = paths + size_t{i} * kPathSlotSize;
    const size_t len = SlotLength(path);
    if (len >= kPathSlotSize) continue;
    const size_t offset = FileNameOffset(path, len, LeadingSeparator::kIsPartOfTheName);
    if (len - offset == kPlainNameLength && !covered(path + offset, kPlainNameLength)) return false;
  }
  return true;
}

// Puts the listed files back (second names of the backed-up files, or copies), each tested
// against its digest when the list has them. True when every one was put back.
bool RestoreListed(const char* storeRoot, const char* names, size_t usedLength, const FileDigest* digests)
{
  if (storeRoot == nullptr) return false;
  if (names == nullptr) return usedLength == 0;
  char live[kPathSlotSize];
  char backup[kPathSlotSize];
  if (!JoinPath(live, sizeof live, {storeRoot, kLiveFolder}) ||
      !JoinPath(backup, sizeof backup, {storeRoot, kBackupFolder})) {
    return false;
  }
  bool all = true;
  bool linked = false;
  size_t offset = 0;
  for (size_t i = 0; offset < usedLength; ++i) {
    const char* name = names + offset;
    const void* end = std::memchr(name, '\0', usedLength - offset);
    if (end == nullptr) return false;
    // A file that cannot be put back does not keep the others from being restored. A live file
    // that still is the backed-up file (a table the build did not replace) stays as it is.
    char from[kPathSlotSize];
    char to[kPathSlotSize];
    const Replacement made =
        JoinPath(from, sizeof from, {backup, name}) && JoinPath(to, sizeof to, {live, name})
            ? ReplaceFileByLinkOrCopy(from, to, digests != nullptr ? &digests[i] : nullptr, nullptr)
            : Replacement::kFailed;
    all = all && made != Replacement::kFailed;
    linked = linked || made == Replacement::kLinked;
    offset = static_cast<size_t>(static_cast<const char*>(end) - names) + 1;
  }
  return (!linked || FlushFolder(live)) && all;
}

void ReleaseNameList(NameList* list)
{
  FreeAndNull(&list->data);
  list->used = 0;
  list->capacity = 0;
  ClearGrowArray(&list->digests);
}

bool IsReservedName(const char* name)
{
  constexpr size_t kMarkerLength = sizeof kBuildMarkerName - 1;
  if (IsTemporaryName(name)) return true;
  return std::strlen(name) == kMarkerLength && SameNameAnyCase(name, kBuildMarkerName, kMarkerLength);
}

bool RemoveUnlistedFiles(const char* liveFolder, const char* names, size_t usedLength)
{
  if (liveFolder == nullptr || (names == nullptr && usedLength != 0)) return false;
  FindEntry entry;
  FindHandle find = FindFirstEntry(liveFolder, &entry);
  if (find == nullptr) return !PathExists(liveFolder);
  ListedNames listed(names, usedLength);
  bool all = true;
  do {
    if (entry.isDirectory || entry.isLink || IsReservedName(entry.name) || listed.Holds(entry.name)) continue;
    char path[kPathSlotSize];
    if (!JoinPath(path, sizeof path, {liveFolder, entry.name})) {
      all = false;
      continue;
    }
    (void)SetAttributesNormal(path);
    if (!DeleteOneFile(path)) all = false;
  } while (FindNextEntry(find, &entry));
  FindCloseEntry(find);
  return all;
}

bool BackupLiveStore(const char* storeRoot, char** names, size_t* usedLength)
{
  NameList list;
  if (storeRoot != nullptr) static_cast<void>(BackUpIntoList(storeRoot, &list));
  ClearGrowArray(&list.digests);
  if (names != nullptr) {
    *names = list.data;
  } else {
    FreeAndNull(&list.data);
  }
  if (usedLength != nullptr) *usedLength = list.used;
  return true;
}

bool RestoreLiveStore(const char* storeRoot, const char* names, size_t usedLength)
{
  static_cast<void>(RestoreListed(storeRoot, names, usedLength, nullptr));
  return true;
}

}  // namespace kdx
