// Update images applied to the slot table: image tests, bundles, the linked group and the
// record stream of UpdateRecords.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"
#include "common/version.h"
#include "engine/slot_table.h"
#include "format/update_record.h"

namespace kdx {

constexpr unsigned kMaxBundleDepth = 32;  // the outermost image is depth 0

// Tests the image (size, magic, lengths, minor fields, versions, CRC-32) and applies it where
// it lies: bundles walked, tables loaded from storeDirectory + fileName when first needed and
// stamped with the image's second version, records applied in order. Record payloads are
// descrambled in place, so an image is applied once. 0, DFE_BAD_DATA or DFE_READ_FAILED; what
// was applied before a failure stays applied.
[[nodiscard]] Result ApplyUpdateImage(ModuleSlot* slots, size_t slotCount,
                                      const DataVersion& currentVersion,
                                      const DataVersion& targetVersion, const char* storeDirectory,
                                      uint8_t* image, size_t imageSize);

// Tests, descrambles and applies one record (at least 12 bytes, its payload within the buffer
// the caller checked). Answers 12 + length, or 0 on failure.
[[nodiscard]] size_t ApplyUpdateRecord(ModuleSlot* slots, size_t slotCount, uint8_t* record);

}  // namespace kdx
