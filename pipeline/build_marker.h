// The build marker: a small file in "backup/" that says a build is under way and which backed-up
// files undo it. A build writes it once its backup is complete and flushed, before it changes
// any live file, and removes it when it has committed or finished its rollback. A marker found
// at process attach therefore means a build was interrupted (RecoverInterruptedBuild).
//
// File "backup/build.marker", little-endian, written whole through a temporary file:
//
//   offset  width  field
//   0       4      magic "BMRK"
//   4       4      u32 format version, 1
//   8       4      u32 entry count n
//   12      4      u32 CRC-32 of the bytes from offset 16 to the end of the file
//   16      ...    n entries, back to back:
//                    0   4  u32 name length L, 1 to 259
//                    4   4  u32 file size, low word
//                    8   4  u32 file size, high word
//                    12  4  u32 CRC-32 of the file's bytes
//                    16  L  the file name (no folder, no terminator, no separator, not "." or "..")
//
// Both CRC-32s are the library's own (from 0xFFFFFFFF, no final inversion). Nothing may follow
// the last entry; an entry count of 0 is valid (an empty live store).
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/atomic_file.h"

namespace kdx {

constexpr const char kBuildMarkerName[] = "build.marker";
constexpr size_t kBuildMarkerHeaderSize = 16;
constexpr size_t kBuildMarkerEntryHeaderSize = 16;
constexpr uint32_t kBuildMarkerFormatVersion = 1;
constexpr size_t kLongestMarkerName = 259;

// One entry of a checked marker; name points into the marker's bytes and is not terminated.
struct BuildMarkerEntry {
  const char* name = nullptr;
  size_t nameLength = 0;
  FileDigest digest;
};

// The marker of count files: names holds their names, each followed by its NUL, back to back
// in usedLength bytes; digests one digest per name, in the same order. Gives a new block
// (Allocate) that the caller releases. False when a name is unfit (see the layout), the names
// and count disagree, or there is no memory.
[[nodiscard]] bool EncodeBuildMarker(const char* names, size_t usedLength, const FileDigest* digests, size_t count,
                                     uint8_t** block, size_t* size);
// Tests a marker's bytes: magic, format version, CRC, every entry's lengths and name, and that
// the entries fill the file exactly. Gives the entry count.
[[nodiscard]] bool CheckBuildMarker(const uint8_t* bytes, size_t size, uint32_t* count);
// The entry at *offset of a checked marker (start at kBuildMarkerHeaderSize); moves *offset past
// it. False when no whole entry starts there.
bool NextBuildMarkerEntry(const uint8_t* bytes, size_t size, size_t* offset, BuildMarkerEntry* entry);

// storeRoot + "backup/" + kBuildMarkerName. False when it does not fit.
[[nodiscard]] bool BuildMarkerPath(const char* storeRoot, char* out, size_t outSize);
// True when a marker file exists under storeRoot.
bool BuildMarkerPresent(const char* storeRoot);
// Encodes and writes the marker (WriteFileReplacing). False when it could not be written whole.
[[nodiscard]] bool WriteBuildMarker(const char* storeRoot, const char* names, size_t usedLength,
                                    const FileDigest* digests, size_t count);
// Deletes the marker and flushes the backup folder. True when the file was deleted: that is the
// commit point, whatever the flush answers. False when it could not be deleted (or was missing).
[[nodiscard]] bool RemoveBuildMarker(const char* storeRoot);

}  // namespace kdx
