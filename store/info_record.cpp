// The store information record: its 56-byte encoding, the 40-byte legacy form and its
// conversion, and the read, write, count and merge operations on the record file.
#include "store/info_record.h"

#include <cstdint>

#include "common/version.h"
#include "common/bytes.h"
#include "common/memory.h"
#include "platform/file_calls.h"
#include "platform/system.h"
#include "store/atomic_file.h"

namespace kdx {
namespace {

// Offsets of the 56-byte record.
constexpr size_t kOffSize = 0;
constexpr size_t kOffReserved1 = 4;
constexpr size_t kOffChecksum = 8;
constexpr size_t kOffReserved2 = 12;
constexpr size_t kOffCurrentVersion = 16;
constexpr size_t kOffBaseVersion = 32;
constexpr size_t kOffFailedBuildCount = 48;
constexpr size_t kOffStamp = 52;
static_assert(kOffStamp + 4 == kInfoRecordSize && kInfoRecordSize == 56, "the record is 56 bytes");

// Offsets of the 40-byte legacy record; its checksum covers the nine words from offset 4.
constexpr size_t kLegacyOffChecksum = 0;
constexpr size_t kLegacyOffCurrentVersion = 4;
constexpr size_t kLegacyOffBaseVersion = 20;
constexpr size_t kLegacyOffFailedBuildCount = 36;
static_assert(kLegacyOffFailedBuildCount + 4 == kLegacyInfoRecordSize && kLegacyInfoRecordSize == 40,
              "the legacy record is 40 bytes");

// The record file is 56 bytes; a length beyond this is not a record file, and asking the heap
// for it would only stall or exhaust the host's address space.
constexpr uint64_t kLongestRecordFile = uint64_t{1} << 30;
static_assert(kLongestRecordFile <= SIZE_MAX, "any accepted length fits a size_t");

constexpr uint32_t kStampWhenNoClock = 0x440;  // 2000-01-01 00:00:00

struct LegacyInfoRecord {
  uint32_t checksum = 0;
  DataVersion currentVersion;
  DataVersion baseVersion;
  uint32_t failedBuildCount = 0;
};

uint32_t VersionSum(const DataVersion& v) { return v.major + v.minor + v.build + v.serial; }

// Reads the first 40 bytes of the file at path as a legacy record and tests its sum.
// 0, DFE_READ_FAILED (cannot open, or fewer than 40 bytes) or DFE_BAD_DATA.
Result ReadLegacyInfoRecord(const char* path, LegacyInfoRecord* legacy)
{
  FileHandle file = FileOpenRead(path);
  if (file == nullptr) return DFE_READ_FAILED;
  uint8_t bytes[kLegacyInfoRecordSize];
  const size_t got = FileRead(file, bytes, sizeof bytes);
  (void)FileClose(file);
  if (got != sizeof bytes) return DFE_READ_FAILED;

  LegacyInfoRecord read;
  read.checksum = LoadU32(bytes + kLegacyOffChecksum);
  read.currentVersion = LoadVersion(bytes + kLegacyOffCurrentVersion);
  read.baseVersion = LoadVersion(bytes + kLegacyOffBaseVersion);
  read.failedBuildCount = LoadU32(bytes + kLegacyOffFailedBuildCount);
  const uint32_t sum = VersionSum(read.currentVersion) + VersionSum(read.baseVersion) + read.failedBuildCount;
  if (sum != read.checksum) return DFE_BAD_DATA;
  *legacy = read;
  return 0;
}

// Reads the file at path in the legacy form into record, as a 56-byte record stamped with the
// time of reading and carrying its checksum. The file itself is left as it is: it takes the
// 56-byte form at the next write. On failure record is unchanged.
Result ConvertLegacyInfoRecord(const char* path, StoreInfoRecord* record)
{
  LegacyInfoRecord legacy;
  const Result result = ReadLegacyInfoRecord(path, &legacy);
  if (result != 0) return result;
  StoreInfoRecord converted;
  converted.size = kInfoRecordSize;
  converted.currentVersion = legacy.currentVersion;
  converted.baseVersion = legacy.baseVersion;
  converted.failedBuildCount = legacy.failedBuildCount;
  converted.stamp = PackStamp();
  converted.checksum = InfoRecordChecksum(converted);
  *record = converted;
  return 0;
}

}  // namespace

void EncodeInfoRecord(const StoreInfoRecord& record, uint8_t out[kInfoRecordSize])
{
  StoreU32(out + kOffSize, record.size);
  StoreU32(out + kOffReserved1, record.reserved1);
  StoreU32(out + kOffChecksum, record.checksum);
  StoreU32(out + kOffReserved2, record.reserved2);
  StoreVersion(out + kOffCurrentVersion, record.currentVersion);
  StoreVersion(out + kOffBaseVersion, record.baseVersion);
  StoreU32(out + kOffFailedBuildCount, record.failedBuildCount);
  StoreU32(out + kOffStamp, record.stamp);
}

void DecodeInfoRecord(const uint8_t in[kInfoRecordSize], StoreInfoRecord* record)
{
  record->size = LoadU32(in + kOffSize);
  record->reserved1 = LoadU32(in + kOffReserved1);
  record->checksum = LoadU32(in + kOffChecksum);
  record->reserved2 = LoadU32(in + kOffReserved2);
  record->currentVersion = LoadVersion(in + kOffCurrentVersion);
  record->baseVersion = LoadVersion(in + kOffBaseVersion);
  record->failedBuildCount = LoadU32(in + kOffFailedBuildCount);
  record->stamp = LoadU32(in + kOffStamp);
}

uint32_t InfoRecordChecksum(const StoreInfoRecord& record)
{
  return record.size + record.reserved1 + record.reserved2 + VersionSum(record.currentVersion) +
         VersionSum(record.baseVersion) + record.failedBuildCount + record.stamp;
}

Result ReadInfoRecord(const char* path, StoreInfoRecord* record)
{
  if (path == nullptr || record == nullptr || record->size != kInfoRecordSize) return DFE_INVALID_ARG;

  FileHandle file = FileOpenRead(path);
  if (file == nullptr) return DFE_READ_FAILED;
  uint64_t length = 0;
  if (!FileSize(file, &length)) {
    (void)FileClose(file);
    return DFE_READ_FAILED;
  }
  if (length < kInfoRecordSize) {
    (void)FileClose(file);
    return ConvertLegacyInfoRecord(path, record);
  }
  if (length > kLongestRecordFile) {
    (void)FileClose(file);
    return DFE_NO_MEMORY;
  }

  const size_t size = static_cast<size_t>(length);
  auto* buffer = static_cast<uint8_t*>(Allocate(size));
  if (buffer == nullptr) {
    (void)FileClose(file);
    return DFE_NO_MEMORY;
  }
  const size_t got = FileRead(file, buffer, size);
  (void)FileClose(file);
  if (got != size) {
    FreeAndNull(&buffer);
    return DFE_READ_FAILED;
  }

  // Every whole word of the file is summed, the checksum word counted as 0; a tail of one to
  // three bytes lies outside the sum.
  const uint32_t stored = LoadU32(buffer + kOffChecksum);
  StoreU32(buffer + kOffChecksum, 0);
  uint32_t sum = 0;
  for (size_t off = 0; size - off >= 4; off += 4) sum += LoadU32(buffer + off);
  if (sum != stored) {
    FreeAndNull(&buffer);
    // A damaged record may still be a legacy one.
    return ConvertLegacyInfoRecord(path, record);
  }

  DecodeInfoRecord(buffer, record);
  record->size = kInfoRecordSize;
  FreeAndNull(&buffer);
  return 0;
}

Result WriteInfoRecord(const char* path, StoreInfoRecord* record, Durability durability)
{
  if (path == nullptr || record == nullptr || record->size < kInfoRecordSize) return DFE_INVALID_ARG;

  record->size = kInfoRecordSize;
  record->reserved1 = 0;
  record->checksum = 0;
  record->reserved2 = 0;
  record->checksum = InfoRecordChecksum(*record);
  uint8_t bytes[kInfoRecordSize];
  EncodeInfoRecord(*record, bytes);

  // Written beside the old record and renamed over it: the file is never left cut short.
  if (!WriteFileReplacing(path, bytes, sizeof bytes, nullptr, 0, durability)) return DFE_WRITE_FAILED;
  return 0;
}

Result IncrementFailedBuildCount(const char* path)
{
  StoreInfoRecord record;
  record.size = kInfoRecordSize;
  const Result result = ReadInfoRecord(path, &record);
  if (result != 0) return result;
  record.failedBuildCount += 1;
  return WriteInfoRecord(path, &record);
}

Result ResetFailedBuildCount(const char* path)
{
  StoreInfoRecord record;
  record.size = kInfoRecordSize;
  const Result result = ReadInfoRecord(path, &record);
  if (result != 0) return result;
  record.failedBuildCount = 0;
  return WriteInfoRecord(path, &record);
}

Result MergeInfoRecord(const char* storePath, const char* incomingPath, Durability durability)
{
  StoreInfoRecord incoming;
  incoming.size = kInfoRecordSize;
  const Result result = ReadInfoRecord(incomingPath, &incoming);
  if (result != 0) return result;

  StoreInfoRecord store;
  store.size = kInfoRecordSize;
  if (ReadInfoRecord(storePath, &store) != 0) {
    store = incoming;
  } else {
    store.currentVersion = incoming.currentVersion;
    store.baseVersion = incoming.baseVersion;
    store.stamp = incoming.stamp;
  }
  return WriteInfoRecord(storePath, &store, durability);
}

uint32_t PackStamp()
{
  LocalTime now{};
  if (!GetLocalTime(&now)) return kStampWhenNoClock;
  const uint32_t year = now.year < 2000 ? 0u : static_cast<uint32_t>(now.year - 2000) % 64u;
  const auto field = [](int value, uint32_t mask) { return static_cast<uint32_t>(value) & mask; };
  return year | field(now.month, 0xF) << 6 | field(now.day, 0x1F) << 10 | field(now.hour, 0x1F) << 15 |
         field(now.minute, 0x3F) << 20 | field(now.second, 0x3F) << 26;
}

}  // namespace kdx
