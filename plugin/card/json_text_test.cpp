#include "plugin/card/json_text.h"

#include <gtest/gtest.h>

namespace kvcard {
namespace {

std::string quoted(const char* text, bool name = false) {
  struct dstr out = {};
  if (name) dstr_json_quote_name(&out, text);
  else dstr_json_quote(&out, text);
  std::string s = out.array ? std::string(out.array, out.len) : "";
  dstr_free(&out);
  return s;
}

TEST(JsonText, QuoteEscapesQuotesAndBackslashesAndDropsControlBytes) {
  struct Row {
    const char* in;
    std::string want;
  } rows[] = {
      {nullptr, "\"\""},
      {"", "\"\""},
      {"\t\"\xC3\xA9", "\"\\\"\xC3\xA9\""},
      {"a\\b", "\"a\\\\b\""},
      {"\x01\x1f\x7f x", "\"\x7f x\""},
  };
  for (const Row& r : rows) EXPECT_EQ(quoted(r.in), r.want) << (r.in ? r.in : "(null)");
}

TEST(JsonText, NamesAreCutToWholeCharacters) {
  // The 64th and 65th bytes are one two-byte character: 63 bytes are kept.
  const std::string name = std::string(63, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(quoted(name.c_str(), true), "\"" + std::string(63, 'a') + "\"");
  EXPECT_EQ(quoted(std::string(300, 'b').c_str(), true), "\"" + std::string(64, 'b') + "\"");
  EXPECT_EQ(utf8_shorten("short", 64), "short");
  EXPECT_EQ(utf8_shorten("\xC3\xA9\xC3\xA9", 3), "\xC3\xA9");
  EXPECT_EQ(utf8_shorten("\xE2\x82\xAC", 2), "");
}

TEST(JsonText, UuidForm) {
  struct Row {
    const char* in;
    bool ok;
  } rows[] = {
      {"0123abcd-ABCD-4ef0-89ab-0123456789AB", true},
      {"0123abcd-abcd-4ef0-89ab-0123456789ab", true},
      {"0123abcde-bcd-4ef0-89ab-0123456789ab", false},  // '-' at 9
      {"0123abcd-abcd-4ef0-89ab-0123456789a", false},
      {"0123abcd-abcd-4ef0-89ab-0123456789ag", false},
      {nullptr, false},
  };
  for (const Row& r : rows) EXPECT_EQ(uuid_form_ok(r.in), r.ok) << (r.in ? r.in : "(null)");
}

TEST(JsonText, IntegerMembersAreFoundAnywhere) {
  struct Row {
    const char* json;
    const char* name;
    std::int64_t want;
  } rows[] = {
      {R"({"x":{"on":5},"on":7})", "on", 5},  // first occurrence, even nested
      {R"({"on": -12})", "on", -12},
      {R"({"on":"x"})", "on", 0},
      {R"({"off":1})", "on", 99},
      {R"({"ticket":18446744073709551615})", "ticket", INT64_MAX},
      {R"({"a":1})", "a_name_longer_than_thirty_six_characters", 99},
  };
  for (const Row& r : rows) EXPECT_EQ(json_text_int(r.json, r.name, 99), r.want) << r.json;
}

}  // namespace
}  // namespace kvcard
