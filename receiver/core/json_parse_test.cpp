/*
 * Checks the parser, the reader and the pointer functions through their callable entry points.
 * Many tests walk a table of texts, often with a helper that turns the outcome of json_parse into
 * a bool and checks the error message on the way. Accepted texts are compared by their written
 * form or stored bytes, and the lenient entry is set against the strict one where the two must
 * differ.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "receiver/core/json.h"

namespace kvobsimport {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Also an assertion: a runtime error with another message fails the test even where false is the
// expected answer.
bool parses(std::string_view text) {
  try {
    (void)json_parse(text);
    return true;
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid JSON");
    return false;
  }
}

// nested(2, "1") gives "[[1]]". With an empty inner text the deepest value is the innermost array
// itself.
std::string nested(int levels, std::string_view inner) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(JsonParse, Grammar) {
  struct Case {
    // A std::string and not a C string, so that the texts with a NUL inside keep their full
    // length.
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {" \t\r\n", false},
      {" \t\r\n[] \t\r\n", true},
      {"\f[]", false},            // form feed is no white space
      {"[]\xC2\xA0", false},      // nor is a non-breaking space
      {"[]", true},
      {"{}", true},
      {"[1,]", false},
      {"[,1]", false},
      {"{,}", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({a:1})", false},
      {"[1 2]", false},
      {"[1", false},
      {"[]]", false},
      {"[] x", false},
      {"null", true},
      {"true", true},
      {"false", true},
      {"nul", false},
      {"True", false},
      {"nullx", false},
      {"[null,true,false]", true},
      {"[truefalse]", false},
      {"\"a\"", true},
      {std::string("[]\0", 3), false},
      {std::string("\"a\0b\"", 5), false},  // a raw NUL is a control byte
  };
  for (const auto& c : cases) EXPECT_EQ(parses(c.text), c.ok) << c.text;
}

TEST(JsonParse, NumbersAreKeptByteForByte) {
  // The list includes values that no double or 64-bit integer can hold; they must come back
  // unchanged because a number stays text.
  for (const char* text : {"0", "-0", "0.5", "1e5", "1E+5", "-1.25e-3", "1e400", "123456789012345678901234567890",
                           "-0.0e-0"}) {
    const Json v = json_parse(text);
    EXPECT_EQ(v.kind, Json::k_number) << text;
    EXPECT_EQ(v.text, text);
    EXPECT_EQ(v.to_string(), text);
  }
  // Some fail inside the number, as "1." does for want of a digit. Others fail behind it: in "01"
  // the number ends after the 0 and the 1 is left over.
  for (const char* text : {"01", "-01", "+1", ".5", "1.", "1e", "1e+", "-", "--1", "1.e5", "0x1", "[01]", "-a"}) {
    EXPECT_FALSE(parses(text)) << text;
  }
  const Json v = json_parse("[1.50,2E-0]");
  EXPECT_EQ(v.to_string(), "[1.50,2E-0]");
}

TEST(JsonParse, RepeatedKeysStrictRefusesLenientReplaces) {
  const std::string text = R"({"a":1,"b":2,"a":{"x":3}})";
  EXPECT_FALSE(parses(text));
  // "a" keeps its first position but takes its last value, so two members remain.
  const Json v = json_parse_bom(text);
  EXPECT_THAT(v.keys, ElementsAre("a", "b"));
  EXPECT_EQ(v.to_string(), R"({"a":{"x":3},"b":2})");

  // Large objects find the repeat through an index; the result must be the same.
  std::string big = "{";
  // A hundred keys, k0 to k99, go well past the 64 at which the lookup changes from scanning to
  // hashing.
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::string unique = big + "\"last\":0}";
  EXPECT_TRUE(parses(unique));
  // k5 is among the 64 keys hashed in the first fill of the index, k99 among those added to it
  // later. Both repeats replace a value, so the size below stays 100.
  const std::string repeat = big + "\"k5\":\"again\",\"k99\":0}";
  EXPECT_FALSE(parses(repeat));
  const Json r = json_parse_bom(repeat);
  EXPECT_EQ(r.size(), 100u);
  EXPECT_EQ(r.keys[5], "k5");
  EXPECT_EQ(r.values[5].as_string(), "again");
  // Keys differing only in a NUL byte or case are different keys.
  EXPECT_TRUE(parses(R"({"a":1,"a\u0000":2,"A":3})"));
}

TEST(JsonParse, ByteOrderMarkOnlyInLenientMode) {
  const std::string bom = "\xEF\xBB\xBF";
  // The strict entry does not strip the mark, so its first byte is read as the start of a value
  // and fails.
  EXPECT_FALSE(parses(bom + "{}"));
  EXPECT_EQ(json_parse_bom(bom + R"({"a":1})").to_string(), R"({"a":1})");
  // Once the mark is removed nothing is left, and an empty text is not a value.
  EXPECT_THAT([&] { (void)json_parse_bom(bom); }, ThrowsMessage<std::runtime_error>(StrEq("Invalid JSON")));
  EXPECT_THROW((void)json_parse_bom(bom + bom + "{}"), std::runtime_error);
  EXPECT_THROW((void)json_parse_bom("\xEF\xBB"), std::runtime_error);
}

TEST(JsonParse, StringEscapes) {
  struct Case {
    std::string text;  // the JSON string's inside
    bool ok;
    // Compared only when ok is true.
    std::string bytes;
  };
  const Case cases[] = {
      {R"(\u00e9)", true, "\xC3\xA9"},
      {R"(\u00E9)", true, "\xC3\xA9"},
      {R"(\u0041\u07ff\uffff)", true, "A\xDF\xBF\xEF\xBF\xBF"},
      {R"(\ud83d\ude00)", true, "\xF0\x9F\x98\x80"},
      {R"(\uDBFF\uDFFF)", true, "\xF4\x8F\xBF\xBF"},
      {R"(\ud83d)", false, ""},
      {R"(\ud83dx)", false, ""},
      {R"(\ud83d\n)", false, ""},
      {R"(\ud83d\u0041)", false, ""},
      {R"(\ud83d\ud83d)", false, ""},
      {R"(\ude00)", false, ""},
      {R"(\u0000)", true, std::string(1, '\0')},
      {R"(\u12)", false, ""},
      {R"(\u12g4)", false, ""},
      {R"(\x)", false, ""},
      {R"(\)", false, ""},
      {R"(\"\\\/\b\f\n\r\t)", true, "\"\\/\b\f\n\r\t"},
      {"\t", false, ""},
      {"\x1f", false, ""},
      {"\x7f\xff\xc3", true, "\x7f\xff\xc3"},  // bytes from 0x7F up are stored unchanged, UTF-8 or not
  };
  for (const auto& c : cases) {
    // The quotes are added here. For the case of a lone backslash this turns the closing quote
    // into an escaped one, and the string never ends.
    const std::string text = "\"" + c.text + "\"";
    EXPECT_EQ(parses(text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(json_parse(text).text, c.bytes) << c.text;
    }
  }
  EXPECT_FALSE(parses("\"abc"));
  EXPECT_FALSE(parses("\"abc\\"));
  // Only two bytes are left where four digits are needed, so the length check must fail before a
  // digit is read.
  EXPECT_FALSE(parses(R"("\u00)"));
}

TEST(JsonParse, NestingLimit) {
  // The outermost array has depth 0, so 129 arrays put the innermost at depth 128, the last one
  // allowed. A value inside it needs one level more, which is why only 128 arrays may surround the
  // 1.
  EXPECT_TRUE(parses(nested(129, "")));
  EXPECT_FALSE(parses(nested(130, "")));
  EXPECT_TRUE(parses(nested(128, "1")));
  EXPECT_FALSE(parses(nested(129, "1")));
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parses(objects + "1" + std::string(128, '}')));
  EXPECT_TRUE(parses(objects + "{}" + std::string(128, '}')));
  // Here the 1 sits at depth 129 and fails, while the "{}" above ends at depth 128 with nothing
  // inside it.
  EXPECT_FALSE(parses(objects + "{\"a\":1}" + std::string(128, '}')));
  // A bomb far past the limit fails at the limit, not on the stack.
  EXPECT_FALSE(parses(std::string(1 << 20, '[')));
  EXPECT_THROW((void)json_parse_bom(std::string(1 << 20, '[')), std::runtime_error);
  EXPECT_FALSE(parses(std::string(1 << 20, '{')));
}

TEST(JsonParse, NonThrowingEntries) {
  EXPECT_EQ(json_try_parse("[1,]").kind, Json::k_null);
  EXPECT_EQ(json_try_parse("[1]").to_string(), "[1]");

  // Known content shows whether a failing call has touched out.
  Json out = json_make_string("before");
  EXPECT_FALSE(json_parse_string("", out));
  EXPECT_EQ(out.text, "before");
  EXPECT_FALSE(json_parse_string("{", out));
  EXPECT_EQ(out.text, "before");
  // A valid non-object replaces out but is not a success.
  EXPECT_FALSE(json_parse_string("[1]", out));
  EXPECT_EQ(out.to_string(), "[1]");
  // Both lenient rules at once: the mark is skipped and the last value of the repeated key is
  // kept.
  EXPECT_TRUE(json_parse_string("\xEF\xBB\xBF{\"a\":1,\"a\":2}", out));
  EXPECT_EQ(out.to_string(), R"({"a":2})");
}

TEST(JsonParse, ReaderReadsOneValueAtAPosition) {
  JsonReader reader(R"( {"a":[1]} tail)", true);
  const Json v = reader.value(0);
  EXPECT_EQ(v.to_string(), R"({"a":[1]})");
  // One space and the nine bytes of the object make 10. The space before "tail" is not consumed,
  // so a caller can go on from right behind the value.
  EXPECT_EQ(reader.position(), 10u);
  EXPECT_FALSE(reader.at_end());
  JsonReader deep("[]", true);
  // The caller chooses the starting depth, so even a value with no nesting fails when it starts
  // past the limit.
  EXPECT_THROW((void)deep.value(JsonReader::k_max_depth + 1), std::runtime_error);
}

TEST(JsonPointer, Resolution) {
  // The keys include ones that need escaping in a pointer, one that looks like an escape and one
  // that is empty.
  const Json root = json_parse(R"({"a/b":1,"m~n":2,"~1":3,"arr":[10,[20,21]],"":4,"n":5,"o":{"x":null}})");
  struct Case {
    const char* pointer;
    const char* result;  // the compact text of the value, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"", nullptr, true},
      {"/a~1b", "1", true},
      {"/m~0n", "2", true},
      {"/~01", "3", true},  // unescaped left to right: ~0 then the plain 1
      {"/arr/0", "10", true},
      {"/arr/1/1", "21", true},
      {"/", "4", true},
      {"/o/x", "null", true},
      {"/a~2", "Invalid pointer escape", false},
      {"/a~", "Invalid pointer escape", false},
      {"a", "Invalid pointer", false},
      {"arr/0", "Invalid pointer", false},
      {"/arr/01", "Invalid array pointer", false},
      {"/arr/-", "Invalid array pointer", false},
      {"/arr/", "Invalid array pointer", false},
      {"/arr/+1", "Invalid array pointer", false},
      {"/arr/18446744073709551616", "Invalid array pointer", false},
      {"/arr/5", "Array pointer out of range", false},
      {"/arr/18446744073709551615", "Array pointer out of range", false},
      {"/missing", "Missing JSON field", false},
      {"/n/0", "Invalid pointer target", false},
      {"/o/x/y", "Invalid pointer target", false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      const Json& v = json_pointer_get(root, c.pointer);
      EXPECT_EQ(c.result ? v.to_string() : std::string(), c.result ? c.result : "") << c.pointer;
      // A null result marks the empty pointer, which must give back the root object itself, so the
      // address is compared instead of the text.
      if (!c.result) {
        EXPECT_EQ(&v, &root);
      }
      continue;
    }
    // Every failure, the index past the end included, is a runtime error for the boundary.
    try {
      (void)json_pointer_get(root, c.pointer);
      // Without this a pointer that wrongly resolves would go unnoticed, since messages are
      // compared only in the handler.
      ADD_FAILURE() << c.pointer << " resolved";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.result) << c.pointer;
    }
  }
  // The table sees only the message; this checks the type. arr holds two elements, so 2 is the
  // first index past its end.
  EXPECT_THROW((void)json_pointer_get(root, "/arr/2"), JsonPointerRangeError);
}

TEST(JsonPointer, MutableResolutionEditsInPlace) {
  Json root = json_parse(R"({"sources":[{"name":"a"}]})");
  // The mutable overload returns a reference into root, so set changes the tree itself and nothing
  // has to be written back.
  json_pointer_get(root, "/sources/0").set("name", json_make_string("b"));
  EXPECT_EQ(root.to_string(), R"({"sources":[{"name":"b"}]})");
}

TEST(JsonPointer, Escape) {
  EXPECT_EQ(json_pointer_escape("/sources", "a/~b"), "/sources/a~1~0b");
  EXPECT_EQ(json_pointer_escape("", ""), "/");
  const Json root = json_parse(R"({"a/~b":{"~1":7}})");
  // The first result is the prefix of the second call: "/a~1~0b" grows to "/a~1~0b/~01", and
  // resolving it must find the original keys.
  const std::string p = json_pointer_escape(json_pointer_escape("", "a/~b"), "~1");
  EXPECT_EQ(json_pointer_get(root, p).text, "7");
}

}  // namespace
}  // namespace kvobsimport
