/*
 * Tests the feed check by building payloads and envelopes, signing them with test keys and
 * comparing the exact error text. Payload cases are properly signed, so they get past the
 * signature and reach the payload rules; envelope cases alter a good envelope, its signing key or
 * the pins instead. The remaining tests call the pin, version and number readers directly. Most
 * limits are tried at the last accepted value and at the first refused one.
 */
#include "receiver/support/update_feed.h"

#include <gtest/gtest.h>

#include <functional>

#include "receiver/core/json.h"
#include "receiver/core/sha.h"
#include "receiver/support/update_test_support.h"

namespace kvsupport {
namespace {

using testfeed::Payload;

// Pinned under id 1 by check(), as two() is under id 2; the key is built once and shared by the
// tests.
const testfeed::Key& one() {
  static const testfeed::Key k = testfeed::key(1);
  return k;
}
const testfeed::Key& two() {
  static const testfeed::Key k = testfeed::key(77);
  return k;
}
// Never handed to testfeed::trust, so what it signs has to fail whichever id the envelope claims.
const testfeed::Key& stranger() {
  static const testfeed::Key k = testfeed::key(150);
  return k;
}

// Lies before the default payload's expiry of 2,000,000,000, so an unchanged payload is still
// current.
constexpr std::int64_t kNow = 1'800'000'000;

// Passes the pins explicitly, which keeps the results independent of the environment settings.
SignedFeed check(const std::string& text, std::int64_t now = kNow) {
  return signed_feed_check(text, now, testfeed::trust(one(), two()));
}

struct PayloadCase {
  const char* name;
  // Edits the raw JSON text of members, so a string value brings its own quotes and a number can
  // be written in forms such as 5.0 or 007.
  std::function<void(Payload&)> change;
  const char* error;  // "" when it passes
};

// Each case changes one thing in an otherwise good payload and expects the message of the rule
// that change breaks.
TEST(SignedFeed, PayloadRulesInOrder) {
  const std::string base = testfeed::kBase;
  // The two long URLs are filled up to an exact total: 399 minus the base and the four characters
  // of ".exe" gives the count of letters, so the limit holds for a base of another length too.
  const PayloadCase cases[] = {
      {"as made", [](Payload&) {}, ""},
      {"no notes", [](Payload& p) { p.notes.clear(); }, ""},
      {"extra member", [](Payload& p) { p.extra = ",\"x\":1"; }, "malformed feed"},
      {"no packages", [](Payload& p) { p.packages = "-"; }, "malformed feed"},
      {"other product", [](Payload& p) { p.product = "\"other\""; }, "not a Korvanel Remote Production feed"},
      {"product a number", [](Payload& p) { p.product = "1"; }, "not a Korvanel Remote Production feed"},
      {"other channel", [](Payload& p) { p.channel = "\"stable\""; }, "another channel"},
      {"notes 240 bytes", [](Payload& p) { p.notes = "\"" + std::string(240, 'n') + "\""; }, ""},
      {"notes 241 bytes", [](Payload& p) { p.notes = "\"" + std::string(241, 'n') + "\""; }, "malformed feed"},
      {"notes a number", [](Payload& p) { p.notes = "3"; }, "malformed feed"},
      {"version a number", [](Payload& p) { p.version = "120"; }, "malformed feed"},
      {"seq 5.0", [](Payload& p) { p.seq = "5.0"; }, "malformed feed"},
      {"seq 1e3", [](Payload& p) { p.seq = "1e3"; }, "malformed feed"},
      {"seq -1", [](Payload& p) { p.seq = "-1"; }, "malformed feed"},
      {"seq 007", [](Payload& p) { p.seq = "007"; }, "malformed feed"},
      {"seq 0", [](Payload& p) { p.seq = "0"; }, "malformed feed"},
      {"seq 2^53", [](Payload& p) { p.seq = "9007199254740992"; }, ""},
      {"seq 2^53+1", [](Payload& p) { p.seq = "9007199254740993"; }, "malformed feed"},
      {"seq a string", [](Payload& p) { p.seq = "\"5\""; }, "malformed feed"},
      {"build 0", [](Payload& p) { p.build_unix = "0"; }, "malformed feed"},
      {"version 1.10.0", [](Payload& p) { p.version = "\"1.10.0\""; }, ""},
      {"version two parts", [](Payload& p) { p.version = "\"1.2\""; }, "malformed feed"},
      {"version suffix", [](Payload& p) { p.version = "\"1.2.0b\""; }, "malformed feed"},
      {"version leading letter", [](Payload& p) { p.version = "\"v1.2.0\""; }, "malformed feed"},
      {"version 15 characters", [](Payload& p) { p.version = "\"1.2.00000000000\""; }, "malformed feed"},
      {"expires now", [](Payload& p) { p.expires_unix = std::to_string(kNow); }, "expired feed"},
      {"expires a second later", [](Payload& p) { p.expires_unix = std::to_string(kNow + 1); }, ""},
      {"packages with a third", [](Payload& p) { p.packages = "{\"play\":{},\"live\":{},\"x\":{}}"; }, "malformed feed"},
      {"packages without play", [](Payload& p) { p.packages = "{\"live\":{}}"; }, "malformed feed"},
      {"live not an object", [](Payload& p) { p.live = "[]"; }, "no package for this PC"},
      {"live extra member", [](Payload& p) { p.live = "{\"url\":\"a\",\"sha256\":\"b\",\"size\":1,\"x\":1}"; },
       "no package for this PC"},
      {"url a number", [](Payload& p) { p.url = "1"; }, "no package for this PC"},
      {"size 1.5", [](Payload& p) { p.size = "1.5"; }, "no package for this PC"},
      {"url subfolder", [base](Payload& p) { p.url = "\"" + base + "a/Setup.exe\""; },
       "the package isn't in Korvanel's download folder"},
      {"url space", [base](Payload& p) { p.url = "\"" + base + "Set up.exe\""; },
       "the package isn't in Korvanel's download folder"},
      {"url .EXE", [base](Payload& p) { p.url = "\"" + base + "Setup.EXE\""; },
       "the package isn't in Korvanel's download folder"},
      {"url other host", [](Payload& p) { p.url = "\"https://example.org/korvanel/download/Setup.exe\""; },
       "the package isn't in Korvanel's download folder"},
      {"url just .exe", [base](Payload& p) { p.url = "\"" + base + ".exe\""; },
       "the package isn't in Korvanel's download folder"},
      {"url 399", [base](Payload& p) { p.url = "\"" + base + std::string(399 - base.size() - 4, 'a') + ".exe\""; }, ""},
      {"url 400", [base](Payload& p) { p.url = "\"" + base + std::string(400 - base.size() - 4, 'a') + ".exe\""; },
       "the package isn't in Korvanel's download folder"},
      {"hash upper case", [](Payload& p) { p.sha256 = "\"" + std::string(64, 'A') + "\""; }, "malformed package hash"},
      {"hash 63", [](Payload& p) { p.sha256 = "\"" + std::string(63, 'a') + "\""; }, "malformed package hash"},
      {"size 0", [](Payload& p) { p.size = "0"; }, "malformed package size"},
      {"size 512 MiB", [](Payload& p) { p.size = "536870912"; }, ""},
      {"size 512 MiB + 1", [](Payload& p) { p.size = "536870913"; }, "malformed package size"},
      {"duplicate key", [](Payload& p) { p.extra = ",\"seq\":6"; }, "malformed feed"},
  };
  for (const PayloadCase& c : cases) {
    // A fresh payload for each case keeps one change from leaking into the next.
    Payload p;
    c.change(p);
    const SignedFeed f = check(testfeed::envelope(one(), 1, p.text()));
    EXPECT_EQ(f.error, c.error) << c.name;
    // Ties the flag to the text: ok has to be true exactly when no error is expected.
    EXPECT_EQ(f.ok, std::string(c.error).empty()) << c.name;
  }
}

// Signs with the second key under id 2, which shows that the lookup goes beyond the first pin.
TEST(SignedFeed, OkRecordCarriesThePayload) {
  Payload p;
  const std::string payload = p.text();
  const SignedFeed f = check(testfeed::envelope(two(), 2, payload));
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.version, "1.2.0");
  EXPECT_EQ(f.url, testfeed::kBase + "Korvanel-Setup.exe");
  EXPECT_EQ(f.sha256, std::string(64, 'a'));
  EXPECT_EQ(f.notes, "Faster start.");
  EXPECT_EQ(f.seq, 5);
  EXPECT_EQ(f.size, 1000);
  EXPECT_EQ(f.build_unix, 1000);
  EXPECT_EQ(f.expires_unix, 2000000000);
  // The digest is taken over the payload as signed, not over the envelope around it.
  EXPECT_EQ(f.digest, kvcore::sha256_soft_hex(payload.data(), payload.size()));
  // Trailing white space after the payload's value is allowed; anything else is not.
  EXPECT_TRUE(check(testfeed::envelope(one(), 1, payload + " \r\n\t")).ok);
  // The added letter is signed along with the rest, so the refusal comes from reading the payload
  // and not from the signature.
  EXPECT_EQ(check(testfeed::envelope(one(), 1, payload + "x")).error, "malformed feed");
}

TEST(SignedFeed, EnvelopeRulesInOrder) {
  const std::string payload = Payload().text();
  const std::string good = testfeed::envelope(one(), 1, payload);
  // Replaces the first occurrence in a copy of good. The searched text has to be there: replace
  // throws when find returned npos.
  auto swap = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  std::string big = good;
  // The 9 counts the characters around the padding: eight in ,"pad":" and the closing quote. The
  // member goes in before the envelope's last character, so the text stays valid JSON.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(k_feed_max_bytes - good.size() - 9, ' ') + "\"");
  ASSERT_EQ(big.size(), k_feed_max_bytes);
  EXPECT_TRUE(check(big).ok) << "a feed of exactly the limit is examined";
  // One byte over the limit is refused before anything in the text is looked at.
  EXPECT_EQ(check(big + " ").error, "feed too big");
  EXPECT_EQ(check(swap("kv-signed-feed-1", "kv-signed-feed-2")).error, "not a signed feed");
  EXPECT_EQ(check(swap("\"format\":", "\"formats\":")).error, "not a signed feed");
  // The envelope is good, so the missing pins are the sole reason for the refusal.
  EXPECT_EQ(signed_feed_check(good, kNow, FeedTrust{}).error, "no_pins");
  EXPECT_EQ(check(swap("\"kid\":1", "\"kid\":3")).error, "signed with an unknown key");
  // With the member misnamed no kid is found, and the result matches neither pin.
  EXPECT_EQ(check(swap("\"kid\":1", "\"kod\":1")).error, "signed with an unknown key");
  // Signed by a key that is not pinned under that id, though it is pinned under another.
  EXPECT_EQ(check(testfeed::envelope(two(), 1, payload)).error, "bad signature");
  // Id 7 has no pin, so the lookup fails before a signature is tried; under id 1 the same signer
  // gets as far as the signature check.
  EXPECT_EQ(check(testfeed::envelope(stranger(), 7, payload)).error, "signed with an unknown key");
  EXPECT_EQ(check(testfeed::envelope(stranger(), 1, payload)).error, "bad signature");
  FeedTrust short_key = testfeed::trust(one(), two());
  // Leaves 63 digits, which the length check catches before decoding.
  short_key.pins[0].second.pop_back();
  EXPECT_EQ(signed_feed_check(good, kNow, short_key).error, "malformed feed");
  // Four more base64 characters add three bytes, so the signature decodes to 67 bytes instead of
  // 64.
  EXPECT_EQ(check(swap("\"sig\":\"", "\"sig\":\"AAAA")).error, "malformed feed");
  EXPECT_EQ(check(swap("\"payload\":\"", "\"payload\":\"*")).error, "malformed feed");
  // Upper-case pins are read too.
  FeedTrust upper = testfeed::trust(one(), two());
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : upper.pins[0].second) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(signed_feed_check(good, kNow, upper).ok);
  // A signature over other bytes.
  Payload changed;
  changed.seq = "6";
  std::string forged = good;
  const std::string other = testfeed::envelope(one(), 1, changed.text());
  // Takes everything from the payload on out of the other envelope; the next line puts the first
  // signature back. This relies on sig following payload, and leaves a payload with seq 6 under a
  // signature made for seq 5.
  forged.replace(forged.find("\"payload\":\""), std::string::npos, other.substr(other.find("\"payload\":\"")));
  forged.replace(forged.find("\"sig\":\""), std::string::npos, good.substr(good.find("\"sig\":\"")));
  EXPECT_EQ(check(forged).error, "bad signature");
}

TEST(SignedFeed, PinTableReading) {
  const std::string a(64, 'a'), b(64, 'b');
  EXPECT_EQ(update_pins_parse("1:" + a + ",2:" + b).size(), 2u);
  EXPECT_TRUE(update_pins_parse("").empty());
  // Neither of the two keys is kept, not even the first.
  EXPECT_TRUE(update_pins_parse("1:" + a + ",1:" + b).empty()) << "one id twice empties the table";
  EXPECT_TRUE(update_pins_parse("x:" + a).empty());
  EXPECT_TRUE(update_pins_parse(a).empty());
  // Eleven digits put the colon beyond position 10, so the id is refused before it is added up.
  EXPECT_TRUE(update_pins_parse("99999999999:" + a).empty());
}

TEST(SignedFeed, VersionTexts) {
  // Texts that can't be read are compared with "0.0.0" and have to come out equal to it.
  struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.1.0", "1.1.0", 0},      {"1.2.0", "1.1.0", 1},  {"1.1.0", "1.10.0", -1}, {"2.0.0", "1.99.99", 1},
      {"1.1", "0.0.0", 0},        {"x", "0.0.0", 0},      {"-1.2.3", "0.0.0", 0},  {"1.1.0 ", "0.0.0", 0},
      {"1.1.9999999999", "0.0.0", 0},  // a part too big to hold does not read
      {"1.1.999999999", "1.1.0", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(version_compare(c.a, c.b), c.order) << c.a << " vs " << c.b;
  EXPECT_TRUE(version_parse3("1.1.0"));
  // Fourteen characters are within the limit, and the size of a part isn't checked here; the table
  // above has the same text compare as 0.0.0.
  EXPECT_TRUE(version_parse3("1.1.9999999999"));
  EXPECT_FALSE(version_parse3("1..0"));
  EXPECT_FALSE(version_parse3("1.1.0."));
  EXPECT_FALSE(version_parse3("1.1.0.0"));
  EXPECT_FALSE(version_parse3(""));
}

TEST(SignedFeed, FeedNumbers) {
  struct {
    const char* text;
    bool ok;
  } cases[] = {{"1", true}, {"0", true}, {"007", false}, {"5.0", false}, {"1e3", false},
               {"-1", false}, {"9007199254740992", true}, {"9007199254740993", false}};
  for (const auto& c : cases) {
    std::int64_t v = 0;
    // The value is made straight from its text, without a parse, so it is feed_number itself that
    // has to refuse 007.
    EXPECT_EQ(feed_number(kvobsimport::json_make_number(c.text), v), c.ok) << c.text;
  }
  std::int64_t v = 0;
  // The digits would pass as a number, so the kind alone makes this fail.
  EXPECT_FALSE(feed_number(kvobsimport::json_make_string("5"), v));
}

}  // namespace
}  // namespace kvsupport
