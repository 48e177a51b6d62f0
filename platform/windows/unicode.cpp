#include "platform/unicode.h"

#include <windows.h>

namespace kvos {

char32_t unicode_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  wchar_t in[2];
  int n = 1;
  if (c >= 0x10000) {
    if (c > 0x10FFFF) return c;
    in[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(c);
  }
  // The invariant locale: no language-specific rules (no Turkish dotless i).
  wchar_t out[2] = {};
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 2, nullptr, nullptr, 0) != n) return c;
  if (n == 1) return out[0];
  if (out[0] < 0xD800 || out[0] >= 0xDC00 || out[1] < 0xDC00 || out[1] >= 0xE000) return c;
  return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
}

}  // namespace kvos
