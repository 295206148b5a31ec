// The store information record "zt100170.dll": 56 bytes (an older form has 40), and the
// operations the library runs on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"
#include "common/version.h"
#include "store/atomic_file.h"

namespace kdx {

constexpr size_t kInfoRecordSize = 56;
constexpr size_t kLegacyInfoRecordSize = 40;

// The record in memory; the file holds the same fields little-endian at offsets 0, 4, 8, 12,
// 16 (currentVersion), 32 (baseVersion), 48, 52.
struct StoreInfoRecord {
  uint32_t size = 0;  // 56
  uint32_t reserved1 = 0;
  uint32_t checksum = 0;  // wrap-around sum of the 14 words, this one counted as 0
  uint32_t reserved2 = 0;
  DataVersion currentVersion;
  DataVersion baseVersion;
  uint32_t failedBuildCount = 0;
  uint32_t stamp = 0;  // packed local date and time
};

// Field-by-field encoding of the 56 bytes, and its inverse.
void EncodeInfoRecord(const StoreInfoRecord& record, uint8_t out[kInfoRecordSize]);
void DecodeInfoRecord(const uint8_t in[kInfoRecordSize], StoreInfoRecord* record);
// The wrap-around sum of the 14 words with checksum counted as 0.
uint32_t InfoRecordChecksum(const StoreInfoRecord& record);

// Reads the record at path into record (whose size must be 56); a damaged or short file is
// tried in the 40-byte legacy form. 0, DFE_INVALID_ARG, DFE_READ_FAILED, DFE_NO_MEMORY or
// DFE_BAD_DATA; on failure record is unchanged. The record read carries checksum 0.
[[nodiscard]] Result ReadInfoRecord(const char* path, StoreInfoRecord* record);
// Normalises record (size 56, reserved and checksum set) and writes its 56 bytes through a
// temporary file renamed over the old one: a failed or interrupted write leaves the old file.
// 0, DFE_INVALID_ARG (size below 56) or DFE_WRITE_FAILED.
[[nodiscard]] Result WriteInfoRecord(const char* path, StoreInfoRecord* record,
                                     Durability durability = Durability::kNow);
[[nodiscard]] Result IncrementFailedBuildCount(const char* path);
[[nodiscard]] Result ResetFailedBuildCount(const char* path);
// The store's record takes the incoming versions and stamp (keeping its failedBuildCount), or
// becomes a copy of the incoming record when its own cannot be read. The build merges with
// Durability::kAtCommit, like its other writes, and flushes the store before it commits.
[[nodiscard]] Result MergeInfoRecord(const char* storePath, const char* incomingPath,
                                     Durability durability = Durability::kNow);
// The local date and time in the packed stamp layout; 0x440 when it cannot be had.
uint32_t PackStamp();

}  // namespace kdx
