// Case mapping is the invariant table on every host, and UTF-16 comes out as the same UTF-8.
#include "platform/unicode.h"

#include <gtest/gtest.h>

namespace {

TEST(UnicodeLower, InvariantTable) {
  const struct {
    char32_t in, out;
  } cases[] = {
      {U'A', U'a'},          {U'z', U'z'},       {U'0', U'0'},        {U'\u00C9', U'\u00E9'},  // É
      {U'I', U'i'},                              // no Turkish rule: capital I is plain i
      {U'\u0391', U'\u03B1'},                    // Greek Alpha
      {U'\u0416', U'\u0436'},                    // Cyrillic Zhe
      {U'\u00DF', U'\u00DF'},                    // sharp s has no one-letter lower form
      {U'\U00010400', U'\U00010428'},            // Deseret, outside the basic plane
      {U'\u4E2D', U'\u4E2D'},                    // no case
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<std::uint32_t>(kvos::unicode_lower(c.in)), static_cast<std::uint32_t>(c.out))
        << std::hex << static_cast<std::uint32_t>(c.in);
}

TEST(Utf8FromUtf16, PairsAndLoneSurrogates) {
  EXPECT_EQ(kvos::utf8_from_utf16(u"abc"), "abc");
  EXPECT_EQ(kvos::utf8_from_utf16(u"\u00E9\u4E2D"), "\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(kvos::utf8_from_utf16(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // A lone high surrogate is written as the code unit it is.
  EXPECT_EQ(kvos::utf8_from_utf16(std::u16string{char16_t{0xD800}, u'a'}), "\xED\xA0\x80" "a");
}

}  // namespace
