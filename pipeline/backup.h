// The backup of the live store that a build makes before it changes anything, and the restore
// that a rollback makes from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/grow_array.h"
#include "store/atomic_file.h"

namespace kdx {

// The backup's name list: names copied, each with its NUL, back to back; and beside it the
// digest of each file copied, in the same order, for the build marker and the restore. The
// owner releases it with ReleaseNameList.
struct NameList {
  char* data = nullptr;
  size_t used = 0;
  size_t capacity = 0;
  GrowArray digests;  // of FileDigest
};
const FileDigest* DigestsOf(const NameList& list);
// True when the store's record is among the listed names.
bool RecordListed(const NameList& list);
void ReleaseNameList(NameList* list);

// Backs every file of the live folder up into "backup/" (each replaced whole, by a second name
// of the live file where the file system has them, else by a copy; flushed) and lists the
// names backed up in list. Answers whether the backup is complete: every file backed up and
// listed. Live files named like a temporary file or the build marker, sub-folders, symbolic
// links, pipes and devices are passed over.
[[nodiscard]] bool BackUpIntoList(const char* storeRoot, NameList* list);
// True when every live file the build of the count inputs in paths may replace is listed (or
// no regular file in the live folder): the thirty module files, the record and the received
// whole files.
[[nodiscard]] bool BackupCoversTheBuild(const char* storeRoot, const NameList& list, const char* paths, uint32_t count);
// Puts the listed files back from "backup/" into the live folder (as backed up: by a second
// name where the file system has them, else by a copy; flushed), each tested against its
// digest when digests is not null, going on past a file that cannot be put back. True when
// every one was put back.
[[nodiscard]] bool RestoreListed(const char* storeRoot, const char* names, size_t usedLength,
                                 const FileDigest* digests);

// Names the library keeps for itself in the live and backup folders: the temporary files of
// replacements and the marker. A live file named so is no part of the store.
bool IsReservedName(const char* name);

// Deletes every file of liveFolder (ending in a separator) that the backup did not list: names
// holds the listed names, each followed by its NUL, back to back in usedLength bytes. Folders,
// symbolic links and reserved names are passed over, as the backup passes over them. A rollback
// runs it after putting the listed files back, so that what a build created goes too. True when
// every such file is gone.
[[nodiscard]] bool RemoveUnlistedFiles(const char* liveFolder, const char* names, size_t usedLength);

// BackUpIntoList into a new block of names the caller releases. Always true.
bool BackupLiveStore(const char* storeRoot, char** names, size_t* usedLength);
// RestoreListed without digests. Always true.
bool RestoreLiveStore(const char* storeRoot, const char* names, size_t usedLength);

}  // namespace kdx
