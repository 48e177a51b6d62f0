// The stream check end to end with the built korvanel-receiver module loaded in the libobs test
// host beside the real Korvanel: the Python sender logs in as the gaming PC and drives the check,
// ffmpeg feeds the receiver over SRT, and the module (OBS's UI thread is this test's main thread)
// answers the receiver's check steps with its own inventory. The fake frontend's streaming output
// puts OBS on air. The Music check runs the same way, and its fix and undo go from the panel
// through the receiver to the module; the scene editor's sound check is pulled through the
// receiver's relay from the module's editor host.
//
// A program of its own: the module finds the receiver's feed block by its default name, which the
// module tests' in-process receiver side holds in theirs.
#include <obs-frontend-api.h>
#include <util/config-file.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/bridge/rx_block.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/json.h"
#include "testing/obs/module_beside_receiver.h"
#include "testing/obs/noise_source.h"
#include "testing/obs/test_sources.h"
#include "testing/obs/tone_source.h"
#include "testing/pulse_server.h"

namespace {

const std::string kModulePath = KV_RECEIVER_MODULE_PATH;

using kvtest::ModuleBesideReceiver;
using kvtest::PanelReceiver;
constexpr auto has = kvtest::text_has;
constexpr auto replies = kvtest::recv_replies;
kvtest::FakeFrontend& frontend() { return kvtest::module_frontend(); }

std::string member(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("\"" + name + "\":");
  if (at == std::string::npos) return "";
  const std::size_t v = at + name.size() + 3;
  return text.substr(v, text.find_first_of(",}", v) - v);
}

TEST_F(ModuleBesideReceiver, StreamCheckCarriesThePluginsInventoryAndMeasuredTransport) {
  PanelReceiver side("module-stream-check");
  ASSERT_TRUE(side.up());
  kvtest::LiveReceiver& rx = side.rx;
  kvtest::PanelClient& panel = side.panel;

  obs_scene_t* scene = obs_scene_create("Korvanel check scene");
  ASSERT_TRUE(load_module_showing(kModulePath, scene));

  kvtest::SenderOptions o;
  o.width = 320;
  o.height = 180;
  o.rate = 30;
  kvtest::FfmpegSender sender(rx.srt_url(), o);
  ASSERT_TRUE(wait_state(panel, "\"feed\":\"receiving\"")) << rx.output();
  ASSERT_TRUE(wait_state(panel, "\"live\":\"no\"")) << panel.api("GET", "/api/state").body;

  std::vector<std::string> r =
      replies(while_obs_runs([&] { return rx.login_script("ask {\"t\":\"check.prepare\"}\n"); }));
  ASSERT_EQ(r.size(), 1u) << rx.output();
  EXPECT_EQ(member(r[0], "code"), "1") << r[0];
  const std::string context = member(r[0], "context"), feed = member(r[0], "feed");
  ASSERT_NE(context, "0") << r[0];
  ASSERT_NE(context, "");
  ASSERT_NE(feed, "0") << r[0];
  ASSERT_NE(feed, "");

  // The start, then (once the test saw it answered and the receiver's window passed 20 s of the
  // feed) a sample in the same login.
  const std::string started = rx.home() + "/started", go = rx.home() + "/sample";
  std::vector<std::string> lines;
  std::atomic<bool> done{false};
  std::thread gaming_pc([&] {
    lines = rx.login_script("ask {\"t\":\"check.start\",\"id\":77,\"kind\":\"stream\",\"context\":" + context +
                            ",\"feed\":" + feed + "}\ntouch " + started + "\nwaitfile " + go +
                            "\nask {\"t\":\"check.sample\",\"id\":77}\n");
    done = true;
  });
  const bool answered = host_->pump_until([&] { return std::filesystem::exists(started) || done.load(); }, 60000) &&
                        std::filesystem::exists(started);
  // The transport is measured over at least 20 s of the feed after the start: the feed must keep
  // arriving all along.
  const auto from = std::chrono::steady_clock::now();
  bool receiving = answered;
  auto next = from;
  host_->pump_until(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - from >= std::chrono::seconds(21)) return true;
        if (now < next) return false;
        next = now + std::chrono::milliseconds(500);
        receiving = receiving && has(panel.api("GET", "/api/state").body, "\"feed\":\"receiving\"");
        return !receiving;
      },
      answered ? 60000 : 0);
  kvtest::write_file(go, "");
  host_->pump_until([&] { return done.load(); }, 60000);
  gaming_pc.join();
  ASSERT_TRUE(answered) << rx.output();
  EXPECT_TRUE(receiving) << "the feed stopped during the check";
  r = replies(lines);
  ASSERT_EQ(r.size(), 2u) << rx.output();
  EXPECT_EQ(member(r[0], "code"), "1") << r[0];
  EXPECT_EQ(member(r[1], "code"), "1") << r[1];
  // The module's own inventory: its program scene, the run's context and feed.
  EXPECT_TRUE(has(r[1], ",\"inventory\":{")) << r[1];
  EXPECT_TRUE(has(r[1], "Korvanel check scene")) << r[1];
  EXPECT_TRUE(has(r[1], ",\"transport\":{\"picture\":\"receiving\",\"link\":{\"state\":\"measured\",\"window_ms\":2"))
      << r[1];

  // OBS goes live through the frontend's streaming output: a start is refused, a sample still
  // reaches the plug-in, which refuses it as OBS is on air.
  frontend().streaming = true;
  frontend().fire(OBS_FRONTEND_EVENT_STREAMING_STARTED);
  EXPECT_TRUE(wait_state(panel, "\"live\":\"yes\"")) << panel.api("GET", "/api/state").body;
  const kvbridge::RxBlock* block = rx.feed_block();
  ASSERT_NE(block, nullptr);
  std::vector<std::string> posted;  // the check steps the receiver posted to the plug-in meanwhile
  std::atomic<bool> watching{true};
  std::thread watch([&] {
    std::uint32_t seen = kvbridge::rx_load(block->request.number);
    while (watching) {
      const std::uint32_t number = kvbridge::rx_load(block->request.number);
      if (number != seen && kvbridge::rx_load(block->request.kind) == 14)
        posted.emplace_back(block->request.argument, strnlen(block->request.argument, sizeof block->request.argument));
      seen = number;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  r = replies(while_obs_runs([&] {
    return rx.login_script("ask {\"t\":\"check.start\",\"id\":78,\"kind\":\"stream\",\"context\":" + context +
                           ",\"feed\":" + feed + "}\nask {\"t\":\"check.sample\",\"id\":77}\n");
  }));
  watching = false;
  watch.join();
  ASSERT_EQ(r.size(), 2u) << rx.output();
  EXPECT_EQ(member(r[0], "code"), "5") << r[0];
  EXPECT_TRUE(has(r[1], "\"code\":5,")) << r[1];
  EXPECT_EQ(posted, std::vector<std::string>{"P0000004d"}) << "the start stays in the receiver, the sample goes on";

  frontend().streaming = false;
  frontend().fire(OBS_FRONTEND_EVENT_STREAMING_STOPPED);
  sender.stop();
  EXPECT_EQ(rx.stop(), 0);
  drop_scene(scene);
}


// The panel's capture-card page with the built module: its card commands and the checks' refusals
// come from the plug-in itself, and the card state it publishes reaches GET /api/card.
TEST_F(ModuleBesideReceiver, CardPanelActionsAreAnsweredByTheLoadedPlugin) {
  PanelReceiver side("module-card-panel");
  ASSERT_TRUE(side.up());
  kvtest::LiveReceiver& rx = side.rx;
  kvtest::PanelClient& panel = side.panel;
  obs_scene_t* scene = obs_scene_create("Korvanel card scene");
  ASSERT_TRUE(load_module_showing(kModulePath, scene));
  ASSERT_TRUE(wait_state(panel, "\"live\":\"no\"")) << panel.api("GET", "/api/state").body;

  auto call = [&](const char* method, const std::string& body) { return panel_call(panel, method, "/api/card", body); };
  kvtest::HttpReply r = call("POST", "{\"do\":\"list\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.rfind("{\"ok\":1,\"reply\":{\"t\":\"card.list\"", 0), 0u) << r.body;
  // Without a capture card the plug-in refuses the check with its own code; no offer is made.
  r = call("POST", "{\"do\":\"sync\"}");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_TRUE(has(r.body, ",\"code\":\"")) << r.body;
  // No Gaming PC source in this scene: the plug-in's self sync check refuses with its own code.
  while_obs_runs([&] { return rx.login_script("ask {\"t\":\"status\",\"selfstim\":1}\n"); });
  r = call("POST", "{\"do\":\"selfsync\"}");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_TRUE(has(r.body, "Korvanel Gaming PC isn't in OBS yet")) << r.body;
  EXPECT_TRUE(has(r.body, ",\"code\":\"")) << r.body;
  const std::vector<std::string> polls =
      replies(while_obs_runs([&] { return rx.login_script("ask {\"t\":\"status\",\"selfstim\":1}\n"); }));
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_FALSE(has(polls[0], "\"card_sync\"")) << polls[0];
  // GET asks the plug-in to publish its card state, which comes within its next ticks.
  std::string state;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    state = call("GET", "").body;
    if (has(state, "\"state\":{")) break;
  }
  EXPECT_EQ(state.rfind("{\"present\":1,\"state\":{", 0), 0u) << state;

  EXPECT_EQ(rx.stop(), 0);
  drop_scene(scene);
}

// The Music check driven by the gaming PC through the real Korvanel, the module's fix of the music
// source's tracks from the panel, and its undo.
TEST_F(ModuleBesideReceiver, MusicCheckShowsItsFixInThePanelAndTheFixAndUndoReachOBS) {
  PanelReceiver side("module-music-check");
  ASSERT_TRUE(side.up());
  kvtest::LiveReceiver& rx = side.rx;
  kvtest::PanelClient& panel = side.panel;

  kvtest::PulseServer pulse;
  if (!pulse.ready()) GTEST_SKIP() << "no PulseAudio server: " << pulse.why();
  ASSERT_TRUE(pulse.add_null_sink("kv_one", "s16le", 2, 48000));
  kvtest::ScopedEnv pulse_env("PULSE_SERVER", pulse.address());
  kvtest::register_noise_kinds({"kv_test_noise", "pulse_input_capture"});
  kvtest::TempDir profile;
  kvtest::write_file(profile.path() + "/basic.ini",
                     "[Output]\nMode=Advanced\n[AdvOut]\nTrackIndex=1\nVodTrackEnabled=true\nVodTrackIndex=2\n"
                     "RecFormat2=mkv\nRecTracks=1\n");
  frontend().profile_path = profile.path();
  obs_data_t* settings = obs_data_create_from_json(R"({"service":"Twitch"})");
  obs_service_t* service = obs_service_create("rtmp_common", "kv-music-twitch", settings, nullptr);
  obs_data_release(settings);
  frontend().service = service;
  obs_scene_t* scene = obs_scene_create("Korvanel music scene");
  kvtest::MadeSources made;
  obs_source_t* music = made.make("kv_test_noise", "BGM player", R"({"seed":7,"music":true})");
  obs_source_t* game = made.make("pulse_input_capture", "Game mic", R"({"seed":99,"level":0.15})");
  obs_scene_add(scene, music);
  obs_scene_add(scene, game);
  obs_source_set_audio_mixers(music, 0x3);
  obs_source_set_audio_mixers(game, 0x3);
  ASSERT_TRUE(load_module_showing(kModulePath, scene));

  kvtest::SenderOptions o;
  o.width = 320;
  o.height = 180;
  o.rate = 30;
  kvtest::FfmpegSender sender(rx.srt_url(), o);
  ASSERT_TRUE(wait_state(panel, "\"feed\":\"receiving\"")) << rx.output();
  ASSERT_TRUE(wait_state(panel, "\"live\":\"no\"")) << panel.api("GET", "/api/state").body;

  std::string result;
  for (std::uint32_t run = 1; run <= 3; ++run) {
    std::vector<std::string> r =
        replies(while_obs_runs([&] { return rx.login_script("ask {\"t\":\"check.prepare\"}\n"); }));
    ASSERT_EQ(r.size(), 1u) << rx.output();
    const std::string ids = std::to_string(run), step = rx.home() + "/answered-" + ids, go = rx.home() + "/go-" + ids;
    // A check that asked for a retry is still the plug-in's running one until it is cancelled.
    const std::size_t first = run > 1 ? 1 : 0;
    std::string script = first ? "ask {\"t\":\"check.cancel\",\"id\":" + std::to_string(run - 1) + "}\n" : "";
    script += "ask {\"t\":\"check.start\",\"id\":" + ids + ",\"kind\":\"music\",\"context\":" +
                         member(r[0], "context") + ",\"feed\":" + member(r[0], "feed") + ",\"local_music\":true}\n";
    for (int p = 0; p <= 4; ++p)
      script += "touch " + step + "-" + std::to_string(p) + "\nwaitfile " + go + "-" + std::to_string(p) +
                "\nask {\"t\":\"check.sample\",\"id\":" + ids + ",\"music\":\"" + std::to_string(p) +
                "000000a1000000b200000005\"}\n";
    std::vector<std::string> lines;
    std::atomic<bool> done{false};
    std::thread gaming_pc([&] {
      lines = rx.login_script(script);
      done = true;
    });
    // After the answer to step n the sound of phase n plays: the music in phases 1 and 3, for the
    // length of a phase of the check.
    for (int p = 0; p <= 4; ++p) {
      const std::string answered = step + "-" + std::to_string(p);
      if (!host_->pump_until([&] { return std::filesystem::exists(answered) || done.load(); }, 60000) || done) break;
      kvtest::noise_music_on = p == 1 || p == 3;
      const auto phase_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1900);
      host_->pump_until([&] { return std::chrono::steady_clock::now() >= phase_end; }, 5000);
      kvtest::write_file(go + "-" + std::to_string(p), "");
    }
    host_->pump_until([&] { return done.load(); }, 60000);
    gaming_pc.join();
    kvtest::noise_music_on = false;
    r = replies(lines);
    ASSERT_EQ(r.size(), first + 6u) << rx.output();
    EXPECT_EQ(member(r[first], "code"), "1") << r[first];
    result = r.back();
    if (!has(result, "\"finding\":\"retry\"")) break;
    std::fprintf(stderr, "note: the check asked for a retry; checking again\n");
  }
  ASSERT_TRUE(has(result, "\"phase\":4,")) << result;
  std::string state;
  ASSERT_TRUE(wait_state(panel, "\"musiccheck\":{")) << panel.api("GET", "/api/state").body;
  state = panel.api("GET", "/api/state").body;
  kvobsimport::Json m = kvobsimport::json_try_parse(state).member("musiccheck");
  EXPECT_EQ(m.member("source").as_string(), "Checked 'BGM player' (name match) on your Streaming PC.") << state;
  EXPECT_NE(state.find("Your music is on the VOD track (track 2). Twitch will mute or flag your VODs."),
            std::string::npos)
      << state;
  ASSERT_TRUE(m.has("fix")) << state;
  const std::string id = m.member("fix").member("id").text;

  // The panel's fix and undo: the module changes the music source's tracks on OBS's UI thread.
  const auto post = [&](const std::string& body) {
    kvtest::CurlReply c;
    while_obs_runs([&] {
      c = kvtest::curl(panel, "POST", "/api/musicfix", body);
      return std::vector<std::string>{};
    });
    return c;
  };
  kvtest::CurlReply c = post("{\"do\":\"fix\",\"id\":" + id + "}");
  EXPECT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(obs_source_get_audio_mixers(music) & 0x3f, 1u);
  m = kvobsimport::json_try_parse(panel.api("GET", "/api/state").body).member("musiccheck");
  EXPECT_EQ(m.member("stale").as_string(), "Music routing changed. Run the check again on your Gaming PC.");
  EXPECT_FALSE(m.has("fix"));
  EXPECT_EQ(m.member("undo").text, "2");
  c = post("{\"do\":\"undo\"}");
  EXPECT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(obs_source_get_audio_mixers(music) & 0x3f, 3u);
  m = kvobsimport::json_try_parse(panel.api("GET", "/api/state").body).member("musiccheck");
  EXPECT_EQ(m.member("stale").as_string(), "Music routing put back. Run the check again on your Gaming PC.");
  EXPECT_FALSE(m.has("undo"));

  sender.stop();
  EXPECT_EQ(rx.stop(), 0);
  made.clear();
  frontend().service = nullptr;
  obs_service_release(service);
  drop_scene(scene);
}

// The gaming PC's sound check: the receiver's relay carries start, polls and the 32 parts from
// the module's editor host, which records five seconds of the stream's track.
TEST_F(ModuleBesideReceiver, SoundCheckIsPulledInPartsThroughTheReceiversRelay) {
  PanelReceiver side("module-sound-check");
  ASSERT_TRUE(side.up());
  kvtest::LiveReceiver& rx = side.rx;
  kvtest::PanelClient& panel = side.panel;

  // The profile's streaming track, as OBS holds it.
  config_t* profile = nullptr;
  ASSERT_EQ(config_open_string(&profile, "[Output]\nMode=Simple\n"), CONFIG_SUCCESS);
  frontend().profile_settings = profile;
  obs_scene_t* scene = obs_scene_create("Korvanel sound scene");
  kvtest::register_tone_source();
  kvtest::MadeSources made;
  obs_source_t* tone = made.make(kvtest::kToneKind, "kv sound tone", "{\"freq\":1000,\"amp\":0.25}");
  obs_scene_add(scene, tone);
  obs_source_set_audio_mixers(tone, 0x1);
  ASSERT_TRUE(load_module_showing(kModulePath, scene));

  // The streamer lets the gaming PC adjust this PC's scenes.
  const std::string state = panel.api("GET", "/api/state").body;
  const std::size_t w = state.find("\"who\":");
  ASSERT_NE(w, std::string::npos) << state;
  const std::string who = state.substr(w + 6, state.find_first_not_of("0123456789", w + 6) - w - 6);
  kvtest::CurlReply granted;
  while_obs_runs([&] {
    granted = kvtest::curl(panel, "POST", "/api/edit-grant", "{\"on\":true,\"who\":" + who + "}");
    return std::vector<std::string>{};
  });
  ASSERT_EQ(granted.status, 200) << granted.body;

  const std::string clip = "00112233445566aa";
  const std::string head = "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"" + clip + "\"";
  std::string script = "ask {\"t\":\"edit.soundcheck.health\",\"v\":1}\nask " + head + ",\"do\":\"start\"}\n";
  // Polls inside the relay's idle limit until the host has its five seconds.
  script += "askuntil \"ready\" 120 250 " + head + ",\"do\":\"poll\"}\n";
  for (int part = 0; part < 32; ++part) script += "ask " + head + ",\"do\":\"get\",\"part\":" + std::to_string(part) + "}\n";
  script += "ask " + head + ",\"do\":\"cancel\"}\n";
  const std::vector<std::string> r = replies(while_obs_runs([&] { return rx.login_script(script); }));
  ASSERT_GE(r.size(), 2u + 1u + 32u + 1u) << rx.output();
  const std::size_t polls = r.size() - 2 - 32 - 1;
  EXPECT_EQ(r[0].rfind("{\"t\":\"edit.soundcheck.health\",\"v\":1,\"output\":", 0), 0u) << r[0];
  EXPECT_TRUE(has(r[0], ",\"grant\":")) << r[0];
  EXPECT_EQ(r[1], "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"" + clip + "\",\"state\":\"capturing\",\"track\":1}");
  for (std::size_t i = 2; i + 1 < 2 + polls; ++i) EXPECT_TRUE(has(r[i], "\"state\":\"capturing\"")) << r[i];
  EXPECT_TRUE(has(r[1 + polls], "\"state\":\"ready\"")) << r[1 + polls];
  std::string pcm;
  for (int part = 0; part < 32; ++part) {
    const std::string& a = r[2 + polls + static_cast<std::size_t>(part)];
    const std::string chunk = "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"" + clip +
                              "\",\"state\":\"chunk\",\"track\":1,\"part\":" + std::to_string(part) + ",\"pcm\":\"";
    ASSERT_EQ(a.substr(0, chunk.size()), chunk) << a.substr(0, 200);
    ASSERT_EQ(a.size(), chunk.size() + 40000 + 2) << part;
    std::string bytes;
    ASSERT_TRUE(kvcore::base64_decode(std::string_view(a).substr(chunk.size(), 40000), bytes, 30000)) << part;
    pcm += bytes;
  }
  ASSERT_EQ(pcm.size(), 960000u);
  // The tone is in it: most samples are not silent.
  const auto* s = reinterpret_cast<const std::int16_t*>(pcm.data());
  std::size_t loud = 0;
  for (std::size_t i = 0; i < pcm.size() / 2; ++i) loud += s[i] > 1000 || s[i] < -1000;
  EXPECT_GT(loud, pcm.size() / 8);
  EXPECT_EQ(r.back(), "{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"" + clip + "\",\"state\":\"discarded\",\"track\":1}");

  EXPECT_EQ(rx.stop(), 0);
  made.clear();
  drop_scene(scene);
  frontend().profile_settings = nullptr;
  config_close(profile);
}

}  // namespace
