// File-system helpers shared by the store code: folder walks, tree removal, folder creation,
// copies that create folders, forced deletes and an existence test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdx {

// Walk flags (the first u32 field of every walk context).
constexpr uint32_t WALK_RECURSE = 1;
constexpr uint32_t WALK_FILES = 2;
constexpr uint32_t WALK_DIR_EVENTS = 4;

// Walk events: bit 0 marks a folder event, bit 1 a leave event.
constexpr uint32_t EVENT_FILE = 0;
constexpr uint32_t EVENT_ENTER = 1;
constexpr uint32_t EVENT_LEAVE = 3;

// The context of a walk starts with its flags; WalkTree reads nothing else of it.
struct WalkContext {
  uint32_t flags;
};

// Answers 0 to go on.
using WalkCallback = int32_t (*)(uint32_t event, const char* path, void* context);

// Walks folder (ending in a separator): enter event, then each entry in listing order (files
// reported, subfolders walked depth first with "/" appended when WALK_RECURSE), then leave
// event. Folders whose names begin with "." and symbolic links to folders are never walked.
// Answers -1 when a folder event's callback asked to stop, else 0. Paths longer than 1023
// characters are not handled (such an entry is passed over).
int32_t WalkTree(const char* folder, WalkCallback callback, void* context);

// Deletes every file and subfolder below folder (ending in a separator) and keeps folder.
// Folders whose names begin with "." are kept; links are deleted as links, never followed.
void EmptyTree(const char* folder);
// Deletes folder (ending in a separator) with everything in it. Always true.
bool RemoveTree(const char* folder);
// Creates every folder along path whose name ends at a separator, after the root prefix ("/"
// counts as a separator on Windows too). A path that does not fit a 520-byte slot is refused
// whole: nothing is made. Always true.
bool MakeDirectories(const char* path);
// Copies source over target; when that fails, creates the target's folders and tries again.
[[nodiscard]] bool CopyFileCreatingFolders(const char* source, const char* target);
// Clears the file's attributes (read-only and the like) and deletes it; failures are ignored.
void DeleteFileForced(const char* path);
// True when every folder along path after its first baseLength characters (each name that
// ends at a separator of either kind) is a real folder or missing, so that making the missing
// ones and writing at path stays below them: none is a link, a file or anything else. The name
// after the last separator is not looked at.
bool FoldersAlongAreReal(const char* path, size_t baseLength);
// True when a file or folder of that name exists.
bool FileExists(const char* path);

}  // namespace kdx
