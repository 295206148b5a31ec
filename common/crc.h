// The two checksums of the formats: CRC-32 of module and image payloads, CRC-16 of update records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdx {

// Reflected CRC-32 (polynomial 0xEDB88320) started from 0xFFFFFFFF and taken without a final
// inversion: the stored value is the complement of the common CRC-32 of the same bytes.
// `crc` continues an earlier run over the bytes before these.
uint32_t Crc32(const void* bytes, size_t length, uint32_t crc = 0xFFFFFFFFu);

// The register of Crc32 carried on over `length` zero bytes more. It joins two runs taken
// apart: Crc32 of A then B from crc is Crc32(B, |B|, 0) ^ Crc32Shift(Crc32(A, |A|, crc), |B|),
// so stretches of one payload can be checksummed each on its own, in any order, and joined.
uint32_t Crc32Shift(uint32_t crc, uint64_t length);

// Crc32 of the bytes as they are, after which byte j is XORed with pattern[j % 512]: one pass
// where the processor allows. A module file's payload is checked and descrambled with it.
uint32_t Crc32ThenXor512(uint8_t* bytes, size_t length, uint32_t crc, const uint8_t pattern[512]);
// The other way round: byte j is XORed with pattern[j % 512], then the Crc32 of the result is
// taken. A module file's payload is scrambled and checked with it.
uint32_t XorThenCrc32512(uint8_t* bytes, size_t length, uint32_t crc, const uint8_t pattern[512]);

// CRC-16/BUYPASS: polynomial 0x8005, initial value 0, not reflected, no final XOR.
uint16_t Crc16(const void* bytes, size_t length);

// The ways Crc32 can compute its value; all give the same result. kTables is portable; the
// folding paths use the processor's carry-less multiply on 128-bit, 256-bit or 512-bit registers.
enum class Crc32Path { kTables, kFold128, kFold256, kFold512 };
// True when this processor can run the path (kTables always).
bool Crc32PathAvailable(Crc32Path path);
// Makes Crc32 use the path from now on; false, and nothing changed, when the processor cannot
// run it. Tests and benchmarks compare the paths with it.
bool Crc32UsePath(Crc32Path path);
// Back to the fastest path the processor has, the one Crc32 uses from the start.
void Crc32UseBestPath();
Crc32Path Crc32ActivePath();

}  // namespace kdx
