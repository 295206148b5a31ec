// The in-memory file system of the fuzz harnesses: a table of file-system calls that works on
// maps of files and folders, with a change log and a confinement check.
#include "memory_fs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kdx::fuzz {
namespace {

// Answers a table of file-system calls from two ordered containers, a map from path to bytes and a
// set of folder paths. Install makes one object current and hands over the table, whose entries
// reach that object through Active(). Paths become keys through Normalise, and the containers are
// searched by those keys. Calls that would alter the tree go through Change, which logs the key
// and aborts outside the confinement; setup through AddFile and AddFolder bypasses it. Handles are
// heap objects counted in openHandles_ until the matching close call deletes them.
MemoryFileSystem* g_active = nullptr;

bool IsSeparatorHere(char c)
{
#if defined(_WIN32)
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// State behind a FileHandle. A writing handle looks its file up by key on each call, while a read
// handle works on its own copy, so the file may be replaced or deleted while it is open.
struct OpenFile {
  std::string key;
  bool writing = false;
  Bytes snapshot;  // a read handle sees the file as it was when opened
  // Advances only by what was transferred. For a read handle it therefore stays at or below
  // snapshot.size(), and the subtraction in Read cannot wrap.
  size_t position = 0;
};

// FindFirst fills the whole listing at once, so changes made to the tree between two FindNext
// calls do not show in it.
struct Listing {
  std::vector<FindEntry> entries;
  size_t next = 0;
};

struct HeldFolder {
  std::string key;
};

// Both systems keep names of at most 255 characters in a folder.
constexpr size_t kLongestName = 255;

// Expects a normalised key and starts behind its leading slash. For "/s/abc" it measures the
// ranges 1 to 2 and 3 to 6; "/" has no component and passes.
bool NamesFit(const std::string& key)
{
  size_t start = 1;
  while (start < key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    if (end - start > kLongestName) return false;
    start = end + 1;
  }
  return true;
}

MemoryFileSystem& Active()
{
  if (g_active == nullptr) {
    std::fprintf(stderr, "memory file system: a call came while none was in force\n");
    std::abort();
  }
  return *g_active;
}

// Entries are matched to the fields by position, so their order must follow the declaration of
// FileSystemCalls. The lambdas capture nothing, which is why they need Active() to find their
// object.
const FileSystemCalls kMemoryCalls = {
    [](const char* p) { return Active().OpenRead(p); },
    [](const char* p) { return Active().OpenWrite(p); },
    [](FileHandle f, uint64_t* s) { return Active().FileSize(f, s); },
    [](FileHandle f, void* b, size_t n) { return Active().Read(f, b, n); },
    [](FileHandle f, const void* b, size_t n) { return Active().Write(f, b, n); },
    [](FileHandle) { return true; },
    [](FileHandle f) { return Active().Close(f); },
    [](const char* p) { return Active().CreateDirectory(p); },
    [](const char* p) { return Active().RemoveDirectory(p); },
    [](const char* a, const char* b) { return Active().CopyFile(a, b); },
    [](const char* p) { return Active().DeleteFile(p); },
    [](const char* a, const char* b) { return Active().RenameFile(a, b); },
    [](const char* p) { return Active().SetAttributesNormal(p); },
    [](const char* p) { return Active().PathExists(p); },
    [](const char* p) { return Active().FlushDirectory(p); },
    [](const char* f, FindEntry* e) { return Active().FindFirst(f, e); },
    [](FindHandle h, FindEntry* e) { return Active().FindNext(h, e); },
    [](FindHandle h) { Active().FindClose(h); },
    [](const char* p) { return Active().FlushFile(p); },
    [](const char* p) { return Active().KindOfPath(p); },
    [](const char* p) { return Active().LockFile(p); },
    [](FileHandle f) { (void)Active().Close(f); },
    // Nothing else holds a file of this system open.
    [](const char*) -> FileHandle { return nullptr; },
    [](const char* f) { return Active().OpenFolder(f); },
    [](FolderHandle h, const char* n, uint64_t* s) { return Active().OpenReadIn(h, n, s); },
    [](FolderHandle h) { Active().CloseFolder(h); },
    [](const char* a, const char* b) { return Active().LinkFile(a, b); },
    [](FileHandle f, uint64_t at, void* b, size_t n) { return Active().ReadAt(f, at, b, n); },
    // Memory needs no room set aside.
    [](FileHandle, uint64_t) { return false; },
    // Nor any writeback.
    [](const char*) { return false; },
};

}  // namespace

MemoryFileSystem::MemoryFileSystem() { folders_.insert("/"); }

MemoryFileSystem::~MemoryFileSystem() { Uninstall(); }

void MemoryFileSystem::Install()
{
  g_active = this;
  installed_ = true;
  SetFileSystemCalls(&kMemoryCalls);
}

void MemoryFileSystem::Uninstall()
{
  // Lets the destructor run on an object that was never installed, or was already uninstalled,
  // without taking the table away from another one.
  if (!installed_) return;
  SetFileSystemCalls(nullptr);
  if (g_active == this) g_active = nullptr;
  installed_ = false;
}

void MemoryFileSystem::Clear()
{
  files_.clear();
  folders_.clear();
  // The top folder has to be put back, or Parent of a first-level key would name no folder and
  // nothing could be created.
  folders_.insert("/");
  changes_.clear();
  confinement_.clear();
}

// Replaces both containers as a whole, so pointers obtained from File before this call must not be
// used afterwards.
void MemoryFileSystem::Restore(const State& state)
{
  files_ = state.files;
  folders_ = state.folders;
  changes_.clear();
}

// Expects a non-null path. "/a/../../b" grows to "/a", is cut to nothing, stays empty at the
// second "..", and ends as "/b".
std::string MemoryFileSystem::Normalise(const char* path)
{
  // One pass: each component is appended as "/" + name, "." is dropped and ".." takes back the
  // last component appended.
  std::string key;
  // The key outgrows the path by one character at most, the slash put before a relative path:
  // "relative/x" has 10 characters, its key 11.
  key.reserve(std::strlen(path) + 1);
  const char* p = path;
  while (*p != '\0') {
    while (IsSeparatorHere(*p)) ++p;
    const char* start = p;
    while (*p != '\0' && !IsSeparatorHere(*p)) ++p;
    const size_t length = static_cast<size_t>(p - start);
    // An empty component arises at a trailing separator or when the path is nothing but
    // separators. Appending it would leave a slash at the end of the key.
    if (length == 0 || (length == 1 && start[0] == '.')) continue;
    if (length == 2 && start[0] == '.' && start[1] == '.') {
      const size_t slash = key.rfind('/');
      key.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    key.push_back('/');
    for (const char* c = start; c != p; ++c) {
#if defined(_WIN32)
      key.push_back(*c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c);
#else
      key.push_back(*c);
#endif
    }
  }
  // An empty key stands for the top folder. It is the one key that ends in a slash, which the
  // prefix searches below rely on.
  return key.empty() ? "/" : key;
}

bool MemoryFileSystem::IsInside(const std::string& path, const std::string& folder)
{
  // The top folder already ends in its slash, so the general test, which looks for a slash behind
  // the folder's name, would reject its children.
  if (folder == "/") return path != "/";
  // The slash test keeps "/rx" out of "/r": the first two characters agree, but the third is 'x'.
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// "/a/b" gives "/a". "/a" has its only slash at 0 and gives "/", and "/" is its own parent.
std::string MemoryFileSystem::Parent(const std::string& key)
{
  const size_t slash = key.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : key.substr(0, slash);
}

void MemoryFileSystem::AddFolder(const std::string& path)
{
  const std::string key = Normalise(path.c_str());
  // Inserts each prefix that ends before a slash, then the whole key: "/a/bc" adds "/a" at i = 2
  // and "/a/bc" at i = 5. Starting at 1 keeps the leading slash from adding an empty key.
  for (size_t i = 1; i <= key.size(); ++i) {
    if (i == key.size() || key[i] == '/') folders_.insert(key.substr(0, i));
  }
}

bool MemoryFileSystem::CouldHoldFile(const std::string& path) const
{
  const std::string key = Normalise(path.c_str());
  if (key == "/" || folders_.count(key) != 0 || !NamesFit(key)) return false;
  // Looks only at the folders along the path. A file at key itself is no obstacle, which lets
  // AddFile replace it.
  for (size_t i = 1; i < key.size(); ++i) {
    if (key[i] == '/' && files_.count(key.substr(0, i)) != 0) return false;
  }
  return true;
}

bool MemoryFileSystem::AddFile(const std::string& path, const Bytes& bytes)
{
  // Must come before AddFolder, so that a refused path leaves no new folders behind.
  if (!CouldHoldFile(path)) return false;
  const std::string key = Normalise(path.c_str());
  AddFolder(Parent(key));
  files_[key] = bytes;
  return true;
}

// The pointer refers to the map's own bytes. Adding other files leaves it valid; removing this one
// ends it.
const Bytes* MemoryFileSystem::File(const std::string& path) const
{
  const auto it = files_.find(Normalise(path.c_str()));
  return it == files_.end() ? nullptr : &it->second;
}

bool MemoryFileSystem::IsFolder(const std::string& path) const { return folders_.count(Normalise(path.c_str())) != 0; }

void MemoryFileSystem::ConfineChangesTo(const std::string& folder)
{
  // Normalising drops a trailing slash, as IsInside needs. The empty string is kept apart because
  // Normalise would turn it into "/", which is a confinement to everything below the top.
  confinement_ = folder.empty() ? std::string() : Normalise(folder.c_str());
}

// Called before the outcome of an operation is known, so the log also holds attempts that then
// fail, such as the deletion of a missing file.
void MemoryFileSystem::Change(const std::string& key, const char* what, const char* rawPath)
{
  changes_.push_back(key);
  if (!confinement_.empty() && !IsInside(key, confinement_)) {
    std::fprintf(stderr, "memory file system: %s of \"%s\" (%s) lies outside %s\n", what, rawPath, key.c_str(),
                 confinement_.c_str());
    std::abort();
  }
}

// Stricter than CouldHoldFile, since the parent folder must exist already. An existing file at key
// is allowed: copying and renaming replace it, and OpenWrite rules it out itself.
bool MemoryFileSystem::CanHoldFile(const std::string& key) const
{
  return key != "/" && folders_.count(key) == 0 && folders_.count(Parent(key)) != 0 && NamesFit(key);
}

bool MemoryFileSystem::HasChildren(const std::string& key) const
{
  // The slash at the end keeps a sibling such as "/ab" from counting as a child of "/a".
  const std::string prefix = key == "/" ? "/" : key + "/";
  // Keys that share a prefix stand together in sorted order, so the first key not below the prefix
  // settles the question.
  const auto file = files_.lower_bound(prefix);
  if (file != files_.end() && file->first.compare(0, prefix.size(), prefix) == 0) return true;
  auto folder = folders_.lower_bound(prefix);
  if (folder != folders_.end() && *folder == prefix) ++folder;  // "/" itself
  return folder != folders_.end() && folder->compare(0, prefix.size(), prefix) == 0;
}

FileHandle MemoryFileSystem::OpenRead(const char* path)
{
  const auto it = files_.find(Normalise(path));
  if (it == files_.end()) return nullptr;
  auto* file = new OpenFile;
  file->key = it->first;
  file->snapshot = it->second;
  ++openHandles_;
  return file;
}

FileHandle MemoryFileSystem::OpenWrite(const char* path)
{
  const std::string key = Normalise(path);
  Change(key, "open for writing", path);
  // As on a disk: only a new file is made; an existing one is neither opened nor cut.
  if (!CanHoldFile(key) || files_.count(key) != 0) return nullptr;
  // The empty file is in the map from here on, even if nothing is ever written through the handle.
  files_[key].clear();
  auto* file = new OpenFile;
  file->key = key;
  file->writing = true;
  ++openHandles_;
  return file;
}

PathKind MemoryFileSystem::KindOfPath(const char* path) const
{
  const std::string key = Normalise(path);
  if (files_.count(key) != 0) return PathKind::kFile;
  return folders_.count(key) != 0 ? PathKind::kFolder : PathKind::kMissing;
}

FileHandle MemoryFileSystem::LockFile(const char* path)
{
  // One process and one thread use this file system: the lock is always had at once. The lock
  // file is made as on a disk, and kept.
  const std::string key = Normalise(path);
  // Locking a file that exists alters nothing, so it is neither logged nor held against the
  // confinement.
  if (files_.count(key) == 0) {
    Change(key, "lock file creation", path);
    if (!CanHoldFile(key)) return nullptr;
    files_[key];
  }
  // The handle has writing false and an empty snapshot, so reads and writes through it transfer
  // nothing and FileSize gives 0, whatever the lock file contains.
  auto* file = new OpenFile;
  file->key = key;
  ++openHandles_;
  return file;
}

bool MemoryFileSystem::FileSize(FileHandle handle, uint64_t* size)
{
  auto* file = static_cast<OpenFile*>(handle);
  if (file->writing) {
    // A file still being written has no snapshot, so its size comes from the map, and is 0 if it
    // has been deleted meanwhile.
    const auto it = files_.find(file->key);
    *size = it == files_.end() ? 0 : it->second.size();
  } else {
    *size = file->snapshot.size();
  }
  return true;
}

size_t MemoryFileSystem::Read(FileHandle handle, void* buffer, size_t bytes)
{
  auto* file = static_cast<OpenFile*>(handle);
  if (file->writing) return 0;
  const size_t left = file->snapshot.size() - file->position;
  const size_t n = bytes < left ? bytes : left;
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n != 0) std::memcpy(buffer, file->snapshot.data() + file->position, n);
  file->position += n;
  return n;
}

size_t MemoryFileSystem::ReadAt(FileHandle handle, uint64_t offset, void* buffer, size_t bytes) const
{
  const auto* file = static_cast<const OpenFile*>(handle);
  // The 64-bit offset is compared before it is narrowed, so the cast below cannot lose bits.
  if (file->writing || offset >= file->snapshot.size()) return 0;
  const size_t left = file->snapshot.size() - static_cast<size_t>(offset);
  const size_t n = bytes < left ? bytes : left;
  if (n != 0) std::memcpy(buffer, file->snapshot.data() + offset, n);
  return n;
}

size_t MemoryFileSystem::Write(FileHandle handle, const void* buffer, size_t bytes)
{
  auto* file = static_cast<OpenFile*>(handle);
  if (!file->writing) return 0;
  Bytes& content = files_[file->key];
  // Grows the file to the end of this write and never shortens it: at position 3, writing 2 bytes
  // needs a size of 5.
  if (content.size() < file->position + bytes) content.resize(file->position + bytes);
  if (bytes != 0) std::memcpy(content.data() + file->position, buffer, bytes);
  file->position += bytes;
  return bytes;
}

// Nothing is left to store here, since Write puts the bytes straight into the map.
bool MemoryFileSystem::Close(FileHandle handle)
{
  delete static_cast<OpenFile*>(handle);
  --openHandles_;
  return true;
}

bool MemoryFileSystem::CreateDirectory(const char* path)
{
  const std::string key = Normalise(path);
  if (folders_.count(key) != 0 || files_.count(key) != 0) return false;  // nothing new is made
  Change(key, "folder creation", path);
  // Makes one level only, unlike AddFolder: a missing parent is a failure.
  if (folders_.count(Parent(key)) == 0 || !NamesFit(key)) return false;
  folders_.insert(key);
  return true;
}

bool MemoryFileSystem::RemoveDirectory(const char* path)
{
  const std::string key = Normalise(path);
  Change(key, "folder removal", path);
  if (key == "/" || folders_.count(key) == 0 || HasChildren(key)) return false;
  folders_.erase(key);
  return true;
}

// Only the target is logged and confined. The source is merely read and may lie anywhere.
bool MemoryFileSystem::CopyFile(const char* from, const char* to)
{
  const std::string source = Normalise(from);
  const std::string target = Normalise(to);
  Change(target, "copy target", to);
  const auto it = files_.find(source);
  // A file is never copied over itself (both systems refuse; the POSIX seam checks for it).
  if (it == files_.end() || !CanHoldFile(target) || source == target) return false;
  const Bytes copy = it->second;
  files_[target] = copy;
  return true;
}

// A taken name is refused before CopyFile runs, so that refusal is not logged; later failures are.
bool MemoryFileSystem::LinkFile(const char* from, const char* to)
{
  // No call of this system writes a file that exists (every write goes to a file made new), so a
  // second name behaves exactly as a copy would: both keep the bytes until one is replaced. It is
  // made only where no file of that name is.
  if (files_.count(Normalise(to)) != 0) return false;
  return CopyFile(from, to);
}

bool MemoryFileSystem::DeleteFile(const char* path)
{
  const std::string key = Normalise(path);
  Change(key, "deletion", path);
  return files_.erase(key) != 0;
}

bool MemoryFileSystem::RenameFile(const char* from, const char* to)
{
  const std::string source = Normalise(from);
  const std::string target = Normalise(to);
  // A rename alters both places, so both paths are logged and both must lie inside the
  // confinement.
  Change(source, "rename source", from);
  Change(target, "rename target", to);
  const auto it = files_.find(source);
  if (it == files_.end() || !CanHoldFile(target)) return false;
  // The bytes are taken out and the source erased before the target is stored. Renaming a file to
  // itself thus keeps it; erasing last would lose it.
  Bytes moved = std::move(it->second);
  files_.erase(it);
  files_[target] = std::move(moved);
  return true;
}

// No attributes are kept: the call logs the attempt and tells whether the path exists.
bool MemoryFileSystem::SetAttributesNormal(const char* path)
{
  const std::string key = Normalise(path);
  Change(key, "attribute change", path);
  return files_.count(key) != 0 || folders_.count(key) != 0;
}

bool MemoryFileSystem::PathExists(const char* path)
{
  const std::string key = Normalise(path);
  return files_.count(key) != 0 || folders_.count(key) != 0;
}

bool MemoryFileSystem::FlushDirectory(const char* path) { return folders_.count(Normalise(path)) != 0; }

bool MemoryFileSystem::FlushFile(const char* path) { return files_.count(Normalise(path)) != 0; }

FindHandle MemoryFileSystem::FindFirst(const char* folder, FindEntry* entry)
{
  const std::string key = Normalise(folder);
  if (folders_.count(key) == 0) return nullptr;
  auto listing = std::make_unique<Listing>();
  const auto add = [&](const std::string& name, bool isDirectory) {
    FindEntry e{};
    // A name as long as the array is left out too, because the terminating zero needs one more
    // place.
    if (name.size() >= sizeof e.name) return;  // a name no listing could report
    std::memcpy(e.name, name.c_str(), name.size() + 1);
    e.isDirectory = isDirectory;
    e.isLink = false;
    listing->entries.push_back(e);
  };
  add(".", true);
  add("..", true);
  const std::string prefix = key == "/" ? "/" : key + "/";
  // Merging files and folders into one map yields a single listing by name, not files first and
  // folders after.
  std::map<std::string, bool> children;  // name -> is a folder, in name order
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    const std::string rest = it->first.substr(prefix.size());
    // A slash in the rest marks something deeper: under "/s/", the key "/s/sub/x" leaves "sub/x"
    // and is skipped.
    if (!rest.empty() && rest.find('/') == std::string::npos) children[rest] = false;
  }
  for (auto it = folders_.lower_bound(prefix); it != folders_.end() && it->compare(0, prefix.size(), prefix) == 0;
       ++it) {
    const std::string rest = it->substr(prefix.size());
    if (!rest.empty() && rest.find('/') == std::string::npos) children[rest] = true;
  }
  for (const auto& [name, isDirectory] : children) add(name, isDirectory);
  *entry = listing->entries[0];
  listing->next = 1;
  ++openHandles_;
  // The caller owns the listing from here and gives it back through FindClose.
  return listing.release();
}

bool MemoryFileSystem::FindNext(FindHandle find, FindEntry* entry)
{
  auto* listing = static_cast<Listing*>(find);
  if (listing->next >= listing->entries.size()) return false;
  *entry = listing->entries[listing->next++];
  return true;
}

// The handle keeps just the key, so it does not stop the folder from being removed.
FolderHandle MemoryFileSystem::OpenFolder(const char* folder)
{
  const std::string key = Normalise(folder);
  if (folders_.count(key) == 0) return nullptr;
  ++openHandles_;
  return new HeldFolder{key};
}

FileHandle MemoryFileSystem::OpenReadIn(FolderHandle folder, const char* name, uint64_t* size)
{
  // One name of the folder: "." and ".." name folders, never files.
  if (folder == nullptr || name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
    return nullptr;
  // A separator would let the name reach beyond the held folder, as "../x" does.
  for (const char* c = name; *c != '\0'; ++c)
    if (IsSeparatorHere(*c)) return nullptr;
  const std::string& key = static_cast<HeldFolder*>(folder)->key;
  const std::string path = (key == "/" ? "" : key) + "/" + name;
  FileHandle file = OpenRead(path.c_str());
  if (file != nullptr) *size = static_cast<OpenFile*>(file)->snapshot.size();
  return file;
}

void MemoryFileSystem::CloseFolder(FolderHandle folder)
{
  // OpenFolder returns null without counting a handle, so null must not lower the count here.
  if (folder == nullptr) return;
  delete static_cast<HeldFolder*>(folder);
  --openHandles_;
}

void MemoryFileSystem::FindClose(FindHandle find)
{
  if (find == nullptr) return;
  delete static_cast<Listing*>(find);
  --openHandles_;
}

}  // namespace kdx::fuzz
