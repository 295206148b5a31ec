// The build marker's encoding and tests, and the writing and removal of the marker file.
#include "pipeline/build_marker.h"

#include <cstring>

#include "common/bytes.h"
#include "common/crc.h"
#include "common/memory.h"
#include "common/paths.h"
#include "platform/file_calls.h"
#include "store/layout.h"

namespace kdx {
namespace {

// Turns the backed-up names and their digests into one checksummed block, reads such a block back,
// and keeps it as a file in the backup folder. Encoding makes two passes over the names: the first
// tests and sizes, the second fills the allocated block. The check walks the entries through
// NextBuildMarkerEntry, the same step that hands them out one by one, so both follow one set of
// bounds. FitName judges names in both directions, so a name refused on reading is never written
// either. Nothing is kept in memory between calls.
constexpr uint8_t kMagic[4] = {'B', 'M', 'R', 'K'};
constexpr size_t kOffVersion = 4;
constexpr size_t kOffCount = 8;
constexpr size_t kOffCrc = 12;
constexpr size_t kEntryOffSizeLow = 4;
constexpr size_t kEntryOffSizeHigh = 8;
constexpr size_t kEntryOffCrc = 12;
static_assert(kOffCrc + 4 == kBuildMarkerHeaderSize && kEntryOffCrc + 4 == kBuildMarkerEntryHeaderSize,
              "the marker's header and entry header are 16 bytes each");

// A name the marker can carry: a plain file name of the backup and the live folder.
bool FitName(const char* name, size_t length)
{
  // Length comes first, so name[0] is read only when there is a character. It is also what bounds
  // the name: one read from a marker has no terminator.
  if (length == 0 || length > kLongestMarkerName) return false;
  if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')) return false;
  for (size_t i = 0; i < length; ++i) {
    // A NUL inside the counted length would cut the name short once it is used as a C string, and
    // a separator would lead out of the folder it is joined to.
    if (name[i] == '\0' || IsAnySeparator(name[i])) return false;
  }
  return true;
}

}  // namespace

bool EncodeBuildMarker(const char* names, size_t usedLength, const FileDigest* digests, size_t count, uint8_t** block,
                       size_t* size)
{
  if (block == nullptr || size == nullptr) return false;
  if (count != 0 && (names == nullptr || digests == nullptr)) return false;
  const uint64_t wideCount = count;  // the count field is 32 bits wide
  if ((wideCount >> 32) != 0) return false;
  // First pass: every name is fit and the names are exactly count.
  size_t total = kBuildMarkerHeaderSize;
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    if (offset >= usedLength) return false;
    const void* end = std::memchr(names + offset, '\0', usedLength - offset);
    if (end == nullptr) return false;
    const size_t length = static_cast<size_t>(static_cast<const char*>(end) - (names + offset));
    if (!FitName(names + offset, length)) return false;
    total += kBuildMarkerEntryHeaderSize + length;  // at most count * 275 bytes: no wrap
    offset += length + 1;
  }
  if (offset != usedLength) return false;

  auto* bytes = static_cast<uint8_t*>(Allocate(total));
  if (bytes == nullptr) return false;
  std::memcpy(bytes, kMagic, sizeof kMagic);
  StoreU32(bytes + kOffVersion, kBuildMarkerFormatVersion);
  StoreU32(bytes + kOffCount, static_cast<uint32_t>(count));
  size_t at = kBuildMarkerHeaderSize;
  offset = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t length = std::strlen(names + offset);
    StoreU32(bytes + at, static_cast<uint32_t>(length));
    StoreU32(bytes + at + kEntryOffSizeLow, static_cast<uint32_t>(digests[i].size));
    StoreU32(bytes + at + kEntryOffSizeHigh, static_cast<uint32_t>(digests[i].size >> 32));
    StoreU32(bytes + at + kEntryOffCrc, digests[i].crc);
    std::memcpy(bytes + at + kBuildMarkerEntryHeaderSize, names + offset, length);
    at += kBuildMarkerEntryHeaderSize + length;
    offset += length + 1;
  }
  StoreU32(bytes + kOffCrc, Crc32(bytes + kBuildMarkerHeaderSize, total - kBuildMarkerHeaderSize));
  *block = bytes;
  *size = total;
  return true;
}

bool NextBuildMarkerEntry(const uint8_t* bytes, size_t size, size_t* offset, BuildMarkerEntry* entry)
{
  if (bytes == nullptr || offset == nullptr || entry == nullptr) return false;
  const size_t at = *offset;
  // Compared by subtraction so that no sum can wrap. With size 40 and offset 16, 24 bytes remain,
  // 16 go to the entry header, and a name length above 8 is refused below.
  if (at > size || kBuildMarkerEntryHeaderSize > size - at) return false;
  const uint32_t length = LoadU32(bytes + at);
  if (length > size - at - kBuildMarkerEntryHeaderSize) return false;
  const char* name = reinterpret_cast<const char*>(bytes + at + kBuildMarkerEntryHeaderSize);
  if (!FitName(name, length)) return false;
  // Entry and offset change only from here on, after every test has passed.
  entry->name = name;
  entry->nameLength = length;
  const uint64_t high = LoadU32(bytes + at + kEntryOffSizeHigh);
  entry->digest.size = high << 32 | LoadU32(bytes + at + kEntryOffSizeLow);
  entry->digest.crc = LoadU32(bytes + at + kEntryOffCrc);
  *offset = at + kBuildMarkerEntryHeaderSize + length;
  return true;
}

bool CheckBuildMarker(const uint8_t* bytes, size_t size, uint32_t* count)
{
  if (bytes == nullptr || size < kBuildMarkerHeaderSize) return false;
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return false;
  if (LoadU32(bytes + kOffVersion) != kBuildMarkerFormatVersion) return false;
  const uint32_t crc = Crc32(bytes + kBuildMarkerHeaderSize, size - kBuildMarkerHeaderSize);
  if (LoadU32(bytes + kOffCrc) != crc) return false;
  const uint32_t entries = LoadU32(bytes + kOffCount);
  size_t offset = kBuildMarkerHeaderSize;
  BuildMarkerEntry entry;
  // A count far too high costs little: the walk fails at the first entry that does not fit.
  for (uint32_t i = 0; i < entries; ++i) {
    if (!NextBuildMarkerEntry(bytes, size, &offset, &entry)) return false;
  }
  if (offset != size) return false;
  if (count != nullptr) *count = entries;
  return true;
}

bool BuildMarkerPath(const char* storeRoot, char* out, size_t outSize)
{
  return storeRoot != nullptr && JoinPath(out, outSize, {storeRoot, kBackupFolder, kBuildMarkerName});
}

bool BuildMarkerPresent(const char* storeRoot)
{
  char path[kPathSlotSize];
  return BuildMarkerPath(storeRoot, path, sizeof path) && PathExists(path);
}

bool WriteBuildMarker(const char* storeRoot, const char* names, size_t usedLength, const FileDigest* digests,
                      size_t count)
{
  char path[kPathSlotSize];
  if (!BuildMarkerPath(storeRoot, path, sizeof path)) return false;
  uint8_t* block = nullptr;
  size_t size = 0;
  // Encoding comes before the write, so a refused list leaves a marker already on disk untouched.
  if (!EncodeBuildMarker(names, usedLength, digests, count, &block, &size)) return false;
  const bool written = WriteFileReplacing(path, block, size);
  FreeAndNull(&block);
  return written;
}

bool RemoveBuildMarker(const char* storeRoot)
{
  char path[kPathSlotSize];
  char folder[kPathSlotSize];
  if (!BuildMarkerPath(storeRoot, path, sizeof path) || !JoinPath(folder, sizeof folder, {storeRoot, kBackupFolder})) {
    return false;
  }
  (void)SetAttributesNormal(path);
  if (!DeleteOneFile(path)) return false;
  // The marker is gone for every later reader; the flush only makes that last through a loss
  // of power, and a failed flush cannot bring the marker back.
  (void)FlushFolder(folder);
  return true;
}

}  // namespace kdx
