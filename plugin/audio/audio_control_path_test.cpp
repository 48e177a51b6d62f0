// The sound kinds through the module as the module file brings it up (its audio hooks set, then
// module_load), over real loopback with the independent Python client: the mixer lines, the
// monitoring device on a PulseAudio server of the test's own, the listen and return streams, the
// "chan " commands through the receiver's dispatcher into the card block's slot B, and the meters
// let go by the supervisor's pass.
#include <util/platform.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net.h"
#include "plugin/audio/audio_items.h"
#include "plugin/audio/audio_module.h"
#include "plugin/audio/audio_streams.h"
#include "plugin/audio/audio_test_support.h"
#include "plugin/audio/default_output_watch.h"
#include "plugin/core/ctl_pairing.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/request_handler.h"
#include "receiver/core/json.h"
#include "testing/child.h"
#include "testing/free_ports.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/obs/tone_source.h"
#include "testing/pulse_server.h"
#include "testing/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;
const std::string kKeyHex = "00112233445566778899aabbccddeeff0123456789abcdef0011223344556677";

class SoundOnControlPath : public kvtest::SoundHostTest {
 protected:
  void SetUp() override {
    SoundHostTest::SetUp();
    if (IsSkipped()) return;
    user_ = std::make_unique<kvtest::ScopedEnv>("XDG_CONFIG_HOME", user_dir_.path());
    labels_ = config_.file("labels.json");
    ASSERT_EQ(kvtest::run_program({kvtest::helper_program("kv_link_labels"), labels_}), 0);
    port_ = kvtest::free_loopback_ports(1)[0];
    ASSERT_GT(port_, 0);
    options_.obs_block_name = kvtest::unique_object_name("Obs");
    options_.rx_block_name = kvtest::unique_object_name("Rx");
    options_.control_port = port_;
    options_.config_dir = config_.path();
    frontend_.profile_path = profile_.path();
  }
  void TearDown() override {
    if (kvplugin::module().frontend) kvplugin::module_unload();
    kvplugin::module().audio.store(nullptr);
    kvplugin::pair_json_load({});
    SoundHostTest::TearDown();
  }
  void load() {
    kvtest::write_file(config_.file("pair.json"),
                       "{\"key\":\"" + kKeyHex + "\",\"peer\":\"Gaming\",\"id\":\"0011223344556677\"}");
    // As the module file does before module_load.
    kvplugin::module().audio.store(&kvaudio::audio_hooks());
    ASSERT_TRUE(kvplugin::module_load(frontend_, options_));
    for (int i = 0; i < 200; ++i) {
      kvos::TcpSocket probe = kvos::TcpSocket::connect(0x7f000001, static_cast<std::uint16_t>(port_), 1000, 0x7f00000a);
      if (probe.valid()) return;
      host_->pump(25);
    }
    FAIL() << "the control port never took a connection";
  }
  std::vector<std::string> args(const Lines& steps) {
    std::vector<std::string> argv = {"/usr/bin/python3", kvtest::source_dir() + "tests/peers/ctl_client.py",
                                     "--port", std::to_string(port_), "--labels", labels_, "--key", kKeyHex,
                                     "--paired", "true"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return argv;
  }
  Lines client(const Lines& steps, int timeout_ms = 120000) {
    kvtest::Child child(args(steps));
    EXPECT_TRUE(child.started());
    Lines out;
    while (auto line = child.read_line(timeout_ms)) out.push_back(*line);
    EXPECT_EQ(child.wait(10000), 0) << testing::PrintToString(out);
    return out;
  }
  static std::string reply_of(const std::string& line) { return line.rfind("reply ", 0) == 0 ? line.substr(6) : ""; }

  kvtest::FakeFrontend frontend_;
  kvplugin::ModuleOptions options_;
  kvtest::TempDir user_dir_, config_, profile_;
  std::unique_ptr<kvtest::ScopedEnv> user_;
  std::string labels_;
  int port_ = 0;
};

std::vector<std::int16_t> samples_of(const std::string& bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

void measure(const std::vector<std::int16_t>& lr, double* hz, double* peak) {
  const kvtest::ToneHeard h = kvtest::hear_tone(lr, 0, 48000);
  *hz = h.hz;
  *peak = h.peak;
}

TEST_F(SoundOnControlPath, MixerLinesListAndChangeSources) {
  obs_source_t* mic = made_.make(kvtest::kTestAudioKind, "desk mic");
  load();
  const std::string id = kvcompat::source_uuid(mic);
  const Lines out = client({"send:{\"t\":\"audio.list\"}",
                            "send:{\"t\":\"audio.set\",\"uuid\":\"" + id + "\",\"muted\":true,\"vol_db\":-6}",
                            "send:{\"t\":\"audio.set\",\"uuid\":\"" + id + "\",\"vol_db\":nan}",
                            "send:{\"t\":\"audio.set\",\"uuid\":\"0123456789\"}", "ping"});
  ASSERT_EQ(out.size(), 7u) << testing::PrintToString(out);
  EXPECT_NE(out[1].find("\"name\":\"desk mic\""), std::string::npos) << out[1];
  EXPECT_EQ(kvobsimport::json_parse(reply_of(out[1])).member("t").as_string(), "audio.list");
  const kvobsimport::Json set = kvobsimport::json_parse(reply_of(out[2]));
  EXPECT_EQ(set.member("t").as_string(), "ok");
  EXPECT_EQ(set.member("vol_db").text, "-6.0");
  EXPECT_TRUE(set.member("muted").as_bool());
  EXPECT_EQ(kvobsimport::json_parse(reply_of(out[3])).member("vol_db").text, "-6.0");
  EXPECT_EQ(reply_of(out[4]), R"({"t":"error","why":"That sound is no longer in OBS on the streaming PC."})");
  EXPECT_TRUE(obs_source_muted(mic));
  EXPECT_TRUE(std::isfinite(obs_source_get_volume(mic)));
  EXPECT_GE(host_->find_log("panel: sound \"desk mic\" changed"), 0);
}

TEST_F(SoundOnControlPath, ChannelCommandsAnswerInTheCardBlocksSlotB) {
  obs_source_t* game = made_.make("korvanel_dorezo", "game");
  made_.make("korvanel_dorezo_mic", "mic");
  load();
  kvplugin::RequestServices* services = kvplugin::request_services();
  ASSERT_TRUE(services && services->dispatcher && services->card.block());
  std::string result;
  EXPECT_TRUE(services->dispatcher->dispatch("chan list", 7, 41, &result));
  EXPECT_EQ(result, "ok");
  const kvbridge::TextSlot& b = services->card.block()->slot_b;
  EXPECT_EQ(b.request_id, 41);
  const kvobsimport::Json list = kvobsimport::json_parse(std::string(b.text, b.length));
  EXPECT_EQ(list.member("t").as_string(), "chan.list");
  ASSERT_EQ(list.member("tracks").size(), 2u);
  EXPECT_EQ(list.member("tracks").values[0].member("label").as_string(), "Game and apps");
  EXPECT_TRUE(services->dispatcher->dispatch("chan set " + kvcompat::source_uuid(game) + " v-60", 7, 42, &result));
  EXPECT_EQ(obs_source_get_volume(game), 0.0f);
  EXPECT_FALSE(services->dispatcher->dispatch("chan set " + kvcompat::source_uuid(game) + " m2", 7, 43, &result));
  EXPECT_EQ(result, "Unknown channel command");
  EXPECT_EQ(std::string(b.text, b.length), R"({"t":"chan.error","why":"Unknown channel command"})");
}

TEST_F(SoundOnControlPath, TheSupervisorsPassLetsTheMetersGoWithoutAnSrtSource) {
  obs_source_t* t = made_.make(kvtest::kToneKind, "tone");
  obs_set_output_source(1, t);
  kvtest::ScopedEnv no_setup("KORVANEL_NO_AUTOSETUP", "1");
  load();
  // The supervisor runs from the end of OBS's loading.
  frontend_.fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  const Lines out = client({"send:{\"t\":\"audio.list\"}"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(kvaudio::level_meters_in_use(), 1);
  // 5 s after the list, the pass that runs about once a second releases it.
  ASSERT_TRUE(host_->pump_until([] { return kvaudio::level_meters_in_use() == 0; }, 30000));
  EXPECT_EQ(kvaudio::level_meters_watch_until(), 0u);
}

TEST_F(SoundOnControlPath, ListenAndReturnStreamsThroughTheClient) {
  obs_source_t* tone = made_.make(kvtest::kToneKind, "tone", R"({"freq":750,"amp":0.5})");
  obs_set_output_source(1, tone);
  load();
  const std::string listen_file = config_.file("listen.raw"), return_file = config_.file("return.raw");
  Lines out = client({"stream:listen:192000:" + listen_file});
  ASSERT_EQ(out.size(), 4u) << testing::PrintToString(out);
  EXPECT_EQ(out[1], R"(header {"t":"listen","rate":48000,"ch":2,"fmt":"s16"})");
  EXPECT_EQ(out[2], "stream 192000 open");
  double hz = 0, peak = 0;
  const std::vector<std::int16_t> heard = samples_of(kvtest::read_file(listen_file));
  measure(std::vector<std::int16_t>(heard.begin() + heard.size() / 2, heard.end()), &hz, &peak);
  EXPECT_NEAR(hz, 750, 5);
  EXPECT_NEAR(peak, 0.5 * 32767, 0.05 * 32767);
  ASSERT_TRUE(host_->pump_until([] { return kvaudio::listen_count() == 0; }, 20000));

  kvaudio::audio_set(R"({"uuid":")" + kvcompat::source_uuid(tone) + R"(","vol_db":-6.0206,"ret":true})");
  out = client({"stream:return:40000:" + return_file});
  ASSERT_EQ(out.size(), 4u) << testing::PrintToString(out);
  EXPECT_EQ(out[1], R"(header {"t":"return","rate":48000,"ch":2,"fmt":"s16","v":1})");
  const std::string bytes = kvtest::read_file(return_file);
  // Walk the packets: magic, time, count, frames.
  std::vector<std::int16_t> sound;
  std::size_t at = 0;
  int packets = 0;
  while (at + 16 <= bytes.size()) {
    ASSERT_EQ(bytes.compare(at, 4, "KVRA"), 0) << at;
    std::uint32_t n = 0;
    std::memcpy(&n, bytes.data() + at + 12, 4);
    ASSERT_LE(n, 480u);
    if (at + 16 + n * 4 > bytes.size()) break;
    const std::vector<std::int16_t> part = samples_of(bytes.substr(at + 16, n * 4));
    sound.insert(sound.end(), part.begin(), part.end());
    at += 16 + n * 4;
    ++packets;
  }
  ASSERT_GT(sound.size(), 2u * 4800);
  measure(std::vector<std::int16_t>(sound.begin() + sound.size() / 2, sound.end()), &hz, &peak);
  EXPECT_NEAR(hz, 750, 8);
  EXPECT_NEAR(peak, 0.25 * 32767, 0.03 * 32767);  // at half volume
  EXPECT_GE(host_->find_log("panel: return audio: 1 sound(s) sent back"), 0);
}

// A listener that stops reading holds its connection's thread in a send; unload shuts the
// connection down, the stream ends, and the meters and captures go with the module.
TEST_F(SoundOnControlPath, UnloadEndsAListenerThatStoppedReading) {
  obs_source_t* t = made_.make(kvtest::kToneKind, "tone");
  obs_set_output_source(1, t);
  obs_data_t* ps = obs_source_get_private_settings(t);
  obs_data_set_bool(ps, "kv_return", true);
  obs_data_release(ps);
  load();
  ASSERT_EQ(client({"send:{\"t\":\"audio.list\"}"}).size(), 3u);
  EXPECT_EQ(kvaudio::level_meters_in_use(), 1);
  kvtest::Child stalled(args({"stall:listen:60"}));
  ASSERT_TRUE(stalled.started());
  ASSERT_EQ(stalled.read_line(30000).value_or(""), "logged in");
  ASSERT_EQ(stalled.read_line(30000).value_or(""), R"(header {"t":"listen","rate":48000,"ch":2,"fmt":"s16"})");
  ASSERT_EQ(stalled.read_line(30000).value_or(""), "stalled");
  kvtest::Child returned(args({"stall:return:60"}));
  ASSERT_TRUE(returned.started());
  ASSERT_EQ(returned.read_line(30000).value_or(""), "logged in");
  ASSERT_TRUE(host_->pump_until([] { return kvaudio::return_captures() == 1; }, 20000));
  // Sound piles up unread until the listener's send blocks.
  ASSERT_TRUE(host_->pump_until([] { return kvaudio::listen_count() == 1; }, 20000));
  host_->pump(1500);
  kvplugin::module_unload();
  EXPECT_EQ(kvaudio::listen_count(), 0);
  EXPECT_FALSE(kvaudio::listen_callback_registered());
  EXPECT_EQ(kvaudio::level_meters_in_use(), 0);
  EXPECT_EQ(kvaudio::return_captures(), 0);
  EXPECT_GE(host_->find_log("panel: stopped listening"), 0);
  // The stream ended inside unload, so unload never ran into the listener's 5 s bound.
  EXPECT_GE(host_->find_log("receiver unloaded in "), 0);
}

TEST_F(SoundOnControlPath, MonitoringDevicesOfTheSoundServer) {
  kvtest::PulseServer pulse;
  if (!pulse.ready()) GTEST_SKIP() << "no PulseAudio server: " << pulse.why();
  ASSERT_TRUE(pulse.add_null_sink("kv_one", "s16le", 2, 48000));
  ASSERT_TRUE(pulse.add_null_sink("kv_two", "s16le", 2, 48000));
  kvtest::ScopedEnv server("PULSE_SERVER", pulse.address());
  load();
  ASSERT_TRUE(kvaudio::default_output_watch_running());
  const Lines out = client({"send:{\"t\":\"monitor.get\"}",
                            "send:{\"t\":\"monitor.set\",\"id\":\"kv_two.monitor\",\"name\":\"Second \\\"sink\\\"\"}",
                            "send:{\"t\":\"monitor.set\",\"id\":\"default\",\"name\":\"ignored\"}",
                            "send:{\"t\":\"monitor.set\",\"name\":\"x\"}"});
  ASSERT_EQ(out.size(), 6u) << testing::PrintToString(out);
  const kvobsimport::Json got = kvobsimport::json_parse(reply_of(out[1]));
  EXPECT_EQ(got.member("t").as_string(), "monitor");
  std::vector<std::string> ids;
  for (const kvobsimport::Json& d : got.member("devices").values) ids.push_back(d.member("id").as_string());
  // OBS names each sink by its monitor, through which it finds the sink it plays on.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "kv_one.monitor"), ids.end()) << out[1];
  EXPECT_NE(std::find(ids.begin(), ids.end(), "kv_two.monitor"), ids.end()) << out[1];
  const kvobsimport::Json set = kvobsimport::json_parse(reply_of(out[2]));
  EXPECT_EQ(set.member("id").as_string(), "kv_two.monitor");
  EXPECT_EQ(set.member("name").as_string(), "Second \"sink\"");
  const kvobsimport::Json back = kvobsimport::json_parse(reply_of(out[3]));
  EXPECT_EQ(back.member("id").as_string(), "default");
  EXPECT_EQ(back.member("name").as_string(), "Default");
  EXPECT_EQ(reply_of(out[4]), R"({"t":"error","why":"which device?"})");
  const std::string ini = kvtest::read_file(profile_.file("basic.ini"));
  EXPECT_NE(ini.find("[Audio]"), std::string::npos) << ini;
  EXPECT_NE(ini.find("MonitoringDeviceId=default"), std::string::npos) << ini;
  EXPECT_NE(ini.find("MonitoringDeviceName=Default"), std::string::npos) << ini;
  EXPECT_GE(host_->find_log("panel: monitoring device set to \"Second \"sink\"\""), 0);

  // The default output changes: the count goes up.
  const std::uint32_t before = kvaudio::default_output_changes();
  kvtest::ScopedEnv env("PULSE_SERVER", pulse.address());
  ASSERT_EQ(kvtest::run_program({"/usr/bin/pactl", "set-default-sink", "kv_one"}), 0);
  ASSERT_EQ(kvtest::run_program({"/usr/bin/pactl", "set-default-sink", "kv_two"}), 0);
  ASSERT_TRUE(host_->pump_until([&] { return kvaudio::default_output_changes() >= before + 1; }, 20000));
}

}  // namespace
