/*
 * Runs the card commands against sources made in a hosted OBS and checks the JSON replies, then
 * the same for card.json on disk. The card mode under test is the process-wide one from
 * card_mode(), so the fixture empties it and points its environment at a temporary folder, a
 * manual clock and an on-air snapshot the tests edit. Requests go through run(), and replies are
 * read back as raw text where member order or escaping matters, or member by member otherwise.
 * Tests that touch the state directly hold its mutex in a scope of their own or up to the end of
 * the test.
 */
#include "plugin/card/card_mode.h"
#include "plugin/card/local_ops.h"

#include <obs.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "testing/manual_clock.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace kvcard {
namespace {

// Gives "" for a file that can't be opened, so a missing card.json shows up as a failed comparison
// rather than an exception.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Collects names in the order they stand in the text, at any depth: the members of calibration
// items come right after "calibrations". It matches text and does not parse, so a value is taken
// for a name only if a colon follows its closing quote.
std::vector<std::string> keys_in_order(const std::string& json) {
  std::vector<std::string> keys;
  static const std::regex key("\"([a-z0-9_]+)\"\\s*:");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), key); it != std::sregex_iterator(); ++it)
    keys.push_back((*it)[1]);
  return keys;
}

// The string is copied into `out` before the release, because OBS's pointer belongs to the data
// object. Text that doesn't parse gives "(not json)", while a member that isn't there gives "".
std::string member(const std::string& json, const char* key) {
  obs_data_t* d = obs_data_create_from_json(json.c_str());
  std::string out = d ? obs_data_get_string(d, key) : "(not json)";
  obs_data_release(d);
  return out;
}
// -1 means the reply did not parse; an absent member reads as 0, as OBS's getter does.
long long int_member(const std::string& json, const char* key) {
  obs_data_t* d = obs_data_create_from_json(json.c_str());
  long long out = d ? obs_data_get_int(d, key) : -1;
  obs_data_release(d);
  return out;
}
// False covers three cases: the member is false, it is absent, or the text is not JSON.
bool bool_member(const std::string& json, const char* key) {
  obs_data_t* d = obs_data_create_from_json(json.c_str());
  bool out = d && obs_data_get_bool(d, key);
  obs_data_release(d);
  return out;
}

class CardModeTest : public kvtest::ObsHostTest {
 protected:
  // The base fixture may skip the test, and then nothing of OBS or card mode is touched. Otherwise
  // the state is emptied before the new environment goes in, since an earlier test in the same
  // process may have left its card or records there.
  void SetUp() override {
    ObsHostTest::SetUp();
    if (IsSkipped()) return;
    kvtest::register_card_kinds();
    mode().reset();
    mode().env = CardEnv{};
    mode().env.config_dir = dir_.path();
    local_delay().reset(dir_.path());
    mode().env.clock = &clock_;
    // Reads air_ at the time of the call, so a test can change a flag between two commands and the
    // next one sees it.
    mode().env.on_air = [this] { return air_; };
  }
  // Output channel 0 lets go of its source before made_ drops the test's own. The environment is
  // emptied last because it points at clock_ and captures this fixture, both gone after the test
  // while card_mode() lives on.
  void TearDown() override {
    obs_set_output_source(0, nullptr);
    made_.clear();
    mode().env = CardEnv{};
  }
  static CardMode& mode() { return card_mode(); }
  std::string run(const char* kind, const std::string& request = "{}") { return mode().command(kind, request); }
  // Replaces card.json directly, not through save(), so an existing .bak stays as it was. The
  // stream closes on return, which puts the whole text on disk before a following load().
  void write_json(const std::string& text) {
    std::ofstream out(dir_.path() + "/card.json");
    out << text;
  }

  kvtest::TempDir dir_;
  kvtest::ManualClock clock_;
  kvplugin::OnAirSnapshot air_;
  kvtest::MadeSources made_;
};

TEST_F(CardModeTest, ListNamesCardsLeavesOutTheGamingPcAndShowsTheChoice) {
  made_.make("v4l2_input", "Cam \"Link\" \\4K");
  made_.make("korvanel_dongle", "Dongle");
  made_.make("color_source", "Colour");
  made_.make("korvanel_dorezo", "Gaming PC");
  made_.make("korvanel_dorezo_camera", "Gaming PC camera");
  const std::string list = run("card.list");
  EXPECT_NE(list.find(R"({"name":"Cam \"Link\" \\4K","kind":"v4l2_input","card":true,"showing":false,"async":true,"audio":false})"),
            std::string::npos) << list;
  EXPECT_NE(list.find(R"({"name":"Dongle","kind":"korvanel_dongle","card":true)"), std::string::npos) << list;
  EXPECT_NE(list.find(R"({"name":"Colour","kind":"color_source","card":false)"), std::string::npos) << list;
  // One search covers both Gaming PC sources, as the camera's name begins with the same words.
  EXPECT_EQ(list.find("Gaming PC"), std::string::npos) << list;
  EXPECT_NE(list.find(R"(],"sel":""})"), std::string::npos) << list;

  EXPECT_EQ(member(run("card.set", R"({"t":"card.set","source":"Dongle"})"), "t"), "card.state");
  EXPECT_NE(run("card.list").find(R"(],"sel":"Dongle"})"), std::string::npos);
}

TEST_F(CardModeTest, StateWithoutACardAndAfterTheCommands) {
  std::string s = run("card.state");
  EXPECT_EQ(int_member(s, "card_w"), 0);
  EXPECT_EQ(int_member(s, "card_h"), 0);
  EXPECT_FALSE(bool_member(s, "card_active"));
  EXPECT_EQ(member(s, "buffering"), "n/a");
  // rfind with position 0 can only match at the very start, so this pins the order of the first
  // members as well as their values.
  EXPECT_EQ(s.rfind(R"({"t":"card.state","enabled":false,"applied_once":false,"apply_ticket":0,"audit":{)", 0), 0u) << s;

  EXPECT_EQ(member(run("card.set", R"({"source":"nothing here"})"), "code"), "nosource");
  EXPECT_EQ(member(run("card.set", R"({"source":""})"), "why"), "That source isn't in OBS.");

  obs_source_t* card = made_.make("v4l2_input", "Card");
  s = run("card.set", R"({"t":"card.set","source":"Card"})");
  EXPECT_EQ(member(s, "source"), "Card");
  // A UUID as text is 32 hex digits and 4 hyphens.
  EXPECT_EQ(member(s, "source_uuid").size(), 36u);
  EXPECT_EQ(int_member(s, "card_w"), 16);
  EXPECT_EQ(member(s, "buffering"), "n/a");

  // On/off: 1 is on, anything else off.
  EXPECT_TRUE(bool_member(run("card.enable", R"({"on":1})"), "enabled"));
  EXPECT_FALSE(bool_member(run("card.enable", R"({"on":0})"), "enabled"));

  // The words are matched by case: "Card" is not "card" and falls to auto. That row comes after
  // "dorezo", so it also shows that an unknown word replaces the earlier choice instead of keeping
  // it.
  struct AudioRow {
    const char* request;
    const char* use;
  } audio[] = {{R"({"use":"card"})", "card"}, {R"({"use":"dorezo","live_ok":1})", "dorezo"}, {R"({"use":"Card"})", "auto"}};
  for (const AudioRow& r : audio) EXPECT_EQ(member(run("card.audio", r.request), "use"), r.use) << r.request;

  // A card renamed in OBS stays the card.
  obs_source_set_name(card, "Card renamed");
  EXPECT_EQ(member(run("card.state"), "source"), "Card renamed");
  EXPECT_NE(run("card.list").find(R"("sel":"Card renamed")"), std::string::npos);

  s = run("card.clear");
  EXPECT_EQ(member(s, "source"), "");
  EXPECT_EQ(member(s, "use"), "auto");
  // An unknown kind and a finish with no check running are answered with an error code, so the
  // panel gets a JSON reply in these cases too.
  EXPECT_EQ(member(run("card.nonsense"), "code"), "cmd");
  EXPECT_EQ(member(run("card.finish"), "code"), "idle");
  EXPECT_FALSE(bool_member(run("card.cancel"), "was_running"));
}

TEST_F(CardModeTest, NamesAsTheDispatcherSendsThem) {
  made_.make("v4l2_input", "Tab\there \"q\" \\");
  // 127 bytes is the longest name a request can carry. Both the 127 and the 128 byte source exist,
  // so the third row proves the cut comes before the lookup: 128 bytes become 127 and find the
  // shorter source.
  const std::string name127(127, 'n');
  made_.make("v4l2_input", name127.c_str());
  made_.make("v4l2_input", (name127 + "x").c_str());
  struct Row {
    const char* what;
    std::string request;
    std::string source;  // "" when refused
  } rows[] = {
      // Found with its tab; replies leave control bytes out.
      {"control byte, quotes, backslash", R"({"source":"Tab\u0009here \"q\" \\"})", "Tabhere \"q\" \\"},
      {"127 bytes", "{\"source\":\"" + name127 + "\"}", name127},
      {"128 bytes are cut to 127", "{\"source\":\"" + name127 + "x\"}", name127},
      {"not in OBS", R"({"source":"missing"})", ""},
  };
  for (const Row& r : rows) {
    const std::string reply = run("card.set", r.request);
    if (r.source.empty()) EXPECT_EQ(member(reply, "code"), "nosource") << r.what;
    else EXPECT_EQ(member(reply, "source"), r.source) << r.what << ": " << reply;
  }
  // The list writes control bytes out and escapes quotes and backslashes.
  EXPECT_NE(run("card.list").find(R"({"name":"Tabhere \"q\" \\")"), std::string::npos);
}

// Each step clears one reason for refusal and expects the next, so the codes also fix the order of
// the tests inside the command.
TEST_F(CardModeTest, PrecheckRowsInOrder) {
  EXPECT_EQ(member(run("card.check"), "code"), "nocard");
  air_.recording = 1;
  air_.virtualcam = 1;
  // Still no card here, yet the answer is "live": the on-air reasons come before "nocard", and
  // recording comes before the virtual camera.
  EXPECT_EQ(member(run("card.check"), "code"), "live");
  air_.recording = 0;
  EXPECT_EQ(member(run("card.check"), "code"), "vcam");
  air_.virtualcam = 0;
  air_.projector = 1;
  EXPECT_EQ(member(run("card.check"), "code"), "onair");
  air_.projector = 0;
  obs_source_t* card = made_.make("v4l2_input", "Card");
  run("card.set", R"({"source":"Card"})");
  EXPECT_EQ(member(run("card.check"), "code"), "notshowing");
  // Putting the card on an output channel is what makes it count as showing.
  obs_set_output_source(0, card);
  EXPECT_EQ(member(run("card.check"), "code"), "nokv");
  made_.make("korvanel_dorezo", "Gaming PC");
  const std::string ready = run("card.check");
  EXPECT_EQ(ready, R"({"t":"card.ready","source":"Card"})");
}

// The kind is tested first on a card without the setting, then the on-air refusal, and last the
// change itself, which must reach the source's own settings and not just the reply.
TEST_F(CardModeTest, BufferingOnlyOnTheDirectShowKindAndOffAir) {
  made_.make("v4l2_input", "Linux card");
  run("card.set", R"({"source":"Linux card"})");
  EXPECT_EQ(member(run("card.buffering"), "code"), "nobuffering");
  obs_source_t* win = made_.make("dshow_input", "Windows card");
  run("card.set", R"({"source":"Windows card"})");
  EXPECT_EQ(member(run("card.state"), "buffering"), "auto");
  air_.streaming = 1;
  EXPECT_EQ(member(run("card.buffering"), "code"), "live");
  air_.streaming = 0;
  EXPECT_EQ(member(run("card.buffering"), "buffering"), "off");
  // OBS hands out a new reference to the settings, which has to be released.
  obs_data_t* s = obs_source_get_settings(win);
  EXPECT_EQ(obs_data_get_int(s, "buffering"), 2);
  obs_data_release(s);
}

TEST_F(CardModeTest, CardJsonIsWrittenInTableOrder) {
  made_.make("v4l2_input", "Card");
  run("card.set", R"({"source":"Card"})");
  run("card.enable", R"({"on":1})");
  {
    // The lock ends with this block, before save(): the mutex is not recursive, so code called
    // from here could not take it again.
    std::lock_guard<std::mutex> lock(mode().mutex);
    mode().state.calibrations[0] = {"k1", 12.5};
    // One uuid is enough for MixRecord::set() to be true, so the lost_mix members are expected in
    // the file. No lost picture is set, and its members are not in the list.
    mode().state.lost_mix.kv_uuid = "u";
  }
  ASSERT_TRUE(mode().save());
  const std::vector<std::string> want = {
      "c11_schema", "c11_enabled", "c11_applied", "source", "source_uuid", "audio_source", "use", "auto_card",
      "synced", "d_ms", "picture_ms", "sound_ms", "unmute_owed", "card_muted_by_user", "card_unmuted_by_user",
      "kv_unmuted_by_user", "mix_kv_mute_owed_uuid", "mix_card_mute_owed_uuid", "mix_both_mute_owed", "spread_ms",
      "at", "have_lat", "lat_ms", "lat_delay_ms", "lat_mode", "check_pic_ms", "lost_mix_kv_uuid",
      "lost_mix_card_uuid", "lost_mix_kv_muted", "lost_mix_card_muted", "lost_mix_kv_mixers", "lost_mix_no_mutes",
      "lost_mix_at", "calibrations", "key", "latency_ms"};
  // OBS's JSON writer puts an object's members in name order whatever order they were set in; the
  // file holds exactly the table's members, the calibration items last in their array.
  const std::string text = read_text(dir_.path() + "/card.json");
  // The last two names belong to a calibration item and not to the top level, so they are left out
  // before sorting.
  std::vector<std::string> top(want.begin(), want.end() - 2);
  std::sort(top.begin(), top.end());
  std::vector<std::string> got = keys_in_order(text);
  const auto cal = std::find(got.begin(), got.end(), "calibrations");
  ASSERT_NE(cal, got.end()) << text;
  EXPECT_EQ(std::vector<std::string>(cal + 1, cal + 3), (std::vector<std::string>{"key", "latency_ms"}));
  // Only one item's pair is removed. Slot 0 is the only one filled, so a second item written for
  // an empty slot would leave its names behind and fail the comparison below.
  got.erase(cal + 1, cal + 3);
  EXPECT_EQ(got, top) << text;
  EXPECT_EQ(int_member(text, "c11_schema"), 11);
  EXPECT_EQ(int_member(text, "c11_enabled"), 1);
}

TEST_F(CardModeTest, LoadRules) {
  made_.make("v4l2_input", "Card");
  std::string cals;
  // Makes k0 to k16. With the four items placed before them the array has 21 items, of which the
  // first 16 are read: a, b, the empty key, the long key, then k0 to k11.
  for (int i = 0; i < 17; ++i) cals += (i ? "," : "") + std::string(R"({"key":"k)") + std::to_string(i) + R"(","latency_ms":10})";
  // One byte over kIdentityKeyMax (767).
  const std::string long_key(768, 'x');
  // Holds both a check_mix and a lost_mix record. The check_mix one belongs to a check that never
  // ended, so it wins and is loaded as the lost mix. It has no time, so the load stamps it with
  // the present one.
  write_json(R"({"c11_schema":11,"c11_enabled":1,"c11_applied":1,"source":"Card","use":"card","synced":true,"d_ms":3,
    "check_mix_kv_uuid":"kv-1","check_mix_kv_muted":true,"lost_mix_kv_uuid":"old",
    "calibrations":[{"key":"a","latency_ms":10000},{"key":"b","latency_ms":10000.5},{"key":"","latency_ms":1},
    {"key":")" + long_key + R"(","latency_ms":1},)" + cals + "]}");
  mode().load();
  {
    std::lock_guard<std::mutex> lock(mode().mutex);
    const CardModeState& s = mode().state;
    EXPECT_TRUE(s.enabled);
    EXPECT_TRUE(s.applied);
    EXPECT_EQ(s.source, "Card");
    EXPECT_EQ(s.use, 2);
    EXPECT_EQ(s.calibrations[0].key, "a");
    EXPECT_EQ(s.calibrations[0].latency_ms, 10000);
    // b, the empty and the long key are dropped; the k items fill the rest up to the 16th item.
    EXPECT_EQ(s.calibrations[1].key, "k0");
    // Dropped items use up the reading limit but no slot: 16 read less 3 dropped leaves 13 stored,
    // in slots 0 to 12.
    EXPECT_EQ(s.calibrations[12].key, "k11");  // the 17th item and beyond are not read
    EXPECT_EQ(s.calibrations[13].key, "");
    EXPECT_EQ(s.lost_mix.kv_uuid, "kv-1");
    EXPECT_TRUE(s.lost_mix.kv_muted);
    EXPECT_EQ(s.lost_mix.at, clock_.unix_ms() / 1000);
  }

  // Schema 10 leaves card sync off; a deleted card loads no card but keeps the lost records.
  mode().reset();
  // The time 0 counts as no time and is replaced by now. The latency of -10000 sits on the limit,
  // which applies to both signs.
  write_json(R"({"c11_schema":10,"c11_enabled":1,"source":"Gone","sound_ms":7,"lost_mix_kv_uuid":"lost","lost_mix_at":0,
    "lost_pic_ms":40,"lost_pic_source":"Gone","calibrations":[{"key":"n","latency_ms":-10000}]})");
  mode().load();
  {
    std::lock_guard<std::mutex> lock(mode().mutex);
    const CardModeState& s = mode().state;
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.source, "");
    EXPECT_EQ(s.lost_mix.kv_uuid, "lost");
    EXPECT_EQ(s.lost_mix.at, clock_.unix_ms() / 1000);
    EXPECT_EQ(s.lost_pic.ms, 40);
    EXPECT_EQ(s.sound_ms, 0) << "taken only when the file names no card";
    EXPECT_EQ(s.calibrations[0].latency_ms, -10000);
  }

  // A NaN is no JSON: the file does not parse and card mode stays off.
  mode().reset();
  write_json(R"({"c11_schema":11,"c11_enabled":1,"calibrations":[{"key":"n","latency_ms":NaN}]})");
  mode().load();
  std::lock_guard<std::mutex> lock(mode().mutex);
  EXPECT_FALSE(mode().state.enabled);
  EXPECT_EQ(mode().state.calibrations[0].key, "");
}

TEST_F(CardModeTest, ABrokenFileFallsBackToItsBackup) {
  // The source has to exist in OBS for this test, since a file whose card is gone loads with an
  // empty source.
  made_.make("v4l2_input", "Card");
  run("card.set", R"({"source":"Card"})");
  run("card.enable", R"({"on":1})");  // the second save keeps the first as .bak
  // Breaks only card.json. The .bak was written before card.enable, so it holds the card but not
  // the enabled mark, and the source is what can be checked.
  write_json("{ broken");
  mode().reset();
  mode().load();
  std::lock_guard<std::mutex> lock(mode().mutex);
  // The state was emptied before the load, so this name can only have come from disk.
  EXPECT_EQ(mode().state.source, "Card");
}

}  // namespace
}  // namespace kvcard
