// Folder walks, tree emptying and removal, folder creation, copies that create folders, forced
// deletes and the existence test, all through the platform seam.
#include "store/fs_helpers.h"

#include <cstring>

#include "common/paths.h"
#include "platform/file_calls.h"

namespace kdx {
namespace {

// Walks and emptying form listing patterns (folder + "*.*") and child paths in buffers of this
// size; a path that does not fit is passed over, never cut.
constexpr size_t kWalkPathSize = 1024;
// Room the listing pattern needs beyond the folder's own path.
constexpr size_t kPatternSuffix = 3;  // "*.*"

bool IsDotName(const char* name) { return name[0] == '.'; }

// True when folder can be listed within the walk's buffers.
bool ListingFits(const char* folder) { return std::strlen(folder) + kPatternSuffix < kWalkPathSize; }

int32_t RemoveTreeStep(uint32_t event, const char* path, void* /*context*/)
{
  if (event == EVENT_FILE)
    DeleteFileForced(path);
  else if (event == EVENT_LEAVE)
    (void)RemoveFolder(path);
  return 0;
}

}  // namespace

int32_t WalkTree(const char* folder, WalkCallback callback, void* context)
{
  if (folder == nullptr || callback == nullptr) return 0;
  const uint32_t flags = context != nullptr ? static_cast<const WalkContext*>(context)->flags : 0;
  const bool dirEvents = (flags & WALK_DIR_EVENTS) != 0;

  if (dirEvents && callback(EVENT_ENTER, folder, context) != 0) return -1;

  FindEntry entry;
  FindHandle listing = ListingFits(folder) ? FindFirstEntry(folder, &entry) : nullptr;
  if (listing != nullptr) {
    char child[kWalkPathSize];
    do {
      if (entry.isDirectory) {
        // "." and "..", and every folder named with a leading dot, are never walked.
        if (IsDotName(entry.name) || (flags & WALK_RECURSE) == 0) continue;
        if (!JoinPath(child, sizeof child, {folder, entry.name, "/"})) continue;
        if (WalkTree(child, callback, context) != 0) break;
      } else {
        // Files, and links of every kind, which are reported and never followed.
        if ((flags & WALK_FILES) == 0) continue;
        if (!JoinPath(child, sizeof child, {folder, entry.name})) continue;
        if (callback(EVENT_FILE, child, context) != 0) break;
      }
    } while (FindNextEntry(listing, &entry));
    FindCloseEntry(listing);
  }

  if (dirEvents && callback(EVENT_LEAVE, folder, context) != 0) return -1;
  return 0;
}

void EmptyTree(const char* folder)
{
  if (folder == nullptr || !ListingFits(folder)) return;
  FindEntry entry;
  FindHandle listing = FindFirstEntry(folder, &entry);
  if (listing == nullptr) return;
  const char separator[2] = {kPathSeparator, '\0'};
  char child[kWalkPathSize];
  do {
    if (entry.isDirectory) {
      if (IsDotName(entry.name)) continue;
      if (!JoinPath(child, sizeof child, {folder, entry.name, separator})) continue;
      EmptyTree(child);
      (void)RemoveFolder(child);
    } else if (JoinPath(child, sizeof child, {folder, entry.name})) {
      // A link goes as the link; its target, inside the tree or not, is left alone.
      if (!entry.isLink) (void)SetAttributesNormal(child);
      (void)DeleteOneFile(child);
    }
  } while (FindNextEntry(listing, &entry));
  FindCloseEntry(listing);
}

bool RemoveTree(const char* folder)
{
  WalkContext context{WALK_RECURSE | WALK_FILES | WALK_DIR_EVENTS};
  return WalkTree(folder, RemoveTreeStep, &context) == 0;
}

bool MakeDirectories(const char* path)
{
  if (path == nullptr) return true;
  char copy[kPathSlotSize];
  // A path that does not fit the slot is refused whole: no folder along it is made.
  if (!JoinPath(copy, sizeof copy, {path})) return true;
#if defined(_WIN32)
  for (char* p = copy; *p != '\0'; ++p)
    if (*p == '/') *p = kPathSeparator;
#endif
  for (size_t i = RootPrefixLength(copy); copy[i] != '\0'; ++i) {
    if (copy[i] != kPathSeparator) continue;
    copy[i] = '\0';
    (void)CreateFolder(copy);  // an existing folder, or any failure, is passed over
    copy[i] = kPathSeparator;
  }
  return true;
}

bool CopyFileCreatingFolders(const char* source, const char* target)
{
  if (source == nullptr || target == nullptr) return false;
  if (CopyFileReplacing(source, target)) return true;
  (void)MakeDirectories(target);
  return CopyFileReplacing(source, target);
}

void DeleteFileForced(const char* path)
{
  if (path == nullptr) return;
  (void)SetAttributesNormal(path);
  (void)DeleteOneFile(path);
}

bool FoldersAlongAreReal(const char* path, size_t baseLength)
{
  if (path == nullptr) return false;
  char copy[kPathSlotSize];
  if (!JoinPath(copy, sizeof copy, {path}) || baseLength > std::strlen(copy)) return false;
  for (size_t i = baseLength; copy[i] != '\0'; ++i) {
    if (!IsAnySeparator(copy[i]) || i == 0) continue;
    const char separator = copy[i];
    copy[i] = '\0';
    const PathKind kind = KindOfPath(copy);
    copy[i] = separator;
    // Below a missing folder nothing is there yet to be a link.
    if (kind == PathKind::kMissing) return true;
    if (kind != PathKind::kFolder) return false;
  }
  return true;
}

bool FileExists(const char* path) { return path != nullptr && PathExists(path); }

}  // namespace kdx
