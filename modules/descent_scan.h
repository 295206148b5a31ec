// Descents in runs of little-endian u32 values: the pairs of neighbours that do not strictly
// ascend, found several pairs at a time for the ordering tests of the store verification.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdx {

// Bit k of bits[k / 8] is set when value k is not below value k + 1, for the pairs from k = 0
// to count - 2; bits beyond them in the last byte written are clear. bits holds at least
// (count + 6) / 8 bytes.
void DescentBits(const uint8_t* values, size_t count, uint8_t* bits);
// True when some value of the run is not below the one after it.
bool AnyDescent(const uint8_t* values, size_t count);

// The ways the scans can run; all give the same answers. kScalar is portable; the others use
// the processor's 128-bit or 256-bit vector registers.
enum class DescentScanPath { kScalar, kVector128, kVector256 };
// True when this processor can run the path (kScalar always).
bool DescentScanPathAvailable(DescentScanPath path);
// Makes the scans use the path from now on; false, and nothing changed, when the processor
// cannot run it. Tests and benchmarks compare the paths with it.
bool DescentScanUsePath(DescentScanPath path);
// Back to the fastest path the processor has, the one the scans use from the start.
void DescentScanUseBestPath();
DescentScanPath DescentScanActivePath();

}  // namespace kdx
