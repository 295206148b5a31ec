// Whole-file replacement through a flushed temporary file renamed over its target, the copy
// that uses it, file digests and the removal of temporary files left by an interrupted process.
#include "store/atomic_file.h"

#include <cstring>

#include "common/crc.h"
#include "common/paths.h"
#include "platform/file_calls.h"
#include "store/fs_helpers.h"
#include "store/stretch_read.h"

namespace kdx {
namespace {

constexpr size_t kPrefixLength = sizeof kTemporaryPrefix - 1;
// Copies and digests move the bytes through a buffer of this size on the stack: no heap block,
// so an allocation failure elsewhere never turns into a failed copy.
constexpr size_t kCopyChunk = 64 * 1024;

// Offset of the file name in path: just after its last separator of either kind.
size_t NameOffset(const char* path)
{
  size_t offset = 0;
  for (size_t i = 0; path[i] != '\0'; ++i) {
    if (IsAnySeparator(path[i])) offset = i + 1;
  }
  return offset;
}

// The folder part of path (with its separator) into out, or "." when path holds none.
bool FolderOf(const char* path, char* out, size_t outSize)
{
  const size_t offset = NameOffset(path);
  if (offset == 0) return JoinPath(out, outSize, {"."});
  if (offset >= outSize) return false;
  std::memcpy(out, path, offset);
  out[offset] = '\0';
  return true;
}

// Flushes and closes the written temporary file, renames it over target and flushes target's
// folder. On a failure before the rename the temporary file is deleted.
bool CommitTemporary(FileHandle file, const char* temporary, const char* target)
{
  const bool flushed = FileFlush(file);
  const bool closed = FileClose(file);
  if (!flushed || !closed) {
    DeleteFileForced(temporary);
    return false;
  }
  // A read-only target would refuse to be replaced on Windows; a missing one is no reason to stop.
  (void)SetAttributesNormal(target);
  if (!RenameReplacing(temporary, target)) {
    DeleteFileForced(temporary);
    return false;
  }
  char folder[kPathSlotSize];
  return FolderOf(target, folder, sizeof folder) && FlushFolder(folder);
}

// Creates the temporary file, which is always a new file: one of that name left by an ended
// process (or planted as a link) is deleted first, the link as the link, and the name is made
// anew; a name taken again in between is a failure, never a file written through. With
// makeFolders the target's folders are made when the first attempt fails.
FileHandle CreateTemporary(const char* temporary, const char* target, bool makeFolders)
{
  FileHandle file = FileOpenWrite(temporary);
  if (file != nullptr) return file;
  DeleteFileForced(temporary);
  if (makeFolders) (void)MakeDirectories(target);
  return FileOpenWrite(temporary);
}

// The write-back's way past a target that another program holds open so that it cannot be
// replaced by a rename (a scanner that opened it without delete sharing, on Windows): the
// bytes are written into the target itself. The build's backup and marker put the old file
// back should the process end halfway, as they do for a renamed-in file; the caller flushes it
// with the other files of the build. False when the target is not held so, or the write fails.
bool RewriteHeldTarget(const char* path, const void* head, size_t headSize, const void* tail, size_t tailSize)
{
  FileHandle file = OpenHeldForRewrite(path);
  if (file == nullptr) return false;
  const bool written = (headSize == 0 || FileWrite(file, head, headSize) == headSize) &&
                       (tailSize == 0 || FileWrite(file, tail, tailSize) == tailSize);
  return FileClose(file) && written;
}

// Ends a failed write: the temporary file is closed and deleted.
bool Abandon(FileHandle file, const char* temporary)
{
  (void)FileClose(file);
  DeleteFileForced(temporary);
  return false;
}

// Reads exactly length bytes of file in pieces, handing each to sink(piece, n), and gives their
// digest. False on a short read or when sink answers false.
template <typename Sink>
bool ReadThrough(FileHandle file, uint64_t length, FileDigest* digest, Sink&& sink)
{
  unsigned char buffer[kCopyChunk];
  uint32_t crc = 0xFFFFFFFFu;
  uint64_t left = length;
  while (left > 0) {
    const size_t want = left < kCopyChunk ? static_cast<size_t>(left) : kCopyChunk;
    if (FileRead(file, buffer, want) != want) return false;
    crc = Crc32(buffer, want, crc);
    if (!sink(buffer, want)) return false;
    left -= want;
  }
  digest->size = length;
  digest->crc = crc;
  return true;
}

}  // namespace

bool IsTemporaryName(const char* name)
{
  return name != nullptr && std::strncmp(name, kTemporaryPrefix, kPrefixLength) == 0;
}

bool TemporaryPathOf(const char* target, char* out, size_t outSize)
{
  if (out == nullptr || outSize == 0) return false;
  out[0] = '\0';
  if (target == nullptr) return false;
  const size_t offset = NameOffset(target);
  if (target[offset] == '\0') return false;
  char folder[kPathSlotSize];
  if (offset >= sizeof folder) return false;
  std::memcpy(folder, target, offset);
  folder[offset] = '\0';
  return JoinPath(out, outSize, {folder, kTemporaryPrefix, target + offset});
}

bool WriteFileReplacing(const char* path, const void* bytes, size_t size)
{
  return WriteFileReplacing(path, bytes, size, nullptr, 0);
}

bool WriteFileReplacing(const char* path, const void* head, size_t headSize, const void* tail, size_t tailSize,
                        Durability durability)
{
  if (path == nullptr || (head == nullptr && headSize != 0) || (tail == nullptr && tailSize != 0)) return false;
  char temporary[kPathSlotSize];
  if (!TemporaryPathOf(path, temporary, sizeof temporary)) return false;
  FileHandle file = CreateTemporary(temporary, path, false);
  if (file == nullptr) return false;
  // The whole file's room at once, before its bytes: its rename over the old file then has no
  // room left to choose, which on Linux (ext4) would start its writeback there and wait for the
  // disk, and the build's flush after the verification writes it out.
  (void)FileReserveSpace(file, uint64_t{headSize} + tailSize);
  if (headSize != 0 && FileWrite(file, head, headSize) != headSize) return Abandon(file, temporary);
  if (tailSize != 0 && FileWrite(file, tail, tailSize) != tailSize) return Abandon(file, temporary);
  if (durability == Durability::kNow) return CommitTemporary(file, temporary, path);
  if (!FileClose(file)) {
    DeleteFileForced(temporary);
    return false;
  }
  (void)SetAttributesNormal(path);
  if (!RenameReplacing(temporary, path)) {
    DeleteFileForced(temporary);
    return RewriteHeldTarget(path, head, headSize, tail, tailSize);
  }
  return true;
}

bool FlushFiles(const char* folder, const char* const* names, size_t count)
{
  if (folder == nullptr || (names == nullptr && count != 0)) return false;
  bool flushed = true;
  for (size_t i = 0; i < count; ++i) {
    char path[kPathSlotSize];
    if (names[i] == nullptr || !JoinPath(path, sizeof path, {folder, names[i]}) || !FlushFileAt(path)) flushed = false;
  }
  return FlushFolder(folder) && flushed;
}

bool ReplaceFileByCopy(const char* source, const char* target, const FileDigest* expected, FileDigest* copied)
{
  if (source == nullptr || target == nullptr) return false;
  char temporary[kPathSlotSize];
  if (!TemporaryPathOf(target, temporary, sizeof temporary)) return false;
  FileHandle in = FileOpenRead(source);
  if (in == nullptr) return false;
  uint64_t length = 0;
  if (!FileSize(in, &length) || (expected != nullptr && expected->size != length)) {
    (void)FileClose(in);
    return false;
  }
  // As a plain copy does, the target's folders are made when they are missing.
  FileHandle out = CreateTemporary(temporary, target, true);
  if (out == nullptr) {
    (void)FileClose(in);
    return false;
  }
  FileDigest digest;
  const bool read = ReadThrough(in, length, &digest,
                                [out](const unsigned char* piece, size_t n) { return FileWrite(out, piece, n) == n; });
  (void)FileClose(in);
  if (!read || (expected != nullptr && expected->crc != digest.crc)) return Abandon(out, temporary);
  if (!CommitTemporary(out, temporary, target)) return false;
  if (copied != nullptr) *copied = digest;
  return true;
}

bool ReplaceFileByLink(const char* source, const char* target, const FileDigest* expected, FileDigest* linked,
                       StretchReader* reader)
{
  if (source == nullptr || target == nullptr) return false;
  char temporary[kPathSlotSize];
  // The flush comes first: a clean file costs it nothing, and it is not spent on a link's
  // change of the file's own entry, which the caller's flush of the folder makes durable. The
  // digest is read through the new name, of exactly the file that name holds.
  if (!TemporaryPathOf(target, temporary, sizeof temporary) || !FlushFileAt(source) || !LinkFileAs(source, temporary)) {
    return false;
  }
  FileDigest digest;
  if (!DigestOfFile(temporary, &digest, reader) ||
      (expected != nullptr && (expected->size != digest.size || expected->crc != digest.crc)) ||
      !RenameReplacing(temporary, target)) {
    DeleteFileForced(temporary);
    return false;
  }
  // A rename of one name of a file over another name of the same file (a target that already
  // was this file) changes nothing and leaves the temporary name.
  if (PathExists(temporary)) DeleteFileForced(temporary);
  if (linked != nullptr) *linked = digest;
  return true;
}

Replacement ReplaceFileByLinkOrCopy(const char* source, const char* target, const FileDigest* expected,
                                    FileDigest* done, StretchReader* reader)
{
  if (ReplaceFileByLink(source, target, expected, done, reader)) return Replacement::kLinked;
  return ReplaceFileByCopy(source, target, expected, done) ? Replacement::kCopied : Replacement::kFailed;
}

bool DigestOfFile(const char* path, FileDigest* digest, StretchReader* reader)
{
  if (path == nullptr || digest == nullptr) return false;
  FileHandle file = FileOpenRead(path);
  if (file == nullptr) return false;
  uint64_t length = 0;
  FileDigest found;
  bool read = FileSize(file, &length);
  if (read && reader != nullptr) {
    // The same reads of kCopyChunk bytes from the start, made by the reader's workers.
    static_assert(StretchReader::kDigestReadBytes == kCopyChunk, "a shared digest reads as a plain one does");
    StretchedSpan span;
    span.file = file;
    span.length = length;
    reader->Read(&span, 1);
    read = !span.readFailed;
    found = FileDigest{length, span.crc};
  } else if (read) {
    read = ReadThrough(file, length, &found, [](const unsigned char*, size_t) { return true; });
  }
  (void)FileClose(file);
  if (!read) return false;
  *digest = found;
  return true;
}

void RemoveLeftoverTemporaries(const char* folder)
{
  if (folder == nullptr) return;
  FindEntry entry;
  FindHandle find = FindFirstEntry(folder, &entry);
  if (find == nullptr) return;
  do {
    if (entry.isDirectory || !IsTemporaryName(entry.name)) continue;
    char path[kPathSlotSize];
    if (JoinPath(path, sizeof path, {folder, entry.name})) DeleteFileForced(path);
  } while (FindNextEntry(find, &entry));
  FindCloseEntry(find);
}

}  // namespace kdx
