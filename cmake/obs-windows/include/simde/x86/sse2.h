#pragma once
// libobs's util/sse-intrin.h takes SSE2 from SIMDe unless the compiler is MSVC. On x86-64 every
// Windows compiler has SSE2 itself, under the same names SIMDe's native aliases give.
#include <emmintrin.h>
