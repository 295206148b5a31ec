// Module payloads sealed for writing: a key drawn for each in turn, then every payload scrambled
// where it lies and checksummed, the work shared among threads where there is enough of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/file_headers.h"

namespace kdx {

// A module file's payload on its way out, and the header that goes before it.
struct PayloadSeal {
  uint8_t* records = nullptr;  // given up by the caller: scrambled where they lie
  size_t length = 0;           // at most UINT32_MAX, the header's length field
  WrapHeader header;           // in: the version; out: the length, the key and the CRC as well
};

// Draws a key for each payload in turn (NewModuleKey, once for each non-empty payload, in order),
// stopping at the first that cannot have one, its failure reason recorded; then scrambles every
// payload before that one and takes its CRC. An empty payload keeps key and CRC at 0. Answers how
// many payloads were sealed: count, or the index of the one without a key.
//
// A fault while scrambling ends as one on the calling thread would, in the caller's fault guard,
// once the workers have stopped and the work's memory is given back; where a fault on a worker
// came before any byte of its stretch was touched, the stretch is done again on the calling
// thread instead.
[[nodiscard]] size_t SealModulePayloads(PayloadSeal* payloads, size_t count);

// Tests: the work shared among workers (at most as many as the sealing ever starts) in stretches
// of stretchPeriods times the scrambler's period, from shareFrom stretches in all on.
void SetSealingSharingForTest(size_t workers, size_t stretchPeriods, size_t shareFrom);
// Tests: the next stretch a worker takes faults before it begins.
void SetSealingWorkerFaultForTest();
// Tests: the next stretch scrambled, on whichever thread, faults once its bytes are scrambled.
void SetSealingMidwayFaultForTest();
// Back to the sharing the processor count gives, and no faults.
void ResetSealingSharing();

}  // namespace kdx
