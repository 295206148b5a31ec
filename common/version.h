// DataVersion: the four-field version of the store's data, of module files and of update images.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace kdx {

struct DataVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t serial = 0;
};

// A DataVersion as four little-endian u32 fields (16 bytes) in the formats.
inline DataVersion LoadVersion(const uint8_t* p)
{
  DataVersion v;
  v.major = LoadU32(p);
  v.minor = LoadU32(p + 4);
  v.build = LoadU32(p + 8);
  v.serial = LoadU32(p + 12);
  return v;
}

inline void StoreVersion(uint8_t* p, const DataVersion& v)
{
  StoreU32(p, v.major);
  StoreU32(p + 4, v.minor);
  StoreU32(p + 8, v.build);
  StoreU32(p + 12, v.serial);
}

// Longest "%u.%u.%u.%06u" text (43 characters) with its terminator.
constexpr unsigned kVersionTextSize = 44;

}  // namespace kdx
