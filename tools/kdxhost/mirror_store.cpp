// The mirror's generations: the snapshot under the store's lock, the reload beside it, the
// lists answered once per generation, and the refresher that takes each new one.
#include "kdxhost/mirror_store.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "cli/tool_support.h"
#include "common/crc.h"
#include "kdxhost/file_list.h"
#include "kdxhost/http_common.h"
#include "kdxhost/module_codes.h"
#include "platform/file_calls.h"

namespace kdx::tools {
namespace {

namespace fs = std::filesystem;

// The folders of the store that lists name files in, relative to the root; the version folders
// hold one folder per version.
constexpr const char kLiveFolderName[] = "zt822013";
constexpr const char kPackageFolderName[] = "zt822015";
constexpr const char kVersionFoldersName[] = "zt822012";
constexpr const char kRecordName[] = "zt100170.dll";
constexpr const char kMirrorFolderName[] = "kdxhost-mirror";
// Attempts at a generation before the refresher waits for its next look: each fails only when a
// build changed the record between the snapshot and the reload.
constexpr int kGenerationAttempts = 4;
// Answers kept per generation; a flood of distinct queries beyond it is answered, not kept.
constexpr size_t kMaxKeptLists = 4096;
constexpr std::chrono::milliseconds kRefreshInterval{250};
constexpr size_t kCopyBuffer = size_t{1} << 20;

std::string Native(std::string path)
{
  for (char& c : path)
    if (c == '/') c = kPathSeparator;
  return path;
}

// The whole of a small file opened as the mirror opens what it serves; empty when there is none.
std::string ReadSmallFile(const std::string& path, uint64_t limit)
{
  std::unique_ptr<ServedFile> file = ServedFile::Open(path);
  if (file == nullptr || file->size() > limit) return std::string();
  std::string bytes(static_cast<size_t>(file->size()), '\0');
  if (!bytes.empty() && file->ReadAt(0, bytes.data(), bytes.size()) != bytes.size()) return std::string();
  return bytes;
}

// A copy of from at to, for a file system without second names: read through the mirror's own
// open (no link, no pipe) and written to a new name that nothing else has.
bool CopyFile(const std::string& from, const std::string& to)
{
  std::unique_ptr<ServedFile> in = ServedFile::Open(from);
  if (in == nullptr) return false;
  FileHandle out = FileOpenWrite(to.c_str());
  if (out == nullptr) return false;
  std::vector<char> buffer(kCopyBuffer);
  bool ok = true;
  for (uint64_t at = 0; ok && at < in->size();) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), in->size() - at));
    const size_t got = in->ReadAt(at, buffer.data(), want);
    ok = got == want && FileWrite(out, buffer.data(), got) == got;
    at += got;
  }
  return FileClose(out) && ok;
}

// Size, CRC-32 and date of a snapshot file, read through the open that refuses links and
// pipes; false when it cannot be served.
bool Describe(const std::string& native, SnapshotFile* file)
{
  std::unique_ptr<ServedFile> in = ServedFile::Open(native);
  EntryStamp stamp;
  if (in == nullptr || in->size() > kMaxListedFileSize || !StampOf(native, &stamp)) return false;
  std::vector<char> buffer(kCopyBuffer);
  uint32_t crc = 0xFFFFFFFFu;
  for (uint64_t at = 0; at < in->size();) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), in->size() - at));
    if (in->ReadAt(at, buffer.data(), want) != want) return false;
    crc = Crc32(buffer.data(), want, crc);
    at += want;
  }
  file->native = native;
  file->size = in->size();
  file->crc32 = ~crc;
  char etag[40];
  std::snprintf(etag, sizeof etag, "\"%08x-%llx\"", static_cast<unsigned>(file->crc32),
                static_cast<unsigned long long>(file->size));
  file->etag = etag;
  const int64_t seconds = stamp.modified >= 0 ? stamp.modified / 1000000000 : 0;
  file->lastModified = HttpDate(seconds);
  return true;
}

bool SameCharacterInPath(char a, char b)
{
#if defined(_WIN32)
  // Windows paths are compared without regard to letter case.
  if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
  if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
#endif
  return a == b || ((a == '/' || a == '\\') && (b == '/' || b == '\\'));
}

}  // namespace

Generation::~Generation()
{
  std::error_code ignored;
  fs::remove_all(fs::path(folder_), ignored);
}

const SnapshotFile* Generation::Servable(const std::string& relative) const
{
  const std::lock_guard<std::mutex> hold(mutex_);
  if (listed_.count(relative) == 0) return nullptr;
  const auto found = files_.find(relative);
  return found == files_.end() ? nullptr : &found->second;
}

MirrorStore::MirrorStore(HostLibrary& library)
    : library_(library),
      reload_(library.Reload()),
      storeRoot_(FolderOf(library.path()) + kHostStoreFolder + kPathSeparator),
      recordPath_(storeRoot_ + kLiveFolderName + kPathSeparator + kRecordName),
      markerPath_(storeRoot_ + "backup" + kPathSeparator + "build.marker"),
      lockPath_(storeRoot_ + kStoreLockMadeAtLoad),
      mirrorFolder_(FolderOf(library.path()) + kMirrorFolderName + kPathSeparator + std::to_string(CurrentProcessId()) +
                    kPathSeparator)
{
}

MirrorStore::~MirrorStore()
{
  {
    const std::lock_guard<std::mutex> hold(refreshMutex_);
    stopping_ = true;
  }
  refreshWake_.notify_all();
  if (refresher_.joinable()) refresher_.join();
  {
    const std::lock_guard<std::mutex> hold(currentMutex_);
    current_.reset();
  }
  std::error_code ignored;
  fs::remove_all(fs::path(mirrorFolder_), ignored);
}

// Snapshot folders of mirrors that no longer run, and one of an earlier process of this id.
void MirrorStore::RemoveLeftovers()
{
  const fs::path parent = fs::path(FolderOf(library_.path()) + kMirrorFolderName);
  std::error_code ec;
  if (fs::symlink_status(parent, ec).type() != fs::file_type::directory) return;
  for (const fs::directory_entry& entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 10) continue;
    const unsigned long id = std::stoul(name);
    std::error_code ignored;
    if (id == CurrentProcessId() || !ProcessRuns(id)) fs::remove_all(entry.path(), ignored);
  }
}

void MirrorStore::Start()
{
  RemoveLeftovers();
  (void)TakeGeneration();
  refresher_ = std::thread([this] { RefreshLoop(); });
}

std::shared_ptr<Generation> MirrorStore::Current(std::string* why) const
{
  const std::lock_guard<std::mutex> hold(currentMutex_);
  if (current_ == nullptr && why != nullptr) *why = whyNone_;
  return current_;
}

bool MirrorStore::NewerStoreOnDisk()
{
  EntryStamp stamp;
  const bool present = StampOf(recordPath_, &stamp);
  if (!present) stamp = EntryStamp();
  const std::lock_guard<std::mutex> hold(refreshMutex_);
  if (looked_ && stamp == lookedAt_) return false;
  refreshWake_.notify_all();
  return true;
}

void MirrorStore::Publish(std::shared_ptr<Generation> generation, const std::string& why)
{
  const std::lock_guard<std::mutex> hold(currentMutex_);
  current_ = std::move(generation);
  whyNone_ = why;
}

// Under the store's lock: the snapshot's second names (or copies), nothing read yet.
std::shared_ptr<Generation> MirrorStore::Snapshot(const EntryStamp& recordStamp, std::string* why)
{
  auto generation = std::make_shared<Generation>(nextNumber_, mirrorFolder_ + "g" + std::to_string(nextNumber_));
  ++nextNumber_;
  generation->recordStamp_ = recordStamp;
  std::error_code ec;
  fs::create_directories(fs::path(generation->folder_), ec);
  if (ec) {
    *why = "cannot make the snapshot folder " + generation->folder_ + ": " + ec.message();
    return nullptr;
  }
  // Folder by folder: the live store and the packages, then each version folder (one level).
  std::vector<std::string> folders = {kLiveFolderName, kPackageFolderName};
  const fs::path versions = fs::path(storeRoot_ + kVersionFoldersName);
  if (fs::symlink_status(versions, ec).type() == fs::file_type::directory)
    for (const fs::directory_entry& entry : fs::directory_iterator(versions, ec))
      if (entry.symlink_status(ec).type() == fs::file_type::directory)
        folders.push_back(std::string(kVersionFoldersName) + "/" + entry.path().filename().string());
  for (const std::string& folder : folders) {
    const fs::path from = fs::path(Native(storeRoot_ + folder));
    // A folder that is a link is no folder of the store's: nothing in it is served.
    if (fs::symlink_status(from, ec).type() != fs::file_type::directory) continue;
    const std::string to = generation->folder_ + kPathSeparator + Native(folder);
    fs::create_directories(fs::path(to), ec);
    if (ec) {
      *why = "cannot make " + to + ": " + ec.message();
      return nullptr;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(from, ec)) {
      // Only regular files: a link or pipe is passed over (and one swapped in after this look
      // is refused when the snapshot is read, since every read refuses it on the handle).
      if (entry.symlink_status(ec).type() != fs::file_type::regular) continue;
      const std::string name = entry.path().filename().string();
      const std::string relative = folder + "/" + name;
      if (!IsSafeListedPath(relative)) continue;
      const std::string target = to + kPathSeparator + name;
      std::error_code linked;
      fs::create_hard_link(entry.path(), fs::path(target), linked);
      if (linked && !CopyFile(entry.path().string(), target)) continue;
      SnapshotFile file;
      file.native = target;
      file.versioned = folder != kLiveFolderName;
      generation->files_[relative] = std::move(file);
    }
  }
  return generation;
}

// One try at a new generation; true when one was published. Runs on the refresher's thread (and
// once at the start), never on a thread that serves requests.
bool MirrorStore::TakeGeneration()
{
  EntryStamp seen;
  const bool published = TryGenerations(&seen);
  // Requests that saw this record wait no longer: what could be taken from it has been.
  const std::lock_guard<std::mutex> hold(refreshMutex_);
  lookedAt_ = seen;
  looked_ = true;
  return published;
}

bool MirrorStore::TryGenerations(EntryStamp* seen)
{
  for (int attempt = 0; attempt < kGenerationAttempts; ++attempt) {
    std::string why;
    std::shared_ptr<Generation> generation;
    std::string recordBefore;
    {
      FileHandle lock = LockFileExclusive(lockPath_.c_str());
      EntryStamp stamp;
      if (!StampOf(recordPath_, &stamp)) stamp = EntryStamp();
      *seen = stamp;
      if (lock == nullptr) {
        Publish(nullptr, "the store's lock file " + lockPath_ + " cannot be locked");
        return false;
      }
      if (PathExists(markerPath_.c_str())) {
        UnlockFile(lock);
        // With the lock free the build that left its marker has ended unfinished.
        Publish(nullptr,
                "the store holds an unfinished build; it is recovered by the next build or when the mirror "
                "starts again");
        return false;
      }
      generation = Snapshot(stamp, &why);
      UnlockFile(lock);
    }
    if (generation == nullptr) {
      std::fprintf(stderr, "kdxhost serve: %s\n", why.c_str());
      return false;
    }
    // The snapshot is the mirror's own now: it is read with the store unlocked.
    for (auto it = generation->files_.begin(); it != generation->files_.end();) {
      const std::string native = it->second.native;
      const bool versioned = it->second.versioned;
      if (Describe(native, &it->second)) {
        it->second.versioned = versioned;
        ++it;
      } else {
        it = generation->files_.erase(it);
      }
    }
    const auto record = generation->files_.find(std::string(kLiveFolderName) + "/" + kRecordName);
    if (record != generation->files_.end()) recordBefore = ReadSmallFile(record->second.native, 1 << 16);

    // The reload takes the store's lock itself; after it, the record under the lock tells
    // whether the state it loaded is the one snapshotted.
    const std::unique_lock<std::shared_mutex> hold(libraryUse_);
    libraryMatches_ = false;
    (void)reload_();
    FileHandle lock = LockFileExclusive(lockPath_.c_str());
    if (lock == nullptr) continue;
    const bool marker = PathExists(markerPath_.c_str());
    const std::string recordAfter = ReadSmallFile(recordPath_, 1 << 16);
    UnlockFile(lock);
    if (marker || recordAfter != recordBefore) continue;
    libraryMatches_ = true;
    Publish(std::move(generation), std::string());
    return true;
  }
  return false;
}

void MirrorStore::RefreshLoop()
{
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(refreshMutex_);
      refreshWake_.wait_for(hold, kRefreshInterval);
      if (stopping_) return;
    }
    EntryStamp stamp;
    if (!StampOf(recordPath_, &stamp)) stamp = EntryStamp();
    const std::shared_ptr<Generation> current = Current(nullptr);
    if (current != nullptr && current->recordStamp_ == stamp && libraryMatches_ && !PathExists(markerPath_.c_str())) {
      const std::lock_guard<std::mutex> hold(refreshMutex_);
      lookedAt_ = stamp;
      looked_ = true;
      continue;
    }
    (void)TakeGeneration();
  }
}

std::shared_ptr<const ListAnswer> MirrorStore::List(Generation& generation, const std::string& version,
                                                    const std::string& count)
{
  const std::string key = version + '\n' + count;
  {
    const std::lock_guard<std::mutex> hold(generation.mutex_);
    const auto kept = generation.lists_.find(key);
    if (kept != generation.lists_.end()) return kept->second;
  }
  // The library answers from the state it loaded last: only while that is this generation's.
  const std::shared_lock<std::shared_mutex> use(libraryUse_, std::try_to_lock);
  if (!use.owns_lock() || !libraryMatches_ || Current(nullptr).get() != &generation) return nullptr;

  auto answer = std::make_shared<ListAnswer>();
  std::vector<std::string> fullPaths;
  const uint32_t result = library_.ListFilePaths(0, version, count, &fullPaths);
  std::vector<std::string> listed;
  if (result == DFE_SAME_VERSION) {
    answer->status = 204;
  } else if (result != 0) {
    answer->status = result == DFE_BAD_REQUEST ? 400 : result == DFE_BAD_DATA ? 409 : 503;
    answer->body = DescribeResult(result) + '\n';
  } else {
    for (const std::string& full : fullPaths) {
      std::string relative;
      if (full.size() > storeRoot_.size()) {
        bool under = true;
        for (size_t i = 0; i < storeRoot_.size() && under; ++i) under = SameCharacterInPath(full[i], storeRoot_[i]);
        if (under) relative = full.substr(storeRoot_.size());
      }
      for (char& c : relative)
        if (c == kPathSeparator) c = '/';
      if (relative.empty() || !IsSafeListedPath(relative)) {
        answer->status = 500;
        answer->body = "the store lists a name that is not served\n";
        break;
      }
      const auto file = generation.files_.find(relative);
      if (file == generation.files_.end()) {
        answer->status = 503;
        answer->body = "cannot read " + relative + "\n";
        break;
      }
      answer->body += FormatListLine(ListedFile{relative, file->second.size, file->second.crc32});
      listed.push_back(relative);
    }
    if (answer->status == 200) {
      char etag[40];
      std::snprintf(etag, sizeof etag, "\"L%08x-%llx\"",
                    static_cast<unsigned>(FileCrc32(answer->body.data(), answer->body.size())),
                    static_cast<unsigned long long>(answer->body.size()));
      answer->etag = etag;
    } else {
      listed.clear();
    }
  }
  const std::lock_guard<std::mutex> hold(generation.mutex_);
  generation.listed_.insert(listed.begin(), listed.end());
  if (generation.lists_.size() < kMaxKeptLists) generation.lists_.emplace(key, answer);
  return answer;
}

}  // namespace kdx::tools
