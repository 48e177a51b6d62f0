/*
 * Checks the secret rules from the bottom up: how a key name splits into words, which names and
 * texts count as secret, and what strip_secrets then removes from a whole JSON document. Most of
 * the negative cases are near misses, so loosening a rule shows up here.
 */
#include "receiver/obsimport/setup_secrets.h"

#include <gtest/gtest.h>

namespace kvobsimport {
namespace {

// In "HTTPServer" the split falls before the S, a capital after capitals with a lower-case letter
// next, giving "http" and "server". The two bytes of the accented letter act as separators.
TEST(SetupSecrets, KeyWords) {
  struct Case {
    const char* key;
    std::vector<std::string> words;
  } cases[] = {
      {"streamKey", {"stream", "key"}},    {"APIKey", {"api", "key"}},
      {"stream_key_2", {"stream", "key", "2"}}, {"x-api-key", {"x", "api", "key"}},
      {"", {}},                            {"caf\xC3\xA9Key", {"caf", "key"}},
      {"HTTPServer", {"http", "server"}},  {"key_color_type", {"key", "color", "type"}},
  };
  for (const Case& c : cases) EXPECT_EQ(key_words(c.key), c.words) << c.key;
}

TEST(SetupSecrets, KeysAndValues) {
  // "mystreamkey" is a single word, so only the search for "streamkey" inside the name catches it;
  // "AccessTokenValue" already matches on the word "token".
  for (const char* key : {"stream_key", "serverPassword", "api_key", "refreshToken", "username", "key",
                          "x-api-key", "mystreamkey", "AccessTokenValue", "oauth"})
    EXPECT_TRUE(is_secret_key(key)) << key;
  // Words must match whole: "monkey" and "keyframes" contain "key" but are not it, and "user_name"
  // splits into two harmless words, unlike "username".
  for (const char* key : {"user_name", "hotkeys", "keyframes", "server", "monkey", "name"})
    EXPECT_FALSE(is_secret_key(key)) << key;
  // The near misses fix the limits: an @ counts only before the path, a parameter needs ?, & or _
  // in front of it, and "live_" texts must exceed 20 characters, so 23 is secret and exactly 20 is
  // not.
  struct Case {
    const char* text;
    bool secret;
  } values[] = {
      {"Bearer abc", true},
      {"  authorization: x", true},
      {"Proxy-Authorization: x", true},
      {"rtmp://live.example/app", true},
      {"RTMPS://x", true},
      {"srt://h:9000", true},
      {"rist://h", true},
      {"whip://h", true},
      {"https://user:pw@host/x", true},
      {"https://host/x@y", false},
      {"mail@example.org", false},
      {"https://h/p?token=1", true},
      {"https://h/p?a=1&key=2", true},
      {"https://h/p?access_token=2", true},
      {"https://h/p?x_secret=2", true},
      {"token=abc", false},
      {"https://h/p?monkey=1", false},
      {"live_123456789012345678", true},
      {"live_123456789012345", false},
      {"", false},
      {"OBS_KEY_M", false},
  };
  for (const Case& c : values) EXPECT_EQ(is_secret_value(c.text), c.secret) << c.text;
}

// The source name is 24 characters long and starts with "live_", so it would count as a secret
// were "name" not exempt.
TEST(SetupSecrets, StripAtEveryDepthKeepsStructure) {
  Json doc = json_parse(R"({"stream_key":"a","sources":[{"name":"live_gameplay_fullscreen","uuid":"u1",
    "id":"color_source","versioned_id":"color_source_v3",
    "settings":{"server":"rtmp://x/app","list":["srt://h:1","keep",3],"user_name":"bob","keyframes":2,
      "deep":{"deeper":[{"refreshToken":"r","url":"https://h/p?a=1&token=2","ok":"https://h/p"}]},
      "headers":[{"name":"Authorization","value":"Basic Zm9v"},{"header":"X-Api-Key","value":"k"},
                 {"name":"Accept","value":"*/*"}],
      "key_color":65280,"key_color_type":"green","count":7,"flag":true,"none":null,"serverPassword":1},
    "hotkeys":{"libobs.mute":[{"key":"OBS_KEY_M","control":true}],"token":[]}}],
    "current_scene":"live_gameplay_fullscreen_scene","current_program_scene":"live_gameplay_fullscreen_scene",
    "quick_transitions":[{"name":"Cut","hotkeys":[{"key":"OBS_KEY_1"}],"id":1}]})");
  strip_secrets(doc);
  // Object members are removed whole, but a secret string in an array becomes "", so later
  // elements keep their index. The header entries lose only "value". Inside hotkeys "token" still
  // goes, since only "key" is spared there.
  EXPECT_EQ(doc.to_string(),
            R"({"sources":[{"name":"live_gameplay_fullscreen","uuid":"u1","id":"color_source","versioned_id":"color_source_v3",)"
            R"("settings":{"list":["","keep",3],"user_name":"bob","keyframes":2,"deep":{"deeper":[{"ok":"https://h/p"}]},)"
            R"("headers":[{"name":"Authorization"},{"header":"X-Api-Key"},{"name":"Accept","value":"*/*"}],)"
            R"("key_color":65280,"key_color_type":"green","count":7,"flag":true,"none":null},)"
            R"("hotkeys":{"libobs.mute":[{"key":"OBS_KEY_M","control":true}]}}],)"
            R"("current_scene":"live_gameplay_fullscreen_scene","current_program_scene":"live_gameplay_fullscreen_scene",)"
            R"("quick_transitions":[{"name":"Cut","hotkeys":[{"key":"OBS_KEY_1"}],"id":1}]})");
  // A "key" outside hotkeys is still a secret.
  Json other = json_parse(R"({"settings":{"key":"OBS_KEY_M","nested":{"key":"abc"}}})");
  strip_secrets(other);
  // The object that held the nested key stays behind as an empty one.
  EXPECT_EQ(other.to_string(), R"({"settings":{"nested":{}}})");
  // The members spared the key-name test still lose a secret text.
  Json spared = json_parse(R"({"settings":{"key_color":"rtmp://x/live_1234","key_color_type":"srt://h:1?passphrase=p"},)"
                           R"("hotkeys":{"libobs.mute":[{"key":"rtmps://h/app"},{"key":"OBS_KEY_M"}]}})");
  strip_secrets(spared);
  // The first binding loses its "key" but remains as {}, so the list still has two entries.
  EXPECT_EQ(spared.to_string(), R"({"settings":{},"hotkeys":{"libobs.mute":[{},{"key":"OBS_KEY_M"}]}})");
}

}  // namespace
}  // namespace kvobsimport
