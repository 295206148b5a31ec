// The counting, failing and process-ending wrapper of the file-system calls.
#include "support/fault_injection.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/paths.h"
#include "support/file_call_hook.h"

namespace kdx::test {
namespace {

// Stands between the program and the native file-system table. Each wrapper asks the active
// injector for a number and a verdict, answers with a failure value if told to, and otherwise
// makes the native call. The wrappers are static functions with no object of their own, so they
// reach the injector through g_active, which is set before the table is installed and cleared
// after it is taken back. The opening wrappers store the path of each handle and the closing ones
// drop it, so that calls on a handle can be logged by path.
FaultInjector* g_active = nullptr;
// Paths of the open file and listing handles, for the log.
std::map<const void*, std::string> g_handlePaths;
// The handle paths and the log, for calls that come from several threads at once (reads).
std::mutex g_bookkeeping;
// The log entry of this thread's last call.
thread_local size_t t_lastRecord = 0;

// Returns a copy, so the caller can use the path after the lock is gone. An unknown handle gives
// an empty path, and its call is still numbered and logged.
std::string PathOf(const void* handle)
{
  std::lock_guard<std::mutex> lock(g_bookkeeping);
  const auto found = g_handlePaths.find(handle);
  return found != g_handlePaths.end() ? found->second : std::string();
}

void RememberPath(const void* handle, const std::string& path)
{
  std::lock_guard<std::mutex> lock(g_bookkeeping);
  // Assigned rather than inserted, so a handle value that comes round again takes its new path.
  g_handlePaths[handle] = path;
}

void ForgetPath(const void* handle)
{
  std::lock_guard<std::mutex> lock(g_bookkeeping);
  g_handlePaths.erase(handle);
}

// The wrappers must call this table and not the one in force, which is their own and would call
// them again without end.
const FileSystemCalls& Native() { return NativeFileSystemCalls(); }

// Every member of the table is wrapped below; a member added to the table must be added here.
static_assert(sizeof(FileSystemCalls) == 30 * sizeof(void (*)()), "every call of the table is wrapped");

}  // namespace

// The wrappers; a friend of FaultInjector.
struct FaultCalls {
  // Does not return when the process ends at this call. The path is looked up before Next locks
  // the mutex; PathOf takes the same mutex, so a lookup inside Next would lock it twice.
  static bool Fail(const char* call, const std::string& path) { return g_active->Next(call, path); }
  // Must follow Fail on the same thread with no other wrapped call between, since it marks this
  // thread's latest log entry. An injected failure returns before it, so no entry is both failed
  // and succeeded.
  static void Done(bool ok) { g_active->Succeeded(ok); }

  static FileHandle OpenRead(const char* path)
  {
    if (Fail("openRead", path)) return nullptr;
    FileHandle h = Native().openRead(path);
    if (h != nullptr) RememberPath(h, path);
    Done(h != nullptr);
    return h;
  }
  static FileHandle OpenWrite(const char* path)
  {
    if (Fail("openWrite", path)) return nullptr;
    FileHandle h = Native().openWrite(path);
    if (h != nullptr) RememberPath(h, path);
    Done(h != nullptr);
    return h;
  }
  static bool FileSize(FileHandle f, uint64_t* size)
  {
    if (Fail("fileSize", PathOf(f))) return false;
    const bool ok = Native().fileSize(f, size);
    Done(ok);
    return ok;
  }
  static size_t Read(FileHandle f, void* buffer, size_t bytes)
  {
    if (Fail("read", PathOf(f))) return 0;
    const size_t n = Native().read(f, buffer, bytes);
    Done(n == bytes);
    return n;
  }
  // Hints, whose answers nothing relies on: passed through, neither numbered nor failed, so
  // that the calls of a build are numbered as on a file system that takes no hints. A writeback
  // is hinted on a thread of its own, at no fixed place among the numbered calls.
  static bool ReserveSpace(FileHandle f, uint64_t bytes) { return Native().reserveSpace(f, bytes); }
  static bool StartWriteback(const char* path) { return Native().startWriteback(path); }
  // Counted and failed as a read. The verification's workers read at once: the wrapper's
  // bookkeeping is under a mutex, so the calls are numbered in the order they come.
  static size_t ReadAt(FileHandle f, uint64_t offset, void* buffer, size_t bytes)
  {
    if (Fail("read", PathOf(f))) return 0;
    const size_t n = Native().readAt(f, offset, buffer, bytes);
    Done(n == bytes);
    return n;
  }
  static size_t Write(FileHandle f, const void* buffer, size_t bytes)
  {
    if (g_active->EndsAtNext()) {
      // Cut off halfway, as the end of the process would cut a write.
      (void)Native().write(f, buffer, bytes / 2);
      (void)Fail("write", PathOf(f));
    }
    if (Fail("write", PathOf(f))) return 0;
    const size_t n = Native().write(f, buffer, bytes);
    Done(n == bytes);
    return n;
  }
  static bool Flush(FileHandle f)
  {
    if (Fail("flush", PathOf(f))) return false;
    const bool ok = g_active->passFlushes_ ? Native().flush(f) : true;
    Done(ok);
    return ok;
  }
  static bool Close(FileHandle f)
  {
    const std::string path = PathOf(f);
    ForgetPath(f);
    if (Fail("close", path)) {
      (void)Native().close(f);
      return false;
    }
    const bool ok = Native().close(f);
    Done(ok);
    return ok;
  }
  static bool CreateDirectory(const char* path)
  {
    if (Fail("createDirectory", path)) return false;
    const bool ok = Native().createDirectory(path);
    Done(ok);
    return ok;
  }
  static bool RemoveDirectory(const char* path)
  {
    if (Fail("removeDirectory", path)) return false;
    const bool ok = Native().removeDirectory(path);
    Done(ok);
    return ok;
  }
  static bool CopyFile(const char* from, const char* to)
  {
    if (g_active->EndsAtNext()) {
      // Cut off halfway, as the end of the process would cut a copy: the target holds the first
      // half of the source's bytes.
      std::ifstream in(from, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::ofstream out(to, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
      out.close();
      (void)Fail("copyFile", to);
    }
    if (Fail("copyFile", to)) return false;
    const bool ok = Native().copyFile(from, to);
    Done(ok);
    return ok;
  }
  static bool DeleteFile(const char* path)
  {
    if (Fail("deleteFile", path)) return false;
    const bool ok = Native().deleteFile(path);
    Done(ok);
    return ok;
  }
  static bool RenameFile(const char* from, const char* to)
  {
    if (Fail("renameFile", to)) return false;
    const bool ok = Native().renameFile(from, to);
    Done(ok);
    return ok;
  }
  static bool SetAttributesNormal(const char* path)
  {
    if (Fail("setAttributesNormal", path)) return false;
    const bool ok = Native().setAttributesNormal(path);
    Done(ok);
    return ok;
  }
  static bool PathExists(const char* path)
  {
    if (Fail("pathExists", path)) return false;
    const bool ok = Native().pathExists(path);
    Done(ok);
    return ok;
  }
  static bool FlushDirectory(const char* path)
  {
    if (Fail("flushDirectory", path)) return false;
    const bool ok = g_active->passFlushes_ ? Native().flushDirectory(path) : Native().pathExists(path);
    Done(ok);
    return ok;
  }
  static FindHandle FindFirst(const char* folder, FindEntry* entry)
  {
    if (Fail("findFirst", folder)) return nullptr;
    FindHandle h = Native().findFirst(folder, entry);
    if (h != nullptr) RememberPath(h, folder);
    Done(h != nullptr);
    return h;
  }
  static bool FindNext(FindHandle find, FindEntry* entry)
  {
    if (Fail("findNext", PathOf(find))) return false;
    const bool ok = Native().findNext(find, entry);
    Done(ok);
    return ok;
  }
  static void FindClose(FindHandle find)
  {
    const std::string path = PathOf(find);
    ForgetPath(find);
    // A listing that cannot be closed has nothing to answer; it is released all the same.
    (void)Fail("findClose", path);
    Native().findClose(find);
  }
  static bool FlushFile(const char* path)
  {
    if (Fail("flushFile", path)) return false;
    const bool ok = g_active->passFlushes_ ? Native().flushFile(path) : Native().pathExists(path);
    Done(ok);
    return ok;
  }
  static PathKind KindOfPath(const char* path)
  {
    if (Fail("pathKind", path)) return PathKind::kMissing;
    const PathKind kind = Native().pathKind(path);
    Done(kind != PathKind::kMissing);
    return kind;
  }
  static FileHandle LockFile(const char* path)
  {
    if (Fail("lockFile", path)) return nullptr;
    FileHandle h = Native().lockFile(path);
    if (h != nullptr) RememberPath(h, path);
    Done(h != nullptr);
    return h;
  }
  static void UnlockFile(FileHandle lock)
  {
    const std::string path = PathOf(lock);
    ForgetPath(lock);
    // As with a listing: the lock is released whatever the wrapper answers.
    (void)Fail("unlockFile", path);
    Native().unlockFile(lock);
  }
  static FileHandle OpenHeldForRewrite(const char* path)
  {
    if (Fail("openHeldForRewrite", path)) return nullptr;
    FileHandle h = Native().openHeldForRewrite(path);
    if (h != nullptr) RememberPath(h, path);
    Done(h != nullptr);
    return h;
  }
  static FolderHandle OpenFolder(const char* folder)
  {
    if (Fail("openFolder", folder)) return nullptr;
    FolderHandle h = Native().openFolder(folder);
    if (h != nullptr) RememberPath(h, folder);
    Done(h != nullptr);
    return h;
  }
  // Logged with the folder's path and the name joined, as an openRead of that path would be.
  static FileHandle OpenReadIn(FolderHandle folder, const char* name, uint64_t* size)
  {
    std::string path = PathOf(folder);
    if (!path.empty() && !IsAnySeparator(path.back())) path += kPathSeparator;
    path += name;
    if (Fail("openReadIn", path)) return nullptr;
    FileHandle h = Native().openReadIn(folder, name, size);
    if (h != nullptr) RememberPath(h, path);
    Done(h != nullptr);
    return h;
  }
  static void CloseFolder(FolderHandle folder)
  {
    const std::string path = PathOf(folder);
    ForgetPath(folder);
    // As with a listing: the folder is let go whatever the wrapper answers.
    (void)Fail("closeFolder", path);
    Native().closeFolder(folder);
  }
  static bool LinkFile(const char* from, const char* to)
  {
    if (Fail("linkFile", to)) return false;
    const bool ok = Native().linkFile(from, to);
    Done(ok);
    return ok;
  }
};

FaultInjector::FaultInjector(FaultMode mode, uint64_t at, bool passFlushes)
    : mode_(mode), at_(at), passFlushes_(passFlushes)
{
  if (g_active != nullptr) throw std::logic_error("one FaultInjector at a time");
  g_active = this;
  g_handlePaths.clear();
  table_.openRead = &FaultCalls::OpenRead;
  table_.openWrite = &FaultCalls::OpenWrite;
  table_.fileSize = &FaultCalls::FileSize;
  table_.read = &FaultCalls::Read;
  table_.write = &FaultCalls::Write;
  table_.flush = &FaultCalls::Flush;
  table_.close = &FaultCalls::Close;
  table_.createDirectory = &FaultCalls::CreateDirectory;
  table_.removeDirectory = &FaultCalls::RemoveDirectory;
  table_.copyFile = &FaultCalls::CopyFile;
  table_.deleteFile = &FaultCalls::DeleteFile;
  table_.renameFile = &FaultCalls::RenameFile;
  table_.setAttributesNormal = &FaultCalls::SetAttributesNormal;
  table_.pathExists = &FaultCalls::PathExists;
  table_.flushDirectory = &FaultCalls::FlushDirectory;
  table_.findFirst = &FaultCalls::FindFirst;
  table_.findNext = &FaultCalls::FindNext;
  table_.findClose = &FaultCalls::FindClose;
  table_.flushFile = &FaultCalls::FlushFile;
  table_.pathKind = &FaultCalls::KindOfPath;
  table_.lockFile = &FaultCalls::LockFile;
  table_.unlockFile = &FaultCalls::UnlockFile;
  table_.openHeldForRewrite = &FaultCalls::OpenHeldForRewrite;
  table_.openFolder = &FaultCalls::OpenFolder;
  table_.openReadIn = &FaultCalls::OpenReadIn;
  table_.closeFolder = &FaultCalls::CloseFolder;
  table_.linkFile = &FaultCalls::LinkFile;
  table_.readAt = &FaultCalls::ReadAt;
  table_.reserveSpace = &FaultCalls::ReserveSpace;
  table_.startWriteback = &FaultCalls::StartWriteback;
  SetFileSystemCalls(&table_);
}

FaultInjector::~FaultInjector()
{
  // The table goes first: a wrapper called after g_active is null would go through a null pointer.
  SetFileSystemCalls(nullptr);
  g_active = nullptr;
  g_handlePaths.clear();
}

bool FaultInjector::Next(const char* call, const std::string& path)
{
  std::lock_guard<std::mutex> lock(g_bookkeeping);
  ++calls_;
  if (mode_ == FaultMode::kEndProcess && calls_ == at_) {
    reached_ = true;
    std::_Exit(kEndedAtCallExitCode);
  }
  const bool fail =
      (mode_ == FaultMode::kFailOnce && calls_ == at_) || (mode_ == FaultMode::kFailFromThenOn && calls_ >= at_);
  if (fail) reached_ = true;
  CallRecord record;
  record.number = calls_;
  record.call = call;
  record.path = path;
  record.failed = fail;
  t_lastRecord = log_.size();
  log_.push_back(std::move(record));
  return fail;
}

void FaultInjector::Succeeded(bool ok)
{
  std::lock_guard<std::mutex> lock(g_bookkeeping);
  // Other threads may have logged calls since Next returned, so the last entry of the log need not
  // be this thread's.
  log_[t_lastRecord].succeeded = ok;
}

uint64_t FaultInjector::FirstSucceeded(const char* call, const std::string& tail) const
{
  for (const CallRecord& r : log_) {
    // The names are compared as text, since equal literals need not share an address.
    if (r.succeeded && std::string(r.call) == call && EndsWith(r.path, tail)) return r.number;
  }
  // Numbering starts at 1, so 0 cannot be mistaken for a call.
  return 0;
}

uint64_t FaultInjector::FirstFailed() const
{
  for (const CallRecord& r : log_) {
    if (r.failed) return r.number;
  }
  return 0;
}

// An empty list of tails gives false, even when calls have failed.
bool FaultInjector::AnyFailedOn(const std::vector<std::string>& tails) const
{
  for (const CallRecord& r : log_) {
    if (!r.failed) continue;
    for (const std::string& tail : tails) {
      if (EndsWith(r.path, tail)) return true;
    }
  }
  return false;
}

}  // namespace kdx::test
