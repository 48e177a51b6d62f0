// Sound without OBS through the real program: a PulseAudio server of the test's own with null
// sinks as the outputs, the ffmpeg command line sending a feed with a 440 Hz sine over SRT to
// Korvanel --standalone-playback --playback-endpoint <sink> (paired by the Python gaming PC), and
// the sink's monitor recorded: the sine plays at its pitch and level in the sink's own layout (and
// a feed's game, app and microphone sines each at theirs, on their own lanes), the
// panel's role texts say what plays, the test tone comes through, and a sink unloaded and loaded
// again is reopened.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/playback_device.h"
#include "platform/sound_capture.h"
#include "platform/unicode.h"
#include "receiver/bridge/rx_block.h"
#include "receiver/bridge/rx_reader.h"
#include "receiver/core/json.h"
#include "receiver/output/sound_times_test_support.h"
#include "testing/child.h"
#include "testing/chromium.h"
#include "testing/live_receiver.h"
#include "testing/machine_lock.h"
#include "testing/panel_client.h"
#include "testing/pulse_host.h"
#include "testing/pulse_server.h"
#include "testing/successors.h"
#include "testing/temp_dir.h"

namespace kvoutput {
namespace {

// The program reaches the test's sound server only in a run of its own (on Windows, under Wine).
const bool kServerSuite = kvtest::pulse_host::server_suite("E2E");

constexpr char kWaveOrder[] = "front-left,front-right,front-center,lfe,rear-left,rear-right";

// What a stretch of the monitor held: per channel the RMS level (of full scale), and channel 0 as
// the runs of samples the sink played back to back (a gap the capture or the output left on a
// loaded machine, or silence, ends a run) for the pitch and level of each tone in it.
struct Heard {
  std::vector<double> rms;
  std::vector<std::vector<float>> runs;
  int rate = 48000;
  std::size_t frames = 0;
};

// One tone of a recording: its frequency and RMS level (of full scale).
struct Tone {
  double hz = 0;
  double rms = 0;
};

// The tone near `near_hz` in runs of sound at `rate`. Each 50 ms window (Hann) is turned down by
// `near_hz` into one complex value; the phase that value gains from one window to the next, 25 ms
// later in the same run, is the tone's distance from `near_hz` (up to +-20 Hz), so the pitch holds
// to a fraction of a hertz however the runs were cut, and its magnitude is the tone's level, away
// from tones more than 100 Hz off. The medians leave out the windows a cut or a gap spoiled.
Tone tone_in(const std::vector<std::vector<float>>& runs, int rate, double near_hz) {
  const std::size_t n = static_cast<std::size_t>(rate / 20), hop = n / 2;
  constexpr double kPi = 3.14159265358979323846;
  std::vector<double> w(n);
  double wsum = 0;
  for (std::size_t i = 0; i < n; ++i) wsum += w[i] = 0.5 - 0.5 * std::cos(2 * kPi * (double(i) + 0.5) / double(n));
  std::vector<double> offsets, levels;
  for (const std::vector<float>& run : runs) {
    std::complex<double> previous;
    for (std::size_t at = 0; at + n <= run.size(); at += hop) {
      std::complex<double> z;
      for (std::size_t i = 0; i < n; ++i)
        z += w[i] * double(run[at + i]) * std::polar(1.0, -2 * kPi * near_hz * double(at + i) / rate);
      levels.push_back(2 * std::abs(z) / wsum / std::sqrt(2.0));
      if (at > 0) offsets.push_back(std::arg(z * std::conj(previous)) * rate / (2 * kPi * double(hop)));
      previous = z;
    }
  }
  auto median = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  Tone t;
  t.rms = median(levels);
  t.hz = offsets.empty() ? 0 : near_hz + median(offsets);
  return t;
}

Tone tone_in(const Heard& h, double near_hz) { return tone_in(h.runs, h.rate, near_hz); }

// Records `frames` frames of sound with `channels` from the capture, leaving silence out
// (bounded). A pure tone passes exactly through 0 now and then (a 1 kHz tone made at 48 kHz every
// millisecond), so only a stretch of zero frames longer than a tone's crossing is silence.
Heard listen(kvos::SoundCapture& c, int channels, int rate, std::size_t frames) {
  Heard h;
  h.rate = rate;
  h.rms.assign(static_cast<std::size_t>(channels), 0);
  std::vector<double> sums(static_cast<std::size_t>(channels), 0);
  kvos::SoundBlock b;
  const kvos::SoundFormat& format = c.format();
  const std::size_t step = captured_frame_bytes(format);
  if (format.channels != channels || channels > 16 || step == 0) {
    ADD_FAILURE() << "the capture records " << format.channels << " channels, not " << channels;
    return h;
  }
  std::int64_t expected_ns = 0;
  bool cut = true;
  constexpr std::size_t kGapFrames = 8;
  std::size_t zeros = 0;  // zero frames held back since the last sound
  for (int reads = 0; reads < 20000 && h.frames < frames; ++reads) {
    if (c.read(b, 20000) != kvos::kSoundOk) break;
    // A block that does not follow on from the one before (the capture dropped some) starts a run.
    // A block's time is taken when its callback runs, which a busy machine delays by some
    // milliseconds; the medians of the measure shrug off a small drop that passes for such a delay.
    if (expected_ns != 0 && std::llabs(b.time_ns - expected_ns) > 30'000'000) {
      cut = true;
      zeros = 0;
    }
    expected_ns = b.time_ns + static_cast<std::int64_t>(b.size / step) * 1'000'000'000 / rate;
    for (std::size_t k = 0; k + step <= b.size && h.frames < frames; k += step) {
      float f[16];
      for (int ch = 0; ch < channels; ++ch) f[ch] = captured_sample(format, b.data + k, ch);
      bool silent = true;
      for (int ch = 0; ch < channels; ++ch) silent = silent && f[ch] == 0;
      // Silence (before the sound, or a gap on a loaded machine) is left out of the measure.
      if (silent) {
        if (++zeros > kGapFrames) cut = true;
        continue;
      }
      if (cut) {
        h.runs.emplace_back();
        zeros = 0;
      }
      cut = false;
      for (; zeros > 0 && h.frames < frames; --zeros, ++h.frames) h.runs.back().push_back(0.0f);
      zeros = 0;
      if (h.frames >= frames) break;
      for (int ch = 0; ch < channels; ++ch) sums[static_cast<std::size_t>(ch)] += double(f[ch]) * f[ch];
      h.runs.back().push_back(f[0]);
      ++h.frames;
    }
  }
  for (int ch = 0; ch < channels; ++ch)
    h.rms[static_cast<std::size_t>(ch)] = h.frames ? std::sqrt(sums[static_cast<std::size_t>(ch)] / double(h.frames)) : 0;
  return h;
}

// Drops what the monitor holds now, so that the next stretch is recent.
void drain(kvos::SoundCapture& c) {
  kvos::SoundBlock b;
  for (int i = 0; i < 400 && c.read(b, 5) == kvos::kSoundOk; ++i) {
  }
}

std::string role(const kvtest::PanelClient& panel) { return panel.api("GET", "/api/role").body; }

// The outputs of the test's server as this process lists them.
std::vector<kvvc::playback::AudioEndpoint> endpoints_of(const kvtest::PulseServer& server) {
  kvtest::ScopedEnv env("PULSE_SERVER", server.address());
  std::vector<kvvc::playback::AudioEndpoint> list;
  EXPECT_EQ(kvvc::playback::list_audio_endpoints(list), kvvc::playback::k_ok);
  return list;
}

// The id of the output called `description`, as the receiver takes it for --playback-endpoint: a
// sink's own name on Linux, an endpoint id the system makes up on Windows; empty when none is.
std::string endpoint_id(const kvtest::PulseServer& server, const std::string& description) {
  for (const kvvc::playback::AudioEndpoint& e : endpoints_of(server))
    if (kvos::utf8_from_utf16(e.name) == description) return kvos::utf8_from_utf16(e.id);
  ADD_FAILURE() << "no output called " << description;
  return {};
}

// What records the sink called `description` plays: its monitor, found by its description (a
// monitor's name is the server's own on Linux and an endpoint id on Windows).
std::unique_ptr<kvos::SoundCapture> monitor_of(const kvtest::PulseServer& server, const std::string& description) {
  auto system = kvos::sound_capture_system_at(server.address());
  for (const kvos::SoundSource& source : system->capture_sources())
    if (source.description == "Monitor of " + description) return system->open_capture(source.name);
  return nullptr;
}

// Adds a stereo s16 sink "Out" at 48 kHz to the test's server; false when that failed. Tests that
// run receivers one after another keep the one server and sink: Wine's bridge keeps the outputs a
// process found first for the life of the process.
bool add_stereo_out(kvtest::PulseServer& server) {
  EXPECT_TRUE(server.ready()) << server.why();
  return server.ready() && server.add_null_sink("out", "s16le", 2, 48000, "", "Out");
}

// The panel's list of outputs, one "id|name|default" line each, sorted: the order is the sound
// server's, which Wine's bridge does not keep.
std::vector<std::string> listed_endpoints(const std::string& body) {
  std::vector<std::string> out;
  const kvobsimport::Json reply = kvobsimport::json_try_parse(body);
  for (const kvobsimport::Json& e : reply.member("endpoints").values)
    out.push_back(e.member("id").text + "|" + e.member("name").text + "|" + e.member("default").text);
  std::sort(out.begin(), out.end());
  return out;
}

// What listed_endpoints should give for the sinks of these descriptions, the first of them the
// server's default. Wine's bridge offers an output of its own for the server's default, named
// "PulseAudio", beside the sinks, none of which is then the default.
std::vector<std::string> expected_endpoints(const kvtest::PulseServer& server, const std::vector<std::string>& sinks) {
  const bool bridge = kvtest::pulse_host::float_bridge();
  std::vector<std::string> out;
  for (std::size_t k = 0; k < sinks.size(); ++k)
    out.push_back(endpoint_id(server, sinks[k]) + "|" + sinks[k] + "|" + (k == 0 && !bridge ? "true" : "false"));
  if (bridge) out.push_back(endpoint_id(server, "PulseAudio") + "|PulseAudio|true");
  std::sort(out.begin(), out.end());
  return out;
}

// The receiver's panel after the keyed visit.
std::unique_ptr<kvtest::PanelClient> open_panel(const kvtest::LiveReceiver& rx) {
  auto panel = std::make_unique<kvtest::PanelClient>(rx.data_dir());
  EXPECT_TRUE(panel->wait_for_files());
  EXPECT_TRUE(panel->visit());
  return panel;
}

// GET /api/role until it holds `part` (bounded, about 10 s); its last text.
std::string role_with(const kvtest::PanelClient& panel, kvtest::LiveReceiver& rx, const std::string& part) {
  std::string text;
  for (int k = 0; k < 100; ++k) {
    text = role(panel);
    if (text.find(part) != std::string::npos) break;
    rx.wait_for("never printed", 100);
  }
  return text;
}

// The ffmpeg command line sending a small picture and a 440 Hz sine.
std::unique_ptr<kvtest::FfmpegSender> send_sine(const kvtest::LiveReceiver& rx) {
  kvtest::SenderOptions send;
  send.width = 640;
  send.height = 360;
  send.rate = 30;
  send.sine_hz = 440;
  return std::make_unique<kvtest::FfmpegSender>(rx.srt_url(), send);
}

// The RMS level of frames first..end-1 of the game ring, of (left + right) / 2 when `mono`.
double ring_rms(const kvbridge::RxBlock* block, std::int64_t first, std::int64_t end, bool mono) {
  const std::vector<float> ring = kvtest::game_ring_frames(block, first, end);
  double sum = 0;
  for (std::size_t i = 0; i + 1 < ring.size(); i += 2) {
    const double v = mono ? 0.5 * (double(ring[i]) + ring[i + 1]) : double(ring[i]);
    sum += v * v;
  }
  return ring.empty() ? 0 : std::sqrt(sum / double(ring.size() / 2));
}

// A receiver without OBS playing the game sine on the 6-channel s16 sink "six" at 44.1 kHz of a
// server of the test's own, its panel open, and what the sink played of the sine first.
struct SixChannelPlayback {
  kvtest::PulseServer server;
  std::unique_ptr<kvos::SoundCapture> capture;
  std::unique_ptr<kvtest::LiveReceiver> rx;
  std::unique_ptr<kvtest::PanelClient> panel;
  std::unique_ptr<kvtest::FfmpegSender> sender;
  Heard game;

  // False (with the failure reported) when any step failed.
  bool start(const std::string& tag) {
    EXPECT_TRUE(server.ready()) << server.why();
    if (!server.ready() || !server.add_null_sink("six", "s16le", 6, 44100, kWaveOrder, "Six speakers")) return false;
    capture = monitor_of(server, "Six speakers");
    EXPECT_NE(capture, nullptr);
    if (!capture) return false;
    kvtest::LiveReceiverOptions o;
    o.extra_args = {"--ui", "--standalone-playback", "--playback-endpoint", endpoint_id(server, "Six speakers")};
    o.extra_env = {"PULSE_SERVER=" + server.address()};
    rx = std::make_unique<kvtest::LiveReceiver>(tag, o);
    if (!rx->start()) return false;
    panel = open_panel(*rx);
    EXPECT_EQ(listed_endpoints(panel->api("GET", "/api/role/endpoints").body), expected_endpoints(server, {"Six speakers"}));
    if (!rx->pair_and_login() || !rx->wait_for("media listener opening", 20000)) return false;
    sender = send_sine(*rx);
    EXPECT_TRUE(rx->wait_for("arriving", 20000)) << rx->output();
    game = listen(*capture, 6, 44100, 44100);
    EXPECT_EQ(game.frames, 44100u) << rx->output();
    return game.frames == 44100u;
  }
};

TEST(E2E, SoundWithoutObsPlaysOnTheChosenSinkInItsOwnLayout) {
  SixChannelPlayback run;
  ASSERT_TRUE(run.start("playback"));
  kvtest::LiveReceiver& rx = *run.rx;
  const kvtest::PanelClient& panel = *run.panel;
  kvos::SoundCapture& capture = *run.capture;
  const Heard& game = run.game;
  const double game_hz = tone_in(game, 440).hz;
  std::printf("game sine on the 6-channel sink: %.2f Hz, left %.4f right %.4f, others %.4f %.4f %.4f %.4f\n", game_hz,
              game.rms[0], game.rms[1], game.rms[2], game.rms[3], game.rms[4], game.rms[5]);
  EXPECT_NEAR(game_hz, 440, 5);
  // At the level the receiver decoded into the feed block's game ring.
  const kvbridge::RxBlock* block = rx.feed_block();
  ASSERT_NE(block, nullptr);
  const std::int64_t written = kvbridge::rx_load(block->ring_written);
  const double level = ring_rms(block, written - 44100, written, false);
  std::printf("the game ring's own level %.4f\n", level);
  EXPECT_NEAR(20 * std::log10(game.rms[0] / level), 0, 1.0) << "dB against the game ring";
  EXPECT_NEAR(game.rms[1], game.rms[0], 0.01);
  for (int ch = 2; ch < 6; ++ch) EXPECT_EQ(game.rms[static_cast<std::size_t>(ch)], 0.0) << "channel " << ch;
  const std::string playing = role(panel);
  EXPECT_NE(playing.find("\"active\":\"standalone\""), std::string::npos) << playing;
  EXPECT_NE(playing.find("\"playback\":{\"on\":true,\"state\":\"playing\",\"rate\":44100,\"channels\":6,"), std::string::npos)
      << playing;

  // The test tone: 2 s of 1 kHz at a quarter of full scale.
  const kvtest::HttpReply tone = panel.api("POST", "/api/role/tone", "{}");
  EXPECT_EQ(tone.status, 200);
  EXPECT_EQ(tone.body, "{\"ok\":1}");
  drain(capture);
  listen(capture, 6, 44100, 8820);  // what the output held before the tone: 0.2 s
  const Heard beep = listen(capture, 6, 44100, 22050);
  const Tone beep_tone = tone_in(beep, 1000);
  std::printf("test tone: %.2f Hz at %.4f\n", beep_tone.hz, beep.rms[0]);
  EXPECT_NEAR(beep_tone.hz, 1000, 5);
  EXPECT_NEAR(beep.rms[0], 0.25 / std::sqrt(2.0), 0.01);

  run.sender->stop();
  EXPECT_EQ(rx.stop(), 0) << rx.output();
  EXPECT_EQ(rx.count("Playback: underruns "), 1) << rx.output();
  EXPECT_EQ(rx.count(", reconnects 0, "), 1) << rx.output();
}

// The sink goes away while playing, then comes back: the engine reopens it and the sine plays on.
TEST(E2E, ASinkThatGoesAwayWhilePlayingIsReopened) {
  SixChannelPlayback run;
  ASSERT_TRUE(run.start("playback-lost"));
  kvtest::LiveReceiver& rx = *run.rx;
  const kvtest::PanelClient& panel = *run.panel;
  ASSERT_NE(role_with(panel, rx, "\"state\":\"playing\"").find("\"state\":\"playing\""), std::string::npos);
  ASSERT_TRUE(run.server.remove_null_sink("six"));
  run.capture.reset();
  const std::string lost = role_with(panel, rx, "\"state\":\"device_lost\"");
  EXPECT_NE(lost.find("\"state\":\"device_lost\""), std::string::npos) << lost;
  ASSERT_TRUE(run.server.add_null_sink("six", "s16le", 6, 44100, kWaveOrder, "Six speakers"));
  run.capture = monitor_of(run.server, "Six speakers");
  ASSERT_NE(run.capture, nullptr);
  const std::string back = role_with(panel, rx, "\"state\":\"playing\"");
  EXPECT_NE(back.find("\"state\":\"playing\""), std::string::npos) << back;
  EXPECT_NE(role(panel).find("\"reconnects\":1,"), std::string::npos) << role(panel);
  // The game sine again, at its own pitch and level.
  Heard again;
  for (int k = 0; k < 40 && (tone_in(again, 440).rms < 0.5 * run.game.rms[0] || tone_in(again, 440).hz == 0); ++k)
    again = listen(*run.capture, 6, 44100, 11025);
  EXPECT_NEAR(tone_in(again, 440).hz, 440, 5);
  EXPECT_NEAR(tone_in(again, 440).rms, tone_in(run.game, 440).rms, 0.01);

  run.sender->stop();
  EXPECT_EQ(rx.stop(), 0) << rx.output();
  EXPECT_EQ(rx.count("Playback: underruns "), 1) << rx.output();
  EXPECT_EQ(rx.count(", reconnects 1, "), 1) << rx.output();
}

}  // namespace
}  // namespace kvoutput

namespace kvoutput {
namespace {

// The role texts as the panel gives them, exactly.
TEST(E2E, TheRoleTextsSayWhatRunsAndWhichSinksThereAre) {
  kvtest::PulseServer server;
  ASSERT_TRUE(server.ready()) << server.why();
  ASSERT_TRUE(server.add_null_sink("desk", "float32le", 2, 48000, "", "Desk \"A\"\tB"));
  ASSERT_TRUE(server.add_null_sink("mono", "s16le", 1, 48000, "mono", "Mono out"));
  {
    // The OBS role, without a role file.
    kvtest::LiveReceiverOptions o;
    o.extra_args = {"--ui"};
    o.extra_env = {"PULSE_SERVER=" + server.address()};
    kvtest::LiveReceiver rx("role-obs", o);
    ASSERT_TRUE(rx.start()) << rx.output();
    const auto panel_ptr = open_panel(rx);
    const kvtest::PanelClient& panel = *panel_ptr;
    EXPECT_EQ(role(panel),
              "{\"role\":\"obs\",\"file_ok\":true,\"endpoint\":\"\",\"offset_ms\":0,\"active\":\"obs\",\"camera\":{\"on\":"
              "false,\"published\":0},\"playback\":{\"on\":false}}");
    const std::string endpoints = panel.api("GET", "/api/role/endpoints").body;
    EXPECT_EQ(endpoints.rfind("{\"ok\":true,\"endpoints\":[{\"id\":\"", 0), 0u) << endpoints;
    EXPECT_NE(endpoints.find(",\"name\":\"Desk \\\"A\\\"\\u0009B\","), std::string::npos) << endpoints;
    EXPECT_EQ(listed_endpoints(endpoints), expected_endpoints(server, {"Desk \"A\"\tB", "Mono out"})) << endpoints;
    const kvtest::HttpReply tone = panel.api("POST", "/api/role/tone", "{}");
    EXPECT_EQ(tone.status, 409);
    EXPECT_EQ(tone.body, "{\"error\":\"Turn on Streaming PC without OBS first.\"}");
    EXPECT_EQ(rx.stop(), 0) << rx.output();
    EXPECT_EQ(rx.count("Playback:"), 0);
  }
  {
    // The camera too: its publisher's counts and the session camera's state, then the engine on
    // the default sink at that sink's rate.
    kvtest::MachineLock camera(kvtest::k_camera_lock);  // a broker another test runs would take its pictures
    kvtest::LiveReceiverOptions o;
    o.extra_args = {"--ui", "--standalone-camera", "--standalone-playback"};
    o.extra_env = {"PULSE_SERVER=" + server.address()};
    kvtest::LiveReceiver rx("role-both", o);
    ASSERT_TRUE(rx.start()) << rx.output();
    const auto panel_ptr = open_panel(rx);
    const kvtest::PanelClient& panel = *panel_ptr;
    const std::string text = role_with(panel, rx, "\"state\":\"playing\"");
    std::size_t at = 0;
    for (const char* part :
         {"{\"role\":\"obs\",\"file_ok\":true,\"endpoint\":\"\",\"offset_ms\":0,\"active\":\"standalone\",\"camera\":{"
          "\"on\":true,\"published\":0,\"rejects\":{\"format\":",
          "},\"last_reject\":\"", "\",\"last_error\":", ",\"device\":\"", "\",\"broker\":\"", "\",\"device_hr\":\"0x",
          "\",\"attempts\":", "},\"playback\":{\"on\":true,\"state\":\"playing\",\"rate\":48000,\"channels\":2,",
          ",\"locked\":true,\"hr\":\"0x00000000\"}}"}) {
      const std::size_t found = text.find(part, at);
      EXPECT_NE(found, std::string::npos) << "\"" << part << "\" in " << text;
      if (found != std::string::npos) at = found + std::strlen(part);
    }
    EXPECT_EQ(at, text.size()) << text;
    EXPECT_EQ(rx.stop(), 0) << rx.output();
  }
}

}  // namespace
}  // namespace kvoutput

namespace kvoutput {
namespace {

// Without a reachable sound server: nothing listed, and the engine without a device. (Under Wine
// the receiver's server is the one its run names, where no server runs in this test.)
TEST(E2E, WithoutASoundServerNothingIsListedAndTheEngineHasNoDevice) {
  kvtest::LiveReceiverOptions o;
  o.extra_args = {"--ui", "--standalone-playback"};
  o.extra_env = {"PULSE_SERVER=unix:/nonexistent/korvanel-no-server"};
  kvtest::LiveReceiver rx("role-none", o);
  ASSERT_TRUE(rx.start()) << rx.output();
  const auto panel_ptr = open_panel(rx);
  const kvtest::PanelClient& panel = *panel_ptr;
  // No outputs: on Linux the server cannot be reached; Windows' sound service answers, with none.
  EXPECT_EQ(panel.api("GET", "/api/role/endpoints").body,
            kvtest::pulse_host::float_bridge() ? "{\"ok\":true,\"endpoints\":[]}" : "{\"ok\":false,\"endpoints\":[]}");
  const std::string text = role_with(panel, rx, "\"state\":\"error\"");
  EXPECT_EQ(text,
            "{\"role\":\"obs\",\"file_ok\":true,\"endpoint\":\"\",\"offset_ms\":0,\"active\":\"standalone\",\"camera\":{"
            "\"on\":false,\"published\":0},\"playback\":{\"on\":true,\"state\":\"error\",\"rate\":0,\"channels\":0,"
            "\"underruns\":0,\"reconnects\":0,\"resyncs\":0,\"skew_ms\":0.0,\"locked\":false,\"hr\":\"0x88890004\"}}");
  EXPECT_EQ(rx.stop(), 0) << rx.output();
  EXPECT_EQ(rx.count("Playback: underruns 0, reconnects 0, resyncs 0, limited 0, last skew 0.0 ms"), 1) << rx.output();
}

// A mono sink gets (left + right) / 2, and a lane's gain from --playback-mix scales its ring.
TEST(E2E, AMonoSinkGetsTheMixOfBothSidesAtTheLanesGain) {
  kvtest::PulseServer server;
  ASSERT_TRUE(server.ready()) << server.why();
  ASSERT_TRUE(server.add_null_sink("mono", "s16le", 1, 48000, "mono", "Mono out"));
  auto capture = monitor_of(server, "Mono out");
  ASSERT_NE(capture, nullptr);
  kvtest::LiveReceiverOptions o;
  o.extra_args = {"--playback-endpoint", endpoint_id(server, "Mono out"), "--playback-mix", "game=0.5"};
  o.extra_env = {"PULSE_SERVER=" + server.address()};
  kvtest::LiveReceiver rx("playback-mono", o);
  ASSERT_TRUE(rx.start_ready_for_feed()) << rx.output();
  const auto sender = send_sine(rx);
  ASSERT_TRUE(rx.wait_for("arriving", 20000)) << rx.output();
  const Heard heard = listen(*capture, 1, 48000, 48000);
  const kvbridge::RxBlock* block = rx.feed_block();
  ASSERT_NE(block, nullptr);
  const std::int64_t written = kvbridge::rx_load(block->ring_written);
  const double level = ring_rms(block, written - 48000, written, true);
  std::printf("mono sink at game=0.5: %.1f Hz, %.4f against the ring's (L+R)/2 %.4f\n", tone_in(heard, 440).hz, heard.rms[0],
              level);
  EXPECT_NEAR(tone_in(heard, 440).hz, 440, 5);
  EXPECT_NEAR(20 * std::log10(heard.rms[0] / (0.5 * level)), 0, 1.0) << "dB";
  sender->stop();
  EXPECT_EQ(rx.stop(), 0) << rx.output();
}

}  // namespace
}  // namespace kvoutput

namespace kvoutput {
namespace {

// Where a 440 Hz sine turns into its once-a-second beep (ffmpeg's beep_factor 4: 1760 Hz), by the
// step between neighbouring samples held over most of 10 ms (a click, such as sound starting after
// a gap, has only a few large steps); every onset at least half a second after the one before.
std::vector<std::size_t> beep_onsets(const std::vector<float>& mono, int rate) {
  const std::size_t window = static_cast<std::size_t>(rate / 100);
  std::vector<std::size_t> steep(mono.size() + 1, 0);  // prefix counts of large steps
  for (std::size_t i = 1; i < mono.size(); ++i) steep[i + 1] = steep[i] + (std::fabs(mono[i] - mono[i - 1]) > 0.018f ? 1 : 0);
  std::vector<std::size_t> out;
  for (std::size_t i = 1; i + window < mono.size(); ++i) {
    if (steep[i + 1] == steep[i] || steep[i + window] - steep[i] < window / 3) continue;
    if (out.empty() || i - out.back() > static_cast<std::size_t>(rate / 2)) out.push_back(i);
  }
  return out;
}

// The due times of the beeps in the feed block's newest 1.9 s of game sound.
std::vector<std::int64_t> ring_beeps(const kvbridge::RxBlock* block) {
  return game_ring_due_times(block, 91200, [](const std::vector<float>& left) { return beep_onsets(left, 48000); });
}

// How long after its due time in the feed block a beep plays on the sink: the median over the
// beeps of about three seconds, for a receiver run with `args`.
double beep_delay_ms(const std::string& tag, const std::string& feed, std::vector<std::string> args,
                     const kvtest::PulseServer& server) {
  const auto capture = monitor_of(server, "Out");
  EXPECT_NE(capture, nullptr);
  if (!capture) return -1;
  kvtest::LiveReceiverOptions o;
  o.extra_args = {"--playback-endpoint", endpoint_id(server, "Out")};
  o.extra_args.insert(o.extra_args.end(), args.begin(), args.end());
  o.extra_env = {"PULSE_SERVER=" + server.address()};
  kvtest::LiveReceiver rx(tag, o);
  if (!rx.start_ready_for_feed()) return -1;
  kvtest::SenderOptions send;
  send.input_file = feed;
  kvtest::FfmpegSender sender(rx.srt_url(), send);
  EXPECT_TRUE(rx.wait_for("arriving", 20000)) << rx.output();
  const kvbridge::RxBlock* block = rx.feed_block();
  if (!block) return -1;
  // Past the clock's warm-up, three seconds of the sink, each sample with its time.
  listen(*capture, 2, 48000, 96000);
  drain(*capture);
  // The feed block's beeps due around the recording: before it and after it.
  std::vector<std::int64_t> due_times = ring_beeps(block);
  std::vector<float> sink;
  std::vector<std::int64_t> sink_ns;
  kvos::SoundBlock b;
  for (int reads = 0; reads < 20000 && sink.size() < 3 * 48000; ++reads) {
    if (capture->read(b, 20000) != kvos::kSoundOk) break;
    append_timed_left(b, capture->format(), sink, sink_ns);
  }
  for (std::int64_t due : ring_beeps(block))
    if (std::none_of(due_times.begin(), due_times.end(), [due](std::int64_t t) { return std::llabs(t - due) < 100'000'000; }))
      due_times.push_back(due);
  std::vector<double> delays;
  for (std::size_t s : beep_onsets(sink, 48000))
    for (std::int64_t due : due_times) {
      const double d = static_cast<double>(sink_ns[s] - due) / 1e6;
      if (d > -200 && d < 700) delays.push_back(d);
    }
  sender.stop();
  EXPECT_EQ(rx.stop(), 0) << rx.output();
  EXPECT_FALSE(delays.empty()) << tag << ": no beep found on both sides";
  if (delays.empty()) return -1;
  std::sort(delays.begin(), delays.end());
  std::printf("%s: beeps on the sink %.1f ms after their due time (median of %zu)\n", tag.c_str(),
              delays[delays.size() / 2], delays.size());
  return delays[delays.size() / 2];
}

TEST(E2E, APositiveAvOffsetPlaysTheSoundThatMuchLater) {
  kvtest::TempDir dir;
  const std::string feed = dir.file("beeps.ts");
  ASSERT_EQ(kvtest::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-f", "lavfi", "-i",
                                "sine=frequency=440:beep_factor=4:sample_rate=48000", "-t", "10", "-map", "0:v", "-map",
                                "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30",
                                "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-f", "mpegts", kvtest::peer_path(feed)}),
            0);
  kvtest::PulseServer server;
  ASSERT_TRUE(add_stereo_out(server));
  const double plain = beep_delay_ms("offset-0", feed, {}, server);
  const double later = beep_delay_ms("offset-300", feed, {"--av-offset-ms", "300"}, server);
  std::printf("--av-offset-ms 300 plays the sound %.1f ms later\n", later - plain);
  // Without an offset the sound plays at its due time, as the camera shows its pictures. Both sides
  // are the same stream's times (the feed block's due time, the moment the monitor captured the
  // beep), so a busy machine moves them only by what the output really plays late.
  EXPECT_NEAR(plain, 0, 20);
  EXPECT_NEAR(later - plain, 300, 20);
}

}  // namespace
}  // namespace kvoutput

namespace kvoutput {
namespace {

// A lane switched off in --playback-mix plays nothing, though its ring is full of sound.
TEST(E2E, ALaneSwitchedOffIsSilent) {
  kvtest::PulseServer server;
  ASSERT_TRUE(add_stereo_out(server));
  auto capture = monitor_of(server, "Out");
  ASSERT_NE(capture, nullptr);
  kvtest::LiveReceiverOptions o;
  o.extra_args = {"--ui", "--playback-endpoint", endpoint_id(server, "Out"), "--playback-mix", "game=0"};
  o.extra_env = {"PULSE_SERVER=" + server.address()};
  kvtest::LiveReceiver rx("playback-off", o);
  ASSERT_TRUE(rx.start_ready_for_feed()) << rx.output();
  const auto sender = send_sine(rx);
  ASSERT_TRUE(rx.wait_for("arriving", 20000)) << rx.output();
  const kvbridge::RxBlock* block = rx.feed_block();
  ASSERT_NE(block, nullptr);
  // Until the ring holds a second of the sine, then a second of the sink.
  for (int k = 0; k < 200 && kvbridge::rx_load(block->ring_written) < 96000; ++k) rx.wait_for("never printed", 50);
  const std::int64_t written = kvbridge::rx_load(block->ring_written);
  EXPECT_GT(ring_rms(block, written - 48000, written, false), 0.05);
  drain(*capture);
  std::size_t frames = 0, loud = 0;
  kvos::SoundBlock b;
  const kvos::SoundFormat& format = capture->format();
  const std::size_t step = captured_frame_bytes(format);
  for (int reads = 0; reads < 2000 && frames < 48000; ++reads) {
    ASSERT_EQ(capture->read(b, 20000), kvos::kSoundOk);
    for (std::size_t k = 0; k + step <= b.size; k += step, ++frames)
      loud += captured_sample(format, b.data + k, 0) != 0 || captured_sample(format, b.data + k, 1) != 0 ? 1 : 0;
  }
  EXPECT_GE(frames, 48000u);
  EXPECT_EQ(loud, 0u);
  // The engine plays on that sink all the while: the test tone comes through.
  const auto panel_ptr = open_panel(rx);
  const kvtest::PanelClient& panel = *panel_ptr;
  EXPECT_EQ(panel.api("POST", "/api/role/tone", "{}").body, "{\"ok\":1}");
  const Heard beep = listen(*capture, 2, 48000, 12000);
  EXPECT_NEAR(tone_in(beep, 1000).hz, 1000, 5);
  sender->stop();
  EXPECT_EQ(rx.stop(), 0) << rx.output();
}

}  // namespace
}  // namespace kvoutput

namespace kvoutput {
namespace {

// The feed's sound tracks as the receiver takes them: the first sound stream is the game (lane
// "game", the main block's game ring), the next ones the apps ("app0".., the main block's app
// rings) and the stream on the microphone's PID the gaming PC's microphone ("mic", the camera and
// mic block's ring). One sine on each, at its own pitch and level.
struct SineLane {
  const char* lane;
  double hz;
  double volume;
};
constexpr SineLane kSineLanes[] = {{"game", 440, 1.0}, {"app0", 620, 0.5}, {"mic", 790, 0.25}};
constexpr int kMicPid = 0x1E01;

std::string three_sines_feed(const kvtest::TempDir& dir) {
  const std::string path = dir.file("three-sines.ts");
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30"};
  std::string graph;
  for (std::size_t k = 0; k < std::size(kSineLanes); ++k) {
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "sine=frequency=" + std::to_string(int(kSineLanes[k].hz)) + ":sample_rate=48000"});
    graph += (k ? ";[" : "[") + std::to_string(k + 1) + ":a]volume=" + std::to_string(kSineLanes[k].volume) + "[s" +
             std::to_string(k) + "]";
  }
  args.insert(args.end(), {"-filter_complex", graph, "-map", "0:v", "-map", "[s0]", "-map", "[s1]", "-map", "[s2]", "-t",
                           "40", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30",
                           "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-b:a", "128k", "-streamid",
                           "3:" + std::to_string(kMicPid), "-f", "mpegts", kvtest::peer_path(path)});
  return kvtest::run_ffmpeg(args, 120000) == 0 ? path : std::string();
}

// The newest `frames` left samples of a ring once its writer has written that many (bounded).
std::vector<float> ring_left(const float* ring, const std::int64_t& written_word, std::int64_t frames,
                             kvtest::LiveReceiver& rx) {
  for (int k = 0; k < 400 && kvbridge::rx_load(written_word) < 2 * frames; ++k) rx.wait_for("never printed", 50);
  const std::int64_t written = kvbridge::rx_load(written_word);
  std::vector<float> out;
  if (written < frames) return out;
  for (std::int64_t i = written - frames; i < written; ++i) out.push_back(ring[2 * kvbridge::rx_ring_pos(i)]);
  return out;
}

struct LanesHeard {
  Tone sink[std::size(kSineLanes)];
  Tone ring[std::size(kSineLanes)];
};

// Each sine as the sink played it and as its ring held it, for a receiver with `mix`.
LanesHeard play_three_sines(const std::string& tag, const std::string& feed, const std::string& mix,
                            const kvtest::PulseServer& server) {
  LanesHeard out;
  const auto capture = monitor_of(server, "Out");
  EXPECT_NE(capture, nullptr);
  if (!capture) return out;
  kvtest::LiveReceiverOptions o;
  o.extra_args = {"--playback-endpoint", endpoint_id(server, "Out")};
  if (!mix.empty()) o.extra_args.insert(o.extra_args.end(), {"--playback-mix", mix});
  o.extra_env = {"PULSE_SERVER=" + server.address()};
  kvtest::LiveReceiver rx(tag, o);
  EXPECT_TRUE(rx.start_ready_for_feed()) << rx.output();
  kvtest::SenderOptions send;
  send.input_file = feed;
  // The stream copy keeps the microphone on its PID.
  send.output_args = {"-streamid", "3:" + std::to_string(kMicPid)};
  kvtest::FfmpegSender sender(rx.srt_url(), send);
  EXPECT_TRUE(rx.wait_for("arriving", 20000)) << rx.output();
  const kvbridge::RxBlock* main = rx.feed_block();
  const kvbridge::RxBlock* aux = rx.feed_block(true);
  EXPECT_NE(main, nullptr);
  EXPECT_NE(aux, nullptr);
  if (!main || !aux) return out;
  const std::vector<float> rings[] = {
      ring_left(kvbridge::rx_main_ring(main, false), main->ring_written, 48000, rx),
      ring_left(kvbridge::rx_audio_ring(main, 0), main->track_written[0], 48000, rx),
      ring_left(kvbridge::rx_main_ring(aux, true), aux->ring_written, 48000, rx)};
  drain(*capture);
  const Heard heard = listen(*capture, 2, 48000, 72000);
  EXPECT_EQ(heard.frames, 72000u) << rx.output();
  for (std::size_t k = 0; k < std::size(kSineLanes); ++k) {
    out.ring[k] = tone_in({rings[k]}, 48000, kSineLanes[k].hz);
    out.sink[k] = tone_in(heard, kSineLanes[k].hz);
    std::printf("%s: %s sine %.2f Hz at %.4f on the sink, %.2f Hz at %.4f in its ring\n", tag.c_str(), kSineLanes[k].lane,
                out.sink[k].hz, out.sink[k].rms, out.ring[k].hz, out.ring[k].rms);
  }
  sender.stop();
  EXPECT_EQ(rx.stop(), 0) << rx.output();
  return out;
}

double db(double level, double reference) { return 20 * std::log10(std::max(level, 1e-9) / reference); }

TEST(E2E, ThreeSinesPlayAtTheirOwnPitchAndLevelAndASwitchedOffLaneIsSilent) {
  kvtest::TempDir dir;
  const std::string feed = three_sines_feed(dir);
  ASSERT_FALSE(feed.empty());
  kvtest::PulseServer server;
  ASSERT_TRUE(add_stereo_out(server));
  const LanesHeard all = play_three_sines("three-sines", feed, "", server);
  for (std::size_t k = 0; k < std::size(kSineLanes); ++k) {
    SCOPED_TRACE(kSineLanes[k].lane);
    // The ring holds the sine at the level the feed gave it: ffmpeg's sine has 1/8 of full scale,
    // and its one channel spread over two keeps the power, 1/sqrt(2) on each side.
    EXPECT_NEAR(db(all.ring[k].rms, 0.125 / 2 * kSineLanes[k].volume), 0, 1.0);
    EXPECT_NEAR(all.sink[k].hz, kSineLanes[k].hz, 5);
    EXPECT_NEAR(db(all.sink[k].rms, all.ring[k].rms), 0, 1.0) << "dB against its ring";
  }
  const LanesHeard off = play_three_sines("three-sines-app-off", feed, "app0=0", server);
  for (std::size_t k = 0; k < std::size(kSineLanes); ++k) {
    SCOPED_TRACE(kSineLanes[k].lane);
    EXPECT_GT(off.ring[k].rms, 0.01) << "its ring is full of sound";
    if (k == 1) {
      EXPECT_LT(db(off.sink[k].rms, off.ring[k].rms), -60) << "the lane switched off";
    } else {
      EXPECT_NEAR(off.sink[k].hz, kSineLanes[k].hz, 5);
      EXPECT_NEAR(db(off.sink[k].rms, off.ring[k].rms), 0, 1.0) << "dB against its ring";
    }
  }
}

}  // namespace
}  // namespace kvoutput

namespace kvoutput {
namespace {

// The walk-through's next line that is not a plain progress line ("seen", "opened", "picked").
std::string walker_line(kvtest::Child& walker, std::string* all) {
  while (std::optional<std::string> line = walker.read_line(120000)) {
    *all += *line + "\n";
    if (line->rfind("seen ", 0) != 0 && line->rfind("picked ", 0) != 0 && *line != "opened") return *line;
  }
  return {};
}

// The panel page as a user clicks it in headless Chromium: the role switched to without OBS with
// a speaker and an offset chosen (the receiver restarts, the page says so and comes back by
// itself), the test tone played, the role switched back, and the VOD guide opened from the Music
// check card and left again. Each card is saved as a picture after the page checked that nothing
// in it is cut off or broken.
TEST(E2E, PanelPageSwitchesTheRoleWithoutObsAndBackAndOpensTheVodGuide) {
#ifdef _WIN32
  GTEST_SKIP() << "the role switch restarts the receiver, and kvtest::SuccessorsEnded, which ends what a restart "
                  "started, finds it by its command line in /proc: it has no Windows form yet";
#else
  if (kvtest::chromium_program().empty()) GTEST_SKIP() << "Debian's chromium is not installed (tools/deps.sh)";
  kvos::FileInfo info;
  if (!kvos::path_info("/usr/bin/chromedriver", true, &info)) GTEST_SKIP() << "chromium-driver is not installed (tools/deps.sh)";
  kvtest::PulseServer server;
  ASSERT_TRUE(server.ready()) << server.why();
  ASSERT_TRUE(server.add_null_sink("desk", "s16le", 2, 48000, "", "Desk speakers"));
  // Without OBS the receiver writes the session camera: a broker or camera another test runs would
  // meet its writer.
  kvtest::MachineLock camera(kvtest::k_camera_lock);
  kvtest::LiveReceiverOptions o;
  o.extra_args = {"--ui"};
  o.extra_env = {"PULSE_SERVER=" + server.address()};
  kvtest::LiveReceiver rx("role-walk", o);
  ASSERT_TRUE(rx.start()) << rx.output();
  const auto panel_ptr = open_panel(rx);
  const kvtest::PanelClient& panel = *panel_ptr;
  const kvtest::SuccessorsEnded cleanup{rx.name(), rx.pid()};

  kvtest::TempDir work, profile;
  const std::string url = "http://127.0.0.1:" + std::to_string(panel.port()) + "/live.html?k=" + panel.key();
  const std::vector<std::string> shots = {work.file("role-obs.png"), work.file("role-without-obs.png"),
                                          work.file("capture-card.png"), work.file("music.png")};
  const std::string steps =
      "open\t" + url + "\n" + "wait\tkv-link\tconnected\n" + "wait\trole-active\tWith OBS\n" +
      "wait\trole-camera\tNot used: OBS shows the game on this PC.\n" + "wait\trole-sound\tNot used\n" +
      "shotof\tcard-role\t" + shots[0] + "\n" +
      // Without OBS, on the desk speakers, the sound 40 ms later.
      "pick\trole-speaker\tDesk speakers\n" + "click\trole-standalone\n" + "set\trole-offset\t40\n" +
      "click\tbtn-role-save\n" + "wait\trole-note\tKorvanel is restarting into the new role.\n" +
      "wait\tkv-msg\trestarting\n" +
      // The page loads again from the new receiver by itself.
      "wait\trole-active\tWithout OBS\n" + "wait\tkv-link\tconnected\n" + "wait\trole-sound\tDesk speakers\n" +
      // No camera is installed for this scratch user: the panel says so, and what to run.
      "wait\trole-camera\tNo picture goes out: the camera is not installed\n" +
      "click\tbtn-role-tone\n" + "wait\tkv-msg\tA 2 second test tone plays on the speaker.\n" +
      "shotof\tcard-role\t" + shots[1] + "\n" +
      // And back to OBS.
      "click\trole-obs\n" + "click\tbtn-role-save\n" + "wait\trole-note\tKorvanel is restarting\n" +
      "wait\trole-active\tWith OBS\n" + "wait\tkv-link\tconnected\n" +
      "wait\tcap-absent\tOBS with Korvanel is not running on this PC\n" + "shotof\tcard-capture\t" + shots[2] + "\n" +
      // The VOD guide from the Music check card, and back.
      "shotof\tcard-music\t" + shots[3] + "\n" + "click\tmusic-guide\n" + "wait\tback\tBack to Korvanel\n" +
      "click\tback\n" + "wait\tkv-link\tconnected\n" + "wait\trole-active\tWith OBS\n";
  kvtest::write_file(work.file("steps"), steps);
  std::vector<std::string> argv = {"/usr/bin/python3", kvtest::LiveReceiver::peer_script("panel_walk.py"),
                                   work.file("steps")};
  for (const std::string& f : kvtest::chromium_test_flags(profile.path())) argv.push_back(f);
  kvtest::Child walker(argv);
  std::string said;
  for (const std::string& shot : shots) EXPECT_EQ(walker_line(walker, &said), "shot " + shot) << said << rx.output();
  EXPECT_EQ(walker_line(walker, &said), "walked") << said;
  EXPECT_EQ(walker.wait(30000), 0) << said;
  for (const std::string& shot : shots) EXPECT_TRUE(kvtest::exists(shot)) << shot;
  // What the page asked for is what was saved, and the receiver in charge runs with OBS again.
  EXPECT_EQ(kvtest::read_file(rx.data_dir() + "/live-role.txt"), "role=obs\r\nendpoint=desk\r\noffset_ms=40\r\nmix=\r\n");
  kvtest::PanelClient after(rx.data_dir());
  ASSERT_TRUE(after.wait_for_files());
  ASSERT_TRUE(after.visit());
  EXPECT_NE(after.api("GET", "/api/role").body.find("\"active\":\"obs\""), std::string::npos);
  if (const char* keep = std::getenv("KV_KEEP_SHOTS"))
    for (const std::string& shot : shots)
      std::filesystem::copy_file(shot, std::string(keep) + "/" + std::filesystem::path(shot).filename().string(),
                                 std::filesystem::copy_options::overwrite_existing);
#endif
}

}  // namespace
}  // namespace kvoutput
