// Detection of the processor's vector features, once per process.
#include "common/cpu_features.h"

namespace kdx {
namespace {

struct Features {
  bool sse2 = false;
  bool avx2 = false;
  bool pclmul = false;
  bool vpclmulqdq = false;
  bool avx512f = false;  // with the system saving the 512-bit registers, as the test checks
};

Features Detect()
{
  Features f;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  f.sse2 = __builtin_cpu_supports("sse2");
  f.avx2 = __builtin_cpu_supports("avx2");
  f.pclmul = __builtin_cpu_supports("pclmul");
  f.vpclmulqdq = __builtin_cpu_supports("vpclmulqdq");
  f.avx512f = __builtin_cpu_supports("avx512f");
#endif
  return f;
}

}  // namespace

bool CpuHas(CpuFeature feature)
{
  static const Features features = Detect();
  switch (feature) {
    case CpuFeature::kSse2: return features.sse2;
    case CpuFeature::kAvx2: return features.avx2;
    case CpuFeature::kPclmul: return features.pclmul;
    case CpuFeature::kVpclmulqdq: return features.vpclmulqdq;
    case CpuFeature::kAvx512f: return features.avx512f;
  }
  return false;
}

}  // namespace kdx
