// The rolling XOR: byte j of a payload is XORed with k, then k += j (mod 256), from a start
// byte; module files take the start byte from their key, update records carry it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdx {

// The fixed constants of the scrambler's start byte: ((b1 - A) | (b0 + B)) & b2 & M ^ b3.
constexpr uint8_t kStartByteAddendA = 0x5A;
constexpr uint8_t kStartByteAddendB = 0x3C;
constexpr uint8_t kStartByteMask = 0xE7;

// XORs byte j with k, then k += j (mod 256), from k = start. Its own inverse.
void RollingXor(uint8_t* bytes, size_t length, uint8_t start);
// The 512 key bytes of RollingXor from a start byte: byte j of a run is XORed with
// keystream[j % 512].
constexpr size_t kRollingXorPeriod = 512;
void RollingXorKeystream(uint8_t start, uint8_t keystream[kRollingXorPeriod]);
// The ways RollingXor can run; all give the same bytes. kWords is portable (8-byte words); the
// others use the processor's 16-byte or 32-byte vector registers.
enum class RollingXorPath { kWords, kVector128, kVector256 };
// True when this processor can run the path (kWords always).
bool RollingXorPathAvailable(RollingXorPath path);
// Makes RollingXor use the path from now on; false, and nothing changed, when the processor
// cannot run it. Tests and benchmarks compare the paths with it.
bool RollingXorUsePath(RollingXorPath path);
// Back to the fastest path the processor has, the one RollingXor uses from the start.
void RollingXorUseBestPath();
RollingXorPath RollingXorActivePath();
// The scrambler's start byte derived from a module file's key.
uint8_t StartByteOfKey(uint32_t key);

}  // namespace kdx
