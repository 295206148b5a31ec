// Blocks of memory checksummed in stretches shared among a crew's threads: each stretch's CRC-32
// taken on its own by the caller's function (which may change the stretch's bytes on the way, as
// scrambling does), the stretches' registers then joined in the blocks' order with Crc32Shift.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/work_crew.h"

namespace kdx {

// One block and the register of its CRC-32.
struct CrcBlock {
  uint8_t* bytes = nullptr;
  size_t length = 0;
  const void* context = nullptr;  // handed to the function with every stretch of this block
  uint32_t crc = 0xFFFFFFFFu;     // in: the register before the block; out: the register after it
};

// Continues crc over the length bytes at `bytes`, which lie `offset` bytes into the block whose
// context is given, and answers the register after them. It may change those bytes. Several
// threads run it at once, on stretches that never overlap.
using StretchCrcFunction = uint32_t (*)(const void* context, uint8_t* bytes, size_t offset, size_t length,
                                        uint32_t crc);

// One stretch of a block, for the list the caller provides (CrcStretchCount entries).
struct CrcStretch {
  size_t block = 0;
  size_t offset = 0;
  size_t length = 0;
  uint32_t crc = 0;   // the function's register over the stretch alone, from 0
  uint8_t state = 0;  // 0 not begun, 1 begun, 2 done
};

// How many stretches of stretchBytes (at least 1) the blocks make: each non-empty block is cut
// into whole stretches and a shorter last one, so every stretch but a block's last starts a
// multiple of stretchBytes into its block. Saturates at SIZE_MAX.
size_t CrcStretchCount(const CrcBlock* blocks, size_t count, size_t stretchBytes);

// Runs function over every byte of every block once and leaves in each block's crc what one call
// over the whole block from its crc would have answered.
//
// With a crew that runs workers and a list of at least CrcStretchCount entries, the stretches are
// shared among the crew's threads (RunJobs) and joined on the calling thread; otherwise each block
// is one call on the calling thread. A stretch that a fault on a worker ended before the function
// began is run again on the calling thread; when one ended after the function began, its bytes
// are in no known state: the answer is false, and the blocks' bytes and registers are void. A
// fault on the calling thread is the caller's (see WorkCrew): the list and the crew belong to the
// caller, outside any guard of its own, so that it can stop the crew before it hands the fault on.
[[nodiscard]] bool CrcInStretches(CrcBlock* blocks, size_t count, size_t stretchBytes, StretchCrcFunction function,
                                  WorkCrew* crew, CrcStretch* list, size_t listSize);

}  // namespace kdx
