// DataVersion: the four-field version of the store's data, of module files and of update images.
#pragma once

#include <cstdint>

namespace kdx {

struct DataVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t serial = 0;
};

// Longest "%u.%u.%u.%06u" text (43 characters) with its terminator.
constexpr unsigned kVersionTextSize = 44;

}  // namespace kdx
