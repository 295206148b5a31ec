// Crc32Join: the CRC-32 of a run of bytes from the CRCs of its stretches, each taken on its own
// from 0, joined by whichever thread took it and in any order.
//
// Crc32 is linear over the bytes: the register after a run is the start register carried over
// the whole run, XORed with each stretch's own register carried over the bytes that follow the
// stretch (Crc32Shift). So the stretches of one file or block can be checksummed by several
// threads at once and joined without waiting for one another; the result is that of one pass
// from the first byte to the last.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/crc.h"

namespace kdx {

class Crc32Join {
 public:
  // An empty run from the usual start register, until Restart names another.
  Crc32Join() = default;
  // A run of length bytes whose CRC-32 continues the register crc.
  explicit Crc32Join(uint64_t length, uint32_t crc = 0xFFFFFFFFu) { Restart(length, crc); }
  Crc32Join(const Crc32Join&) = delete;
  Crc32Join& operator=(const Crc32Join&) = delete;

  // Begins another run, as the constructor does; not while stretches are being added.
  void Restart(uint64_t length, uint32_t crc = 0xFFFFFFFFu)
  {
    length_ = length;
    joined_.store(Crc32Shift(crc, length), std::memory_order_relaxed);
  }

  // The stretch of the run that ends `end` bytes into it (at most the run's length) has the
  // register stretchCrc, taken from 0 (Crc32(stretch, n, 0)). Any thread may add, in any order.
  void Add(uint64_t end, uint32_t stretchCrc)
  {
    joined_.fetch_xor(Crc32Shift(stretchCrc, length_ - end), std::memory_order_relaxed);
  }

  // Once every byte of the run lies in exactly one added stretch, and the adding threads have
  // been joined (a crew's RunJobs returned): the Crc32 of the whole run from the start register.
  uint32_t Value() const { return joined_.load(std::memory_order_relaxed); }

 private:
  uint64_t length_ = 0;
  std::atomic<uint32_t> joined_{0xFFFFFFFFu};
};

}  // namespace kdx
