// OBS's sound sources as the panels list and change them, in a real libobs: the order and members
// of "audio.list", the meters and their expiry, every "audio.set" member, and the "chan " commands.
#include <util/platform.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/audio/audio_items.h"
#include "plugin/audio/audio_test_support.h"
#include "plugin/core/event_log.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/srt_shared.h"
#include "receiver/core/json.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/obs/tone_source.h"

namespace {

using kvobsimport::Json;

// These tests drive the sound list and its two change commands against sources made in a running
// OBS, then compare the JSON replies with what OBS itself reports. show makes sources active,
// my_items and by_uuid pick this test's entries out of a reply, and enum_order gives the expected
// order of inactive sources. The meters, the re-check counter, the log and the gaming PC's track
// names are shared state outside the fixture, so the tests compare with a baseline or set that
// state themselves.
class AudioItems : public kvtest::SoundHostTest {
 protected:
  // Shows the sources in the program (a scene on output channel 0).
  void show(const std::vector<obs_source_t*>& sources) {
    // Channel 0 is outside the channels 1 to 6 that the list reads first, so these sources are
    // listed through the enumeration and the scene only makes them active.
    obs_scene_t* scene = made_.scene("program");
    for (obs_source_t* s : sources) obs_scene_add(scene, s);
    obs_set_output_source(0, obs_scene_get_source(scene));
  }
  // The listed items that this test made, in list order.
  std::vector<Json> my_items(const std::string& line) {
    const Json reply = kvobsimport::json_parse(line);
    EXPECT_EQ(reply.member("t").as_string(), "audio.list");
    std::vector<Json> out;
    for (const Json& item : reply.member("items").values) {
      // An entry is added once for each time the reply holds it, so a source listed twice shows up
      // as a wrong size. Sources that this test did not make are ignored.
      for (obs_source_t* s : made_.list)
        if (item.member("uuid").as_string() == kvcompat::source_uuid(s)) out.push_back(item);
    }
    return out;
  }
  static std::string uuid(obs_source_t* s) { return kvcompat::source_uuid(s); }
  // Of these sources, the uuids in the order OBS enumerates them.
  static std::vector<std::string> enum_order(const std::vector<obs_source_t*>& of) {
    // OBS takes a plain function pointer, so the lambda may not capture anything. The wanted
    // sources and the result travel through the void pointer in this struct instead.
    struct Walk {
      const std::vector<obs_source_t*>* of;
      std::vector<std::string> out;
    } walk{&of, {}};
    obs_enum_sources(
        [](void* param, obs_source_t* s) {
          auto* w = static_cast<Walk*>(param);
          if (std::find(w->of->begin(), w->of->end(), s) != w->of->end()) w->out.push_back(uuid(s));
          return true;
        },
        &walk);
    return walk.out;
  }
  // The result is a reference into items, so the vector has to outlive it. An unknown id gives the
  // null value, on which a check that a member is absent would also pass; such checks need a
  // positive one on the same item.
  static const Json& by_uuid(const std::vector<Json>& items, const std::string& id) {
    for (const Json& it : items)
      if (it.member("uuid").as_string() == id) return it;
    return kvobsimport::json_null();
  }
};

// Seven sources are made and five are listed: the video-only source and the one with track 0 are
// left out.
TEST_F(AudioItems, ListOrderMembersAndSkips) {
  obs_source_t* idle = made_.make(kvtest::kTestAudioKind, "idle \"quoted\"");
  made_.make(kvtest::kTestVideoKind, "picture only");
  made_.make("korvanel_source", "srt none", R"({"track":0})");
  obs_source_t* track3 = made_.make("korvanel_source", "srt three", R"({"track":3})");
  obs_source_t* game = made_.make("korvanel_dorezo", "game");
  obs_source_t* app = made_.make("korvanel_dorezo_app", "music app", R"({"app":"Music"})");
  obs_source_t* channel = made_.make(kvtest::kTestAudioKind, "desktop");
  obs_set_output_source(2, channel);  // in channel 2 and enumerated: listed once
  show({game});
  obs_source_set_muted(idle, true);
  // 20*log10(0.5) is -6.02, which the reply writes as -6.0.
  obs_source_set_volume(idle, 0.5f);
  obs_source_set_monitoring_type(idle, OBS_MONITORING_TYPE_MONITOR_ONLY);

  const std::vector<Json> items = my_items(kvaudio::audio_list_reply());
  // This has to stop the test on a wrong count, because the loop below indexes order by the
  // position in items and later lines read items[1].
  ASSERT_EQ(items.size(), 5u);
  // The channel's source first, then the active one, then the inactive ones as OBS enumerates them.
  std::vector<std::string> order = {uuid(channel), uuid(game)};
  // The expected order is asked of OBS and not taken from the order of creation, so the test does
  // not depend on how OBS stores its sources.
  for (const std::string& id : enum_order({idle, track3, app})) order.push_back(id);
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].member("uuid").as_string(), order[i]) << i;

  const Json& i = by_uuid(items, uuid(idle));
  EXPECT_EQ(i.member("name").as_string(), "idle \"quoted\"");
  EXPECT_EQ(i.member("kind").as_string(), "other");
  // Comparing the text and not the number also fixes the format at one decimal.
  EXPECT_EQ(i.member("vol_db").text, "-6.0");
  EXPECT_TRUE(i.member("muted").as_bool());
  EXPECT_EQ(i.member("monitor").text, "1");
  EXPECT_FALSE(i.member("live").as_bool());
  EXPECT_FALSE(i.has("role"));
  EXPECT_FALSE(i.member("ret").as_bool());
  EXPECT_TRUE(i.has("ret"));
  EXPECT_EQ(i.member("peak_db").text, "-100.0");
  // Names and order of the members are both fixed here. A plain source has neither role nor track,
  // so those two are missing altogether instead of being empty.
  EXPECT_EQ(i.keys, (std::vector<std::string>{"uuid", "name", "kind", "vol_db", "muted", "monitor", "live", "ret",
                                              "peak_db"}));
  EXPECT_EQ(items[1].member("role").as_string(), "Game");
  EXPECT_TRUE(items[1].member("live").as_bool());
  EXPECT_EQ(by_uuid(items, uuid(track3)).member("track").text, "3");
  // A source with a track number gets "track" and no "ret", since the return flag is only offered
  // on sources without one.
  EXPECT_FALSE(by_uuid(items, uuid(track3)).has("ret"));
  EXPECT_EQ(by_uuid(items, uuid(app)).member("role").as_string(), "Music");

  kvaudio::AudioItem record;
  kvaudio::audio_item_fill(app, &record);
  EXPECT_TRUE(record.music);
  EXPECT_STREQ(record.role, "Music");
  EXPECT_EQ(uuid(app), record.uuid);
  // The record is reused, so each fill has to overwrite what the one before it left.
  kvaudio::audio_item_fill(idle, &record);
  EXPECT_TRUE(record.muted);
  EXPECT_EQ(record.monitoring, 1);
  // The source is muted but has volume 0.5, so silent does not simply follow muted.
  EXPECT_FALSE(record.silent);
  EXPECT_STREQ(record.kind, "other");
}

TEST_F(AudioItems, MetersGivePeaksToSixteenActiveSourcesAndGoAfterTheWatch) {
  std::vector<obs_source_t*> tones;
  // One more than the 16 meters, so exactly one active source has to go without.
  for (int k = 0; k < 17; ++k)
    tones.push_back(made_.make(kvtest::kToneKind, ("tone " + std::to_string(k)).c_str(), R"({"amp":0.5})"));
  show(tones);
  ASSERT_EQ(my_items(kvaudio::audio_list_reply()).size(), 17u);
  EXPECT_EQ(kvaudio::level_meters_in_use(), 16);
  // The meters measure the tone: its peak, 0.5, is about -6 dB.
  std::vector<Json> items;
  // Peaks arrive only once the audio thread has delivered sound to the meters, hence the polling.
  // items lives outside the lambda so that the checks below use the same reply that met the
  // condition.
  ASSERT_TRUE(host_->pump_until(
      [&] {
        items = my_items(kvaudio::audio_list_reply());
        int measured = 0;
        // -100.0 stands for no level, so any other text means that a meter has measured something.
        for (const Json& it : items) measured += it.member("peak_db").text != "-100.0" ? 1 : 0;
        return measured == 16;
      },
      20000));
  int quiet = 0;
  for (const Json& it : items) {
    const double peak = std::stod(it.member("peak_db").text);
    // The source without a meter still has an entry, with -100.0 as its peak. The others play at
    // amplitude 0.5, so 20*log10(0.5) = -6.02 lies within the 1 dB allowed.
    if (peak == -100.0)
      ++quiet;
    else
      EXPECT_NEAR(peak, -6.0, 1.0);
  }
  EXPECT_EQ(quiet, 1);  // the 17th
  // A source that leaves the program loses its meter at the next list.
  obs_set_output_source(0, nullptr);
  kvaudio::audio_list_reply();
  EXPECT_EQ(kvaudio::level_meters_in_use(), 0);
  show(tones);
  kvaudio::audio_list_reply();
  EXPECT_EQ(kvaudio::level_meters_in_use(), 16);
  const std::uint64_t until = kvaudio::level_meters_watch_until();
  EXPECT_GT(until, os_gettime_ns());
  // The time is passed in, so the five seconds need no waiting. The limit is inclusive: one
  // nanosecond before it all 16 meters stay, and at exactly that time they go and the watch
  // returns to 0.
  kvaudio::level_meters_expire(until - 1);
  EXPECT_EQ(kvaudio::level_meters_in_use(), 16);
  kvaudio::level_meters_expire(until);
  EXPECT_EQ(kvaudio::level_meters_in_use(), 0);
  EXPECT_EQ(kvaudio::level_meters_watch_until(), 0u);
}

TEST_F(AudioItems, SetChangesEveryMemberAndRefusesWhatItCannotFind) {
  obs_source_t* s = made_.make(kvtest::kTestAudioKind, "mic");
  obs_source_t* track = made_.make("korvanel_audio_track", "track two", R"({"track":2})");
  const std::string id = uuid(s);
  // The counter is never reset here, so only its growth is compared. The log position on the next
  // line likewise keeps older lines from matching.
  const std::uint32_t asks = kvaudio::ls_task_asks();
  const int log_from = static_cast<int>(host_->log_lines().size());

  // 12 dB is capped at +6, a multiplier of 10^(6/20) = 1.9953, and the reply carries the level
  // that was applied, 6.0, not the one asked for.
  std::string reply = kvaudio::audio_set(R"({"t":"audio.set","uuid":")" + id + R"(","muted":true,"vol_db":12})");
  Json r = kvobsimport::json_parse(reply);
  EXPECT_EQ(r.member("t").as_string(), "ok");
  EXPECT_EQ(r.member("uuid").as_string(), id);
  EXPECT_TRUE(obs_source_muted(s));
  EXPECT_NEAR(obs_source_get_volume(s), 1.9953, 1e-3);
  EXPECT_EQ(r.member("vol_db").text, "6.0");
  EXPECT_EQ(kvaudio::ls_task_asks(), asks + 1);
  EXPECT_GE(host_->find_log("panel: sound \"mic\" changed", log_from), 0);

  // The "t" member is left out here and the change still works. -60 is the bottom of the scale and
  // gives a multiplier of exactly 0, not 0.001.
  kvaudio::audio_set(R"({"uuid":")" + id + R"(","muted":false,"vol_db":-60,"monitor":2,"ret":true})");
  EXPECT_FALSE(obs_source_muted(s));
  EXPECT_EQ(obs_source_get_volume(s), 0.0f);
  EXPECT_EQ(obs_source_get_monitoring_type(s), OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT);
  EXPECT_TRUE(kvaudio::return_flag(s));
  EXPECT_EQ(kvaudio::ls_task_asks(), asks + 2);
  for (const Json& it : my_items(kvaudio::audio_list_reply()))
    if (it.member("uuid").as_string() == id) {
      // Multiplier 0 reads back as -100.0, so the -60 that was sent does not return as the same
      // number.
      EXPECT_EQ(it.member("vol_db").text, "-100.0");
    }

  // Values that change nothing: a monitoring type out of range, a level that is not a number.
  obs_source_set_volume(s, 0.25f);
  // A value that cannot be used is skipped while the command still answers "ok"; 1e999 is too
  // large for a double. The last entry is a real change: it clears the return flag set above,
  // which is checked after the loop.
  for (const char* rest : {R"("monitor":5)", R"("monitor":-1)", R"("vol_db":nan)",
                           R"("vol_db":inf)", R"("vol_db":1e999)", R"("ret":false)"}) {
    reply = kvaudio::audio_set(R"({"uuid":")" + id + "\"," + rest + "}");
    EXPECT_EQ(kvobsimport::json_parse(reply).member("t").as_string(), "ok") << rest;
    EXPECT_EQ(obs_source_get_monitoring_type(s), OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT) << rest;
  }
  // 0.25 is exact in a float, so an exact comparison shows that none of the bad levels was
  // written.
  EXPECT_EQ(obs_source_get_volume(s), 0.25f);
  EXPECT_TRUE(std::isfinite(obs_source_get_volume(s)));
  EXPECT_FALSE(kvaudio::return_flag(s));
  EXPECT_EQ(kvaudio::ls_task_asks(), asks + 2);  // no mute member, no re-check

  // "ret" only on sources without a track number.
  kvaudio::audio_set(R"({"uuid":")" + uuid(track) + R"(","ret":true})");
  EXPECT_FALSE(kvaudio::return_flag(track));

  const std::string which = R"({"t":"error","why":"which sound?"})";
  const std::string gone = R"({"t":"error","why":"That sound is no longer in OBS on the streaming PC."})";
  // Two refusals are told apart. No readable uuid, whether the member is missing or the JSON
  // breaks off inside it, asks which sound is meant; a uuid that leads to no listed sound says
  // that it is gone.
  EXPECT_EQ(kvaudio::audio_set(R"({"t":"audio.set"})"), which);
  EXPECT_EQ(kvaudio::audio_set(R"({"uuid":")" + id), which);
  EXPECT_EQ(kvaudio::audio_set(R"({"uuid":")" + id + "0123456789ab\"}"), gone);  // 48 characters
  obs_source_t* video = made_.make(kvtest::kTestVideoKind, "not a sound");
  // The source exists in OBS, but it has no sound and so is not in the set that the lookup
  // searches.
  EXPECT_EQ(kvaudio::audio_set(R"({"uuid":")" + uuid(video) + "\"}"), gone);
  // Removed between the list and the change.
  obs_source_remove(s);
  EXPECT_EQ(kvaudio::audio_set(R"({"uuid":")" + id + R"(","muted":true})"), gone);
}

TEST_F(AudioItems, ChannelListRanksOwnTracksAndSetChangesThem) {
  // The mic is made first and the game third, so the expected order can only come from the ranking
  // by role and not from the order of creation.
  obs_source_t* mic = made_.make("korvanel_dorezo_mic", "gaming mic");
  obs_source_t* music = made_.make("korvanel_dorezo_app", "music", R"({"app":"Music"})");
  obs_source_t* game = made_.make("korvanel_dorezo", "game");
  obs_source_t* zed = made_.make("korvanel_dorezo_app", "zed", R"({"app":"Zed"})");
  obs_source_t* alerts = made_.make("korvanel_dorezo_app", "alerts", R"({"app":"Alerts"})");
  obs_source_t* voice = made_.make("korvanel_dorezo_app", "voice", R"({"app":"Voice"})");
  obs_source_t* plain = made_.make(kvtest::kTestAudioKind, "desktop");

  std::string answer;
  ASSERT_TRUE(kvaudio::chan_command("list", &answer));
  const Json list = kvobsimport::json_parse(answer);
  EXPECT_EQ(list.member("t").as_string(), "chan.list");
  std::vector<std::string> roles;
  // The whole answer is compared, without a filter for this test's sources. The plain desktop
  // source has no role and must not appear, which leaves six tracks.
  for (const Json& t : list.member("tracks").values) roles.push_back(t.member("role").as_string());
  // The unranked roles keep the set's order, after every ranked one.
  std::vector<std::string> want = {"Game", "Music", "Alerts", "Mic"};
  for (const std::string& id : enum_order({zed, voice})) want.push_back(id == uuid(zed) ? "Zed" : "Voice");
  EXPECT_EQ(roles, want);
  // The indexes below follow want: 0 Game, 1 Music, 2 Alerts, 3 Mic, and 4 the first unranked
  // role.
  const Json& first = list.member("tracks").values[0];
  EXPECT_EQ(first.keys, (std::vector<std::string>{"uuid", "name", "role", "label", "type", "vol_db", "muted", "live",
                                                  "peak_db", "monitor"}));
  EXPECT_EQ(first.member("label").as_string(), "Game and apps");
  EXPECT_EQ(first.member("type").as_string(), "game");
  // "monitor" is present here but null, while an "audio.list" item gives it a number.
  EXPECT_EQ(first.member("monitor").kind, Json::k_null);
  EXPECT_EQ(list.member("tracks").values[2].member("label").as_string(), "Other");
  EXPECT_EQ(list.member("tracks").values[2].member("type").as_string(), "other");
  EXPECT_EQ(list.member("tracks").values[3].member("type").as_string(), "mic");
  // An unranked role is its own label and has the type "app".
  EXPECT_EQ(list.member("tracks").values[4].member("label").as_string(), want[4]);
  EXPECT_EQ(list.member("tracks").values[4].member("type").as_string(), "app");
  EXPECT_GT(kvaudio::level_meters_watch_until(), 0u);
  (void)music, (void)zed, (void)alerts, (void)voice;

  const std::uint32_t asks = kvaudio::ls_task_asks();
  const int log_from = static_cast<int>(host_->log_lines().size());
  // After the uuid, m1 mutes and m0 unmutes. The answer holds just the changed track, with its
  // state after the change.
  ASSERT_TRUE(kvaudio::chan_command("set " + uuid(mic) + " m1", &answer));
  EXPECT_TRUE(obs_source_muted(mic));
  Json ok = kvobsimport::json_parse(answer);
  EXPECT_EQ(ok.member("t").as_string(), "chan.ok");
  EXPECT_EQ(ok.member("track").member("role").as_string(), "Mic");
  EXPECT_TRUE(ok.member("track").member("muted").as_bool());
  EXPECT_EQ(ok.member("track").member("peak_db").text, "-100.0");
  EXPECT_EQ(kvaudio::ls_task_asks(), asks + 1);
  EXPECT_GE(host_->find_log("dock: track \"gaming mic\" muted for viewers", log_from), 0);
  ASSERT_TRUE(kvaudio::chan_command("set " + uuid(mic) + " m0", &answer));
  EXPECT_FALSE(obs_source_muted(mic));
  EXPECT_GE(host_->find_log("dock: track \"gaming mic\" unmuted", log_from), 0);

  ASSERT_TRUE(kvaudio::chan_command("set " + uuid(game) + " v-6", &answer));
  EXPECT_NEAR(obs_source_get_volume(game), 0.5012, 1e-3);
  EXPECT_EQ(kvobsimport::json_parse(answer).member("track").member("vol_db").text, "-6.0");
  // -60 is accepted and gives multiplier 0, and 0 dB gives exactly 1. This command's range ends
  // there, whereas "audio.set" goes up to +6 dB.
  ASSERT_TRUE(kvaudio::chan_command("set " + uuid(game) + " v-60", &answer));
  EXPECT_EQ(obs_source_get_volume(game), 0.0f);
  ASSERT_TRUE(kvaudio::chan_command("set " + uuid(game) + " v0", &answer));
  EXPECT_EQ(obs_source_get_volume(game), 1.0f);
  EXPECT_GE(host_->find_log("dock: track \"game\" level changed", log_from), 0);
  // Two asks in total, one for m1 and one for m0; the three level changes add none.
  EXPECT_EQ(kvaudio::ls_task_asks(), asks + 2);

  // A refusal returns false but still fills the answer, so the panel has a reason to show.
  EXPECT_FALSE(kvaudio::chan_command("set " + uuid(plain) + " m1", &answer));
  EXPECT_EQ(answer, R"({"t":"chan.error","why":"Only Korvanel's own tracks can be changed here."})");
  EXPECT_FALSE(obs_source_muted(plain));
  // Sixteen hex digits pass as a uuid text, so this gets as far as the lookup and fails there,
  // with another reason than a malformed id would get.
  EXPECT_FALSE(kvaudio::chan_command("set 0123456789abcdef m1", &answer));
  EXPECT_EQ(answer, R"({"t":"chan.error","why":"That track is no longer in OBS on this PC."})");
}

TEST_F(AudioItems, TrackChoiceNamesComeFromTheStreamThenTheGamingPcThenTheDefaults) {
  {
    // The names are shared with the SRT code and guarded by track_lock. The braces end the lock
    // before the lists are built, so the calls below are free to take the same non-recursive
    // mutex.
    auto& s = kvplugin::srt_shared();
    std::lock_guard<std::mutex> lock(s.track_lock);
    for (auto& name : s.track_names) std::memset(name, 0, sizeof name);
    std::snprintf(s.track_names[2], sizeof s.track_names[2], "Chat");
    std::snprintf(s.track_names[0], sizeof s.track_names[0], "Sent game");
  }
  // Each list entry becomes "name=value", copied into strings before the properties that own the
  // names are destroyed.
  const auto texts = [](const std::string* learned, bool allow_none) {
    obs_properties_t* props = obs_properties_create();
    kvaudio::track_list_property(props, learned, allow_none);
    obs_property_t* p = obs_properties_get(props, "track");
    std::vector<std::string> out;
    for (size_t i = 0; i < obs_property_list_item_count(p); ++i)
      out.push_back(std::string(obs_property_list_item_name(p, i)) + "=" +
                    std::to_string(obs_property_list_item_int(p, i)));
    EXPECT_STREQ(obs_property_description(p), "Audio track from the gaming PC");
    obs_properties_destroy(props);
    return out;
  };
  const std::string learned[6] = {"", "Voice", "", "", "Music", ""};
  // Each track falls through on its own. Track 1 has an empty learned name and takes "Sent game"
  // over the default "PC audio"; track 2 takes the learned "Voice" over the default "Mic"; tracks
  // 4 and 6 have no name anywhere and show just the number.
  EXPECT_EQ(texts(learned, true), (std::vector<std::string>{"None (video only)=0", "Track 1 - Sent game=1",
                                                            "Track 2 - Voice=2", "Track 3 - Chat=3", "Track 4=4",
                                                            "Track 5 - Music=5", "Track 6=6"}));
  {
    auto& s = kvplugin::srt_shared();
    std::lock_guard<std::mutex> lock(s.track_lock);
    // With the sent names cleared and no learned ones, only the defaults remain, and they exist
    // for tracks 1 and 2 alone. Clearing also keeps the names from reaching later tests.
    for (auto& name : s.track_names) std::memset(name, 0, sizeof name);
  }
  EXPECT_EQ(texts(nullptr, false), (std::vector<std::string>{"Track 1 - PC audio=1", "Track 2 - Mic=2", "Track 3=3",
                                                             "Track 4=4", "Track 5=5", "Track 6=6"}));
}

}  // namespace
