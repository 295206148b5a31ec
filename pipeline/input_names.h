// Names of received files as the update build and the build entry take them apart: the store
// record's name at a path's end, the file name after the last separator, and names that must
// not be written into a folder.
#pragma once

#include <cstddef>

namespace kdx {

// True when the last 12 characters of path (len characters) are "zt100170.dll", letter case
// aside; a shorter path never matches.
bool EndsWithRecordName(const char* path, size_t len);
// True when the first 12 characters of name are "zt100170.dll", letter case aside.
bool StartsWithRecordName(const char* name, size_t len);

// What a kPathSeparator at a path's first character is to FileNameOffset. The build entry reads
// it as the end of a (root) folder: a separator and "x" give the name "x". The update build
// reads it as part of the name: the whole path is the name, which then fails the tests of a
// plain name.
enum class LeadingSeparator { kEndsAFolder, kIsPartOfTheName };

// The offset of the file name in path (len characters): just after the last kPathSeparator,
// looking from the last character back to the first (kEndsAFolder) or to the second
// (kIsPartOfTheName); 0 (the whole path) when there is none there.
size_t FileNameOffset(const char* path, size_t len, LeadingSeparator leading);
// True when path (len characters) holds a kPathSeparator.
bool HasSeparator(const char* path, size_t len);

// True when a received name, appended to a folder path, could name something outside that
// folder: it is empty, ".", "..", or holds a separator of either kind.
bool NameLeavesFolder(const char* name, size_t len);
// NameLeavesFolder, and also a name the file system would not keep as written or that names a
// device (FileSystemKeepsName: on Windows a trailing dot or space, one of <>:"|?*, a control
// character, CON, NUL, COM1 and the like).
bool NameUnfitToFile(const char* name, size_t len);

}  // namespace kdx
