// Little-endian field access for the binary formats; no format relies on a struct's memory layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kdx {

inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t LoadU32(const uint8_t* p)
{
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// LoadU32 in one load where the processor is little-endian, so that the loops of the ordering
// tests can run on vector registers.
inline uint32_t LoadU32Direct(const uint8_t* p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
#else
  return LoadU32(p);
#endif
}

inline void StoreU16(uint8_t* p, uint16_t v)
{
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void StoreU32(uint8_t* p, uint32_t v)
{
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// True when [off, off + len) lies inside a buffer of size bytes, written so nothing wraps.
inline bool FitsIn(size_t size, size_t off, size_t len) { return off <= size && len <= size - off; }

}  // namespace kdx
