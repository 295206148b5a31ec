// Whole-file replacement that an interrupted process cannot leave cut short: the new bytes go
// into a temporary file in the target's folder, which is flushed and then renamed over the
// target, and the folder is flushed after the rename. A crash at any point leaves the target
// either as it was or wholly new; at worst a temporary file stays behind beside it.
//
// Every file the library writes into the live store ("zt822013/") or the backup folder
// ("backup/") is written this way: module files, the store's record, the backed-up and the
// restored files and the whole files installed by a build. A backed-up file is, where the file
// system allows, a second name of the live file (ReplaceFileByLink) rather than a copy: as no
// live file is ever written in place but through the one way below, which a file with a second
// name refuses, the backup keeps the bytes it had. The tables a build writes back and
// the record it merges are renamed in before they are flushed (Durability::kAtCommit): the
// marker of the build puts them back should the process end, and the build flushes them all
// once it has verified the store, before it commits. Filed packages and version-folder
// files are put in place the same way (ReplaceFileByCopy), so that a name planted where one is
// filed (a second name of another file, a link) is replaced and never written through, and a
// cut-short copy never takes a filed name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdx {

class StretchReader;

// The temporary file of a target is this prefix followed by the target's name, in the same
// folder: "zt822013/~new.zt100101.dll". The live store and the backup folder never hold such a
// name otherwise (the backup passes over live files named so): one found there is what is left
// of an interrupted replacement, and RemoveLeftoverTemporaries deletes it at the next attach.
constexpr const char kTemporaryPrefix[] = "~new.";

// True when the file name (no folder) begins with kTemporaryPrefix.
bool IsTemporaryName(const char* name);
// target's folder part + kTemporaryPrefix + target's name, into out (outSize bytes). False,
// with out empty, when target is null, names no file or the temporary path does not fit.
[[nodiscard]] bool TemporaryPathOf(const char* target, char* out, size_t outSize);

// When a replacement reaches stable storage. kNow: the temporary file is flushed before the
// rename and the folder after it, so the call returns with the new bytes durable. kAtCommit: the
// temporary file is renamed over the target unflushed and the caller makes it durable later with
// FlushFiles, before it relies on it; until then a crash may leave the target cut short or
// empty, so only a writer that can put the old file back may ask for it (the build's write-back,
// whose backup and marker do that, and which flushes the store once it has verified it). Such a
// writer also takes the one way past a target that another program holds open so that no
// rename can replace it (on Windows, opened without delete sharing): the bytes are written into
// the target in place, and a failure then may leave it cut short, for the backup to put back.
enum class Durability { kNow, kAtCommit };

// Replaces the file at path by the size bytes (any earlier read-only mark is cleared first).
// The folder must exist. The temporary file is always created anew, never opened through a
// link: one left behind is deleted first (a link as the link). A link at path itself is
// replaced by the rename, its target left alone. False on any failure: path then holds its old
// contents (or is still missing; with kAtCommit see above), and the temporary file has been
// deleted as far as that was possible. A failure to flush the folder after the rename also
// answers false, though path already holds the new bytes.
[[nodiscard]] bool WriteFileReplacing(const char* path, const void* bytes, size_t size);
// The same with the new contents given in two parts, written one after the other (a module
// file's header and its records, without joining them in one block first).
[[nodiscard]] bool WriteFileReplacing(const char* path, const void* head, size_t headSize, const void* tail,
                                      size_t tailSize, Durability durability = Durability::kNow);

// Flushes folder + names[i] for each of the count names to stable storage, and then the
// folder's entries: what kAtCommit replacements left to the caller. Every flush is tried; false
// when any of them fails.
[[nodiscard]] bool FlushFiles(const char* folder, const char* const* names, size_t count);

// The length and CRC-32 (the library's form: from 0xFFFFFFFF, no final inversion) of a file's
// bytes.
struct FileDigest {
  uint64_t size = 0;
  uint32_t crc = 0;
};

// Replaces target by a copy of source, as WriteFileReplacing does; when the temporary file
// cannot be created, target's folders are made and the copy is tried once more. When expected is
// not null the bytes read from source must have that length and CRC-32, or nothing is replaced.
// When copied is not null it receives the digest of the bytes copied. False on any failure, with
// target as it was (or already new when only the folder flush failed).
[[nodiscard]] bool ReplaceFileByCopy(const char* source, const char* target, const FileDigest* expected,
                                     FileDigest* copied);

// Replaces target by a second name of source's file (LinkFileAs), put in place as a copy is:
// made under the temporary name and renamed over target. The file's bytes are flushed to
// stable storage first and then read through for their digest, which must equal expected when
// that is not null and goes to *linked when that is not null; the entry of the new name is not
// flushed: the caller flushes target's folder once for all the names it made. No byte is copied,
// so target shares every later change made to the file in place: only for a file that nothing
// writes in place (every replacement of a store file renames a new one in). A target that
// already is a name of source's file stays as it is. False, with target as it was and no
// temporary left, when source cannot be flushed or read, its bytes are not the expected ones or
// the file system gives it no second name.
// With a reader, the digest's reads are shared among its workers (StretchReader); every other
// call is made on the calling thread, in the same order.
[[nodiscard]] bool ReplaceFileByLink(const char* source, const char* target, const FileDigest* expected,
                                     FileDigest* linked, StretchReader* reader = nullptr);

// How ReplaceFileByLinkOrCopy put its target in place.
enum class Replacement { kFailed, kLinked, kCopied };
// ReplaceFileByLink, and where that fails ReplaceFileByCopy. After kLinked the caller flushes
// target's folder before it relies on the new name.
[[nodiscard]] Replacement ReplaceFileByLinkOrCopy(const char* source, const char* target, const FileDigest* expected,
                                                  FileDigest* done, StretchReader* reader = nullptr);

// The digest of the file at path, read through in pieces of 64 KiB: one after another, or with
// a reader in stretches that its workers share (the file is opened, sized and closed on the
// calling thread). False when it cannot be opened or read.
[[nodiscard]] bool DigestOfFile(const char* path, FileDigest* digest, StretchReader* reader = nullptr);

// Deletes every file of folder (ending in a separator) whose name begins with
// kTemporaryPrefix; sub-folders are not looked into. Failures are passed over.
void RemoveLeftoverTemporaries(const char* folder);

}  // namespace kdx
