/*
 * Pins down the text and clock helpers of receiver/core/text.h by example: conversion between
 * UTF-8 and UTF-16, UTF-8 validation, trimming, clipping, lowering, prefix and lookup helpers, and
 * time formatting. The conversions come in lenient and strict forms, and the tests feed the same
 * malformed bytes to both, so a change that blurs the two shows up here. Most expectations are
 * byte literals; the clock tests use bounds or the shape of the text instead, since their values
 * depend on when they run.
 */
#include "receiver/core/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace kvcore {
namespace {

TEST(Utf16Conversion, LenientStrictAndThrowingFamiliesDifferOnlyOnMalformedInput) {
  const std::u16string lone_high(1, char16_t(0xD800));
  const std::u16string lone_low_inside = u"a" + std::u16string(1, char16_t(0xDC00)) + u"b";
  EXPECT_EQ(utf8_from_wide(lone_high), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_from_wide(lone_low_inside), "a\xEF\xBF\xBD" "b");
  // This strict form reports failure as an empty string, which is also what empty input would look
  // like, so a caller that must tell them apart needs the throwing form.
  EXPECT_EQ(utf8_from_wide_b(lone_high), "");
  EXPECT_THROW(utf8_text_from_wide(lone_high), std::system_error);

  // A proper pair and plain text go through all three unchanged.
  const std::u16string good = u"caf\u00e9 \U0001F600";
  const std::string good8 = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  EXPECT_EQ(utf8_from_wide(good), good8);
  EXPECT_EQ(utf8_from_wide_b(good), good8);
  EXPECT_EQ(utf8_text_from_wide(good), good8);
  EXPECT_EQ(wide_from_utf8(good8), good);
  EXPECT_EQ(wide_path_from_utf8(good8), good);
  EXPECT_EQ(utf8_from_wide(u""), "");
}

TEST(Utf16Conversion, StrictErrorCarriesNoMappingCode) {
  try {
    wide_path_from_utf8("\xFF");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {  // callers catch runtime errors at their boundary
    // The pointer form of dynamic_cast yields null for another exception type, so the ASSERT has
    // to stop the test before sys is used.
    const auto* sys = dynamic_cast<const std::system_error*>(&e);
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->code().value(), 1113);
  }
}

// The lenient decoder replaces the longest valid start of a sequence as one piece. E2 82 is a
// proper start of a three-byte character and gives one U+FFFD, while C0 can never start one, so C0
// 80 gives two. The strict decoder must refuse each of the same inputs.
TEST(Utf16Conversion, EachMalformedPieceBecomesOneReplacement) {
  const std::u16string r(1, char16_t(0xFFFD));
  struct Case {
    const char* utf8;
    std::u16string wide;
  } cases[] = {
      {"\xFF", r},
      {"\xC0\x80", r + r},                 // overlong: neither byte can start a character
      {"\xE2\x82", r},                     // truncated at the end: one piece
      {"\xE2\x82x", r + u"x"},             // cut short by an ASCII byte, which survives
      {"\xED\xA0\x80", r + r + r},         // an encoded surrogate
      {"a\x80" "b", u"a" + r + u"b"},      // a stray continuation byte
      {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wide_from_utf8(c.utf8), c.wide) << c.utf8;
    EXPECT_THROW(wide_path_from_utf8(c.utf8), std::system_error) << c.utf8;
  }
}

// The rows sit on both sides of each limit: F4 8F BF BF is U+10FFFF, the last code point, and F4
// 90 80 80 is the one after it. C1 BF and E0 9F BF spell U+007F and U+07FF in more bytes than they
// need, so they are refused.
TEST(Utf8Validation, StrictRulesTable) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xEF\xBF\xBD", true},
      {std::string("a\0b", 3), true},
      {"\xC0\x80", false},
      {"\xC1\xBF", false},
      {"\xE0\x80\x80", false},
      {"\xE0\x9F\xBF", false},
      {"\xED\xA0\x80", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},
      {"ends in \xE2\x82", false},
      {"\xC3\x28", false},
  };
  // PrintToString escapes the bytes, so a failure message stays readable for rows that are not
  // valid text.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Trimming, TrimKeepsLeadingLineBreaksTrimAllSpaceDoesNot) {
  // The two ends differ: a line break at the front stays, the ones at the back go.
  EXPECT_EQ(trim("\nabc \t\r\n"), "\nabc");
  EXPECT_EQ(trim(" \tabc"), "abc");
  EXPECT_EQ(trim_all_space("\n\f\v abc \t\r\n"), "abc");
  EXPECT_EQ(trim_all_space(" \t\r\n\f\v"), "");
  EXPECT_EQ(trim(""), "");
}

TEST(Clipping, NeverSplitsASequence) {
  EXPECT_EQ(clip_utf8("\xC3\xA9", 1), "");
  EXPECT_EQ(clip_utf8("\xC3\xA9", 2), "\xC3\xA9");
  EXPECT_EQ(clip_utf8("abc", 0), "");
  // The text is five bytes, one for the letter and four for the emoji. A limit of 4 falls inside
  // the emoji, so the cut moves back to byte 1 instead of leaving three stray bytes.
  EXPECT_EQ(clip_utf8("a\xF0\x9F\x98\x80", 4), "a");
  EXPECT_EQ(clip_utf8("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
  // Trimming comes before clipping. Trimmed, the text is four bytes and the limit of 3 falls
  // inside the last character, leaving "ab"; clipping first would keep two spaces and give only
  // "a".
  EXPECT_EQ(trim_clip_utf8("  ab\xC3\xA9  ", 3), "ab");
}

TEST(Lowering, AsciiLeavesOtherBytesLocaleLowersUnicode) {
  EXPECT_EQ(ascii_lower("ABC\xC3\x89z"), "abc\xC3\x89z");
  EXPECT_EQ(lower_copy("MiXeD"), "mixed");
  EXPECT_EQ(ascii_lower_wide(u"ABC\u00C9"), u"abc\u00C9");
  EXPECT_EQ(locale_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(locale_lower("\xD0\x96"), "\xD0\xB6");  // Cyrillic capital zhe
  EXPECT_EQ(locale_lower(""), "");
  // Lowering by locale is strict about its input, unlike ascii_lower, which passes non-ASCII bytes
  // through.
  EXPECT_THROW(locale_lower("\xFF"), std::system_error);
}

TEST(StringOps, SlashesAndPrefixes) {
  std::u16string p = u"a/b\\c/";
  slash_to_backslash(p);
  EXPECT_EQ(p, u"a\\b\\c\\");
  EXPECT_TRUE(starts_with("abc", ""));
  EXPECT_TRUE(starts_with("abc", "ab"));
  EXPECT_FALSE(starts_with("ab", "abc"));
}

struct Adapter {
  std::string address;
  bool up;
  int id;
};

TEST(FindUniqueByName, OnlyOneUpRecordCounts) {
  const std::vector<Adapter> list = {
      {"10.0.0.2", true, 1}, {"10.0.0.3", false, 2}, {"10.0.0.4", true, 3}, {"10.0.0.4", true, 4}, {"10.0.0.5", false, 5},
      {"10.0.0.5", true, 6}};
  EXPECT_EQ(find_unique_by_name(list, "10.0.0.2")->id, 1);
  EXPECT_FALSE(find_unique_by_name(list, "10.0.0.3"));  // down
  EXPECT_FALSE(find_unique_by_name(list, "10.0.0.4"));  // two up records
  EXPECT_EQ(find_unique_by_name(list, "10.0.0.5")->id, 6);
  // The name must match as a whole; a prefix of several addresses finds none.
  EXPECT_FALSE(find_unique_by_name(list, "10.0.0"));
}

// Arguments are the present and the deadline in nanoseconds. One nanosecond left counts as a full
// second, exactly 2,000,000,000 left is 2 and not 3, and a deadline already reached or passed
// gives 0, never a negative number.
TEST(Clocks, SecondsLeftRoundsUp) {
  EXPECT_EQ(seconds_left(1000, 1001), 1);
  EXPECT_EQ(seconds_left(0, 2'000'000'000), 2);
  EXPECT_EQ(seconds_left(1, 2'000'000'001), 2);
  EXPECT_EQ(seconds_left(5, 0), 0);
  EXPECT_EQ(seconds_left(10, 10), 0);
  EXPECT_EQ(seconds_left(11, 10), 0);
}

TEST(Clocks, MonotonicAndWallClocksAgree) {
  const std::uint64_t a = mono_ns();
  const std::int64_t ua = mono_us();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::uint64_t b = mono_ns();
  const std::int64_t ub = mono_us();
  // The sleep lasts 20 ms or more; the bound of 19 ms leaves room for clock granularity.
  EXPECT_GE(b - a, 19'000'000u);
  EXPECT_GE(ub - ua, 19'000);
  // The two wall clocks describe the same instant.
  const std::int64_t s = unix_seconds(), ms = unix_millis();
  // The clocks are read one after the other, so a second may turn between the two reads; a
  // difference of 1 is therefore accepted.
  EXPECT_LE(std::llabs(ms / 1000 - s), 1);
  EXPECT_GT(s, 1'700'000'000);
}

TEST(TimeTexts, IsoTimeTable) {
  struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951'782'400'000, "2000-02-29T00:00:00Z"},
      {951'868'799'999, "2000-02-29T23:59:59Z"},
      {4'107'542'400'000, "2100-03-01T00:00:00Z"},
      {1'798'761'599'000, "2026-12-31T23:59:59Z"},
      {-1, "?"},
  };
  for (const auto& c : cases) {
    // The buffer starts with text that no row expects, so a call that writes nothing fails the
    // comparison.
    char buf[32] = "untouched";
    iso_time_utc(c.ms, buf, sizeof buf);
    EXPECT_STREQ(buf, c.text) << c.ms;
  }
  char small[8] = "keep";
  // With a size of 0 not even a terminating NUL may be written.
  iso_time_utc(0, small, 0);
  EXPECT_STREQ(small, "keep");
  iso_time_utc(0, nullptr, 10);  // no buffer: nothing happens
}

// The text with every digit shown as 9 (the test library's own patterns on Windows know no
// character classes or counts).
std::string digit_shape(std::string s) {
  // Digits collapse to 9 so that a text made from the current time can be compared exactly, while
  // separators and length still count.
  for (char& c : s)
    if (c >= '0' && c <= '9') c = '9';
  return s;
}

TEST(TimeTexts, StampFormats) {
  EXPECT_EQ(digit_shape(time_stamp_text(true)), "99999999-999999");
  EXPECT_EQ(digit_shape(time_stamp_text(false)), "9999-99-99T99:99:99Z");
}

}  // namespace
}  // namespace kvcore
