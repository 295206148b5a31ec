// The kept download: its folder readied for a list, swept of what no listed file owns, its
// small files written as new temporaries renamed over the old.
#include "kdxhost/partial_download.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "cli/tool_support.h"
#include "platform/file_calls.h"

namespace kdx::tools {
namespace {

namespace fs = std::filesystem;

// The longest ETag kept: far above what servers send, low enough that a hostile one is no load.
constexpr size_t kMaxTagBytes = 256;

// Reads a file of at most limit bytes whole. The size is asked first, so a larger file is refused
// before a buffer is made for it, and a short read counts as a failure. On false, *bytes may
// already have been resized or partly filled, so callers must not use it.
bool ReadSmallFile(const std::string& path, size_t limit, std::string* bytes)
{
  const FileHandle file = FileOpenRead(path.c_str());
  if (file == nullptr) return false;
  uint64_t size = 0;
  bool ok = FileSize(file, &size) && size <= limit;
  if (ok) {
    bytes->assign(static_cast<size_t>(size), '\0');
    ok = FileRead(file, bytes->data(), bytes->size()) == bytes->size();
  }
  (void)FileClose(file);
  return ok;
}

// Writes bytes as path: a new temporary beside it, renamed over whatever has the name.
bool ReplaceSmallFile(const std::string& path, const std::string& bytes)
{
  const std::string temporary = path + ".new";
  (void)DeleteOneFile(temporary.c_str());
  const FileHandle file = FileOpenWrite(temporary.c_str());
  if (file == nullptr) return false;
  const bool written = FileWrite(file, bytes.data(), bytes.size()) == bytes.size();
  // The close comes first in the test so that the handle is closed even after a short write, and a
  // close that fails counts as a failed write. The rename runs when both went well, so the old
  // file keeps its bytes until a complete one can take its name.
  if (!FileClose(file) || !written || !RenameReplacing(temporary.c_str(), path.c_str())) {
    (void)DeleteOneFile(temporary.c_str());
    return false;
  }
  return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string Native(std::string path)
{
  for (char& c : path)
    if (c == '/') c = kPathSeparator;
  return path;
}

}  // namespace

size_t RemoveStaleDownloadFolders(const std::string& installFolder)
{
  const std::string prefix = "kdx-download-";
  std::error_code ec;
  std::vector<fs::path> stale;
  // Matches are collected first and removed after the walk, so the iterator never runs over a
  // folder that is changing under it. An install folder that cannot be opened gives no matches and
  // an answer of 0.
  for (fs::directory_iterator it(fs::path(installFolder), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length must be exact: 13 characters of prefix and 8 digits, 21 in all.
    // kdx-download-0a1b2c3d matches; upper-case digits do not, since IsHex takes lower case alone.
    if (name.size() != prefix.size() + 8 || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool hex = true;
    for (size_t i = prefix.size(); i < name.size(); ++i) hex = hex && IsHex(name[i]);
    if (hex) stale.push_back(it->path());
  }
  size_t removed = 0;
  for (const fs::path& folder : stale) {
    std::error_code removing;
    // remove_all takes a link as the link and never walks through one.
    fs::remove_all(folder, removing);
    if (!removing) ++removed;
  }
  return removed;
}

PartialDownload::PartialDownload(const std::string& installFolder) : path_(installFolder + kPartialFolderName)
{
  path_ += kPathSeparator;
}

bool PartialDownload::Exists() const
{
  // The closing separator is cut so that the name itself is looked at. Anything of that name
  // counts, a plain file too, which is why Prepare clears it before it makes the folder.
  return KindOfPath(path_.substr(0, path_.size() - 1).c_str()) != PathKind::kMissing;
}

// For part "tags" and the listed path a/b.bin this gives INSTALL/kdx-partial/tags/a/b.bin, with
// the platform's separators.
std::string PartialDownload::Local(const char* part, const std::string& listed) const
{
  return path_ + part + kPathSeparator + Native(listed);
}

std::string PartialDownload::DataPath(const ListedFile& file) const { return Local("files", file.path); }

bool PartialDownload::Prepare(const std::string& listBody, const std::vector<ListedFile>& files, bool* reused,
                              std::string* error)
{
  *reused = false;
  const std::string folder = path_.substr(0, path_.size() - 1);
  std::string kept;
  if (KindOfPath(folder.c_str()) == PathKind::kFolder && ReadSmallFile(path_ + "list", kMaxListBytes, &kept) &&
      kept == listBody) {
    *reused = true;
  } else {
    if (Exists() && !Remove()) {
      *error = "cannot remove the download an earlier run kept in " + path_;
      return false;
    }
    if (!CreateFolder(folder.c_str())) {
      *error = CannotWrite(folder) + " (the folder for the downloads)";
      return false;
    }
    // The list goes in before any subfolder. A run that ends before this point leaves no matching
    // list, so the next one starts anew; one that ends later is taken up again, and the loop at
    // the end makes the folders still missing.
    if (!ReplaceSmallFile(path_ + "list", listBody)) {
      *error = CannotWrite(path_ + "list");
      return false;
    }
  }

  // What the listed files own: their bytes and tags and the folders on the way to them.
  std::set<std::string> ownFiles = {"list"};
  std::set<std::string> ownFolders;
  for (const char* part : {"files", "tags"}) {
    ownFolders.insert(part);
    for (const ListedFile& file : files) {
      const std::string rel = std::string(part) + "/" + file.path;
      ownFiles.insert(rel);
      // The search starts behind "files/" or "tags/", so each slash found lies in the listed path.
      // For files/a/b/c.bin it adds files/a and files/a/b.
      for (size_t slash = rel.find('/', std::string(part).size() + 1); slash != std::string::npos;
           slash = rel.find('/', slash + 1))
        ownFolders.insert(rel.substr(0, slash));
    }
  }
  if (*reused) {
    std::vector<fs::path> strays;
    std::error_code ec;
    // Strays are noted during the walk and removed after it, so that the removal does not disturb
    // the iterator.
    for (fs::recursive_directory_iterator it(fs::path(folder), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string rel = it->path().lexically_relative(fs::path(folder)).generic_string();
      // The type is that of the entry itself, not of a link's target, so a link under a listed
      // name is a stray even when it points to a regular file.
      const fs::file_type type = it->symlink_status(ec).type();
      const bool owned = (type == fs::file_type::regular && ownFiles.count(rel) != 0) ||
                         (type == fs::file_type::directory && ownFolders.count(rel) != 0);
      if (owned) continue;
      strays.push_back(it->path());
      // A stray folder is removed whole later, so what lies in it needs no entry of its own.
      if (type == fs::file_type::directory) it.disable_recursion_pending();
    }
    if (ec) {
      *error = "cannot look through " + path_ + ": " + ec.message();
      return false;
    }
    for (const fs::path& stray : strays) {
      std::error_code removing;
      fs::remove_all(stray, removing);
      if (removing) {
        *error = "cannot remove " + stray.string() + " from the kept download: " + removing.message();
        return false;
      }
    }
  }
  // The set is sorted and a parent's name is a prefix of its children's, so files/a is made before
  // files/a/b.
  for (const std::string& own : ownFolders) {
    const std::string local = path_ + Native(own);
    if (KindOfPath(local.c_str()) == PathKind::kFolder) continue;
    if (!CreateFolder(local.c_str())) {
      *error = CannotWrite(local) + " (a folder for the downloads)";
      return false;
    }
  }
  return true;
}

bool PartialDownload::Remove()
{
  std::error_code ec;
  fs::remove_all(fs::path(path_.substr(0, path_.size() - 1)), ec);
  // A folder that was not there to begin with counts as removed.
  return !ec && !Exists();
}

std::string PartialDownload::KeptTag(const ListedFile& file) const
{
  std::string tag;
  // A tag that is missing, unreadable or over the limit reads as none.
  if (!ReadSmallFile(Local("tags", file.path), kMaxTagBytes, &tag)) return std::string();
  return tag;
}

bool PartialDownload::KeepTag(const ListedFile& file, const std::string& etag) const
{
  // The limit is the one KeptTag reads with, so a tag that was stored is not refused for its
  // length later.
  return etag.size() <= kMaxTagBytes && ReplaceSmallFile(Local("tags", file.path), etag);
}

bool PartialDownload::Forget(const ListedFile& file) const
{
  const std::string data = DataPath(file);
  const std::string tag = Local("tags", file.path);
  // The bytes go before the tag, so a failure between the two leaves a tag without bytes and not
  // bytes without their tag. What is already missing is passed over, so a call that failed can be
  // repeated.
  if (KindOfPath(data.c_str()) != PathKind::kMissing && !DeleteOneFile(data.c_str())) return false;
  if (KindOfPath(tag.c_str()) != PathKind::kMissing && !DeleteOneFile(tag.c_str())) return false;
  return true;
}

}  // namespace kdx::tools
