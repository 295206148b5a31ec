// Detection of the processor's vector features, once per process.
#include "common/cpu_features.h"

namespace kdx {
namespace {

struct Features {
  bool sse2 = false;
  bool avx2 = false;
  bool pclmul = false;
  bool vpclmulqdq = false;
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
#endif
  return f;
}

}  // namespace

bool CpuHas(CpuFeature feature)
{
  static const Features features = Detect();
  switch (feature) {
    case CpuFeature::kSse2:
      return features.sse2;
    case CpuFeature::kAvx2:
      return features.avx2;
    case CpuFeature::kPclmul:
      return features.pclmul;
    case CpuFeature::kVpclmulqdq:
      return features.vpclmulqdq;
  }
  return false;
}

}  // namespace kdx
