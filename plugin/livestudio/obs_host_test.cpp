// The LIVE Studio sound feature's OBS host in the libobs test host: how it tells sources apart,
// why a picture may be going out (a window on the host's X server, the projector plug-in's
// status procedure), and the restore file in the module's configuration folder.
#include "plugin/livestudio/obs_host.h"

#include <gtest/gtest.h>

#include <obs.h>

#include <string>

#include "platform/file.h"
#include "platform/projector_window.h"
#include "platform/screen.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/obs/tone_source.h"
#include "testing/temp_dir.h"

namespace kvls_obs {
namespace {

using HostTest = kvtest::ObsHostTest;

TEST(LiveStudioKinds, SourceKindsAndCaptureDevices) {
  struct Case {
    const char* id;
    long long track;
    const char* window;
    std::int32_t kind;
  } cases[] = {
      {"korvanel_dorezo", 0, "", kvls::kKindOwn},
      {"korvanel_dorezo_mic", 0, "", kvls::kKindOwn},
      {"korvanel_dorezo_app", 0, "", kvls::kKindOwn},
      {"korvanel_audio_track", 0, "", kvls::kKindOwn},
      {"korvanel_source", 2, "", kvls::kKindOwn},
      {"korvanel_source", 0, "", kvls::kKindOther},
      {"pulse_input_capture", 0, "", kvls::kKindMic},
      {"wasapi_input_capture", 0, "", kvls::kKindMic},
      {"pulse_output_capture", 0, "", kvls::kKindDesktop},
      {"wasapi_process_output_capture", 0, "OBS Studio:Qt5152QWindowIcon:OBS64.EXE", kvls::kKindObsItself},
      {"wasapi_process_output_capture", 0, "Game:Game:game.exe", kvls::kKindOther},
      {"browser_source", 0, "", kvls::kKindOther},
  };
  for (const Case& c : cases) EXPECT_EQ(source_kind(c.id, c.track, c.window), c.kind) << c.id << " " << c.window;
  EXPECT_EQ(capture_device_id("kv_a.monitor"), "kv_a");
  EXPECT_EQ(capture_device_id("default"), "default");
  EXPECT_EQ(capture_device_id(".monitor"), ".monitor");
  EXPECT_EQ(capture_device_id("alsa_input.usb"), "alsa_input.usb");
}

TEST_F(HostTest, ListsSoundSourcesOnceWithTheirKinds) {
  if (IsSkipped()) return;
  kvtest::register_tone_source();
  kvtest::register_mic_standin();
  kvtest::MadeSources made;
  obs_source_t* track = made.make("korvanel_source", "LS game", R"({"track":2})");
  made.make("korvanel_source", "LS video only", R"({"track":0})");
  obs_source_t* mic = made.make("pulse_input_capture", "LS mic");
  obs_set_output_source(1, mic);  // also in an output channel: listed once, in the channel's place
  obs_source_set_monitoring_type(track, OBS_MONITORING_TYPE_MONITOR_ONLY);
  obs_source_set_muted(mic, true);
  ObsHost host;
  kvtest::FakeFrontend frontend;
  host.attach(&frontend, "");
  const std::vector<kvls::Source> sources = host.list_sources();
  obs_set_output_source(1, nullptr);
  int game_seen = 0, mic_seen = 0, video_seen = 0;
  for (const kvls::Source& s : sources) {
    if (s.name == "LS game") {
      ++game_seen;
      EXPECT_EQ(s.kind, kvls::kKindOwn);
      EXPECT_EQ(s.monitoring, kvls::kMonitorOnly);
      EXPECT_FALSE(s.uuid.empty());
    }
    if (s.name == "LS mic") {
      ++mic_seen;
      EXPECT_EQ(s.kind, kvls::kKindMic);
      EXPECT_TRUE(s.muted);
      EXPECT_EQ(&s, &sources.front());
    }
    if (s.name == "LS video only") {
      ++video_seen;
      EXPECT_EQ(s.kind, kvls::kKindOther);
    }
  }
  EXPECT_EQ(game_seen, 1);
  EXPECT_EQ(mic_seen, 1);
  EXPECT_EQ(video_seen, 1);
  // Setting a type by uuid reaches the source; an unknown uuid is refused.
  EXPECT_TRUE(host.set_monitoring(sources.front().uuid, kvls::kMonitorAndOutput));
  EXPECT_EQ(obs_source_get_monitoring_type(mic), OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT);
  EXPECT_FALSE(host.set_monitoring("0a1b2c3d-0000-4000-8000-0000000000ff", kvls::kMonitorAndOutput));
}

std::string g_status_json;
bool g_status_registered = false;
void projector_status(void*, calldata_t* cd) { calldata_set_string(cd, "json", g_status_json.c_str()); }

TEST_F(HostTest, PictureOutReasons) {
  if (IsSkipped()) return;
  ObsHost host;
  kvtest::FakeFrontend frontend;
  host.attach(&frontend, "");
  // Without the projector plug-in and without LIVE Studio's window: nothing goes out.
  EXPECT_EQ(host.picture_out(), "");
  frontend.recording = true;
  EXPECT_EQ(host.picture_out(), "OBS is streaming or recording");
  frontend.recording = false;

  // LIVE Studio's window on the host's X server, its title in capitals with more words after it.
  std::unique_ptr<kvos::ProjectorWindow> window = kvos::make_projector_window();
  std::string why;
  ASSERT_TRUE(window->connect(&why)) << why;
  ASSERT_TRUE(window->create("TIKTOK LIVE STUDIO - test", "kv-ls-test", 0, 0, 64, 48));
  ASSERT_TRUE(window->show(0, 0, 64, 48, false));
  const std::string live_studio = "TikTok LIVE Studio is open on this PC and may be showing it";
  std::string reason;
  for (int i = 0; i < 200 && (reason = host.picture_out()) != live_studio; ++i) {
    kvos::WindowEvent e;
    window->next(&e, 25);  // waits for the window system's own events meanwhile
  }
  EXPECT_EQ(reason, live_studio);

  // The projector plug-in's answer comes first; one that cannot be read says so.
  if (!g_status_registered) {
    proc_handler_add(obs_get_proc_handler(), "void korvanel_projector_status(out string json)", projector_status,
                     nullptr);
    g_status_registered = true;
  }
  struct Case {
    const char* json;
    std::string reason;
  } cases[] = {
      {R"({"active":true})", "Korvanel's picture window for LIVE Studio is open"},
      {R"({"active":false})", live_studio},
      {"not json", "Korvanel couldn't tell whether the picture is being sent"},
      {"", "Korvanel couldn't tell whether the picture is being sent"},
  };
  for (const Case& c : cases) {
    g_status_json = c.json;
    EXPECT_EQ(host.picture_out(), c.reason) << c.json;
  }
  window->destroy();
}

TEST_F(HostTest, TheRestoreFileInTheModulesFolder) {
  if (IsSkipped()) return;
  kvtest::TempDir dir;
  ObsHost host;
  kvtest::FakeFrontend frontend;
  host.attach(&frontend, dir.path() + "/config/korvanel");  // made when first written
  std::string text;
  EXPECT_FALSE(host.restore_read(&text));
  ASSERT_TRUE(host.restore_write("kv-livestudio 1\nprofile\tA\ncollection\tB\n"));
  ASSERT_TRUE(host.restore_read(&text));
  EXPECT_EQ(text, "kv-livestudio 1\nprofile\tA\ncollection\tB\n");
  EXPECT_EQ(host.restore_path(), dir.path() + "/config/korvanel/livestudio-restore.txt");
  host.restore_delete();
  EXPECT_FALSE(host.restore_read(&text));
  host.restore_delete();  // nothing to delete

  // A folder that cannot be made: the write fails and nothing is there to read.
  kvtest::write_file(dir.path() + "/plain", "x");
  host.attach(&frontend, dir.path() + "/plain/korvanel");
  EXPECT_FALSE(host.restore_write("kv-livestudio 1\n"));
  EXPECT_FALSE(host.restore_read(&text));
}

}  // namespace
}  // namespace kvls_obs
