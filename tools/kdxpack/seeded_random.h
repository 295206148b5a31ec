// A small deterministic generator (splitmix64): a seed gives the same run on every machine, so
// that a made-up store, a benchmark's store or a test's random case can be made again from it.
#pragma once

#include <cstdint>

namespace kdx::tools {

class SeededRandom {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}
  uint32_t Next()
  {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 16);
  }
  // A number below bound (0 when bound is 0).
  uint32_t Below(uint32_t bound) { return bound == 0 ? 0 : Next() % bound; }
  bool OneIn(uint32_t n) { return Below(n) == 0; }

 private:
  uint64_t state_;
};

}  // namespace kdx::tools
