// The fields of the table records that the tests across tables and the range follow-up read:
// the 12-byte range record of 103 and 105 and the 12-byte referring record of 107 and 159.
// Every record of every table starts with its u32 key; all fields little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "format/catalogue.h"

namespace kdx {

// Range record (103, 105), 12 bytes:
//   offset 0  u32  key
//   offset 4  u32  first: index of the range's first member in the member table after it
//   offset 8  u32  last: index of its last member (inclusive; last + 1 == first is empty)
constexpr size_t kRangeRecordSize = 12;
constexpr size_t kRangeFirstOffset = 4;
constexpr size_t kRangeLastOffset = 8;

struct RangeRecord {
  uint32_t key = 0;
  uint32_t first = 0;
  uint32_t last = 0;
};

inline RangeRecord DecodeRangeRecord(const uint8_t* in)
{
  return RangeRecord{LoadU32(in), LoadU32(in + kRangeFirstOffset), LoadU32(in + kRangeLastOffset)};
}

inline void EncodeRangeRecord(const RangeRecord& range, uint8_t* out)
{
  StoreU32(out, range.key);
  StoreU32(out + kRangeFirstOffset, range.first);
  StoreU32(out + kRangeLastOffset, range.last);
}

// Referring record (107, 159), 12 bytes:
//   offset 0  u32  key
//   offset 4  u32  reference: a key of 169 (and, for 159, of 168); kNoReference in 159 refers to
//                  nothing
//   offset 8  u32  data
constexpr size_t kReferenceRecordSize = 12;
constexpr size_t kReferenceOffset = 4;
constexpr size_t kReferenceDataOffset = 8;
constexpr uint32_t kNoReference = 0xFFFFFFFFu;

// Key record (169, 168), 64 bytes: the u32 key and 60 bytes of data.
constexpr size_t kKeyRecordSize = 64;

// The catalogue's widths of these tables.
constexpr bool WidthOfRoleIs(TableRole role, size_t width)
{
  for (const SlotCatalogueEntry& table : kSlotCatalogue) {
    if (table.role == role && table.recordWidth != width) return false;
  }
  return true;
}
static_assert(WidthOfRoleIs(TableRole::kRange, kRangeRecordSize) &&
                  WidthOfRoleIs(TableRole::kReference, kReferenceRecordSize) &&
                  WidthOfRoleIs(TableRole::kKey, kKeyRecordSize),
              "the catalogue's widths are those of the record layouts");

}  // namespace kdx
