/*
 * Checks the Json value by building it with the maker functions and reading it back through its
 * lookups and conversions. Tables cover the number conversions, with the edges of the 64-bit
 * ranges and texts the parser would not produce. Other tests compare addresses where the same
 * object must come back, and inspect the source of a move, which must be left empty.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "receiver/core/json.h"

namespace kvobsimport {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Takes the text unchecked, so the tables can hold numbers that the parser refuses, such as "007"
// or "abc".
Json number(const char* text) { return json_make_number(text); }

// Later tests rely on the order: a at position 0, b at position 1.
Json object_ab() {
  Json o = json_make_object();
  o.set("a", json_make_number_u64(1));
  o.set("b", json_make_number_u64(2));
  return o;
}

TEST(JsonValue, MissingMemberIsTheSharedNullOnEveryKind) {
  Json array;
  array.kind = Json::k_array;
  array.values.push_back(json_make_string("a"));
  // An object without the key, an array, a string and a null must all answer a lookup in the same
  // way.
  const Json holders[] = {object_ab(), array, json_make_string("a"), Json()};
  for (const Json& h : holders) {
    const Json& m = h.member("zz");
    // The address matters: it must be the one shared null and not just an equal value.
    EXPECT_EQ(&m, &json_null());
    EXPECT_EQ(m.kind, Json::k_null);
    EXPECT_EQ(m.as_string(), "");
    EXPECT_FALSE(m.as_bool());
    // The 7 shows that a refused conversion leaves its argument alone.
    std::uint64_t v = 7;
    EXPECT_FALSE(m.as_int(v));
    EXPECT_EQ(v, 7u);
    EXPECT_FALSE(h.has("zz"));
    EXPECT_THAT([&] { (void)h.require("zz"); }, ThrowsMessage<std::runtime_error>(StrEq("Missing JSON field")));
  }
  // An array's element is not a member, even when it is a string equal to the key.
  EXPECT_FALSE(array.has("a"));
}

TEST(JsonValue, RequireAndRequireInt) {
  Json o = object_ab();
  o.set("neg", number("-5"));
  o.set("s", json_make_string("5"));
  EXPECT_EQ(o.require("b").text, "2");
  // The mutable overload returns the stored element, so assigning to it changes the object.
  o.require("b") = json_make_bool(true);
  EXPECT_EQ(o.member("b").text, "true");
  EXPECT_EQ(o.require_int("a"), 1u);
  // Four causes, one message: no such member, a minus sign, a string of digits, and b, which
  // became a bool above.
  for (const char* key : {"missing", "neg", "s", "b"}) {
    EXPECT_THAT([&] { (void)o.require_int(key); }, ThrowsMessage<std::runtime_error>(StrEq("Invalid number")))
        << key;
  }
}

TEST(JsonValue, AsIntReadsOnlyPlainUnsignedDigits) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"007", true, 7},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"-5", false, 0},
      {"-0", false, 0},
      {"+5", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"1E3", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    // No case expects 12345, so an untouched v can be told from a written one.
    std::uint64_t v = 12345;
    EXPECT_EQ(number(c.text).as_int(v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 12345u) << c.text;
  }
  std::uint64_t v = 0;
  EXPECT_FALSE(json_make_string("5").as_int(v));
  EXPECT_FALSE(json_make_bool(true).as_int(v));
}

TEST(JsonValue, IsInteger) {
  EXPECT_TRUE(number("-5").is_integer());
  EXPECT_TRUE(number("0").is_integer());
  EXPECT_FALSE(number("1.0").is_integer());
  EXPECT_FALSE(number("1e3").is_integer());
  EXPECT_FALSE(number("1E3").is_integer());
  EXPECT_FALSE(json_make_string("5").is_integer());
}

TEST(JsonValue, AsRoundedInt) {
  struct Case {
    const char* text;
    std::int64_t value;
  };
  // Zero is also the answer for text that cannot be read or does not fit. The signed range is
  // lopsided: -2^63 is accepted, 2^63 is not.
  const Case cases[] = {
      {"-5", -5},
      {"2.5", 3},
      {"-2.5", -3},
      {"2.4999", 2},
      {"1E+02", 100},
      {"1e400", 0},    // overflow
      {"-1e400", 0},
      {"1e-400", 0},
      {"9.2e18", 9200000000000000000},
      {"9.3e18", 0},   // past the signed 64-bit range
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"abc", 0},
      {"", 0},
      {"12abc", 12},   // the conversion reads the longest number at the front
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.text).as_rounded_int(), c.value) << c.text;
  EXPECT_EQ(json_make_bool(true).as_rounded_int(), 1);
  EXPECT_EQ(json_make_bool(false).as_rounded_int(), 0);
  EXPECT_EQ(json_make_string("5").as_rounded_int(), 0);
  EXPECT_EQ(Json().as_rounded_int(), 0);
}

TEST(JsonValue, AsBool) {
  struct Case {
    const char* text;
    bool value;
  };
  // Digits of the exponent must not count, as in "0e7", and a tiny value such as "1e-9" is still
  // true although it would round to 0.
  const Case cases[] = {{"0", false},  {"0.0", false}, {"-0", false}, {"0e7", false}, {"0e5", false},
                        {"-0.0", false}, {"0.01", true}, {"1e-9", true}, {"0.5", true}, {"-2", true}};
  for (const auto& c : cases) EXPECT_EQ(number(c.text).as_bool(), c.value) << c.text;
  EXPECT_FALSE(Json().as_bool());
  EXPECT_TRUE(json_make_bool(true).as_bool());
  EXPECT_FALSE(json_make_bool(false).as_bool());
  EXPECT_TRUE(json_make_string("x").as_bool());
  EXPECT_FALSE(json_make_string("").as_bool());
  EXPECT_FALSE(json_make_object().as_bool());
  EXPECT_TRUE(object_ab().as_bool());
  Json array;
  array.kind = Json::k_array;
  EXPECT_FALSE(array.as_bool());
  // One null element is enough, because an array is judged by its length and not by its contents.
  array.values.emplace_back();
  EXPECT_TRUE(array.as_bool());
}

TEST(JsonValue, SetKeepsPlaceAndEraseKeepsOrder) {
  Json o = object_ab();
  Json& stored = o.set("a", json_make_number_u64(3));
  // set must hand back the stored element and not a copy of it.
  EXPECT_EQ(&stored, &o.values[0]);
  EXPECT_THAT(o.keys, ElementsAre("a", "b"));
  EXPECT_EQ(o.to_string(), R"({"a":3,"b":2})");
  o.set("c", json_make_string("x"));
  // Removing the first member moves the others down, so the output below also proves that keys and
  // values still pair up.
  o.erase("a");
  EXPECT_THAT(o.keys, ElementsAre("b", "c"));
  EXPECT_EQ(o.to_string(), R"({"b":2,"c":"x"})");
  o.erase("nothing");
  EXPECT_EQ(o.size(), 2u);
  // Keys are bytes: no case folding, and an embedded NUL is part of the key.
  o.set(std::string_view("k\0x", 3), json_make_bool(true));
  // The stored key merely starts with "k"; a comparison that stopped at the NUL would wrongly find
  // it.
  EXPECT_FALSE(o.has("k"));
  EXPECT_FALSE(o.has("B"));
  EXPECT_TRUE(o.has(std::string_view("k\0x", 3)));
}

TEST(JsonValue, Makers) {
  EXPECT_EQ(json_make_message("ping", "").to_string(), R"({"t":"ping"})");
  const Json m = json_make_message("dest.get", "42");
  EXPECT_EQ(m.to_string(), R"({"t":"dest.get","id":"42"})");
  EXPECT_EQ(m.member("id").kind, Json::k_string);
  EXPECT_EQ(json_make_number("1.50").to_string(), "1.50");
  // Twenty digits, the longest text this maker has to produce.
  EXPECT_EQ(json_make_number_u64(UINT64_MAX).text, "18446744073709551615");
  EXPECT_EQ(json_make_number_u64(0).text, "0");
  EXPECT_EQ(json_make_bool(false).text, "false");
  // The length is given because a C string would end at the NUL.
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(json_make_string(with_nul).as_string(), with_nul);
  // as_string does not convert: a number yields an empty string, even though its text is "5".
  EXPECT_EQ(number("5").as_string(), "");
}

TEST(JsonValue, CopyIsDeepAndMoveEmptiesTheSource) {
  Json o = object_ab();
  o.set("s", json_make_string("text"));
  Json copy = o;
  // A change made through the copy must not reach the original, so the two cannot share their
  // lists.
  copy.require("a") = json_make_string("changed");
  EXPECT_EQ(o.member("a").text, "1");

  Json moved = std::move(o);
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_TRUE(o.text.empty());     // NOLINT(bugprone-use-after-move): callers rely on the moved-from state
  EXPECT_TRUE(o.values.empty());   // NOLINT
  EXPECT_TRUE(o.keys.empty());     // NOLINT
  // Strings this long are usually kept on the heap and short ones inside the object, and the two
  // are moved in different ways.
  Json s = json_make_string("a long enough text to live outside the small buffer");
  Json target = json_make_string("x");
  // Covers move assignment onto a target that already has content, where the code above used move
  // construction.
  target = std::move(s);
  EXPECT_EQ(target.text, "a long enough text to live outside the small buffer");
  EXPECT_TRUE(s.text.empty());     // NOLINT
}

}  // namespace
}  // namespace kvobsimport
