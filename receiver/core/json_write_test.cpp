#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "receiver/core/json.h"

namespace kvobsimport {
namespace {

// a, LF, quotation mark, backslash, DEL, e-acute in UTF-8.
const std::string k_mixed = "a\n\"\\\x7f\xc3\xa9";

TEST(JsonEscape, EachCallerKindTreatsControlsItsOwnWay) {
  struct Case {
    const char* name;
    std::string (*escape)(std::string_view);
    std::string expected;
  };
  const Case cases[] = {
      {"quote", json_quote, "\"a\\u000a\\\"\\\\\x7f\xc3\xa9\""},
      {"u4", json_escape_u4, "a\\u000a\\\"\\\\\x7f\xc3\xa9"},
      {"drop", json_escape_drop_controls, "a\\\"\\\\\x7f\xc3\xa9"},
      {"space", json_escape_space_controls, "a \\\"\\\\\x7f\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.escape(k_mixed), c.expected) << c.name;
    EXPECT_EQ(c.escape("a/b"), c.escape == json_quote ? "\"a/b\"" : "a/b") << c.name;  // never escaped
  }
  std::string out = "prefix";
  json_append_quoted(out, k_mixed);
  EXPECT_EQ(out, "prefix" + json_quote(k_mixed));
  EXPECT_EQ(json_quote(""), "\"\"");
  // Invalid UTF-8 passes through unchanged.
  EXPECT_EQ(json_escape_drop_controls("\xff\xc3"), "\xff\xc3");
}

TEST(JsonEscape, EveryControlByteAsLowerCaseU4) {
  std::string all;
  for (int b = 0; b < 0x20; ++b) all.push_back(static_cast<char>(b));
  std::string expected;
  const char* hex = "0123456789abcdef";
  for (int b = 0; b < 0x20; ++b) expected += std::string("\\u00") + hex[b >> 4] + hex[b & 15];
  EXPECT_EQ(json_escape_u4(all), expected);
  EXPECT_EQ(json_quote(all), "\"" + expected + "\"");
  EXPECT_EQ(json_escape_drop_controls(all), "");
  EXPECT_EQ(json_escape_space_controls(all), std::string(0x20, ' '));
}

TEST(JsonEscape, WideTextDropsControlsAndDel) {
  EXPECT_EQ(json_escape_wide_drop_controls(u""), "");
  EXPECT_EQ(json_escape_wide_drop_controls(u"a\n\"\\\x7f\u00e9\t/"), "a\\\"\\\\\xc3\xa9/");
  const char16_t lone[] = {u'x', 0xD800, u'y', 0};
  EXPECT_EQ(json_escape_wide_drop_controls(lone), "x\xEF\xBF\xBDy");
  EXPECT_EQ(json_escape_wide_drop_controls(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(JsonEscape, ErrorReply) {
  int status = 0;
  EXPECT_EQ(json_error_reply(status, 400, "Bad request."), R"({"error":"Bad request."})");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(json_error_reply(status, 500, "Could not save."), R"({"error":"Could not save."})");
  EXPECT_EQ(status, 500);
  // Texts that carry names from other programs' files stay one JSON string.
  EXPECT_EQ(json_error_reply(status, 409, "OBS still has \"A\\B\"\n selected."),
            R"({"error":"OBS still has \"A\\B\"\u000a selected."})");
}

TEST(JsonDump, CompactAndInStoredOrder) {
  Json o = json_make_object();
  o.set("b", json_make_string(std::string("x\0y/", 4)));
  o.set("a", json_make_number("1E+02"));
  Json arr;
  arr.kind = Json::k_array;
  arr.values.push_back(Json());
  arr.values.push_back(json_make_bool(false));
  Json empty_array;
  empty_array.kind = Json::k_array;
  arr.values.push_back(empty_array);
  arr.values.push_back(json_make_object());
  o.set("c", arr);
  o.set("k\n\"", json_make_string(""));
  EXPECT_EQ(o.to_string(), "{\"b\":\"x\\u0000y/\",\"a\":1E+02,\"c\":[null,false,[],{}],\"k\\u000a\\\"\":\"\"}");
  std::string out = "[";
  o.member("a").dump(out);
  EXPECT_EQ(out, "[1E+02");
}

TEST(JsonDump, ParseThenWriteIsByteExactForCompactInput) {
  const std::string text =
      R"({"z":[1.50,-0,2e-7,"\u00e9 \ud83d\ude00",true,null,{}],"a":{"nested":[[],[{"q":"\"\\\u0001"}]]},"":""})";
  const Json v = json_parse(text);
  // \u00e9 and the surrogate pair come back as raw UTF-8; \u0001 as \u0001; everything else as read.
  const std::string written = v.to_string();
  EXPECT_EQ(written,
            "{\"z\":[1.50,-0,2e-7,\"\xC3\xA9 \xF0\x9F\x98\x80\",true,null,{}],\"a\":{\"nested\":[[],[{\"q\":"
            "\"\\\"\\\\\\u0001\"}]]},\"\":\"\"}");
  EXPECT_EQ(json_parse(written).to_string(), written);
}

// Long strings are scanned many bytes a step: a byte that needs a decision is found at every place
// of a 70-byte string (inside a step, at its edges, in the rest), by the writer and by the reader.
TEST(JsonEscape, SpecialByteAtEveryPlaceOfALongString) {
  struct Case {
    char byte;
    std::string quoted;  // as json_append_quoted writes it
    std::string dropped;  // as json_escape_drop_controls writes it
  };
  const Case cases[] = {{'"', "\\\"", "\\\""}, {'\\', "\\\\", "\\\\"}, {'\n', "\\u000a", ""},
                        {'\x1f', "\\u001f", ""}, {'\0', "\\u0000", ""},    {'\x7f', "\x7f", "\x7f"},
                        {' ', " ", " "},             {'\x80', "\x80", "\x80"}, {'\xff', "\xff", "\xff"}};
  for (const Case& c : cases)
    for (std::size_t at = 0; at < 70; ++at) {
      std::string text(70, 'k');
      text[at] = c.byte;
      const std::string before(at, 'k'), after(69 - at, 'k');
      std::string out;
      json_append_quoted(out, text);
      ASSERT_EQ(out, "\"" + before + c.quoted + after + "\"") << int(c.byte) << " at " << at;
      ASSERT_EQ(json_escape_drop_controls(text), before + c.dropped + after) << int(c.byte) << " at " << at;
      ASSERT_EQ(json_parse(out).as_string(), text) << int(c.byte) << " at " << at;
      // A raw control byte inside a string is refused by the reader wherever it stands.
      if (static_cast<unsigned char>(c.byte) < 0x20) {
        EXPECT_THROW(json_parse("\"" + text + "\""), std::runtime_error);
      }
    }
  // The wide escaper drops DEL as well.
  for (std::size_t at = 0; at < 70; ++at) {
    std::u16string text(70, u'k');
    text[at] = u'\x7f';
    ASSERT_EQ(json_escape_wide_drop_controls(text), std::string(69, 'k')) << at;
  }
}

}  // namespace
}  // namespace kvobsimport
