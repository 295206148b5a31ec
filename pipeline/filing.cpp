// Filing of the received files after a committed build: package files into the package
// folder, module update files into the folder of their version, each by a flushed temporary
// renamed over its target; and the clearing of the staging folders after a build from plain
// names.
#include "pipeline/filing.h"

#include <cstddef>
#include <cstring>

#include "common/failure_reason.h"
#include "common/paths.h"
#include "common/version.h"
#include "format/version.h"
#include "pipeline/input_names.h"
#include "pipeline/received_name.h"
#include "store/atomic_file.h"
#include "platform/file_calls.h"
#include "store/fs_helpers.h"
#include "store/layout.h"

namespace kdx {
namespace {

// Replaces target by a copy of the input unless a folder along target, below the store root, is
// a link or no folder (a version folder planted as a link would take the file out of the store).
// The copy goes into a new temporary beside target, is flushed and renamed over it: whatever
// stands at target (a second name of another file, a link) is replaced as a name, never written
// through, and a cut-short copy never takes target's name. A failed copy leaves no temporary.
void ReplaceInStore(const char* storeRoot, const char* path, const char* target)
{
  if (!FoldersAlongAreReal(target, std::strlen(storeRoot))) return;
  static_cast<void>(ReplaceFileByCopy(path, target, nullptr, nullptr));
}

// Files one received input; false when its path holds no separator (filing ends there).
bool FileOneInput(const char* storeRoot, const char* path)
{
  const size_t len = SlotLength(path);
  if (len >= kPathSlotSize || !HasSeparator(path, len)) return false;
  const char* name = path + FileNameOffset(path, len, LeadingSeparator::kEndsAFolder);
  const ReceivedName received = ClassifyReceivedName(name, len - static_cast<size_t>(name - path));
  char target[kPathSlotSize];
  if (received.kind == ReceivedKind::kPackage) {
    if (JoinPath(target, sizeof target, {storeRoot, kPackageFolder, name})) ReplaceInStore(storeRoot, path, target);
  } else if (received.kind == ReceivedKind::kModuleUpdate) {
    char versionText[kVersionTextSize];
    FormatVersionFolder(received.version, versionText, sizeof versionText);
    const char separator[2] = {kPathSeparator, '\0'};
    if (JoinPath(target, sizeof target, {storeRoot, kVersionFolders, versionText, separator, received.filedName})) {
      ReplaceInStore(storeRoot, path, target);
    }
  }
  return true;
}

}  // namespace

Result FileReceivedInputs(const char* storeRoot, const char* paths, uint32_t count)
{
  for (uint32_t i = 0; i < count; ++i) {
    if (!FileOneInput(storeRoot, paths + size_t{i} * kPathSlotSize)) {
      return Refuse(DFE_BAD_PATH, FailureCheck::kInputPathWithoutSeparator, {.input = i});
    }
  }
  return 0;
}

bool ClearStagingFolders(const char* storeRoot)
{
  if (storeRoot == nullptr) return true;
  for (const char* folder : {kStagingFolder10, kStagingFolder11, kVersionFolders, kPackageFolder, kStagingFolder16}) {
    char path[kPathSlotSize];
    if (JoinPath(path, sizeof path, {storeRoot, folder})) EmptyTree(path);
  }
  return true;
}

}  // namespace kdx
