/*
 * Asks the processor once, on the first call, which vector instructions it offers, and hands every
 * caller the same read-only answer.
 */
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
      const bool fma = (c & bit_FMA) != 0;
      bool ymm_saved = false;
      // xgetbv is an illegal instruction unless the system has enabled it, which the OSXSAVE bit
      // reports, so ymm_saved stays false without that bit.
      if ((c & bit_OSXSAVE) != 0) {
        unsigned lo = 0, hi = 0;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        ymm_saved = (lo & 6) == 6;  // the system saves both the SSE and the AVX state
      }
      unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
      const bool avx2 = __get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) != 0 && (b7 & bit_AVX2) != 0;
      f.avx2_fma = fma && ymm_saved && avx2;
    }
#endif
    return f;
  }();
  return features;
}

}  // namespace kvcore
