// The program information: the stream encoder of the profile, the render statistics window and the
// sources list with its size limit, over real OBS sources.
#include "plugin/core/program_info.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "testing/manual_clock.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace {

using kvplugin::EncoderSettings;

// One profile as file contents, and the settings it should give. `what` names the case in a
// failure message.
struct EncoderCase {
  const char* what;
  const char* ini;
  const char* json;      // streamEncoder.json, null: none
  const char* json_bak;  // streamEncoder.json.bak, null: none
  EncoderSettings want;
};

EncoderSettings enc(bool known, bool advanced, bool x264, const char* id, const char* rc, std::uint32_t bitrate,
                    std::uint32_t w = 0, std::uint32_t h = 0) {
  EncoderSettings e;
  e.known = known;
  e.advanced = advanced;
  e.x264 = x264;
  e.id = id;
  e.rate_control = rc;
  e.bitrate = bitrate;
  e.rescale_width = w;
  e.rescale_height = h;
  return e;
}

using EncoderObs = kvtest::ObsHostTest;

// Runs encoder_settings over real files, so OBS's own parsers take part. The rows stand on either
// side of the limits: 1000000 is kept and 1000001 becomes 0; a rescale size counts with one switch
// on, but not with both off or with a side of 0.
TEST_F(EncoderObs, ReadsTheProfilesStreamEncoder) {
  // Too large on both counts: the 20 letters are cut to the first 15, and the bitrate of 2000000
  // becomes 0.
  const std::string long_rc = "{\"rate_control\":\"ABCDEFGHIJKLMNOPQRST\",\"bitrate\":2000000}";
  const EncoderCase cases[] = {
      {"simple x264", "[Output]\nMode=Simple\n[SimpleOutput]\nStreamEncoder=x264\nVBitrate=6000\n", nullptr, nullptr,
       enc(true, false, true, "x264", "CBR", 6000)},
      {"simple low cpu, huge bitrate", "[SimpleOutput]\nStreamEncoder=x264_lowcpu\nVBitrate=1000001\n", nullptr,
       nullptr, enc(true, false, true, "x264_lowcpu", "CBR", 0)},
      {"simple nvenc", "[SimpleOutput]\nStreamEncoder=nvenc\nVBitrate=1000000\n", nullptr, nullptr,
       enc(true, false, false, "nvenc", "CBR", 1000000)},
      {"advanced, rescale off", "[Output]\nMode=Advanced\n[AdvOut]\nEncoder=obs_x264\nRescaleRes=1280x720\n"
       "RescaleFilter=0\nRescale=false\n", "{\"rate_control\":\"VBR\",\"bitrate\":4500}", nullptr,
       enc(true, true, true, "obs_x264", "VBR", 4500)},
      {"advanced, rescale on", "[Output]\nMode=Advanced\n[AdvOut]\nEncoder=jim_nvenc\nRescaleRes=1280x720\n"
       "Rescale=true\n", nullptr, "{\"rate_control\":\"CQP\",\"bitrate\":0}",
       enc(true, true, false, "jim_nvenc", "CQP", 0, 1280, 720)},
      {"advanced, filter set, bad size", "[Output]\nMode=Advanced\n[AdvOut]\nEncoder=obs_x264\nRescaleRes=0x720\n"
       "RescaleFilter=3\n", long_rc.c_str(), nullptr, enc(true, true, true, "obs_x264", "ABCDEFGHIJKLMNO", 0)},
      {"advanced, no encoder", "[Output]\nMode=Advanced\n", nullptr, nullptr, enc(false, true, false, "", "", 0)},
  };
  for (const EncoderCase& c : cases) {
    kvtest::TempDir dir;
    kvtest::write_file(dir.file("basic.ini"), c.ini);
    if (c.json) kvtest::write_file(dir.file("streamEncoder.json"), c.json);
    // The "rescale on" row has only this file, so its CQP can come from nowhere but the fallback
    // to .bak.
    if (c.json_bak) kvtest::write_file(dir.file("streamEncoder.json.bak"), c.json_bak);
    const EncoderSettings e = kvplugin::encoder_settings(dir.path());
    EXPECT_EQ(e.known, c.want.known) << c.what;
    EXPECT_EQ(e.advanced, c.want.advanced) << c.what;
    EXPECT_EQ(e.x264, c.want.x264) << c.what;
    EXPECT_EQ(e.id, c.want.id) << c.what;
    EXPECT_EQ(e.rate_control, c.want.rate_control) << c.what;
    EXPECT_EQ(e.bitrate, c.want.bitrate) << c.what;
    EXPECT_EQ(e.rescale_width, c.want.rescale_width) << c.what;
    EXPECT_EQ(e.rescale_height, c.want.rescale_height) << c.what;
  }
  // The two early returns: a folder where basic.ini can't be opened, and an empty path, which is
  // answered before anything is opened.
  kvtest::TempDir empty;
  EXPECT_FALSE(kvplugin::encoder_settings(empty.path()).known) << "no basic.ini";
  EXPECT_FALSE(kvplugin::encoder_settings("").known) << "no profile";
}

// Lets OBS render `n` more frames (up to 20 s).
void wait_frames(std::uint32_t n) {
  const std::uint64_t from = obs_get_total_frames();
  // Polls in real time, 2000 times 10 ms at most, because the frames come from OBS and not from a
  // manual clock. Running out of time isn't reported here; it has to show in the caller's checks.
  for (int i = 0; i < 2000 && obs_get_total_frames() < from + n; ++i) kvos::sleep_ms(10);
}

// Time comes from the manual clock while the frame counters are OBS's real ones, so the test moves
// the first by hand and waits for the second.
TEST_F(EncoderObs, RenderStatsAreMeasuredOnlyAfterTwentySecondsOfAnUnchangedWindow) {
  kvtest::ManualClock clock;
  kvplugin::RenderStats stats(clock);
  std::string text;
  stats.update(&text);
  EXPECT_EQ(text.rfind(",\"render\":{\"state\":\"unverified\",\"base_width\":640,\"base_height\":360,", 0), 0u)
      << text;
  // A measured state also needs the frame total to have grown since the window opened, which
  // moving the clock can't bring about.
  wait_frames(3);
  // One millisecond short of the 20 s; the step of 1 ms below reaches the limit exactly, and the
  // limit itself counts as measured.
  clock.advance_ms(19'999);
  text.clear();
  stats.update(&text);
  EXPECT_NE(text.find("\"unverified\""), std::string::npos) << text;
  EXPECT_EQ(text.find("window_ms"), std::string::npos);
  clock.advance_ms(1);
  text.clear();
  stats.update(&text);
  EXPECT_NE(text.find("\"measured\""), std::string::npos) << text;
  EXPECT_NE(text.find(",\"window_ms\":20000,\"total_frames\":"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');

  // A reset (a music check measuring) starts a new window.
  stats.reset();
  text.clear();
  // Opens a new window at the present time, so the 20 s begin again although the clock and the
  // counters ran on.
  stats.update(&text);
  EXPECT_NE(text.find("\"unverified\""), std::string::npos);
  // A binding far ahead keeps the window shut.
  kvplugin::RenderStats later(clock);
  text.clear();
  // 60 s ahead is more than the 43 s of lead that update() allows, so nothing opens.
  later.update(&text, static_cast<std::int64_t>(clock.mono_ns()) + 60'000'000'000ll);
  clock.advance_ms(25'000);
  text.clear();
  // The binding has moved along and is again 60 s ahead. Had the first call opened the window, it
  // would be 25 s old by now.
  later.update(&text, static_cast<std::int64_t>(clock.mono_ns()) + 60'000'000'000ll);
  EXPECT_NE(text.find("\"unverified\""), std::string::npos);
}

TEST_F(EncoderObs, ProgramInfoListsSourcesUntilTheTextIsFull) {
  kvtest::MadeSources made;
  obs_scene_t* scene = made.scene("kv info program \"quoted\"");
  // Each name has 239 or 240 bytes, under the 256 that program_info_json accepts, so sources are
  // lost to the total size and not for their names. The forty names alone take over 9500 of the
  // 12287 bytes.
  for (int i = 0; i < 40; ++i)
    obs_scene_add(scene, made.make(kvtest::kTestAudioKind, ("kv info " + std::to_string(i) + std::string(230, 'n')).c_str()));
  kvplugin::SourceList list;
  kvplugin::ProgramRecord record;
  kvplugin::live_state_compose(obs_scene_get_source(scene), {}, &record, &list);
  // The scan itself has to find all 40, so that a shorter list in the text comes from writing it
  // and not from the walk.
  ASSERT_EQ(list.entries.size(), 40u);
  kvtest::TempDir profile;
  kvtest::write_file(profile.file("basic.ini"), "[SimpleOutput]\nStreamEncoder=x264\nVBitrate=2500\n");
  kvtest::ManualClock clock;
  kvplugin::RenderStats stats(clock);
  std::string text;
  kvplugin::program_info_json(text, obs_scene_get_source(scene), list, record, 3, 9, {}, stats, profile.path());
  EXPECT_LE(text.size(), kvplugin::kProgramInfoMax);
  EXPECT_NE(text.find("\"program_name\":\"kv info program \\\"quoted\\\"\""), std::string::npos);
  EXPECT_NE(text.find(",\"context\":3,\"feed\":9,"), std::string::npos);
  EXPECT_NE(text.find(",\"encoder\":{\"known\":true,\"advanced\":false,\"x264\":true,\"id\":\"x264\",\"rate_control\":"
                      "\"CBR\",\"bitrate\":2500,\"rescale_width\":0,\"rescale_height\":0}"),
            std::string::npos)
      << text.substr(0, 600);
  EXPECT_NE(text.find(",\"audio\":{\"muted\":false,\"fader_zero\":false,\"monitor\":0,\"mixers\":"), std::string::npos);
  // The last 20 characters show that the closing text still fits and that the cut falls after a
  // whole object.
  EXPECT_EQ(text.substr(text.size() - 20), "}],\"complete\":false}");
  obs_data_t* parsed = obs_data_create_from_json(text.c_str());
  ASSERT_NE(parsed, nullptr) << "the text is one JSON object";
  obs_data_array_t* sources = obs_data_get_array(parsed, "sources");
  EXPECT_GT(obs_data_array_count(sources), 10u);
  EXPECT_LT(obs_data_array_count(sources), 40u);
  obs_data_array_release(sources);
  obs_data_release(parsed);

  // A short list fits whole.
  kvplugin::SourceList small;
  obs_scene_t* other = made.scene("kv info small");
  obs_scene_add(other, made.make(kvtest::kTestVideoKind, "kv info video"));
  kvplugin::live_state_compose(obs_scene_get_source(other), {}, &record, &small);
  text.clear();
  kvplugin::program_info_json(text, obs_scene_get_source(other), small, record, 0, 0, {}, stats, "");
  EXPECT_EQ(text.substr(text.size() - 19), "}],\"complete\":true}") << text;
  EXPECT_NE(text.find("\"encoder\":{\"known\":false"), std::string::npos);
}

}  // namespace
