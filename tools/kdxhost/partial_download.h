// The download kept between update runs: one folder of a fixed name beside the store root,
// INSTALL/kdx-partial/, that holds
//   list        the file list it is for, as the server sent it;
//   files/PATH  each listed file as far as it came (PATH as listed, '/' made the separator);
//   tags/PATH   the ETag the server sent with the file's bytes, when it sent a strong one.
// A run whose list is the same byte for byte goes on from what is there; any other list, a
// server with nothing newer and a finished build remove the folder. Only the holder of the
// update lock (kdx-update.lock beside it) touches it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kdxhost/file_list.h"

namespace kdx::tools {

constexpr const char kPartialFolderName[] = "kdx-partial";
constexpr const char kUpdateLockName[] = "kdx-update.lock";

// Removes the download folders that clients before this one made beside the store root and
// left behind: kdx-download- and eight hexadecimal digits (a link of that name goes as the
// link). Answers how many went.
size_t RemoveStaleDownloadFolders(const std::string& installFolder);

class PartialDownload {
 public:
  // installFolder ends in a separator.
  explicit PartialDownload(const std::string& installFolder);

  const std::string& path() const { return path_; }  // ends in a separator
  bool Exists() const;

  // Readies the folder for a list. When it holds the same list it is kept (*reused), and
  // whatever in it belongs to no listed file (a temporary of a run that was ended, a link,
  // anything but a folder or a regular file where one is expected) is removed. Otherwise it is
  // removed and made anew with the list. False with *error when it cannot be made or written.
  bool Prepare(const std::string& listBody, const std::vector<ListedFile>& files, bool* reused, std::string* error);

  // Removes the folder with everything in it; false when anything stayed.
  bool Remove();

  // The local path of a listed file's bytes (its folders made by Prepare), and of its ETag.
  std::string DataPath(const ListedFile& file) const;

  // The ETag kept for a file ("" for none); Keep writes it anew (a temporary renamed over the
  // old), Forget removes the file's bytes and its ETag. False when the file system refused.
  std::string KeptTag(const ListedFile& file) const;
  bool KeepTag(const ListedFile& file, const std::string& etag) const;
  bool Forget(const ListedFile& file) const;

 private:
  std::string Local(const char* part, const std::string& listed) const;
  std::string path_;
};

}  // namespace kdx::tools
