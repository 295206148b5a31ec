// The processor's vector features, found once, and the choice of a kernel's path that the
// CRC-32, the rolling XOR and the descent scans share.
#pragma once

#include <atomic>

namespace kdx {

enum class CpuFeature { kSse2, kAvx2, kPclmul, kVpclmulqdq, kAvx512f };
// True when the processor runs the feature; false for every feature on processors other than
// x86, where the kernels keep to their portable paths.
bool CpuHas(CpuFeature feature);

// The path a kernel runs. Path is an enum of kPathCount values, the portable path first (always
// available) and the fastest last; Available answers for this processor. The first call picks
// the fastest available path; tests and benchmarks may switch paths, and the choice is read
// with a relaxed load, as the paths give the same results.
template <typename Path, bool (*Available)(Path), int kPathCount = 3>
class KernelPathChoice {
 public:
  // Makes the kernel use the path from now on; false, and nothing changed, when the processor
  // cannot run it.
  bool Use(Path path)
  {
    if (!Available(path)) return false;
    chosen_.store(static_cast<int>(path), std::memory_order_relaxed);
    return true;
  }

  void UseBest() { chosen_.store(static_cast<int>(Best()), std::memory_order_relaxed); }

  Path Active()
  {
    int path = chosen_.load(std::memory_order_relaxed);
    if (path < 0) {
      path = static_cast<int>(Best());
      chosen_.store(path, std::memory_order_relaxed);
    }
    return static_cast<Path>(path);
  }

 private:
  static Path Best()
  {
    for (int path = kPathCount - 1; path > 0; --path) {
      if (Available(static_cast<Path>(path))) return static_cast<Path>(path);
    }
    return static_cast<Path>(0);
  }

  std::atomic<int> chosen_{-1};  // -1 until the first call picks the best path
};

}  // namespace kdx
