/*
 * Checks the reader, the text rules and the writer helpers of the editor's JSON against tables of
 * literal inputs. Whole texts go through json_read_whole, and the resulting value is looked at
 * through find, members and json_whole_number. The writer helpers are checked on their own, by
 * comparing the exact bytes they append to a string.
 */
#include "plugin/editor/edit_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace kvedit {
namespace {

// A 1 wrapped in that many arrays: nest(2) is [[1]]. With kJsonMaxDepth at 16, nest(16) is the
// deepest text accepted and nest(17) the first refused.
std::string nest(int levels) { return std::string(static_cast<std::size_t>(levels), '[') + "1" + std::string(static_cast<std::size_t>(levels), ']'); }

TEST(EditJson, ReaderTakesWhatJsonAllowsAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {" {\"a\":[1,-0.5e+3,true,false,null,\"x\"]} \r\n\t", true},
      {"{\"a\":1,\"a\":2}", false},            // duplicate key
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"[1 2]", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {"1e", false},
      {"tru", false},
      {"\"abc", false},
      {"\"a\x01\"", false},                    // raw control byte in a string
      {"\"\\x\"", false},                      // unknown escape
      {"\"\\ud83d\\ude00\"", true},
      {"\"\\ude00\"", false},                  // lone low surrogate
      {"\"\\ud83d\"", false},                  // high surrogate alone
      {"\"\\u2028\"", false},
      {"\"\\u0085\"", false},                  // C1 control
      {"\"\xc3\xa9\"", true},
      {"\"\xc0\xaf\"", false},                 // overlong
      {"\"\xed\xa0\x80\"", false},             // surrogate in UTF-8
      {"{} x", false},
      {nest(16), true},
      {nest(17), false},
  };
  for (const Case& c : cases) {
    EditJson v;
    // The text is printed on failure because the rows carry no names.
    EXPECT_EQ(json_read_whole(c.text, v), c.ok) << c.text;
  }
}

TEST(EditJson, ValuesKeepNumbersAsTextAndDecodeStrings) {
  EditJson v;
  ASSERT_TRUE(json_read_whole("{\"n\":1.50,\"s\":\"\\ud83d\\ude00\\u0000\\t\",\"k\":[]}", v));
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.find("n")->text, "1.50");
  // The length is given because the decoded string holds a zero byte: four bytes of UTF-8 for the
  // surrogate pair, then the zero and the tab, make 6.
  EXPECT_EQ(v.find("s")->text, std::string("\xf0\x9f\x98\x80\0\t", 6));
  EXPECT_EQ(v.members[2].first, "k");
  EXPECT_EQ(v.find("zz"), nullptr);
}

TEST(EditJson, WholeNumbersAreOneToFifteenDigits) {
  struct Case {
    const char* text;
    std::uint64_t value;
  } cases[] = {{"0", 0},   {"1", 1},   {"999999999999999", 999999999999999ull}, {"1000000000000000", kJsonNotWhole},
               {"-1", kJsonNotWhole}, {"1.0", kJsonNotWhole}, {"1e2", kJsonNotWhole}, {"\"1\"", kJsonNotWhole}};
  for (const Case& c : cases) {
    EditJson v;
    // Each text is valid JSON, so a kJsonNotWhole below comes from json_whole_number and not from
    // a failed read. The quoted 1 is refused for its kind, though its text is a digit.
    ASSERT_TRUE(json_read_whole(c.text, v)) << c.text;
    EXPECT_EQ(json_whole_number(v), c.value) << c.text;
  }
}

TEST(EditJson, TextRulesAndUuids) {
  EXPECT_TRUE(clean_text("Gaming PC \xc3\xa9", false));
  EXPECT_FALSE(clean_text("a\tb", false));
  EXPECT_TRUE(clean_text("a\tb\r\n", true));
  EXPECT_FALSE(clean_text("a\x7f", true));
  EXPECT_FALSE(clean_text("\xe2\x80\xa8", true));  // U+2028
  EXPECT_FALSE(clean_text("\xc2\x85", true));      // U+0085
  EXPECT_FALSE(clean_text("\xf4\x90\x80\x80", true));  // above U+10FFFF
  // json_text_ok lets control bytes through, unlike clean_text; the length 3 keeps the zero byte
  // in the test.
  EXPECT_TRUE(json_text_ok(std::string("a\0\x1f", 3)));
  EXPECT_TRUE(is_uuid_text("0123abcd-0000-4000-8000-00000000beef"));
  EXPECT_FALSE(is_uuid_text("0123ABCD-0000-4000-8000-00000000beef"));
  // Still 36 characters, but with a digit where the first hyphen belongs; the next one has its
  // hyphens right and is one character short.
  EXPECT_FALSE(is_uuid_text("0123abcd00000-4000-8000-00000000beef"));
  EXPECT_FALSE(is_uuid_text("0123abcd-0000-4000-8000-00000000bee"));
  // The third byte is only the first half of a two-byte sequence, so the cut moves back to 2.
  EXPECT_EQ(utf8_prefix("ab\xc3\xa9", 3), "ab");
  EXPECT_EQ(utf8_prefix("ab\xc3\xa9", 4), "ab\xc3\xa9");
}

TEST(EditJson, WriterEscapesControlBytesQuotesAndBackslashes) {
  std::string out;
  json_append_string(out, std::string("a\tb\"c\\d\x7f\0\xc3\xa9", 11));
  EXPECT_EQ(out, "\"a\\u0009b\\\"c\\\\d\\u007f\\u0000\xc3\xa9\"");
  std::string obj = "{";
  // json_append_key puts in the comma itself, except right after the opening brace; the closing
  // brace is left to the caller.
  json_append_key(obj, "a");
  json_append_int(obj, -5);
  json_append_key(obj, "b");
  json_append_real(obj, 0.5);
  json_append_key(obj, "c");
  json_append_real(obj, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(obj, "{\"a\":-5,\"b\":0.5,\"c\":0");
}

}  // namespace
}  // namespace kvedit
