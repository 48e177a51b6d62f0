#include <gtest/gtest.h>

#include <string>

#include "receiver/core/json_flat.h"

namespace kvcore {
namespace {

// A literal's bytes, NUL bytes inside it included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

std::string members(int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

std::string with_string(std::size_t length) { return "{\"s\":\"" + std::string(length, 'x') + "\"}"; }
std::string with_key(std::size_t length) { return "{\"" + std::string(length, 'k') + "\":1}"; }

// A well-formed flat object padded with blanks to exactly `length` bytes.
std::string padded(std::size_t length) {
  std::string text = R"({"t":"ping"})";
  return text + std::string(length - text.size(), ' ');
}

TEST(FlatReader, Grammar) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{ \t\r\n} \r\n", true},
      {R"({"t":"auth2","v3":1,"kid":"0123456789abcdef"})", true},
      {R"( { "a" : "" , "b" : 007 } )", true},
      {"", false},
      {"[]", false},
      {"{", false},
      {R"({"a":1,})", false},
      {R"({"a":1}x)", false},
      {R"({"a":1}{})", false},
      {R"({"":1})", false},
      {R"({"a":1,"a":2})", false},
      {R"({a:1})", false},
      {R"({"a" 1})", false},
      {R"({"a":-1})", false},
      {R"({"a":1.5})", false},
      {R"({"a":1e5})", false},
      {R"({"a":true})", false},
      {R"({"a":null})", false},
      {R"({"a":{}})", false},
      {R"({"a":[]})", false},
      {R"({"a":"\n"})", false},            // even a valid escape
      {R"({"a\"b":"x"})", false},
      {R"({"a":"x\"})", false},
      {"{\"a\":\"\t\"}", false},           // raw control byte
      {bytes("{\"a\":\"x\0\"}"), false},
      {bytes("{\"a\":1}\0"), false},
      {"{\"a\":\"\xc3\xa9\xff\"}", true},  // bytes from 0x80 up are taken as they are
      {members(24), true},
      {members(25), false},
      {R"({"n":123456789012345678})", true},
      {R"({"n":1234567890123456789})", false},
      {R"({"n":000000000000000001})", true},
      {with_string(513), true},
      {with_string(514), false},
      {with_key(513), true},
      {with_key(514), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flat_json_read(c.text).ok, c.ok) << c.text;
    EXPECT_EQ(flat_json_read_table(c.text).ok, c.ok) << c.text;
  }
}

TEST(FlatReader, TextLimitAppliesOnlyToTheObjectForm) {
  EXPECT_TRUE(flat_json_read(padded(1024)).ok);
  EXPECT_FALSE(flat_json_read(padded(1025)).ok);
  EXPECT_TRUE(flat_json_read_table(padded(1025)).ok);
  EXPECT_TRUE(flat_json_read_table(padded(200000)).ok);
}

TEST(FlatReader, MemberValues) {
  const FlatObject o = flat_json_read(R"({"t":"x","n":123456789012345678,"z":0})");
  ASSERT_TRUE(o.ok);
  ASSERT_EQ(o.members.size(), 3u);
  EXPECT_TRUE(o.members[0].is_string);
  EXPECT_EQ(o.members[0].text, "x");
  EXPECT_EQ(o.members[0].number, 0);
  EXPECT_FALSE(o.members[1].is_string);
  EXPECT_EQ(o.members[1].number, 123456789012345678);
  EXPECT_EQ(o.members[1].text, "");

  const FlatTable t = flat_json_read_table(R"({"t":"x","n":5})");
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.count, 2);
  EXPECT_EQ(t.members[0].number, -1);
  EXPECT_EQ(t.members[1].number, 5);

  // Members before a failure stay; callers only use them when ok.
  const FlatObject bad = flat_json_read(R"({"a":"1","b":2,"c":true})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.members.size(), 2u);
  const FlatTable full = flat_json_read_table(members(25));
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.count, 24);
}

TEST(FlatReader, TableFind) {
  const FlatTable t = flat_json_read_table(R"({"es":"abc","v4":1})");
  ASSERT_TRUE(t.ok);
  const FlatMember* es = flat_json_table_find(t, "es");
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(es->text, "abc");
  EXPECT_EQ(flat_json_table_find(t, "e"), nullptr);
  EXPECT_EQ(flat_json_table_find(t, "ess"), nullptr);
  EXPECT_EQ(flat_json_table_find(FlatTable{}, "es"), nullptr);
  EXPECT_EQ(flat_json_table_find(FlatTable{}, ""), nullptr);  // unused slots hold empty keys
}

TEST(FlatReader, Getters) {
  EXPECT_EQ(flat_json_get(R"({"t":"ping"})"), "ping");
  EXPECT_EQ(flat_json_get(R"({"t":5})"), "");
  EXPECT_EQ(flat_json_get(R"({"t":"ping",})"), "");
  EXPECT_EQ(flat_json_get_string(R"({"t":"ping","a":"b"})", "a"), "b");
  EXPECT_EQ(flat_json_get_string(R"({"t":"ping"})", "a"), "");
  EXPECT_EQ(flat_json_get_string(padded(1025), "t"), "");

  std::uint8_t out[3] = {0xEE, 0xEE, 0xEE};
  EXPECT_TRUE(flat_json_get_hex(R"({"h":"0a1b"})", "h", out, 2));
  EXPECT_EQ(out[0], 0x0a);
  EXPECT_EQ(out[1], 0x1b);
  EXPECT_EQ(out[2], 0xEE);
  for (const char* text : {R"({"h":"0A1B"})", R"({"h":"0a1"})", R"({"h":"0a1b2"})", R"({"h":"0a1g"})",
                           R"({"h":1234})", R"({"x":"0a1b"})"}) {
    EXPECT_FALSE(flat_json_get_hex(text, "h", out, 2)) << text;
  }
  // With n = 0 only a present empty string is the empty hex text.
  EXPECT_TRUE(flat_json_get_hex(R"({"h":""})", "h", out, 0));
  EXPECT_FALSE(flat_json_get_hex(R"({"x":""})", "h", out, 0));
}

TEST(RawScan, Int) {
  struct Case {
    std::string text;
    const char* name;
    std::int64_t value;
  };
  const Case cases[] = {
      {R"({"n":42,"o":{"n":7}})", "n", 42},
      {R"({"o":{"n":7},"n":42})", "n", 7},         // first occurrence, nested or not
      {R"({"m":42})", "n", -1},
      {R"({"n":"42"})", "n", 0},
      {R"({"n": -12x})", "n", -12},
      {"{\"n\":\t\n+3}", "n", 3},
      {R"({"n":-1})", "n", -1},
      {R"({"n":9223372036854775807})", "n", INT64_MAX},
      {R"({"n":9223372036854775808})", "n", INT64_MAX},
      {R"({"n":99999999999999999999999})", "n", INT64_MAX},
      {R"({"n":-9223372036854775808})", "n", INT64_MIN},
      {R"({"n":-99999999999999999999999})", "n", INT64_MIN},
      {R"({"n":)", "n", 0},                        // nothing after the colon
      {bytes("{\"n\":\0" "5}"), "n", 0},
      {bytes("{\"a\":\"\0\",\"n\":5}"), "n", 5},  // the search goes past a NUL
  };
  for (const auto& c : cases) EXPECT_EQ(json_scan_int(c.text, c.name), c.value) << c.text;
  // The view need not end with a NUL: digits right up to its end are read, nothing past it.
  const std::string backing = R"({"n":12345)";
  EXPECT_EQ(json_scan_int(std::string_view(backing).substr(0, 7), "n"), 12);
}

TEST(RawScan, String) {
  struct Case {
    std::string text;
    std::string name;
    std::string value;
  };
  const std::string long_value(600, 'v');
  const std::string long_name(70, 'n');
  const Case cases[] = {
      {R"({"t":"a\"b","x":1})", "t", "a\"b"},
      {R"({"t":"a\\b\nc"})", "t", "a\\bnc"},
      {R"({"t":"abc)", "t", "abc"},
      {R"({"t":1})", "t", ""},
      {R"({"t" :"a"})", "t", ""},
      {"{\"t\":\"" + long_value + "\"}", "t", std::string(511, 'v')},
      {bytes("{\"a\":\"\0\",\"t\":\"x\"}"), "t", ""},   // the text ends at its first NUL
      {bytes("{\"t\":\"a\0b\"}"), "t", "a"},
      {"{\"" + long_name + "\":\"z\"}", long_name, std::string(8, 'n')},  // the pattern is cut to 63 bytes
      {R"({"t":"ab\)", "t", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_scan_string(c.text, c.name), c.value) << c.text;
}

TEST(RawScan, StringFrom) {
  const std::string text = R"({"v":"one","x":{"v":  "two"},"w":"\"q"})";
  EXPECT_EQ(json_scan_string_from(text, "v", 0), "one");
  EXPECT_EQ(json_scan_string_from(text, "v", 2), "two");
  EXPECT_EQ(json_scan_string_from(text, "v", text.size()), "");
  EXPECT_EQ(json_scan_string_from(text, "v", std::string::npos), "");
  EXPECT_EQ(json_scan_string_from(text, "w", 0), "\\");  // a backslash-quote ends the value
  EXPECT_EQ(json_scan_string_from(R"({"v":1})", "v", 0), "");
  EXPECT_EQ(json_scan_string_from(R"({"v":"open)", "v", 0), "");
  EXPECT_EQ(json_scan_string_from(R"("v":)", "v", 0), "");
  EXPECT_EQ(json_scan_string_from(R"("v":"")", "v", 0), "");
  EXPECT_EQ(json_scan_string_from("\"v", "v", 0), "");
}

TEST(JsonCursorTest, Truthy) {
  struct Case {
    const char* text;
    bool ok;
    int value;
    std::size_t consumed;
  };
  const Case cases[] = {
      {"true", true, 1, 4},  {" \t\r\nfalse,", true, 0, 9}, {"null]", true, 0, 4}, {"0.0", true, 0, 3},
      {"0.1", true, 1, 3},   {"0e5", true, 1, 3},           {"-0", true, 0, 2},     {"-", true, 0, 1},
      {"12,3", true, 1, 2},  {"tru", false, 0, 0},          {"x", false, 0, 0},     {"", false, 0, 0},
      {"\"1\"", false, 0, 0},
  };
  for (const auto& c : cases) {
    JsonCursor cur{std::string_view(c.text)};
    const char* start = cur.pos;
    int out = -7;
    EXPECT_EQ(cur.truthy(out), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(out, c.value) << c.text;
    EXPECT_EQ(static_cast<std::size_t>(cur.pos - start), c.consumed) << c.text;
  }
}

TEST(JsonCursorTest, Skip) {
  const std::string text = " \"abc\" 12 true \"\" null";
  JsonCursor cur{std::string_view(text)};
  int skipped = 0;
  while (cur.skip()) ++skipped;
  EXPECT_EQ(skipped, 5);
  EXPECT_EQ(cur.pos, cur.end);
  for (const char* bad : {"\"a\\\"b\"", "\"open", "\"a\tb\"", "{", ""}) {
    JsonCursor c{std::string_view(bad)};
    EXPECT_FALSE(c.skip()) << bad;
  }
}

}  // namespace
}  // namespace kvcore
