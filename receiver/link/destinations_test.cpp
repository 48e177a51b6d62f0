/*
 * Tests the destination list from its JSON text to the sealed file, and the live-state text built
 * from the OBS block. Small helpers build list texts by plain joining, and seal() encrypts them
 * under the session secret, so a test can send a whole dest.set message and compare the answer
 * byte for byte. The plain tests call the parser, the address check and the opener directly. The
 * DestStore tests share a temporary data folder, a paired state and stubbed OBS services, and the
 * counter variable each one passes along must rise for a save to be accepted.
 */
#include "receiver/link/destinations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "receiver/core/crypto.h"
#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"
#include "receiver/link/link_labels.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvlink {
namespace {

// Values go in unescaped, so a test can put a raw tab or a quote into the text. `more` lands after
// the key and must bring its own leading comma, as in ,"enabled":0.
std::string entry(const std::string& name, const std::string& server, const std::string& key = "k",
                  const std::string& more = "") {
  return "{\"name\":\"" + name + "\",\"server\":\"" + server + "\",\"key\":\"" + key + "\"" + more + "}";
}
// Entries are joined as they stand, so malformed ones such as {} can be passed too. Two entries X
// and Y give {"list":[X,Y]}.
std::string list_of(const std::vector<std::string>& entries) {
  std::string s = "{\"list\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
  return s + "]}";
}

// The exact wording matters because a failed save passes the parser's message on in its answer.
// Some cases also fix the order of checks: a 257-character key placed before the name is reported
// for "a platform", since no name has been read by then, while the same key after the name is
// reported for A.
TEST(DestListParse, MessagesForEveryRule) {
  const std::string ok = entry("A", "rtmp://a.example/app");
  const std::string q = "\"", bs = "\\";
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  } cases[] = {
      {list_of({}), ""},
      {"  {\"x\":1,\"list\":[" + ok + "],\"y\":\"z\",\"n\":null}\r\n", ""},
      {"[]", "not a list"},
      {"{}", "the platform list is malformed"},
      {list_of({ok}) + " x", "the platform list is malformed"},
      {"{\"list\":[" + ok + "],\"x\":[1]}", "the platform list is malformed"},
      {"{\"list\":[" + ok + "],\"x\":{}}", "the platform list is malformed"},
      {"{\"list\":[" + ok + "]", "the platform list is malformed"},
      {list_of({ok, entry("B", "rtmp://b/x"), entry("C", "rtmp://c/x"), entry("D", "rtmp://d/x"),
                entry("E", "rtmp://e/x"), entry("F", "rtmp://f/x"), entry("G", "rtmp://g/x")}),
       "too many platforms (at most 6)"},
      {list_of({"{}"}), "every platform needs a name"},
      {list_of({"{\"server\":\"rtmp://a/b\"}"}), "every platform needs a name"},
      {list_of({entry(std::string(49, 'n'), "rtmp://a/b")}), "a platform name must be 1 to 48 characters"},
      {list_of({entry("", "rtmp://a/b")}), "a platform name must be 1 to 48 characters"},
      {list_of({"{\"name\":\"a\nb\",\"server\":\"rtmp://a/b\"}"}), "name: text only, without " + q + " or " + bs},
      {list_of({"{\"name\":5,\"server\":\"rtmp://a/b\"}"}), "name: text only, without " + q + " or " + bs},
      {list_of({entry("A", "rtmp://a/b", "k", ",\"platform\":\"we.b\"")}), "unknown platform type"},
      {list_of({entry("A", "rtmp://a/b", "k", ",\"platform\":\"" + std::string(17, 'a') + "\"")}),
       "unknown platform type"},
      {list_of({entry("A", "rtmp://")}), "A: the server must start with rtmp:// or rtmps://"},
      {list_of({entry("A", "http://a/b")}), "A: the server must start with rtmp:// or rtmps://"},
      {list_of({entry("A", "rtmp://a b/c")}), "A: the server must start with rtmp:// or rtmps://"},
      {list_of({"{\"name\":\"A\",\"key\":\"k\"}"}), "A: the server must start with rtmp:// or rtmps://"},
      {list_of({entry("A", "rtmp://user@a/b")}), "A: put the stream key in the key box, not in the server"},
      {list_of({entry("A", "rtmp://a/b", std::string(257, 'k'))}),
       "A: the stream key must be up to 256 printable characters, without " + q + " or " + bs},
      {list_of({"{\"key\":\"" + std::string(257, 'k') + "\",\"name\":\"A\"}"}),
       "a platform: the stream key must be up to 256 printable characters, without " + q + " or " + bs},
      {list_of({entry("A", "rtmp://a/b", "k\tk")}), "key: text only, without " + q + " or " + bs},
      {list_of({ok, entry("A", "rtmp://b/c")}), "two platforms are named A"},
      {list_of({ok}) + "{}", "the platform list is malformed"},
  };
  for (const Case& c : cases) {
    DestList list;
    std::string message;
    const bool parsed = dest_list_parse(c.text, list, &message);
    // An empty expected message stands for acceptance, so one table serves both outcomes.
    EXPECT_EQ(parsed, c.message.empty()) << c.text << " -> " << message;
    if (!parsed) {
      EXPECT_EQ(message, c.message) << c.text;
      // Holds even when earlier entries were good: in the duplicate-name case the first A is
      // valid, yet nothing of it may be left in the list.
      EXPECT_TRUE(list.empty());
    }
  }
}

// Enabled is read as a number, a literal or the default, while a quoted "1" refuses the whole
// list.
TEST(DestListParse, PlatformsEnabledAndOrder) {
  DestList list;
  EXPECT_FALSE(dest_list_parse(list_of({entry("Third", "rtmp://t/x", "k", ",\"enabled\":\"1\"")}), list))
      << "a string is no enabled value";
  ASSERT_TRUE(dest_list_parse(
      list_of({entry("Twitch main", "rtmp://live.twitch.tv/app", "live_1", ",\"platform\":\"Twitch\",\"enabled\":0"),
               entry("Own", "rtmps://own.example/x", "", ",\"enabled\":null"),
               entry("Third", "rtmp://t/x", "k", ",\"enabled\":-0.5e1"), entry("Fourth", "rtmp://t/y", "k")}),
      list));
  // Stops the test here on a wrong size, since the lines below index up to list[3].
  ASSERT_EQ(list.size(), 4u);
  // Sent as "Twitch": the parser lowers the case, so later comparisons by platform need only one
  // spelling.
  EXPECT_EQ(list[0].platform, "twitch");
  EXPECT_FALSE(list[0].enabled);
  EXPECT_EQ(list[1].platform, "custom");
  // An explicit null counts as off, unlike a missing field, which leaves the entry on as in
  // list[3].
  EXPECT_FALSE(list[1].enabled);
  // -0.5e1 is -5, and any number other than zero means on, so sign and exponent have to be
  // understood.
  EXPECT_TRUE(list[2].enabled);
  EXPECT_TRUE(list[3].enabled);
}

// The verdict depends on the platform. A second path part is refused for twitch and tiktok but
// allowed for custom, where a last part of 24 characters (a to x) is suspect and one of 23 (a to
// w) is not. A query counts against the address except backup=1 on youtube, and the empty parts in
// //app// are not counted.
TEST(ServerMayHoldKey, Rules) {
  struct Case {
    const char* server;
    const char* platform;
    bool holds;
  } cases[] = {
      {"rtmp-no-scheme", "custom", false},
      {"rtmp://live.twitch.tv/app", "twitch", false},
      {"rtmp://live.twitch.tv/app/live_123", "twitch", true},
      {"rtmp://live.twitch.tv/app/live_123", "custom", false},
      {"rtmp://a.youtube.com/live2?backup=1", "youtube", false},
      {"rtmp://a.youtube.com/live2?backup=2", "youtube", true},
      {"rtmp://a.youtube.com/live2?backup=1", "custom", true},
      {"rtmp://host/app?x", "custom", true},
      {"rtmp://host/[hidden]", "custom", true},
      {"rtmp://host/abcdefghijklmnopqrstuvwx", "custom", true},
      {"rtmp://host/abcdefghijklmnopqrstuvw", "custom", false},
      {"rtmp://host//app//", "kick", false},
      {"rtmp://host/a/b", "tiktok", true},
      {"rtmp://host", "twitch", false},
  };
  for (const Case& c : cases) EXPECT_EQ(server_may_hold_key(c.server, c.platform), c.holds) << c.server;
}

TEST(DestListJson, PrivateKeepsKeysPublicHidesThem) {
  DestList list;
  ASSERT_TRUE(dest_list_parse(list_of({entry("A", "rtmp://a.example/app", "secret-key"),
                                       entry("B", "rtmp://b.example/app/xyz?k=1", "", ",\"enabled\":false")}),
                              list));
  // The private text has the same {"list":[...]} shape that the parser accepts, with enabled
  // written as 1 or 0, so a stored list can be read back by the same reader.
  EXPECT_EQ(dest_list_json(list, true),
            "{\"list\":[{\"name\":\"A\",\"platform\":\"custom\",\"server\":\"rtmp://a.example/app\",\"key\":\"secret-key\","
            "\"enabled\":1},{\"name\":\"B\",\"platform\":\"custom\",\"server\":\"rtmp://b.example/app/xyz?k=1\","
            "\"key\":\"\",\"enabled\":0}]}");
  // The public text is a bare array with has_key in place of the key. B's address has a query, so
  // everything after its host becomes [hidden], in case a key was pasted there.
  const std::string pub = dest_list_json(list, false);
  EXPECT_EQ(pub,
            "[{\"name\":\"A\",\"platform\":\"custom\",\"server\":\"rtmp://a.example/app\",\"has_key\":1,\"enabled\":1},"
            "{\"name\":\"B\",\"platform\":\"custom\",\"server\":\"rtmp://b.example/[hidden]\",\"has_key\":0,"
            "\"enabled\":0}]");
  // Searches the whole text, so the key would be noticed in whichever field it turned up.
  EXPECT_EQ(pub.find("secret"), std::string::npos);
}

// Seals a text as the gaming PC does: the destinations secret from the session's, the counter in
// the nonce.
std::string seal(const std::uint8_t secret[32], std::uint64_t counter, const std::string& plain) {
  std::uint8_t derived[32];
  // EXPECT rather than ASSERT, because ASSERT macros return without a value and can't be used in a
  // function that returns a string.
  EXPECT_TRUE(kvcore::hmac_sha256(secret, 32, {kvcore::ByteRange(labels::dest_seal)}, derived));
  // The tag follows the ciphertext directly, and the ciphertext is as long as the text: the 11
  // bytes of {"list":[]} become 11 + 16 = 27 bytes, or 54 hex digits.
  std::vector<std::uint8_t> out(plain.size() + kvcore::gcm_tag_size);
  EXPECT_TRUE(kvcore::media_seal(derived, labels::dest_nonce_tag, counter,
                                 reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), out.data(),
                                 out.data() + plain.size(), 0));
  return kvcore::hex_encode_to(out.data(), out.size());
}

TEST(DestLinkOpen, OpensOnlyWhatWasSealedForThisCounterAndSecret) {
  std::uint8_t secret[32], other[32];
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i + 1), other[i] = static_cast<std::uint8_t>(i + 2);
  const std::string hex = seal(secret, 7, "{\"list\":[]}");
  std::string plain;
  ASSERT_TRUE(dest_link_open(secret, 7, hex, plain));
  EXPECT_EQ(plain, "{\"list\":[]}");
  EXPECT_FALSE(dest_link_open(secret, 8, hex, plain));
  // `plain` still held the list from the successful call above, so this shows that a failure
  // clears it.
  EXPECT_TRUE(plain.empty());
  EXPECT_FALSE(dest_link_open(other, 7, hex, plain));
  // Sealed correctly for counter 0 and still refused: a valid counter starts at 1.
  EXPECT_FALSE(dest_link_open(secret, 0, seal(secret, 0, "{\"list\":[]}"), plain));
  std::string flipped = hex;
  // Picks a digit that is sure to differ and is still hex, so the refusal comes from the failed
  // tag check and not from the hex reader.
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  EXPECT_FALSE(dest_link_open(secret, 7, flipped, plain));
  EXPECT_FALSE(dest_link_open(secret, 7, hex.substr(1), plain)) << "odd count";
  // 34 digits are 17 bytes. The least accepted is 36 digits: the 16-byte tag and two bytes of
  // text.
  EXPECT_FALSE(dest_link_open(secret, 1, std::string(34, 'a'), plain)) << "below 36 digits";
  // 16,416 digits are 8,208 bytes, which is 8,192 bytes of text and the tag. This is one byte
  // more.
  EXPECT_FALSE(dest_link_open(secret, 1, std::string(16418, 'a'), plain)) << "above 16,416 digits";
}

// Gives each test its own data folder and a receiver paired with one PC, whose id and pairing
// generation match what sender() returns.
class DestStore : public ::testing::Test {
 protected:
  // Must stay declared before env_, which takes its path while the members are being built in
  // order.
  kvtest::TempDir dir_;
  kvtest::ScopedEnv env_{"XDG_DATA_HOME", dir_.path()};
  kvrx::State state_;
  std::uint8_t secret_[32] = {9, 8, 7};
  // Counts calls to the apply stub, so a test can show that a refused save never reached the
  // plug-in.
  int applied_ = 0;

  void SetUp() override {
    DestServices& s = dest_services();
    s.state = &state_;
    s.gate_take = [](int) { return true; };
    s.gate_release = [] {};
    s.apply = [this]() -> std::optional<std::pair<int, std::string>> {
      ++applied_;
      // Fixed text, so the answers say 2 destinations even when a test saves only one.
      return std::make_pair(1, std::string("Applied 2 destinations"));
    };
    // Held to the end of SetUp, because the pairing fields of the state are guarded by its mutex.
    std::lock_guard<std::mutex> lock(state_.mutex);
    state_.paired = true;
    state_.pairing_generation = 3;
    kvrx::PairingRecord pc;
    pc.kid = "0123456789abcdef";
    pc.name = "Rig";
    state_.paired_pcs.push_back(pc);
  }
  // The services are shared by the whole process and point into this fixture (state_ and the
  // captured `this`), so they must be reset before it is destroyed.
  void TearDown() override { dest_services() = DestServices{}; }
  kvrx::SenderRef sender() const { return {"0123456789abcdef", 3}; }
  // Uses the same counter in the message and in the seal, as both have to agree for the blob to
  // open. `last` is updated by dest_set when it accepts the counter.
  std::string set(std::int64_t counter, const std::string& list, std::int64_t& last) {
    return dest_set(secret_, "{\"t\":\"dest.set\",\"c\":" + std::to_string(counter) + ",\"blob\":\"" +
                                 seal(secret_, static_cast<std::uint64_t>(counter), list) + "\"}",
                    last, sender());
  }
  std::string file_bytes() { return kvtest::read_file(dest_path()); }
};

// The steps build on each other: the first save stores two keys, and the later ones show when an
// empty key box keeps the stored key and when it is refused.
TEST_F(DestStore, SavesSealedListsAndKeepsKeysOnlyForTheSameDestination) {
  std::int64_t last = 0;
  const std::string two = list_of({entry("Twitch", "rtmp://live.twitch.tv/app", "live_secret_1", ",\"platform\":\"twitch\""),
                                   entry("Own", "rtmp://own.example/x", "own-secret-2")});
  EXPECT_EQ(set(1, two, last), "{\"t\":\"dest.ok\",\"count\":2,\"applied\":1,\"text\":\"Applied 2 destinations\"}");
  EXPECT_EQ(last, 1);
  const std::string bytes = file_bytes();
  EXPECT_EQ(bytes.substr(0, 4), "KVD1");
  // Both keys contain this word, so one search covers them.
  EXPECT_EQ(bytes.find("secret"), std::string::npos) << "no key in the clear";
  EXPECT_EQ(dest_list_message(),
            "{\"t\":\"dest\",\"list\":[{\"name\":\"Twitch\",\"platform\":\"twitch\",\"server\":\"rtmp://live.twitch.tv/app\","
            "\"has_key\":1,\"enabled\":1},{\"name\":\"Own\",\"platform\":\"custom\",\"server\":\"rtmp://own.example/x\","
            "\"has_key\":1,\"enabled\":1}]}");

  // Replays and damage.
  EXPECT_EQ(set(1, two, last), "{\"t\":\"dest.fail\",\"why\":\"Out of date. Try again.\"}");
  std::string damaged = "{\"t\":\"dest.set\",\"c\":2,\"blob\":\"" + seal(secret_, 2, two) + "\"}";
  // The message ends in "} after the hex, so this is the third digit from the end of the blob,
  // inside the tag. It stays valid hex, and only the authentication can notice the change.
  damaged[damaged.size() - 5] = damaged[damaged.size() - 5] == 'a' ? 'b' : 'a';
  EXPECT_EQ(dest_set(secret_, damaged, last, sender()),
            "{\"t\":\"dest.fail\",\"why\":\"The platform list didn't arrive intact. Try again.\"}");
  EXPECT_EQ(last, 1) << "a damaged list does not take its counter";
  EXPECT_EQ(dest_set(secret_, "{\"t\":\"dest.set\",\"c\":2}", last, sender()),
            "{\"t\":\"dest.fail\",\"why\":\"Nothing to save\"}");
  // With a space before the colon the blob field is not recognised, so the message counts as
  // having none.
  EXPECT_EQ(dest_set(secret_, "{\"t\":\"dest.set\",\"c\":2,\"blob\" :\"00\"}", last, sender()),
            "{\"t\":\"dest.fail\",\"why\":\"Nothing to save\"}");

  // Keys carried over by name, server and platform; a changed server needs the key again.
  const std::string before = file_bytes();
  // Counter 2 is still free, since the failed attempts above did not use it up. Twitch matches its
  // stored entry, but Own has moved to another host, and sending its old key there would hand it
  // to a different server. One such entry refuses the whole list.
  EXPECT_EQ(set(2, list_of({entry("Twitch", "rtmp://live.twitch.tv/app", "", ",\"platform\":\"twitch\""),
                            entry("Own", "rtmp://own2.example/x", "")}),
                last),
            "{\"t\":\"dest.fail\",\"why\":\"Own: the platform or server changed, so enter the stream key again\"}");
  EXPECT_EQ(file_bytes(), before) << "a refused save leaves the file";
  EXPECT_EQ(set(3, list_of({entry("New", "rtmp://n.example/x", "")}), last),
            "{\"t\":\"dest.fail\",\"why\":\"New needs a stream key\"}");
  // Twitch gets its stored key back through the empty box. Off has no key at all and passes
  // because it is disabled.
  EXPECT_EQ(set(4, list_of({entry("Twitch", "rtmp://live.twitch.tv/app", "", ",\"platform\":\"twitch\""),
                            entry("Off", "rtmp://off.example/x", "", ",\"enabled\":false")}),
                last),
            "{\"t\":\"dest.ok\",\"count\":2,\"applied\":1,\"text\":\"Applied 2 destinations\"}");
  DestList stored;
  // Reads the file itself, since the public answer shows only has_key and could not prove which
  // key was kept.
  ASSERT_EQ(dest_file_read(dest_path(), stored), 1);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].key, "live_secret_1");
  EXPECT_TRUE(stored[1].key.empty());
  // Only the saves with counters 1 and 4 went through, and the refused ones did not ask for an
  // apply.
  EXPECT_EQ(applied_, 2);
}

TEST_F(DestStore, RefusalsBeforeTheFile) {
  std::int64_t last = 0;
  EXPECT_EQ(set(1, list_of({entry("T", "rtmp://live.twitch.tv/app/live_123", "k", ",\"platform\":\"twitch\"")}), last),
            "{\"t\":\"dest.fail\",\"why\":\"T: that server address seems to contain your stream key. Paste only the "
            "server, and the key in the key box\"}");
  // [hidden] is what the public list shows in place of a suspect path, so an address copied back
  // from there gets its own message.
  EXPECT_EQ(set(2, list_of({entry("T", "rtmp://host/[hidden]")}), last),
            "{\"t\":\"dest.fail\",\"why\":\"T: paste the server address again (only the server, the key goes in the key "
            "box)\"}");
  EXPECT_EQ(set(3, "{\"list\":[{}]}", last), "{\"t\":\"dest.fail\",\"why\":\"every platform needs a name\"}");
  // `last` starts at 0 and a counter must be above it. The counter is judged before the blob,
  // which is too short to open.
  EXPECT_EQ(dest_set(secret_, "{\"c\":0,\"blob\":\"00\"}", last, sender()),
            "{\"t\":\"dest.fail\",\"why\":\"Out of date. Try again.\"}");
  dest_services().gate_take = [](int) { return false; };
  EXPECT_EQ(set(9, list_of({}), last), "{\"t\":\"dest.fail\",\"why\":\"busy\"}");
  dest_services().gate_take = [](int) { return true; };
  {
    std::lock_guard<std::mutex> lock(state_.mutex);
    // sender() still carries generation 3, so the save now comes from a pairing that is no longer
    // the current one.
    state_.pairing_generation = 4;
  }
  EXPECT_EQ(set(10, list_of({}), last),
            "{\"t\":\"dest.fail\",\"why\":\"The active gaming PC changed. Reopen Platforms and try again.\"}");
  // Checked once at the end for all the refusals above: none of them may create the file.
  EXPECT_FALSE(kvtest::exists(dest_path()));
  EXPECT_EQ(applied_, 0);
}

TEST_F(DestStore, WithoutAnAnswerFromObsTheListWaitsForIt) {
  // An empty optional stands for no answer from OBS. The save still succeeds, with applied 0, as
  // the list is already stored.
  dest_services().apply = [] { return std::optional<std::pair<int, std::string>>(); };
  std::int64_t last = 0;
  EXPECT_EQ(set(1, list_of({}), last),
            "{\"t\":\"dest.ok\",\"count\":0,\"applied\":0,\"text\":\"OBS picks it up when it's open.\"}");
  EXPECT_EQ(dest_list_message(), "{\"t\":\"dest\",\"list\":[]}");
}

TEST_F(DestStore, UnreadableFilesListEmptyAndAreReplacedByTheNextSave) {
  DestList list;
  EXPECT_EQ(dest_file_read(dest_path(), list), 0) << "no file";
  // No save has run yet in this test, so the folder has to exist before the file can be written by
  // hand.
  ASSERT_TRUE(kvcore::ensure_dir(kvcore::data_dir(), true));
  // In turn: 4 bytes, below the minimum of 5; 4 + 1,048,573 = 1,048,577 bytes, one above the
  // maximum; a wrong magic; and the right magic before content that does not unseal.
  for (const std::string& bytes : {std::string("KVD1"), "KVD1" + std::string(1048573, 'x'), std::string("XXXX12345"),
                                   std::string("KVD1not-a-blob")}) {
    kvtest::write_file(dest_path(), bytes);
    EXPECT_EQ(dest_file_read(dest_path(), list), -1) << bytes.size();
    EXPECT_EQ(dest_list_message(), "{\"t\":\"dest\",\"list\":[],\"unreadable\":1}");
  }
  std::int64_t last = 0;
  // The last unreadable file is still in place and must not block a new save. The key is sent
  // along, as there is no readable list to take one from.
  EXPECT_EQ(set(1, list_of({entry("A", "rtmp://a/b", "key-a")}), last),
            "{\"t\":\"dest.ok\",\"count\":1,\"applied\":1,\"text\":\"Applied 2 destinations\"}");
  EXPECT_EQ(dest_file_read(dest_path(), list), 1);
}

TEST(PlatformsJson, CleanedCutAndOnlyFromACurrentNewEnoughBlock) {
  // Zeroed, so the sequence number starts even, which means no write is in progress, and the names
  // end in zero bytes.
  kvbridge::ObsStateBlock b{};
  b.magic = kvbridge::kObsStateMagic;
  b.version = 5;
  b.destination_count = 2;
  // Nine bytes without a terminator. The quote, the backslash and the 0x01 each become a space,
  // which gives "Tw i tch " and keeps the JSON valid without escapes.
  std::memcpy(b.destinations[0].name, "Tw\"i\\tch\x01", 9);
  b.destinations[0].active = 1;
  std::memset(b.destinations[1].name, 'n', 48);
  b.destinations[1].has_status = 1;
  const std::string two =
      "[{\"name\":\"Tw i tch \",\"live\":1,\"err\":0},{\"name\":\"" + std::string(48, 'n') + "\",\"live\":0,\"err\":1}]";
  EXPECT_EQ(platforms_json(&b, true), two);
  EXPECT_EQ(platforms_json(&b, false), "[]");
  EXPECT_EQ(platforms_json(nullptr, true), "[]");
  // One more than the six slots: the whole block is refused instead of being cut to six.
  b.destination_count = 7;
  EXPECT_EQ(platforms_json(&b, true), "[]");
  b.destination_count = 2;
  // An odd sequence number marks a write in progress. The reader has to give up and answer []
  // instead of waiting forever or showing half-written data.
  b.live_seq = 3;  // a writer that never finishes
  EXPECT_EQ(platforms_json(&b, true), "[]");
  // Even again, so the old version is the only thing left that can empty the next answer.
  b.live_seq = 4;
  b.version = 4;
  EXPECT_EQ(platforms_json(&b, true), "[]");
}

}  // namespace
}  // namespace kvlink
