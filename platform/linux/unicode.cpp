#include "platform/unicode.h"

#include <locale.h>
#include <wctype.h>

namespace kvos {

char32_t unicode_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // C.UTF-8 carries the full Unicode case tables and no language-specific rules, which is what an
  // invariant mapping needs. Made once; a host without it keeps non-ASCII text unchanged.
  static locale_t table = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!table) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), table));
}

}  // namespace kvos
