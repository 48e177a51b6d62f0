/*
 * Pins the exact text and numbers the JSON helpers produce, mostly through tables of input and
 * expected result. The quoting tests go through a dstr, as OBS code would, while the list tests
 * write to real obs_data objects and read them back. Objects and arrays taken from OBS are
 * released by the test that obtained them.
 */
#include "plugin/card/json_text.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace kvcard {
namespace {

std::string quoted(const char* text, bool name = false) {
  // A dstr must start zeroed, because appending reads its pointer, length and capacity.
  struct dstr out = {};
  if (name) dstr_json_quote_name(&out, text);
  else dstr_json_quote(&out, text);
  std::string s = out.array ? std::string(out.array, out.len) : "";
  dstr_free(&out);
  return s;
}

// The two bytes above 0x7F must come through unchanged, and so must 0x7F itself, as only bytes
// below 0x20 are dropped.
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
  // Byte 3 is the second half of the second character, so the cut moves back to 2.
  EXPECT_EQ(utf8_shorten("\xC3\xA9\xC3\xA9", 3), "\xC3\xA9");
  EXPECT_EQ(utf8_shorten("\xE2\x82\xAC", 2), "");
}

// The row with the misplaced dash and the one ending in g are still 36 characters long, so the
// position and digit checks reject them, not the length.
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

// The fallback of 99 tells a missing name apart from a value without digits, which gives 0. A
// number too large for 64 bits stops at INT64_MAX.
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

TEST(JsonText, AltListsReadAndWrite) {
  struct Row {
    const char* text;
    std::int64_t base;
    std::vector<std::int64_t> want;
  } rows[] = {
      {"3,x,4", 0, {3}},                              // stops at the first non-number
      {"5,1,7,5,9", 7, {5, 9}},                        // base, 1 and repeats skipped
      {"1,2,3,4,5,6,7,8,9,10", 0, {2, 3, 4, 5, 6, 7, 8, 9}},  // at most 8 (1 is never listed)
      {"-40000000, 12", 0, {-40000000, 12}},
      {"", 0, {}},
      {"99999999999999999999", 0, {}},
  };
  for (const Row& r : rows) EXPECT_EQ(alt_list_parse(r.text, r.base), r.want) << r.text;
  EXPECT_EQ(alt_list_parse(nullptr, 0), std::vector<std::int64_t>{});

  obs_data_t* d = obs_data_create();
  alt_list_write(d, "mic_alt_ns", {3, -4, 5});
  EXPECT_STREQ(obs_data_get_string(d, "mic_alt_ns"), "3,-4,5");
  std::vector<std::int64_t> back;
  // Writing kept -4; it goes missing here because it equals the base given for reading.
  alt_list_read(d, "mic_alt_ns", -4, &back);
  EXPECT_EQ(back, (std::vector<std::int64_t>{3, 5}));
  alt_list_write(d, "mic_alt_ns", {});
  EXPECT_STREQ(obs_data_get_string(d, "mic_alt_ns"), "");
  // Each value is a sign and 19 digits, so eight of them with seven commas take 167 characters.
  // The ninth is left out, and repeats stay because writing does not filter.
  const std::vector<std::int64_t> big(9, -9223372036854775807ll);
  const std::string text = alt_list_text(big);
  EXPECT_LE(text.size(), 192u);
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 7) << "8 values of 20 characters fit";
  obs_data_release(d);

  obs_data_array_t* a = obs_data_array_create();
  user_list_push(a, "u-1", {});
  user_list_push(a, "u-2", {7, 8});
  // The empty list for u-1 must add no entry, which leaves u-2 at index 0.
  ASSERT_EQ(obs_data_array_count(a), 1u);
  obs_data_t* item = obs_data_array_item(a, 0);
  EXPECT_STREQ(obs_data_get_string(item, "uuid"), "u-2");
  EXPECT_STREQ(obs_data_get_string(item, "user_ns"), "7,8");
  // obs_data_array_item returned a new reference, separate from the one the array holds.
  obs_data_release(item);
  obs_data_array_release(a);
}

}  // namespace
}  // namespace kvcard
