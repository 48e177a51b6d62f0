// The control path's line format: member search on hostile text, and signed lines (counter, MAC,
// the member the peer wrote given back).
#include "plugin/core/ctl_lines.h"

#include <cctype>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "receiver/core/crypto.h"
#include "receiver/core/hex_base64.h"

namespace {

using kvplugin::LineSigner;

TEST(CtlLineMembers, StringsAreCopiedToTheirQuoteWithinTheirBound) {
  struct Case {
    const char* line;
    std::size_t max;
    bool found;
    const char* value;
  } cases[] = {
      {R"({"t":"ping"})", 39, true, "ping"},
      {R"({"t": "ping"})", 39, true, "ping"},
      {R"({"t":"a\"b\\c"})", 39, true, "a\"b\\c"},
      {R"({"t":"no end)", 39, false, ""},
      {R"({"t":"ends in a backslash\)", 39, false, ""},
      {R"({"t":12})", 39, false, ""},
      {R"({"x":1})", 39, false, ""},
      {R"({"t":"abcdefgh"})", 4, true, "abcd"},  // the rest of a longer value is skipped
  };
  for (const auto& c : cases) {
    // The output starts non-empty so that the not-found rows also prove a failed search empties
    // it: each of them expects "" rather than the old text.
    std::string out = "left over";
    EXPECT_EQ(kvplugin::ctl_member_string(c.line, "t", c.max, &out), c.found) << c.line;
    EXPECT_EQ(out, c.found ? c.value : "") << c.line;
  }
}

// Covers both ends of the 64-bit range and the refusals. A quoted "1" is not an integer member,
// and a lone '-' holds no digit.
TEST(CtlLineMembers, IntegersReadInBaseTenAndSaturate) {
  struct Case {
    const char* line;
    bool found;
    std::int64_t value;
  } cases[] = {
      {R"({"v":240})", true, 240},
      {R"({"v":-86400000000000})", true, -86400000000000},
      {R"({"v":99999999999999999999999})", true, std::numeric_limits<std::int64_t>::max()},
      {R"({"v":-99999999999999999999999})", true, std::numeric_limits<std::int64_t>::min()},
      {R"({"v":"1"})", false, 7},
      {R"({"v":-})", false, 7},
      {R"({"w":1})", false, 7},
  };
  for (const auto& c : cases) {
    // 7 stands in no input line, so a not-found row that still reads 7 shows the output is left
    // alone on failure, unlike the string search, which empties it.
    std::int64_t v = 7;
    EXPECT_EQ(kvplugin::ctl_member_int(c.line, "v", &v), c.found) << c.line;
    EXPECT_EQ(v, c.value) << c.line;
  }
}

// Two ends of one logged-in connection: what one signs the other must take.
struct Pair {
  LineSigner server, client;
  Pair() {
    // Both ends hold the same key bytes, 0 to 31, as they would after a login.
    for (std::uint8_t i = 0; i < 32; ++i) server.session_key[i] = client.session_key[i] = i;
    // The tags are crossed: what one end sends under 's' the other checks under 's'. The two
    // directions use different tags, so a line reflected to its sender would not carry the
    // expected MAC.
    server.send_tag = client.recv_tag = 's';
    server.recv_tag = client.send_tag = 'c';
    server.on = client.on = true;
  }
};

// A line signed by hand the way the peer does it: the text before the MAC member as given.
std::string signed_raw(const LineSigner& peer, const std::string& t, bool upper = false) {
  std::uint8_t mac[32];
  const std::uint8_t tag = peer.send_tag;
  // The MAC covers the sender's tag byte and then the text up to, but not including, the comma
  // before "mac". The closing brace is added afterwards and is not covered.
  EXPECT_TRUE(kvcore::hmac_sha256(peer.session_key, 32, {{&tag, 1}, std::string_view(t)}, mac));
  std::string hex = kvcore::hex_encode_str(mac, 32);
  if (upper)
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t + ",\"mac\":\"" + hex + "\"}";
}

// The same with an "n" member of any text.
std::string peer_line(const LineSigner& peer, const std::string& body_without_brace, const std::string& n,
                      bool upper = false) {
  // "n" is appended with no separator, so the body has to end in '{' or in a comma.
  return signed_raw(peer, body_without_brace + "\"n\":" + n, upper);
}

TEST(CtlSignedLines, SignedLinesComeBackAsWritten) {
  Pair p;
  std::string signed_line, plain;
  ASSERT_TRUE(kvplugin::signed_line_make(p.server, "{\"t\":\"pong\"}  \r\n", &signed_line));
  // The first 20 characters show that the trailing spaces and line end were dropped before signing
  // and that the first counter sent is 1, since send_counter starts at 0.
  EXPECT_EQ(signed_line.substr(0, 20), "{\"t\":\"pong\",\"n\":1,\"m");
  // A line end added after signing must not disturb the check.
  ASSERT_TRUE(kvplugin::signed_line_check(p.client, signed_line + "\r\n", &plain));
  EXPECT_EQ(plain, "{\"t\":\"pong\"}");
  ASSERT_TRUE(kvplugin::signed_line_make(p.server, "{}", &signed_line));
  EXPECT_EQ(signed_line.substr(0, 8), "{\"n\":2,\"") << "the first member of a signed {} is n";
  ASSERT_TRUE(kvplugin::signed_line_check(p.client, signed_line, &plain));
  EXPECT_EQ(plain, "{}");
  EXPECT_EQ(p.client.recv_counter, 2u);
  for (const char* not_object : {"", "{", "[1]", "ping", "{\"t\":1"})
    EXPECT_FALSE(kvplugin::signed_line_make(p.server, not_object, &signed_line)) << not_object;
  EXPECT_EQ(p.server.send_counter, 2u) << "a refused line uses no counter";
}

TEST(CtlSignedLines, ForgedReplayedAndMalformedLinesFail) {
  Pair p;
  std::string plain;
  const std::string body = "{\"t\":\"ping\",";
  // This accepted line moves recv_counter to 1, which is why the cases below are built around 2.
  ASSERT_TRUE(kvplugin::signed_line_check(p.server, peer_line(p.client, body, "1", true), &plain))
      << "upper-case MAC digits are accepted";
  // Every case would be the second line (n 2 expected).
  std::string flipped = peer_line(p.client, body, "2");
  // Index 3 is the quote closing the key "t". The MAC was computed before the change, so it no
  // longer matches.
  flipped[3] = 'T';
  std::string short_mac = peer_line(p.client, body, "2");
  // A line ends in the last digit, a quote and a brace, so size - 3 is the last MAC digit.
  short_mac.erase(short_mac.size() - 3, 1);
  // 18446744073709551618 is 2^64 + 2: a reader that let the number wrap would get 2, exactly the
  // counter expected here.
  const std::string cases[] = {
      peer_line(p.client, body, "1"),                     // repeated
      peer_line(p.client, body, "3"),                     // skipped
      peer_line(p.client, body, "0"),                     // smaller
      peer_line(p.client, body, ""),                      // missing digits
      peer_line(p.client, body, "+2"),                    // a sign
      peer_line(p.client, body, "18446744073709551618"),  // beyond 2^64
      signed_raw(p.client, "{\"t\":\"ping\",\"x\":2"),         // no "n" member
      flipped,                                            // a byte changed before the MAC
      short_mac,                                          // 63 digits
      "{\"t\":\"ping\",\"n\":2}",                         // no MAC
  };
  for (const std::string& line : cases) {
    EXPECT_FALSE(kvplugin::signed_line_check(p.server, line, &plain)) << line;
    // The counter has to stay at 1 after each refusal, otherwise the later cases would fail for
    // the wrong reason.
    EXPECT_EQ(p.server.recv_counter, 1u) << line;
  }
  // Two "mac" members: the last one counts.
  EXPECT_TRUE(kvplugin::signed_line_check(
      p.server, peer_line(p.client, "{\"t\":\"ping\",\"mac\":\"" + std::string(64, '0') + "\",", "2"), &plain));
  // The earlier "mac" is ordinary signed content and comes back as part of what the peer wrote.
  EXPECT_EQ(plain, "{\"t\":\"ping\",\"mac\":\"" + std::string(64, '0') + "\"}");
}

TEST(CtlSignedLines, TheLastCounterValueEndsTheConnection) {
  Pair p;
  // One below the maximum, so the next counter is 2^64 - 1 = 18446744073709551615, the largest
  // that fits.
  p.server.recv_counter = std::numeric_limits<std::uint64_t>::max() - 1;
  std::string plain;
  EXPECT_TRUE(kvplugin::signed_line_check(p.server, peer_line(p.client, "{", "18446744073709551615"), &plain));
  EXPECT_EQ(plain, "{}");
  // With the counter at its maximum there is no next value. 2^64 must be refused and not taken as
  // a wrapped 0.
  EXPECT_FALSE(kvplugin::signed_line_check(p.server, peer_line(p.client, "{", "18446744073709551616"), &plain));
  p.server.wipe();
  EXPECT_FALSE(p.server.on);
  EXPECT_EQ(p.server.session_key[5], 0);
}

}  // namespace
