/*
 * Runs the envelope parser over a table of good and bad first lines, then checks every parsed
 * field and the body of one good text. One helper yields the members of a non-local envelope, the
 * other wraps members in braces and adds a line feed and a small request as the body.
 */
#include "plugin/editor/envelope.h"

#include <gtest/gtest.h>

namespace kvedit {
namespace {

constexpr char kKid[] = "0123456789abcdef";

std::string env(const std::string& members) { return "{" + members + "}\n{\"t\":\"edit.index\",\"v\":1}"; }
// The extra text is appended as it stands, so it must bring its own leading comma.
std::string base(const std::string& extra = "") {
  return std::string("\"kid\":\"") + kKid + "\",\"gen\":7,\"grant\":1,\"ggen\":9,\"name\":\"PC\",\"local\":0" + extra;
}

// The cases sit on both sides of the limits: gen 4294967295 is the largest 32-bit value and
// passes, one more fails; a name of 64 bytes passes, 65 fail. The padded case is valid JSON apart
// from its length, so only the size test can refuse it. The number 1.0 is refused for its form,
// although its value is whole.
TEST(Envelope, TheFirstLineFollowsItsRules) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {env(base()), true},
      {env(base(",\"sound_conn\":5")), true},
      {env(base(",\"sound_conn\":0")), false},
      {env(base(",\"x\":1")), false},
      {env("\"kid\":\"\",\"gen\":0,\"grant\":0,\"ggen\":0,\"name\":\"\",\"local\":1"), true},
      {env("\"kid\":\"\",\"gen\":0,\"grant\":0,\"ggen\":0,\"name\":\"\",\"local\":1,\"sound_conn\":3"), false},
      {env(std::string("\"kid\":\"") + kKid + "\",\"gen\":0,\"grant\":0,\"ggen\":0,\"name\":\"\",\"local\":1"), false},
      {env("\"kid\":\"0123456789abcde\",\"gen\":7,\"grant\":1,\"ggen\":9,\"name\":\"PC\",\"local\":0"), false},
      {env("\"kid\":\"0123456789ABCDEF\",\"gen\":7,\"grant\":1,\"ggen\":9,\"name\":\"PC\",\"local\":0"), false},
      {env(std::string("\"kid\":\"") + kKid + "\",\"gen\":7,\"grant\":1,\"ggen\":9,\"name\":\"PC\""), false},
      {env(std::string("\"kid\":\"") + kKid + "\",\"gen\":4294967296,\"grant\":1,\"ggen\":9,\"name\":\"PC\",\"local\":0"), false},
      {env(std::string("\"kid\":\"") + kKid + "\",\"gen\":4294967295,\"grant\":1,\"ggen\":9,\"name\":\"PC\",\"local\":0"), true},
      {env(std::string("\"kid\":\"") + kKid + "\",\"gen\":1.0,\"grant\":1,\"ggen\":9,\"name\":\"PC\",\"local\":0"), false},
      {env(std::string("\"kid\":\"") + kKid + "\",\"gen\":7,\"grant\":2,\"ggen\":9,\"name\":\"PC\",\"local\":0"), false},
      {env(std::string("\"kid\":\"") + kKid + "\",\"gen\":7,\"grant\":1,\"ggen\":9,\"name\":\"" + std::string(65, 'n') + "\",\"local\":0"), false},
      {env(std::string("\"kid\":\"") + kKid + "\",\"gen\":7,\"grant\":1,\"ggen\":9,\"name\":\"" + std::string(64, 'n') + "\",\"local\":0"), true},
      {env(std::string("\"kid\":\"") + kKid + "\",\"gen\":7,\"grant\":1,\"ggen\":9,\"name\":\"a\\tb\",\"local\":0"), false},
      {"{" + base() + "}", false},                       // no line feed
      {"\n{}", false},                                   // empty first line
      {"{" + base() + "} x\n{}", false},                 // something after the object
      {"{" + base() + std::string(600, ' ') + "}\n{}", false},  // longer than 512 bytes
  };
  // The outputs are fresh for each case, and a mismatch prints the text that caused it.
  for (const Case& c : cases) {
    RequestEnvelope e;
    std::string_view body;
    EXPECT_EQ(edit_envelope_parse(c.text, e, body), c.ok) << c.text;
  }
  RequestEnvelope e;
  std::string_view body;
  const std::string text = env(base(",\"sound_conn\":5"));  // the body is a view into it
  ASSERT_TRUE(edit_envelope_parse(text, e, body));
  EXPECT_EQ(e.kid, kKid);
  EXPECT_EQ(e.gen, 7u);
  EXPECT_TRUE(e.grant);
  EXPECT_EQ(e.ggen, 9u);
  EXPECT_EQ(e.name, "PC");
  EXPECT_FALSE(e.local);
  EXPECT_EQ(e.sound_conn, 5u);
  // The body begins right after the line feed, which belongs to neither part.
  EXPECT_EQ(body, "{\"t\":\"edit.index\",\"v\":1}");
  EXPECT_EQ(edit_request_kind(body), "edit.index");
  // A body that is no object and a "t" that is no string both give the empty kind.
  EXPECT_EQ(edit_request_kind("[1]"), "");
  EXPECT_EQ(edit_request_kind("{\"t\":1}"), "");
}

}  // namespace
}  // namespace kvedit
