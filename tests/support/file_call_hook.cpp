// The recording and failing wrapper of the file-system calls.
#include "support/file_call_hook.h"

#include <stdexcept>

#include "common/paths.h"
#include "store/atomic_file.h"

namespace kdx::test {
namespace {
// Puts a copy of the native call table in force for the life of one FileCallHook, with some
// entries replaced by static functions. These are plain function pointers with no context
// argument, so they reach the hook's lists through g_active. Opens, copies and links are listed
// before they are tried, so refused ones are listed too; copied and replaced gain a path only once
// the native call has succeeded. Entries not replaced stay native.
FileCallHook* g_active = nullptr;

bool AnyTail(const std::vector<std::string>& tails, const std::string& path)
{
  for (const std::string& tail : tails) {
    if (EndsWith(path, tail)) return true;
  }
  return false;
}
}  // namespace

bool EndsWith(const std::string& path, const std::string& tail)
{
  // The size test must come first: with a longer tail the subtraction would wrap and compare would
  // throw. "b.dll" is compared with "/a/b.dll" from index 3; an empty tail matches every path.
  return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
}

std::string TemporaryOf(const std::string& path)
{
  char temporary[kPathSlotSize];
  if (!TemporaryPathOf(path.c_str(), temporary, sizeof temporary))
    throw std::logic_error("no temporary path for " + path);
  return temporary;
}

FileCallHook::FileCallHook() : calls_(NativeFileSystemCalls())
{
  // Thrown before anything changes, so the first hook stays in force.
  if (g_active != nullptr) throw std::logic_error("one FileCallHook at a time");
  g_active = this;
  calls_.openRead = &FileCallHook::OpenRead;
  calls_.openFolder = &FileCallHook::OpenFolder;
  calls_.openReadIn = &FileCallHook::OpenReadIn;
  calls_.closeFolder = &FileCallHook::CloseFolder;
  calls_.openWrite = &FileCallHook::OpenWrite;
  calls_.copyFile = &FileCallHook::CopyOne;
  calls_.renameFile = &FileCallHook::RenameOne;
  calls_.linkFile = &FileCallHook::LinkOne;
  calls_.startWriteback = &FileCallHook::StartWriteback;
  SetFileSystemCalls(&calls_);
}

FileCallHook::~FileCallHook()
{
  // The native table returns first, so that no new call finds g_active null.
  SetFileSystemCalls(nullptr);
  g_active = nullptr;
}

size_t FileCallHook::ReadsOf(const std::string& tail) const
{
  size_t n = 0;
  for (const std::string& path : reads) n += EndsWith(path, tail) ? 1 : 0;
  return n;
}

FileHandle FileCallHook::OpenRead(const char* path)
{
  g_active->reads.emplace_back(path);
  return NativeFileSystemCalls().openRead(path);
}

FolderHandle FileCallHook::OpenFolder(const char* folder)
{
  FolderHandle h = NativeFileSystemCalls().openFolder(folder);
  if (h != nullptr) {
    std::string path = folder;
    // "/store" is kept as "/store/", so OpenReadIn only has to append the name.
    if (!path.empty() && !IsAnySeparator(path.back())) path += kPathSeparator;
    g_active->folders_[h] = path;
  }
  return h;
}

FileHandle FileCallHook::OpenReadIn(FolderHandle folder, const char* name, uint64_t* size)
{
  const auto found = g_active->folders_.find(folder);
  // A folder handle that is not in the map leaves the bare name.
  g_active->reads.push_back((found != g_active->folders_.end() ? found->second : std::string()) + name);
  return NativeFileSystemCalls().openReadIn(folder, name, size);
}

void FileCallHook::CloseFolder(FolderHandle folder)
{
  g_active->folders_.erase(folder);
  NativeFileSystemCalls().closeFolder(folder);
}

FileHandle FileCallHook::OpenWrite(const char* path)
{
  g_active->writes.emplace_back(path);
  if (AnyTail(g_active->failOpenWrite, path)) return nullptr;
  return NativeFileSystemCalls().openWrite(path);
}

bool FileCallHook::CopyOne(const char* from, const char* to)
{
  g_active->copyTargets.emplace_back(to);
  if (AnyTail(g_active->failCopyTo, to) || AnyTail(g_active->failCopyFrom, from)) return false;
  const bool done = NativeFileSystemCalls().copyFile(from, to);
  if (done) g_active->copied.emplace_back(to);
  return done;
}

bool FileCallHook::RenameOne(const char* from, const char* to)
{
  const bool done = NativeFileSystemCalls().renameFile(from, to);
  if (done) g_active->replaced.emplace_back(to);
  return done;
}

bool FileCallHook::StartWriteback(const char* path)
{
  {
    // Hints may come from another thread. The lock covers the list alone, so a slow native hint
    // holds up nobody waiting for it.
    std::lock_guard<std::mutex> lock(g_active->writebackMutex_);
    g_active->writebacks.emplace_back(path);
  }
  return NativeFileSystemCalls().startWriteback(path);
}

bool FileCallHook::LinkOne(const char* from, const char* to)
{
  // A link counts as a write of its target and is refused by the same tails as openWrite.
  g_active->writes.emplace_back(to);
  if (AnyTail(g_active->failOpenWrite, to)) return false;
  return NativeFileSystemCalls().linkFile(from, to);
}

}  // namespace kdx::test
