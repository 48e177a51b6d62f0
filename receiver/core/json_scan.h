#pragma once
// The shared scan of the JSON writer and reader: how many bytes from the start of a text need no
// escaping (no quotation mark, backslash or byte below 0x20; with `stop_at_del`, no DEL either).
// Strings of tens of kilobytes (the import's base64 chunks) pass through here on both sides, so it
// looks at sixteen bytes a step where the build has SSE2.
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvobsimport {

inline bool json_byte_plain(unsigned char b, bool stop_at_del) {
  return b >= 0x20 && b != '"' && b != '\\' && !(stop_at_del && b == 0x7F);
}

inline std::size_t json_plain_prefix(const char* p, std::size_t n, bool stop_at_del) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), del = _mm_set1_epi8(0x7F);
  const __m128i control_max = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Unsigned v <= 0x1F exactly when min(v, 0x1F) == v.
    __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    if (stop_at_del) stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, del));
    if (_mm_movemask_epi8(stop) != 0) break;
  }
#endif
  while (i < n && json_byte_plain(static_cast<unsigned char>(p[i]), stop_at_del)) ++i;
  return i;
}

}  // namespace kvobsimport
