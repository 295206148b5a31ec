// Filing of the received files after a committed build: package files into the package
// folder, module update files into the folder of their version; and the clearing of the
// staging folders after a build from plain names.
#include "pipeline/filing.h"

#include <cstddef>
#include <cstring>

#include "common/failure_reason.h"
#include "common/paths.h"
#include "common/version.h"
#include "format/catalogue.h"
#include "format/version.h"
#include "pipeline/input_names.h"
#include "platform/platform.h"
#include "store/fs_helpers.h"
#include "store/layout.h"

namespace kdx {
namespace {

// Copies the input to target unless a folder along target, below the store root, is a link or
// no folder (a version folder planted as a link would take the file out of the store).
void CopyIntoStore(const char* storeRoot, const char* path, const char* target)
{
  if (!FoldersAlongAreReal(target, std::strlen(storeRoot))) return;
  static_cast<void>(CopyFileCreatingFolders(path, target));
}

// Files one received input; false when its path holds no separator (filing ends there).
bool FileOneInput(const char* storeRoot, const char* path)
{
  const size_t len = SlotLength(path);
  if (len >= kPathSlotSize || !HasSeparator(path, len)) return false;
  const char* name = path + FileNameOffset(path, len, LeadingSeparator::kEndsAFolder);
  const size_t nameLen = len - static_cast<size_t>(name - path);
  if (StartsWithRecordName(name, nameLen)) return true;

  char target[kPathSlotSize];
  // The module number read as everywhere else (32 bits, wrapping), all of it: a package file is
  // numbered 0.
  if (ModuleNumberOfPath(name) == 0) {
    // A package file keeps its own name.
    if (NameUnfitToFile(name, nameLen)) return true;
    if (JoinPath(target, sizeof target, {storeRoot, kPackageFolder, name})) CopyIntoStore(storeRoot, path, target);
    return true;
  }
  // A module update file goes into the folder of the version written after its first 13
  // characters, under those 13 characters and the version.
  constexpr size_t kStemLength = 13;
  if (nameLen <= kStemLength) return true;
  DataVersion version;
  if (!ParseVersion(name + kStemLength, &version)) return true;
  char versionText[kVersionTextSize];
  FormatVersionFolder(version, versionText, sizeof versionText);
  char fileName[kStemLength + kVersionTextSize];
  std::memcpy(fileName, name, kStemLength);
  std::memcpy(fileName + kStemLength, versionText, std::strlen(versionText) + 1);
  if (NameUnfitToFile(fileName, std::strlen(fileName))) return true;
  const char separator[2] = {kPathSeparator, '\0'};
  if (JoinPath(target, sizeof target, {storeRoot, kVersionFolders, versionText, separator, fileName})) {
    CopyIntoStore(storeRoot, path, target);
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
