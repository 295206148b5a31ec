// Fuzz target of the descent scans the store verification tests table order with: the input's
// bytes after the first are little-endian u32 values, placed at the misalignment the first byte
// gives in a block of exactly their size. On every path the processor has, DescentBits must
// set exactly the bits of the pairs that do not strictly ascend (and clear the rest of its last
// byte, writing nothing beyond it), and AnyDescent must say whether there is one.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/memory.h"
#include "harness.h"
#include "modules/descent_scan.h"

using namespace kdx;
using namespace kdx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;  // no alignment byte: not an input of this target
  const size_t misalignment = data[0] % 16;
  const size_t count = (size - 1) / 4;
  auto* block = static_cast<uint8_t*>(Allocate(misalignment + count * 4));
  FUZZ_CHECK(block != nullptr);
  uint8_t* values = block + misalignment;
  if (count != 0) std::memcpy(values, data + 1, count * 4);

  Bytes expected(count < 2 ? 0 : (count + 6) / 8, 0);
  bool anyExpected = false;
  for (size_t k = 0; k + 1 < count; ++k) {
    if (RefU32(values + 4 * k) >= RefU32(values + 4 * (k + 1))) {
      expected[k / 8] = static_cast<uint8_t>(expected[k / 8] | (1u << (k % 8)));
      anyExpected = true;
    }
  }

  for (DescentScanPath path : {DescentScanPath::kScalar, DescentScanPath::kVector128, DescentScanPath::kVector256}) {
    if (!DescentScanUsePath(path)) continue;
    const std::string name = "descent scan path " + std::to_string(static_cast<int>(path));
    FUZZ_CHECK_MSG(AnyDescent(values, count) == anyExpected, name);
    if (count < 2) continue;
    auto* bits = static_cast<uint8_t*>(Allocate(expected.size()));
    FUZZ_CHECK(bits != nullptr);
    std::memset(bits, 0xA5, expected.size());
    DescentBits(values, count, bits);
    FUZZ_CHECK_MSG(std::memcmp(bits, expected.data(), expected.size()) == 0, name + " bits");
    Release(bits);
  }
  DescentScanUseBestPath();
  Release(block);
  return 0;
}
