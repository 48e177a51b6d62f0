#pragma once
// What the processor offers beyond the build's baseline, asked once. Hot loops that have a vector
// form check here at run time and keep a plain form for processors (and compilers) without it.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define KV_X86_VECTORS 1
#endif

namespace kvcore {

struct CpuFeatures {
  bool ssse3 = false;
  bool pclmul = false;
  bool avx2_fma = false;  // AVX2 and FMA, with the system saving the 256-bit registers
};

// False everywhere on a processor or compiler without the x86 vector forms.
const CpuFeatures& cpu_features();

}  // namespace kvcore
