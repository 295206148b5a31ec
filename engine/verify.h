// Verification of a whole store folder: every module file read, ordering and references tested.
#pragma once

#include <cstddef>

#include "common/result.h"

namespace kdx {

// 0 when the thirty module files in storeDirectory (ending in a separator) form a sound store;
// DFE_READ_FAILED when one cannot be read, DFE_BAD_DATA when an ordering or reference test fails.
// A long store is verified by the calling thread and up to seven workers, one fewer than the
// processors, the calling thread reading every file in slot order and the workers examining
// what it has read; the verdict and the failure reason are those of one thread alone. A fault
// on the calling thread goes on to the caller's fault guard (PassFaultOn) once the open file and
// the blocks are given back; one on a worker has the verification done again on the calling
// thread alone.
[[nodiscard]] Result VerifyStore(const char* storeDirectory);

// Tests: verifications from now on share their work with `workers` threads (at most seven; 0:
// the calling thread alone), in stretches of `stretchPieces` pieces of 12 KiB, for every file of
// `shareFrom` stretches or more. ResetVerificationSharing goes back to the processor's count,
// stretches of 32 pieces and files of 4 stretches.
void SetVerificationSharingForTest(size_t workers, size_t stretchPieces, size_t shareFrom);
void ResetVerificationSharing();
// Tests: the next stretch a worker takes ends in a processor fault instead of being examined.
void SetVerificationFaultForTest();

}  // namespace kdx
