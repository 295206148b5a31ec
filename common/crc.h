// The two checksums of the formats: CRC-32 of module and image payloads, CRC-16 of update records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdx {

// Reflected CRC-32 (polynomial 0xEDB88320) started from 0xFFFFFFFF and taken without a final
// inversion: the stored value is the complement of the common CRC-32 of the same bytes.
// `crc` continues an earlier run over the bytes before these.
uint32_t Crc32(const void* bytes, size_t length, uint32_t crc = 0xFFFFFFFFu);

// CRC-16/BUYPASS: polynomial 0x8005, initial value 0, not reflected, no final XOR.
uint16_t Crc16(const void* bytes, size_t length);

}  // namespace kdx
