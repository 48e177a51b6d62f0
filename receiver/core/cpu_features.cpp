#include "receiver/core/cpu_features.h"

#ifdef KV_X86_VECTORS
#include <cpuid.h>
#endif

namespace kvcore {

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = [] {
    CpuFeatures f;
#ifdef KV_X86_VECTORS
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) != 0) {
      f.ssse3 = (c & bit_SSSE3) != 0;
      f.pclmul = (c & bit_PCLMUL) != 0;
    }
#endif
    return f;
  }();
  return features;
}

}  // namespace kvcore
