// kdxpack check: a scratch copy of a store, the attach's work and the build pipeline run on it.
#include "kdxpack/store_check.h"

#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "cli/tool_support.h"
#include "common/paths.h"
#include "engine/state.h"
#include "pipeline/pipeline.h"
#include "pipeline/recovery.h"
#include "store/fs_helpers.h"
#include "store/info_record.h"
#include "store/layout.h"
#include "store/ownership.h"

namespace kdx::tools {
namespace {

namespace fs = std::filesystem;

// A folder of its own under the system's temporary folder, removed with everything in it (links
// as links) when the holder goes.
class ScratchFolder {
 public:
  ScratchFolder()
  {
    std::error_code ec;
    const fs::path temporary = fs::temp_directory_path(ec);
    if (ec) throw UsageError("no temporary folder for the scratch copy: " + ec.message());
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path candidate = temporary / ("kdxpack-check-" + std::to_string(random()));
      if (fs::create_directory(candidate, ec)) {
        path_ = candidate;
        return;
      }
    }
    throw UsageError("cannot make a scratch folder in " + temporary.string());
  }
  ~ScratchFolder()
  {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The tables of the live and backup folders are only ever replaced by a rename, never written in
// place, so a second name of the store's file stands in for a copy. The record is written again
// by every build, and filed packages and module updates are plain copies over a file of the same
// name: those get copies of their own.
bool MayShareFile(const fs::path& relative)
{
  const auto first = relative.begin();
  if (first == relative.end()) return false;
  const std::string folder = first->string();
  const bool tableFolder = folder == "zt822013" || folder == "backup";
  return tableFolder && relative.filename().string() != kRecordFileName;
}

void CopyTree(const fs::path& from, const fs::path& to, StoreCheck* check)
{
  std::error_code ec;
  fs::recursive_directory_iterator walk(from, fs::directory_options::none, ec);
  if (ec) throw UsageError("cannot read " + from.string() + ": " + ec.message());
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(ec)) {
    if (ec) throw UsageError("cannot read " + from.string() + ": " + ec.message());
    const fs::path relative = walk->path().lexically_relative(from);
    const fs::path target = to / relative;
    // The lock belongs to the store's own owners: the copy gets a lock file of its own.
    if (relative == fs::path(kStoreLockName)) continue;
    const fs::file_status status = walk->symlink_status(ec);
    if (fs::is_symlink(status)) {
      // The library refuses a link where a folder or a table should be; the copy keeps it so.
      fs::copy_symlink(walk->path(), target, ec);
      if (ec) throw UsageError("cannot copy the link " + walk->path().string() + ": " + ec.message());
    } else if (fs::is_directory(status)) {
      fs::create_directory(target, ec);
      if (ec) throw UsageError("cannot make " + target.string() + ": " + ec.message());
    } else if (fs::is_regular_file(status)) {
      if (MayShareFile(relative)) {
        fs::create_hard_link(walk->path(), target, ec);
        if (!ec) {
          ++check->linked;
          continue;
        }
        ec.clear();
      }
      if (!fs::copy_file(walk->path(), target, ec) || ec)
        throw UsageError("cannot copy " + walk->path().string() + " for the check: " + ec.message());
      ++check->copied;
    } else {
      throw UsageError(walk->path().string() + " is neither a file, a folder nor a link: the check cannot copy it");
    }
  }
}

bool ReadRecordAt(const std::string& path, DataVersion* version, uint32_t* failed)
{
  StoreInfoRecord record;
  record.size = kInfoRecordSize;
  if (ReadInfoRecord(path.c_str(), &record) != 0) return false;
  *version = record.currentVersion;
  *failed = record.failedBuildCount;
  return true;
}

// What the library's attach does before any export runs: the standing folders made, a build
// that an ended process left unfinished rolled back, and the state loaded; its load status.
Result AttachTo(const char* root, StoreState* state)
{
  for (const char* folder : {kVersionFolders, kBackupFolder, kPackageFolder})
    (void)MakeDirectories((std::string(root) + folder).c_str());
  StoreOwnership owner(root);
  if (owner.held() && CheckStandingFolders(root) != 0) return DFE_WRITE_FAILED;
  const Result recovered = owner.held() ? RecoverInterruptedBuild(root) : 0;
  const Result loaded = LoadStoreState(root, state);
  return recovered != 0 ? recovered : loaded;
}

}  // namespace

StoreCheck CheckBuild(const std::string& storeRoot, const std::vector<std::string>& inputs)
{
  std::error_code ec;
  const fs::path source = fs::path(AbsolutePath(storeRoot));
  if (!fs::is_directory(source / "zt822013", ec))
    throw UsageError(storeRoot + " holds no store: the store folder (as kdxpack init makes it, the library's " +
                     kStoreRootFolder + ") holds zt822013/");
  StoreCheck check;
  const std::string sourceRecord = (source / "zt822013" / kRecordFileName).string();
  check.hadRecord = ReadRecordAt(sourceRecord, &check.versionBefore, &check.failedBefore);

  ScratchFolder scratch;
  const fs::path copy = scratch.path() / kStoreRootFolder;
  if (!fs::create_directory(copy, ec)) throw UsageError("cannot make " + copy.string() + ": " + ec.message());
  CopyTree(source, copy, &check);

  const std::string root = WithSeparator(copy.string());
  std::vector<char> slots(inputs.size() * kPathSlotSize, '\0');
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].size() >= kPathSlotSize) throw UsageError("path does not fit a 520-byte slot: " + inputs[i]);
    std::memcpy(&slots[i * kPathSlotSize], inputs[i].c_str(), inputs[i].size());
  }
  StoreState state{};
  check.attach = AttachTo(root.c_str(), &state);
  ClearFailureReason();
  check.result = RunBuildPipeline(root.c_str(), slots.data(), static_cast<uint32_t>(inputs.size()), &state);
  check.reason = LastFailureReason();
  (void)ClearStoreState(&state);
  check.hasRecordAfter =
      ReadRecordAt(root + "zt822013" + kPathSeparator + kRecordFileName, &check.versionAfter, &check.failedAfter);
  return check;
}

}  // namespace kdx::tools
