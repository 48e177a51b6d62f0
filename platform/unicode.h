#pragma once
// Case mapping that the host's locale tables give, and UTF-16 text made UTF-8.
#include <string>

namespace kvos {

// The simple lower-case mapping of one code point in the invariant (locale-independent) table;
// code points without a mapping come back unchanged.
char32_t unicode_lower(char32_t c);

// UTF-8 of UTF-16 text; a surrogate without its pair is written as the code unit it is.
std::string utf8_from_utf16(const std::u16string& text);

}  // namespace kvos
