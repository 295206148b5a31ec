// The payload of an update image: the 12-byte UpdateRecord header before each record's payload,
// the 28-byte BundleEntry of a bundle, and the kinds an image's kind word names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdx {

constexpr size_t kUpdateRecordHeaderSize = 12;
constexpr size_t kBundleEntrySize = 28;
constexpr uint16_t kLinkedGroupKind = 180;
constexpr uint16_t kBundleFlag = 0x8000;
// The highest minor field an update image may carry.
constexpr uint32_t kHighestMinor = 6;

}  // namespace kdx
