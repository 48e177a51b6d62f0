#pragma once
// Case mapping that the host's locale tables give.
namespace kvos {

// The simple lower-case mapping of one code point in the invariant (locale-independent) table;
// code points without a mapping come back unchanged.
char32_t unicode_lower(char32_t c);

}  // namespace kvos
