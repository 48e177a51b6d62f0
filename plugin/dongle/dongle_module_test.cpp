// The dongle engine's module load and unload in a real libobs: its log lines, the source type it
// registers, the engine the first dongle source makes, and every thread joined at unload.
#include "plugin/dongle/dongle_module.h"

#include <dirent.h>
#include <obs-module.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "plugin/core/module_entry.h"
#include "plugin/card/onsets.h"
#include "plugin/dongle/devices.h"
#include "plugin/dongle/dongle_brb.h"
#include "plugin/dongle/dongle_source.h"
#include "plugin/dongle/dongle_sync.h"
#include "plugin/dongle/dongle_decode.h"
#include "plugin/dongle/dongle_commands.h"
#include "plugin/dongle/dongle_util.h"
#include "platform/clock.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/child.h"
#include "testing/pulse_server.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"
#include "testing/video_capture_standin.h"
#include "receiver/output/brb_slate.h"

namespace kvdongle {
namespace {

std::string thread_names() {
  std::string names;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') {
        std::string comm = kvtest::read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        names += comm + ";";
      }
    ::closedir(d);
  }
  return names;
}

int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

kvtest::StandInDevice standin_dongle() {
  kvtest::StandInDevice d;
  d.path = "/dev/video0";
  d.usb_path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
  d.sysfs_path = d.usb_path + "/1-2:1.0";
  d.card = "USB Video";
  d.modes = {{kvos::kFourccMjpeg, 1920, 1080, 60, 1}};
  d.pictures = {std::string("\xFF\xD8\xFF\xD9", 4)};
  d.script = [](std::int64_t n, kvtest::StandInStep& s) {
    s.at_ns = n * 16'666'667;
    s.unplug = n == 30;
    return true;
  };
  return d;
}

std::int64_t obs_int(obs_source_t* source, const char* key) {
  obs_data_t* d = obs_source_get_settings(source);
  const std::int64_t v = obs_data_get_int(d, key);
  obs_data_release(d);
  return v;
}

void update_int(obs_source_t* source, const char* key, std::int64_t value) {
  obs_data_t* d = obs_data_create();
  obs_data_set_int(d, key, value);
  obs_source_update(source, d);
  obs_data_release(d);
}

// Waits until OBS's video thread has run one whole tick after this call, so the deferred updates
// asked for before it have run: the frame time moves twice.
void wait_tick(kvtest::ObsHost& host) {
  for (int i = 0; i < 2; ++i) {
    const std::uint64_t t = obs_get_video_frame_time();
    ASSERT_TRUE(host.pump_until([&] { return obs_get_video_frame_time() != t; }, 10000));
  }
}

int close_lines(kvtest::ObsHost& host) {
  int n = 0;
  for (const std::string& line : host.log_lines()) n += line.find("[Korvanel Dongle] source closed: ") != std::string::npos;
  return n;
}

// The names and values of a properties list.
std::vector<std::pair<std::string, std::string>> list_entries(obs_properties_t* props, const char* name) {
  std::vector<std::pair<std::string, std::string>> out;
  obs_property_t* p = obs_properties_get(props, name);
  for (size_t i = 0; p && i < obs_property_list_item_count(p); ++i)
    out.emplace_back(obs_property_list_item_name(p, i), obs_property_list_item_string(p, i));
  return out;
}

// The source's rules with a dongle that sends real pictures: what a new source adopts, which lines
// an update sends, a refused buffer while OBS records, an unplugged choice, the properties.
void source_rules(kvtest::ObsHost& host, kvtest::StandInVideoCapture& v4l2) {
  kvtest::StandInDevice d = standin_dongle();
  d.path = "/dev/video4";
  d.usb_path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4";
  d.sysfs_path = d.usb_path + "/1-4:1.0";
  d.pictures = kvtest::ffmpeg_jpegs(320, 180, 4, "yuvj422p");
  ASSERT_EQ(d.pictures.size(), 4u) << "ffmpeg made no pictures";
  d.script = kvtest::steady_script(60, 4);
  v4l2.plug(d);
  dongle_devices_changed(true);

  obs_data_t* defaults = obs_get_source_defaults(kDongleSourceId);
  EXPECT_STREQ(obs_data_get_string(defaults, "device"), "");
  EXPECT_STREQ(obs_data_get_string(defaults, "range"), "auto");
  EXPECT_EQ(obs_data_get_int(defaults, "buffer"), 1);
  EXPECT_EQ(obs_data_get_int(defaults, "offset_ms"), 0);
  obs_data_release(defaults);

  // A source set to the new dongle chooses it (the engine still remembers the unplugged one); it runs.
  const std::string id = kvd_device_id(d.sysfs_path);
  obs_data_t* chosen = obs_data_create();
  obs_data_set_string(chosen, "device", id.c_str());
  obs_source_t* a = obs_source_create(kDongleSourceId, "dongle a", chosen, nullptr);
  obs_data_release(chosen);
  ASSERT_NE(a, nullptr);
  std::shared_ptr<KvdEngine> e = dongle_get_engine(false);
  ASSERT_TRUE(e->running.load());
  EXPECT_EQ(dongle_selected_id(*e), id);
  ASSERT_TRUE(v4l2.wait_for([&] {
    std::lock_guard<std::mutex> lock(e->state_mutex);
    return !e->last_jpeg.empty();
  }));

  // A second source adopts the running capture without a line; then one line for one change.
  const std::int64_t before = e->set_lines.load();
  obs_source_t* b = obs_source_create(kDongleSourceId, "dongle b", nullptr, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(e->set_lines.load(), before);
  obs_data_t* bs = obs_source_get_settings(b);
  EXPECT_EQ(std::string(obs_data_get_string(bs, "device")), id);
  obs_data_release(bs);
  update_int(b, "offset_ms", 40);
  ASSERT_TRUE(host.pump_until([&] { return e->set_lines.load() > before; }, 10000));
  wait_tick(host);
  EXPECT_EQ(e->set_lines.load(), before + 1);
  EXPECT_EQ(e->sound_offset_ms, 40);
  update_int(b, "offset_ms", 40);
  wait_tick(host);
  EXPECT_EQ(e->set_lines.load(), before + 1);

  // While OBS records a buffer change is refused and the setting goes back.
  kvtest::FakeFrontend frontend;
  kvplugin::module().frontend = &frontend;
  frontend.recording = true;
  update_int(b, "buffer", 2);
  ASSERT_TRUE(host.pump_until([&] { return e->set_lines.load() > before + 1; }, 10000));
  wait_tick(host);
  EXPECT_EQ(obs_int(b, "buffer"), 1);
  EXPECT_EQ(e->buffer_frames, 1);
  frontend.recording = false;
  kvplugin::module().frontend = nullptr;

  // A source set to a dongle that is gone warns and leaves the capture as it was.
  obs_data_t* gone = obs_data_create();
  obs_data_set_string(gone, "device", "mf-00000000000000dd");
  obs_source_t* c = obs_source_create(kDongleSourceId, "dongle c", gone, nullptr);
  obs_data_release(gone);
  EXPECT_GE(host.find_log("[Korvanel Dongle] couldn't open mf-00000000000000dd: "
                          "{\"t\":\"error\",\"ok\":false,\"error\":\"That dongle isn't plugged in any more.\"}"), 0);
  EXPECT_TRUE(e->running.load());

  // The properties list the dongle by its name; without any, the one "No dongle found" entry.
  obs_properties_t* props = obs_source_properties(b);
  const auto entries = list_entries(props, "device");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second, id);
  EXPECT_EQ(list_entries(props, "range").size(), 3u);
  EXPECT_NE(obs_properties_get(props, "sync"), nullptr);
  obs_properties_destroy(props);

  const int closes = close_lines(host);
  // Pictures were handed to the sources a good while before they go.
  ASSERT_TRUE(host.pump_until([&] {
    std::lock_guard<std::mutex> lock(e->state_mutex);
    return e->pacer.stats().shown >= 60;
  }, 30000));
  obs_source_release(c);
  obs_source_release(b);
  obs_source_release(a);
  // OBS destroys sources on a thread of its own: all three close lines, a's last.
  ASSERT_TRUE(host.pump_until([&] { return close_lines(host) == closes + 3; }, 10000));
  EXPECT_TRUE(host.pump_until([&] { return !e->running.load(); }, 10000));
  // Source a showed pictures: its close line counts them.
  const auto lines = host.log_lines();
  std::string last_close;
  for (const std::string& line : lines)
    if (line.find("[Korvanel Dongle] source closed: ") != std::string::npos) last_close = line;
  EXPECT_EQ(last_close.find("[Korvanel Dongle] source closed: 0 frames out"), std::string::npos) << last_close;
  EXPECT_NE(last_close.find(" undecodable, "), std::string::npos) << last_close;

  v4l2.unplug(d.path);
  dongle_devices_changed(false);
  obs_properties_t* none = obs_get_source_properties(kDongleSourceId);
  EXPECT_EQ(list_entries(none, "device"),
            (std::vector<std::pair<std::string, std::string>>{{"No dongle found: plug it in, then reopen this", ""}}));
  obs_properties_destroy(none);
}

// What OBS's NV12 output (BT.709, partial range, 640x360) shows, read back from its raw video.
struct RawLuma {
  std::mutex mutex;
  std::vector<std::uint8_t> y;
  int frames = 0;
  static void take(void* param, video_data* frame) {
    auto* self = static_cast<RawLuma*>(param);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->y.resize(640 * 360);
    for (int row = 0; row < 360; ++row)
      std::memcpy(self->y.data() + row * 640, frame->data[0] + row * frame->linesize[0], 640);
    ++self->frames;
  }
};

// OBS's mixed sound: how many samples of its first channel are clearly not silence.
struct RawSound {
  std::atomic<std::int64_t> loud{0};
  static void take(void* param, size_t, audio_data* data) {
    auto* self = static_cast<RawSound*>(param);
    const auto* left = reinterpret_cast<const float*>(data->data[0]);
    std::int64_t n = 0;
    for (std::uint32_t i = 0; left && i < data->frames; ++i) n += std::fabs(left[i]) > 0.05f;
    self->loud += n;
  }
};

// The luma OBS should show for ffmpeg's own decode of the JPEG: its BT.601 full-range YCbCr to RGB,
// then to BT.709 partial-range luma.
std::vector<double> expected_luma(const std::string& jpeg) {
  KvdCpuDecoder decoder;
  const AVFrame* f = decoder.decode(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size());
  std::vector<double> out;
  if (!f || f->width != 640 || f->height != 360 || kvd_obs_format(f->format) != VIDEO_FORMAT_I422) return out;
  auto clamp = [](double v) { return v < 0 ? 0.0 : v > 255 ? 255.0 : v; };
  out.resize(640 * 360);
  for (int y = 0; y < 360; ++y) {
    for (int x = 0; x < 640; ++x) {
      const double Y = f->data[0][y * f->linesize[0] + x];
      const double cb = f->data[1][y * f->linesize[1] + x / 2] - 128.0;
      const double cr = f->data[2][y * f->linesize[2] + x / 2] - 128.0;
      const double r = clamp(Y + 1.402 * cr), g = clamp(Y - 0.344136 * cb - 0.714136 * cr), b = clamp(Y + 1.772 * cb);
      out[y * 640 + x] = 16 + 219.0 / 255.0 * (0.2126 * r + 0.7152 * g + 0.0722 * b);
    }
  }
  return out;
}

// The dongle's picture in a scene on OBS's output: what OBS draws matches ffmpeg's decode (the mean
// luma error is about 0.5 here).
void picture_in_obs(kvtest::ObsHost& host, kvtest::StandInVideoCapture& v4l2) {
  kvtest::StandInDevice d = standin_dongle();
  d.path = "/dev/video6";
  d.usb_path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-6";
  d.sysfs_path = d.usb_path + "/1-6:1.0";
  d.pictures = kvtest::ffmpeg_jpegs(640, 360, 1, "yuvj422p");
  ASSERT_EQ(d.pictures.size(), 1u) << "ffmpeg made no picture";
  d.script = kvtest::steady_script(60, 1);
  v4l2.plug(d);
  dongle_devices_changed(true);
  const std::vector<double> want = expected_luma(d.pictures[0]);
  ASSERT_EQ(want.size(), 640u * 360);
  // The dongle's sound: a PulseAudio server of the test's own whose null sink's monitor sits on the
  // stand-in's USB device, playing a tone.
  kvtest::PulseServer pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.why();
  std::unique_ptr<kvos::SoundCaptureSystem> sound = kvos::sound_capture_system_at(pulse.address());
  set_dongle_sound_system(sound.get());
  ASSERT_TRUE(pulse.add_null_sink("dg6", "s16le", 2, 48000));
  ASSERT_TRUE(pulse.set_source_properties("dg6.monitor", {"sysfs.path=" + d.usb_path.substr(4) + "/1-6:1.2/sound/card1"}));
  std::string tone(48000 * 4 * 20, '\0');
  for (std::size_t i = 0; i < tone.size() / 4; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * static_cast<double>(i) / 48000));
    std::memcpy(&tone[i * 4], &v, 2);
    std::memcpy(&tone[i * 4 + 2], &v, 2);
  }
  ASSERT_TRUE(pulse.play("dg6", "s16le", 2, 48000, tone));
  dongle_devices_changed(true);

  obs_data_t* chosen = obs_data_create();
  obs_data_set_string(chosen, "device", kvd_device_id(d.sysfs_path).c_str());
  obs_source_t* source = obs_source_create(kDongleSourceId, "dongle shown", chosen, nullptr);
  obs_data_release(chosen);
  ASSERT_NE(source, nullptr);
  obs_scene_t* scene = obs_scene_create("dongle scene");
  obs_scene_add(scene, source);
  obs_set_output_source(0, obs_scene_get_source(scene));
  RawLuma raw;
  RawSound heard;
  obs_add_raw_video_callback(nullptr, RawLuma::take, &raw);
  obs_add_raw_audio_callback(0, nullptr, RawSound::take, &heard);
  double mean_error = 1e9;
  const bool close = host.pump_until([&] {
    std::lock_guard<std::mutex> lock(raw.mutex);
    if (raw.y.empty()) return false;
    double sum = 0;
    for (std::size_t i = 0; i < raw.y.size(); ++i) sum += std::fabs(raw.y[i] - want[i]);
    mean_error = sum / static_cast<double>(raw.y.size());
    return mean_error < 2.5;
  }, 30000);
  obs_remove_raw_video_callback(RawLuma::take, &raw);
  // The tone reaches OBS's mix, at the dongle's rate.
  EXPECT_TRUE(host.pump_until([&] { return heard.loud.load() > 4800; }, 30000)) << heard.loud.load();
  obs_remove_raw_audio_callback(0, RawSound::take, &heard);
  EXPECT_EQ(dongle_sound_rate().load(), 48000);
  obs_set_output_source(0, nullptr);
  EXPECT_TRUE(close) << "mean luma error " << mean_error;
  obs_scene_release(scene);
  obs_source_release(source);
  const int closes = close_lines(host);
  EXPECT_TRUE(host.pump_until([&] { return close_lines(host) > closes || !dongle_get_engine(false)->running.load(); }, 10000));
  EXPECT_TRUE(host.pump_until([] { return !dongle_get_engine(false)->running.load(); }, 10000));
  set_dongle_sound_system(nullptr);
  v4l2.unplug(d.path);
}

bool slate_drawer(int width, int height, std::vector<std::uint8_t>& bgra) {
  return kvoutput::render_brb_slate(width, height, bgra, kvoutput::BrbSlateSettings{}, nullptr);
}

// The mean of OBS's output luma over the top-left 32 x 32 pixels.
double corner_luma(RawLuma& raw) {
  std::lock_guard<std::mutex> lock(raw.mutex);
  if (raw.y.empty()) return -1;
  double sum = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) sum += raw.y[y * 640 + x];
  return sum / 1024;
}

// The sync button on a dongle without sound, then Be Right Back in OBS's program: the slate at the
// source's last size on an unplug, at 1920x1080 on a source that never had a picture, and nothing
// for a black or frozen picture.
void sync_button_and_brb_in_obs(kvtest::ObsHost& host, kvtest::StandInVideoCapture& v4l2) {
  set_dongle_brb_drawer(slate_drawer);
  KvdSyncDetectors detectors;
  detectors.flash_onsets = kvcard::detect_flash_onsets;
  detectors.beep_edges = kvcard::detect_beep_edges;
  set_dongle_sync_detectors(detectors);
  kvtest::StandInDevice d = standin_dongle();
  d.path = "/dev/video8";
  d.usb_path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-8";
  d.sysfs_path = d.usb_path + "/1-8:1.0";
  // Video-range black (luma 16) from ffmpeg.
  kvtest::TempDir dir;
  ASSERT_EQ(kvtest::run_program({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f",
                                 "lavfi", "-i", "color=c=black:s=640x360", "-frames:v", "1", "-pix_fmt", "yuv422p",
                                 "-color_range", "tv", "-strict", "-1", "-c:v", "mjpeg", "-f", "mjpeg",
                                 dir.file("black.jpg")}),
            0);
  d.pictures = {kvtest::read_file(dir.file("black.jpg"))};
  d.script = kvtest::steady_script(60, 1);
  v4l2.plug(d);
  dongle_devices_changed(true);

  obs_data_t* chosen = obs_data_create();
  obs_data_set_string(chosen, "device", kvd_device_id(d.sysfs_path).c_str());
  obs_source_t* a = obs_source_create(kDongleSourceId, "dongle brb", chosen, nullptr);
  obs_data_release(chosen);
  ASSERT_NE(a, nullptr);
  auto* sa = static_cast<KvdSource*>(obs_obj_get_data(a));
  obs_scene_t* scene = obs_scene_create("dongle brb scene");
  obs_scene_add(scene, a);
  obs_set_output_source(0, obs_scene_get_source(scene));
  RawLuma raw;
  obs_add_raw_video_callback(nullptr, RawLuma::take, &raw);
  ASSERT_TRUE(host.pump_until([&] { return obs_source_get_width(a) == 640; }, 30000));
  std::shared_ptr<KvdEngine> e = dongle_get_engine(false);

  // Luma 16 taken as full range is a dark grey on OBS's output; once the range is limited the
  // decoder marks the frames as partial range and it is black.
  const double full_black = 16 + 219.0 / 255.0 * 16;
  ASSERT_TRUE(host.pump_until([&] { return std::fabs(corner_luma(raw) - full_black) < 1.5; }, 30000))
      << corner_luma(raw);
  EXPECT_EQ(dongle_command(*e, R"({"t":"dongle.set","range":"limited"})", nullptr).rfind("{\"t\":\"ok\"", 0), 0u);
  EXPECT_TRUE(host.pump_until([&] { return std::fabs(corner_luma(raw) - 16) < 1.5; }, 30000)) << corner_luma(raw);
  EXPECT_EQ(dongle_command(*e, R"({"t":"dongle.set","range":"auto"})", nullptr).rfind("{\"t\":\"ok\"", 0), 0u);

  // The button starts the test and logs the reply; without sound it fails at its deadline.
  const int from = static_cast<int>(host.log_lines().size());
  obs_properties_t* props = obs_source_properties(a);
  obs_property_t* sync = obs_properties_get(props, "sync");
  ASSERT_NE(sync, nullptr);
  EXPECT_FALSE(obs_property_button_clicked(sync, a));
  obs_properties_destroy(props);
  EXPECT_GE(host.find_log("[Korvanel Dongle] sync test: {\"t\":\"ok\",\"ok\":true}", from), 0);
  {
    std::lock_guard<std::mutex> lock(e->state_mutex);
    EXPECT_EQ(e->test_state, "running");
  }
  EXPECT_TRUE(host.pump_until([&] {
    std::lock_guard<std::mutex> lock(e->state_mutex);
    return e->test_state == "failed";
  }, 60000));
  EXPECT_NE(dongle_command(*e, R"({"t":"dongle.get"})", nullptr)
                .find(R"("sync":{"state":"failed","why":"No sound from the dongle."})"),
            std::string::npos);

  // A black or frozen picture changes nothing; an unplug shows the slate at the last size.
  std::int64_t cleared = 0;
  {
    std::lock_guard<std::mutex> lock(sa->mutex);
    cleared = sa->cleared;
  }
  dongle_sink_state("no_picture");
  {
    std::lock_guard<std::mutex> lock(sa->mutex);
    EXPECT_EQ(sa->cleared, cleared);
    EXPECT_FALSE(sa->brb_shown);
  }
  // The slate's background (red 16, green 20, blue 32) in OBS's BT.709 partial-range output.
  const double background = 16 + 219.0 / 255.0 * (0.2126 * 16 + 0.7152 * 20 + 0.0722 * 32);
  v4l2.unplug(d.path);
  ASSERT_TRUE(host.pump_until([&] { return std::fabs(corner_luma(raw) - background) < 1.5; }, 30000))
      << corner_luma(raw);
  EXPECT_EQ(obs_source_get_width(a), 640u);
  EXPECT_EQ(obs_source_get_height(a), 360u);
  {
    std::lock_guard<std::mutex> lock(sa->mutex);
    EXPECT_EQ(sa->cleared, cleared + 1);
    EXPECT_TRUE(sa->brb_shown);
  }

  // A source that never had a picture shows it at 1920x1080.
  obs_source_t* b = obs_source_create(kDongleSourceId, "dongle brb fresh", nullptr, nullptr);
  ASSERT_NE(b, nullptr);
  obs_scene_add(scene, b);
  dongle_sink_state("no_signal");
  EXPECT_TRUE(host.pump_until([&] { return obs_source_get_width(b) == 1920 && obs_source_get_height(b) == 1080; },
                              30000));
  obs_remove_raw_video_callback(RawLuma::take, &raw);
  obs_set_output_source(0, nullptr);
  obs_scene_release(scene);
  obs_source_release(b);
  obs_source_release(a);
  e.reset();
  EXPECT_TRUE(host.pump_until([] { return !dongle_get_engine(false)->running.load(); }, 10000));
  set_dongle_brb_drawer(nullptr);
}

// OBS cannot forget a source type, so the whole life runs in this one test: load, a second load,
// a dongle source and its engine capturing from the stand-in, a rescan, and unload. The host's
// test source kinds are not registered here: one of them takes the dongle's id.
TEST(DongleModuleInObs, LoadSecondLoadCaptureAndUnload) {
  std::string why_not;
  kvtest::ObsHost* host_ = kvtest::ObsHost::get(&why_not);
  if (!host_) GTEST_SKIP() << "no libobs test host: " << why_not;
  kvtest::StandInVideoCapture v4l2;
  v4l2.plug(standin_dongle());
  set_dongle_capture_system(&v4l2);

  kvtest::TempDir folder;
  const std::string config = folder.file("dongle.txt");
  const int before = thread_count();
  const std::string names_before = thread_names();
  // The module's clock times the re-reading of the device list.
  kvtest::ManualClock clock;
  dongle_module_load(config.c_str(), dongle_host_is_live, dongle_host_add_to_scene, &clock);
  const int mode_line = host_->find_log("[Korvanel Dongle] CPU mode (OBS isn't using Direct3D 11)");
  ASSERT_GE(mode_line, 0);
  EXPECT_TRUE(dongle_module_loaded());
  EXPECT_EQ(obs_get_source_output_flags(kDongleSourceId), 0x87u);
  EXPECT_STREQ(obs_source_get_display_name(kDongleSourceId), "Korvanel Dongle");
  const DongleModuleInfo info = dongle_module_info();
  EXPECT_TRUE(info.mf_ready);
  EXPECT_FALSE(info.gpu_path);
  EXPECT_EQ(info.config_path, config);
  const int loaded_threads = thread_count();
  EXPECT_GT(loaded_threads, before);

  // A second load finds the type registered and changes nothing but the clock it brings.
  dongle_module_load("/elsewhere/dongle.txt", nullptr, nullptr, &clock);
  EXPECT_EQ(host_->find_log("[Korvanel Dongle] CPU mode", mode_line + 1), -1);
  EXPECT_EQ(dongle_module_info().config_path, config);
  EXPECT_EQ(thread_count(), loaded_threads);

  // The first dongle source makes the engine, which lists the stand-in.
  obs_source_t* source = obs_source_create(kDongleSourceId, "dongle", nullptr, nullptr);
  ASSERT_NE(source, nullptr);
  std::shared_ptr<KvdEngine> engine = dongle_get_engine(false);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->decode_text, "CPU (OBS's FFmpeg) (no GPU path: OBS isn't using Direct3D 11)");
  EXPECT_EQ(engine->settings_path, config);
  auto devices = engine->devices_copy();
  ASSERT_EQ(devices.size(), 1u);

  // The source chose the only dongle itself. Rescans: within 3 s nothing is listed again; with a
  // device chosen a notification keeps the engine and only its list is replaced.
  EXPECT_TRUE(engine->running.load());
  EXPECT_EQ(dongle_selected_id(*engine), devices[0].id);
  EXPECT_EQ(dongle_get_engine(true), engine);
  dongle_devices_changed(true);
  EXPECT_TRUE(engine->devices_changed.load());
  std::shared_ptr<KvdEngine> fresh = dongle_get_engine(true);
  EXPECT_EQ(fresh, engine);

  // Without a notification the list is read again once 3 s have passed on the module's clock, and
  // not before: a device whose arrival went unannounced is listed then, and its leaving likewise.
  kvtest::StandInDevice second = standin_dongle();
  second.path = "/dev/video2";
  second.usb_path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3";
  second.sysfs_path = second.usb_path + "/1-3:1.0";
  second.card = "Other Capture";  // never taken for the first dongle in another port
  const auto second_listed = [&engine] {
    for (const KvdDeviceSpec& d : engine->devices_copy())
      if (d.display_name == "Other Capture") return true;
    return false;
  };
  struct Step {
    int plug;  // 1: plug the second device in, -1: take it out, 0: leave it
    std::uint64_t advance_ns;
    bool listed;
  } steps[] = {
      {1, 3'000'000'000, false},   // 3 s have not passed yet
      {0, 1, true},                // now they have: read again
      {-1, 3'000'000'000, true},   // its leaving waits for the next 3 s
      {0, 1, false},
  };
  for (const Step& step : steps) {
    if (step.plug > 0) v4l2.plug(second);
    if (step.plug < 0) v4l2.unplug(second.path);
    clock.advance_ns(step.advance_ns);
    EXPECT_EQ(dongle_get_engine(true), engine);
    EXPECT_EQ(second_listed(), step.listed) << step.plug << " " << step.advance_ns;
  }

  // The capture runs through the sinks: its unplug is logged in OBS's log.
  ASSERT_TRUE(host_->pump_until_log("[Korvanel Dongle] dongle unplugged, waiting for it: showing Be Right Back", 30000));
  engine.reset();
  fresh.reset();
  // The last source's going stops the capture and reports its life.
  obs_source_release(source);
  ASSERT_TRUE(host_->pump_until_log("[Korvanel Dongle] source closed: ", 10000));
  EXPECT_TRUE(host_->pump_until([] { return !dongle_get_engine(false)->running.load(); }, 10000));

  source_rules(*host_, v4l2);
  picture_in_obs(*host_, v4l2);
  sync_button_and_brb_in_obs(*host_, v4l2);

  dongle_module_unload();
  EXPECT_FALSE(dongle_module_loaded());
  // A joined thread may still be listed for a moment while the kernel takes it down.
  EXPECT_TRUE(host_->pump_until([&] { return thread_count() <= before; }, 30000)) << names_before << "\n" << thread_names();
  set_dongle_capture_system(nullptr);
}

// The built module, as OBS loads it: the dongle's load line comes after the module's own start, and
// OBS's shutdown unloads it.
void load_real_module() {
  std::string why_not;
  kvtest::ObsHost* host = kvtest::ObsHost::get(&why_not);
  if (!host) std::exit(2);
  std::string error = host->load_module(KV_RECEIVER_MODULE_PATH);
  if (!error.empty()) {
    std::fprintf(stderr, "load failed: %s\n", error.c_str());
    std::exit(3);
  }
  if (host->find_log("[Korvanel Dongle] CPU mode (OBS isn't using Direct3D 11)") < 0) std::exit(4);
  if (obs_get_source_output_flags(kDongleSourceId) != 0x87u) std::exit(5);
  host->shutdown();
  std::fprintf(stderr, "dongle module load and unload done\n");
  std::exit(0);
}

TEST(DongleRealModule, LoadsWithTheReceiverModule) {
  std::string why_not;
  if (!kvtest::ObsHost::get(&why_not)) GTEST_SKIP() << "no libobs test host: " << why_not;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_real_module(), ::testing::ExitedWithCode(0), "dongle module load and unload done");
}

// The machine's own capture nodes, when it has any.
TEST(DongleRealV4l2, ListsAndCapturesWhenANodeExists) {
  auto nodes = kvos::video_capture_system().nodes();
  if (nodes.empty())
    GTEST_SKIP() << "no video capture node on this machine (and no modules to load one): the real V4L2 path "
                    "is not exercised here";
  auto list = kvd_list_capture_devices(kvos::video_capture_system(), true);
  ASSERT_FALSE(list.empty());
  KvdEngine engine;
  std::atomic<int> shown{0};
  engine.on_frame = [&](std::int64_t, const std::uint8_t*, std::uint64_t) { ++shown; };
  if (!engine.start(list[0])) GTEST_SKIP() << "the node has no usable MJPEG mode";
  for (int i = 0; i < 200 && shown.load() < 60; ++i) kvos::sleep_ms(10);
  engine.stop();
  EXPECT_GT(shown.load(), 0);
}

}  // namespace
}  // namespace kvdongle
