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
//
// The slot table carries the versions of one build: an image (nested or not) whose second
// version is not newer than the version already stamped on a loaded slot it names (any of the
// five for the linked group) has been applied in this build, or was overtaken by a newer one,
// and is passed over like a bundle entry that is not newer than the current version. Images of
// one table with ascending versions apply in turn.
//
// A bundle's nested images lie after its entry table, in entry order, none overlapping the one
// before it (CheckBundleLayout); a bundle laid out otherwise is refused before any entry is
// applied. So every byte of an image is applied at most once, at most kMaxBundleDepth + 1
// images deep.
[[nodiscard]] Result ApplyUpdateImage(ModuleSlot* slots, size_t slotCount, const DataVersion& currentVersion,
                                      const DataVersion& targetVersion, const char* storeDirectory, uint8_t* image,
                                      size_t imageSize);

// How a bundle's entries lie in its payload.
enum class BundleLayout {
  kSound,
  kTableBeyondPayload,  // E * 28 bytes of entry table do not fit the payload
  kOutsidePayload,      // the entry's image ends beyond the payload
  kOverlapping,         // the entry's image starts inside the entry table or the image before it
};
struct BundleLayoutCheck {
  BundleLayout verdict = BundleLayout::kSound;
  size_t entry = 0;  // the first entry at fault
};
// Tests the entries of a bundle payload of length bytes holding `entries` entries: each nested
// image starts at or after the end of the entry table and of the nested image before it, and
// ends within the payload.
BundleLayoutCheck CheckBundleLayout(const uint8_t* payload, size_t length, size_t entries);

// The work of image applications, for the bound a fuzz target checks: records applied, and
// bytes tested (the CRC-32 of every image payload and the CRC-16 of every record).
struct ApplyWork {
  uint64_t recordsApplied = 0;
  uint64_t bytesChecked = 0;
};
// The work of every ApplyUpdateImage since the last reset, all threads together.
ApplyWork ApplyWorkSoFar();
void ResetApplyWork();

}  // namespace kdx
