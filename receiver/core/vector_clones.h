#pragma once
// Marks a hot loop for a second, AVX2 build beside the baseline one; the processor it runs on picks
// the one to use. The loops stay plain C++ (no intrinsics) and the compiler vectorises both builds;
// the AVX2 one fuses multiplies and adds, so the two may differ in the last bit of a float. Only GCC
// on x86-64 makes the two builds; sanitizer builds keep the one baseline build.
//
// A marked function is written as
//   KV_VECTOR_CLONES
//   int KV_VECTOR_NAME(produce)(Resampler& r, int max) { ... }
//   KV_VECTOR_DISPATCH(int, produce, (Resampler& r, int max), (r, max))
// and called as produce(r, max).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(_WIN32)
// The loader's ifunc chooses between the compiler's two clones once, at start-up.
#define KV_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#define KV_VECTOR_NAME(name) name
#define KV_VECTOR_DISPATCH(ret, name, params, args)
#elif defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
// Windows' loader has no ifunc: the body is inlined into an AVX2 and a baseline function, and the
// first call asks the processor which of them it can run.
#define KV_VECTOR_CLONES __attribute__((always_inline)) inline
#define KV_VECTOR_NAME(name) name##_body
#define KV_VECTOR_DISPATCH(ret, name, params, args)                                     \
  __attribute__((target("arch=x86-64-v3"))) ret name##_v3 params { return name##_body args; } \
  ret name##_base params { return name##_body args; }                                   \
  ret name params {                                                                      \
    static const bool v3 = __builtin_cpu_supports("x86-64-v3");                          \
    return v3 ? name##_v3 args : name##_base args;                                       \
  }
#else
#define KV_VECTOR_CLONES
#define KV_VECTOR_NAME(name) name
#define KV_VECTOR_DISPATCH(ret, name, params, args)
#endif
