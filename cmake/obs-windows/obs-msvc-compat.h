#pragma once
// libobs's Windows atomics (util/threading-windows.h) are written for MSVC and use a few of its
// intrinsics that mingw-w64's <intrin.h> does not have. They get the same meaning here, with the
// compiler's own atomics, before any libobs header is read: the compiler gives every translation unit
// that includes libobs this file first.
#if defined(_WIN32) && !defined(_MSC_VER)
#include <intrin.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline char _InterlockedExchange8(volatile char* target, char value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// MSVC's plain volatile loads (no barrier: libobs adds its own after them).
static inline int __iso_volatile_load32(const volatile int* source) { return *source; }
static inline char __iso_volatile_load8(const volatile char* source) { return *source; }

#ifdef __cplusplus
}
#endif
#endif
