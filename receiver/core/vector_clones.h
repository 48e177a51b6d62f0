#pragma once
// Marks a hot loop for a second, AVX2 build beside the baseline one; the loader picks the one the
// processor runs. The loops stay plain C++ (no intrinsics) and the compiler vectorises both builds;
// the AVX2 one fuses multiplies and adds, so the two may differ in the last bit of a float. Only GCC
// on x86-64 makes the clones; sanitizer builds keep the one baseline build. The loader's choice
// (an ifunc) does not exist for Windows programs, so the Windows build keeps the baseline too; loops
// that need the vector form there pick it by hand through cpu_features.h.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(_WIN32)
#define KV_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define KV_VECTOR_CLONES
#endif
