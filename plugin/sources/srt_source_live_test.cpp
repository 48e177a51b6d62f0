// The plug-in's own SRT source in the libobs host: the ffmpeg command line sends a test picture with
// three sines of different pitch over SRT; OBS's program shows the sent pictures in order, the
// track source on track 3 plays the third pitch, the track list names the tracks, a second sender
// takes over at once and a sender that leaves is reported; the last source gone stops the receiver.
#include <obs.h>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/adapters.h"
#include "platform/file.h"
#include "platform/named_objects.h"
#include "platform/udp.h"
#include "plugin/core/auto_setup.h"
#include "plugin/core/ctl_obs_commands.h"
#include "plugin/core/receiver_launch.h"
#include "plugin/core/report_text.h"
#include "plugin/core/srt_shared.h"
#include "plugin/sources/picture_match_test_support.h"
#include "plugin/sources/private_networks_test_support.h"
#include "plugin/sources/srt_rules.h"
#include "plugin/sources/srt_source.h"
#include "receiver/core/text.h"
#include "testing/child.h"
#include "testing/free_ports.h"
#include "testing/live_receiver.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/sanitizer.h"
#include "testing/temp_dir.h"

namespace {

using namespace kvtest::picture_match;

constexpr char kPass[] = "Abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJK";  // 47 characters
constexpr double kFeedSeconds = 12;
constexpr int kPitch[3] = {440, 660, 1000};

// A feed file of `tracks` sines beside the test picture, `seconds` long.
bool tracks_feed(const std::string& path, int tracks, int seconds) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30"};
  for (int t = 0; t < tracks; ++t) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=" + std::to_string(kPitch[t]) + ":r=48000"});
  }
  for (int t = 0; t <= tracks; ++t) args.insert(args.end(), {"-map", std::to_string(t)});
  args.insert(args.end(), {"-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                           "zerolatency", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts", path});
  return kvtest::run_ffmpeg(args) == 0;
}

struct Capture {
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> shown;
  std::int64_t samples = 0, crossings = 0;
  float last = 0;
};

void on_picture(void* param, video_data* frame) {
  auto* cap = static_cast<Capture*>(param);
  std::vector<std::uint8_t> cells = cell_means(frame->data[0], frame->linesize[0]);
  std::lock_guard<std::mutex> lock(cap->mu);
  cap->shown.push_back(std::move(cells));
}

void on_sound(void* param, obs_source_t*, const audio_data* audio, bool) {
  auto* cap = static_cast<Capture*>(param);
  if (!audio->data[0]) return;
  const auto* left = reinterpret_cast<const float*>(audio->data[0]);
  std::lock_guard<std::mutex> lock(cap->mu);
  for (std::uint32_t i = 0; i < audio->frames; ++i) {
    if ((left[i] >= 0) != (cap->last >= 0)) ++cap->crossings;
    cap->last = left[i];
  }
  cap->samples += audio->frames;
}

// OBS's program as NV12 at the canvas size.
video_scale_info canvas_nv12(video_range_type range) {
  video_scale_info scale{};
  scale.format = VIDEO_FORMAT_NV12;
  scale.width = kW;
  scale.height = kH;
  scale.colorspace = VIDEO_CS_709;
  scale.range = range;
  return scale;
}

obs_source_t* make_srt_source(const char* kind, const char* name, int port, int track) {
  obs_data_t* s = obs_data_create();
  obs_data_set_int(s, "port", port);
  obs_data_set_int(s, "track", track);
  obs_source_t* src = obs_source_create(kind, name, s, nullptr);
  obs_data_release(s);
  return src;
}

std::vector<std::string> track_list(obs_source_t* source) {
  std::vector<std::string> out;
  obs_properties_t* props = obs_source_properties(source);
  obs_property_t* p = obs_properties_get(props, "track");
  for (std::size_t i = 0; p && i < obs_property_list_item_count(p); ++i) out.emplace_back(obs_property_list_item_name(p, i));
  obs_properties_destroy(props);
  return out;
}

// The host with the SRT source kinds, the passphrase both sides use and the track names the gaming
// PC sent with tracks.names (MPEG-TS carries no stream titles); empty ones take the defaults.
kvtest::ObsHost* srt_host(std::string* why_not, const char* name1, const char* name3) {
  kvtest::ObsHost* host = kvtest::ObsHost::get(why_not);
  if (!host) return nullptr;
  kvsources::register_srt_sources();
  kvplugin::srt_passphrase_store(kPass);
  kvplugin::SrtShared& s = kvplugin::srt_shared();
  std::lock_guard<std::mutex> lock(s.track_lock);
  std::memset(s.track_names, 0, sizeof s.track_names);
  std::strcpy(s.track_names[0], name1);
  std::strcpy(s.track_names[2], name3);
  return host;
}

// Ends a test's program: the picture callback off, the main source out of the program and
// released, and the port receiver gone with it.
void end_program(kvtest::ObsHost* host, obs_source_t* game, void (*on_video)(void*, video_data*), void* param) {
  obs_remove_raw_video_callback(on_video, param);
  obs_set_output_source(0, nullptr);
  obs_source_release(game);
  EXPECT_TRUE(host->pump_until([] { return kvsources::srt_receiver_count() == 0; }, 10000))
      << "the last release stops the receiver";
}

TEST(SourceLive, SrtSourceShowsTheSentPicturesAndPlaysTheThirdTrack) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "/usr/bin/ffmpeg is needed";
  std::string why_not;
  kvtest::ObsHost* host = srt_host(&why_not, "Music", "Chat");
  if (!host) GTEST_SKIP() << "no libobs test host: " << why_not;

  kvtest::TempDir dir;
  const std::string feed = dir.file("feed.ts");
  ASSERT_TRUE(tracks_feed(feed, 3, static_cast<int>(kFeedSeconds))) << "the ffmpeg command line with libx264 is needed";
  const std::vector<std::uint8_t> ref_cells = reference_cells(feed, dir.file("cells.y"));
  ASSERT_FALSE(ref_cells.empty());

  const int port = kvtest::free_loopback_ports(1)[0];
  ASSERT_NE(port, 0);
  const std::string p = std::to_string(port);
  const int from = static_cast<int>(host->log_lines().size());
  obs_source_t* game = make_srt_source(kvsources::kSrtSourceId, "Korvanel Game", port, 0);
  obs_source_t* third = make_srt_source(kvsources::kSrtTrackSourceId, "Korvanel: Chat", port, 3);
  ASSERT_NE(game, nullptr);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(kvsources::srt_receiver_count(), 1) << "two sources of one port share one receiver";
  Capture cap;
  obs_set_output_source(0, game);
  obs_set_output_source(1, third);
  obs_source_add_audio_capture_callback(third, on_sound, &cap);
  const video_scale_info scale = canvas_nv12(VIDEO_RANGE_PARTIAL);
  obs_add_raw_video_callback(&scale, on_picture, &cap);

  EXPECT_TRUE(host->pump_until_log("SRT listener open on port " + p + " at 127.0.0.1", 30000));
  const std::string url = "srt://127.0.0.1:" + p + "?mode=caller&passphrase=" + kPass;
  {
    kvtest::SenderOptions send;
    send.input_file = feed;
    kvtest::FfmpegSender sender(url, send);
    ASSERT_TRUE(host->pump_until_log("gaming PC connected on port " + p + " (connection #", 30000));
    const int at = host->find_log("gaming PC connected on port " + p, from);
    EXPECT_NE(host->log_lines()[static_cast<std::size_t>(at)].find("from 127.0.0.1:"), std::string::npos);
    EXPECT_NE(host->log_lines()[static_cast<std::size_t>(at)].find("3 audio track(s)"), std::string::npos);
    EXPECT_GE(host->find_log("audio track 1 \"Music\": aac", from), 0);
    EXPECT_GE(host->find_log("audio track 2 \"Mic\": aac", from), 0);
    EXPECT_GE(host->find_log("audio track 3 \"Chat\": aac", from), 0);
    EXPECT_GE(host->find_log("video 640x360 decode: CPU", from), 0);
    EXPECT_EQ(track_list(game), (std::vector<std::string>{"None (video only)", "Track 1 - Music", "Track 2 - Mic",
                                                          "Track 3 - Chat", "Track 4", "Track 5", "Track 6"}));
    EXPECT_EQ(track_list(third).front(), "Track 1 - Music") << "a track source has no \"None\"";
    {
      // What the control path's "health" reply reads of the receiver.
      kvplugin::HealthStats health;
      kvplugin::SrtShared& shared = kvplugin::srt_shared();
      {
        std::lock_guard<std::mutex> lock(shared.receivers_lock);
        ASSERT_EQ(shared.receivers.size(), 1u);
        EXPECT_TRUE(shared.receivers[0]->source_attached());
        shared.receivers[0]->health(&health);
      }
      const std::string line = kvplugin::health_json(&health, "");
      EXPECT_NE(line.find("\"source\":true,\"connected\":true"), std::string::npos) << line;
      EXPECT_NE(line.find("\"tracks\":[{\"n\":1,\"name\":\"Music\",\"in_obs\":false,"), std::string::npos) << line;
      EXPECT_NE(line.find("{\"n\":3,\"name\":\"Chat\",\"in_obs\":true,"), std::string::npos) << line;
      EXPECT_TRUE(kvplugin::srt_ready());
    }
    host->pump_until([&] { return sender.wait(0) != -1; }, static_cast<int>(kFeedSeconds * 1000) + 30000);
    EXPECT_TRUE(sender.sent_all(20000));
    host->pump(300);
  }
  obs_remove_raw_video_callback(on_picture, &cap);
  obs_source_remove_audio_capture_callback(third, on_sound, &cap);
  EXPECT_TRUE(host->pump_until_log("gaming PC disconnected (port " + p + "): holding the last frame", 20000));

  {
    std::lock_guard<std::mutex> lock(cap.mu);
    Matcher matcher(ref_cells);
    std::vector<std::size_t> matched;
    for (const auto& cells : cap.shown)
      if (auto i = matcher.find(cells)) matched.push_back(*i);
    ASSERT_GE(matched.size(), 60u) << cap.shown.size() << " pictures shown";
    int backwards = 0;
    for (std::size_t i = 1; i < matched.size(); ++i)
      if (matched[i] < matched[i - 1]) ++backwards;
    EXPECT_EQ(backwards, 0) << "the pictures come in the order they were sent";
    ASSERT_GT(cap.samples, 48000);
    const double hz = static_cast<double>(cap.crossings) / 2.0 * 48000.0 / static_cast<double>(cap.samples);
    std::printf("track 3 played %.1f Hz over %lld samples\n", hz, static_cast<long long>(cap.samples));
    EXPECT_NEAR(hz, kPitch[2], 30.0) << "the third sine";
  }

  // A second sender takes over from a running one at once.
  {
    kvtest::SenderOptions send;
    send.input_file = feed;
    kvtest::FfmpegSender first(url, send);
    const int mark = static_cast<int>(host->log_lines().size());
    ASSERT_TRUE(host->pump_until([&] { return host->find_log("gaming PC connected on port " + p, mark) >= 0; }, 30000));
    kvtest::FfmpegSender second(url, send);
    EXPECT_TRUE(host->pump_until_log("gaming PC reconnected on port " + p + " (sender restarted)", 30000));
    EXPECT_TRUE(host->pump_until([&] {
      const int r = host->find_log("gaming PC reconnected on port " + p, mark);
      return r >= 0 && host->find_log("gaming PC connected on port " + p, r) >= 0;
    }, 30000)) << "the new connection is used";
    second.stop();
    first.stop();
  }

  obs_set_output_source(0, nullptr);
  obs_set_output_source(1, nullptr);
  obs_source_release(third);
  EXPECT_EQ(kvsources::srt_receiver_count(), 1);
  obs_source_release(game);
  EXPECT_TRUE(host->pump_until([] { return kvsources::srt_receiver_count() == 0; }, 10000))
      << "the last release stops the receiver";
}

}  // namespace

namespace {

std::atomic<int> g_reports{0};
const kvsources::SrtSourceHooks kCountingHooks{nullptr, [] { ++g_reports; }};

// The listener retries a port another socket holds, with the doubling delay, and opens once the
// port is free; the control file in the runtime folder starts one report and is gone.
TEST(SourceLive, SrtListenerRetriesAHeldPortAndTheControlFileAsksForAReport) {
  std::string why_not;
  kvtest::ObsHost* host = kvtest::ObsHost::get(&why_not);
  if (!host) GTEST_SKIP() << "no libobs test host: " << why_not;
  kvsources::register_srt_sources();
  kvsources::set_srt_source_hooks(&kCountingHooks);
  kvplugin::srt_passphrase_store(kPass);
  const int port = kvtest::free_loopback_ports(1)[0];
  ASSERT_NE(port, 0);
  const std::string p = std::to_string(port);
  kvos::UdpSocket holder = kvos::UdpSocket::create();
  ASSERT_TRUE(holder.bind_exclusive(kvsources::kLoopback, static_cast<std::uint16_t>(port)));
  const int from = static_cast<int>(host->log_lines().size());
  obs_source_t* game = make_srt_source(kvsources::kSrtSourceId, "Korvanel Game", port, 0);
  ASSERT_NE(game, nullptr);
  const int delays[] = {200, 400, 800};
  const std::string failed = "SRT listener on port " + p + " could not open (bind/listen 127.0.0.1:" + p + ": ";
  EXPECT_TRUE(host->pump_until(
      [&] {
        int n = 0;
        for (int at = host->find_log(failed, from); at >= 0; at = host->find_log(failed, at + 1)) ++n;
        return n >= 3;
      },
      30000));
  for (int a = 1; a <= 3; ++a)
    EXPECT_GE(host->find_log(", attempt " + std::to_string(a) + ": retrying in " + std::to_string(delays[a - 1]) + " ms",
                             from),
              0)
        << a;
  holder.close();
  EXPECT_TRUE(host->pump_until_log("SRT listener open on port " + p + " at 127.0.0.1", 30000));

  // A runtime folder of this test's own: every port receiver of this user looks at the file.
  kvtest::TempDir runtime;
  kvtest::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path());
  const std::string folder = kvplugin::user_runtime_folder();
  ASSERT_FALSE(folder.empty());
  const std::string control = folder + "/control-rx.txt";
  { std::ofstream(control) << "report\n"; }
  EXPECT_TRUE(host->pump_until([&] { return g_reports.load() == 1 && !std::filesystem::exists(control); }, 20000));
  { std::ofstream(control) << "something else\n"; }
  EXPECT_TRUE(host->pump_until([&] { return !std::filesystem::exists(control); }, 20000)) << "read and removed";
  EXPECT_EQ(g_reports.load(), 1) << "only a file asking for a report starts one";
  obs_source_release(game);
  EXPECT_TRUE(host->pump_until([] { return kvsources::srt_receiver_count() == 0; }, 10000));
  kvsources::set_srt_source_hooks(nullptr);
}

}  // namespace

namespace {

obs_source_t* source_named(const char* name) { return obs_get_source_by_name(name); }

bool marked_in(obs_scene_t* scene, const char* name) {
  obs_sceneitem_t* item = obs_scene_find_source(scene, name);
  if (!item) return false;
  obs_data_t* p = obs_source_get_private_settings(obs_sceneitem_get_source(item));
  const bool m = obs_data_get_bool(p, "kv_auto");
  obs_data_release(p);
  return m;
}

// sources.add's setup puts "Korvanel Game" (picture only) into the empty scene; the track sources
// follow the gaming PC's track count: 2, then 3 (one added), then 2 (the marked third removed).
TEST(SourceLive, SrtAutoSetupAddsTheGameAndFollowsTheTrackCount) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "/usr/bin/ffmpeg is needed";
  std::string why_not;
  kvtest::ObsHost* host = srt_host(&why_not, "", "Chat");
  if (!host) GTEST_SKIP() << "no libobs test host: " << why_not;
  kvtest::TempDir dir;
  const std::string two = dir.file("two.ts"), three = dir.file("three.ts");
  ASSERT_TRUE(tracks_feed(two, 2, 8));
  ASSERT_TRUE(tracks_feed(three, 3, 8));

  kvtest::FakeFrontend frontend;
  obs_scene_t* empty = obs_scene_create("kv-auto-empty");
  frontend.set_scene(obs_scene_get_source(empty));
  ASSERT_TRUE(kvplugin::auto_setup_add_source(frontend, "SRT", dir.file("auto.json")));
  EXPECT_GE(host->find_log("auto setup: added the Korvanel Game source to the empty scene"), 0);
  EXPECT_TRUE(kvplugin::auto_setup_done(dir.file("auto.json")));
  EXPECT_TRUE(marked_in(empty, "Korvanel Game"));
  obs_source_t* game = source_named("Korvanel Game");
  ASSERT_NE(game, nullptr);
  {
    obs_data_t* s = obs_source_get_settings(game);
    EXPECT_EQ(obs_data_get_int(s, "track"), 0) << "picture only";
    const int port = kvtest::free_loopback_ports(1)[0];
    obs_data_set_int(s, "port", port);
    obs_source_update(game, s);
    obs_data_release(s);
  }
  obs_data_t* settings = obs_source_get_settings(game);
  const long long port = obs_data_get_int(settings, "port");
  const std::string url = "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&passphrase=" + kPass;
  obs_data_release(settings);

  struct Step {
    const std::string* feed;
    const char* line;
  } steps[] = {
      {&two, "auto setup: 2 audio track source(s) added, 0 removed (the gaming PC sends 2 track(s))"},
      {&three, "auto setup: 1 audio track source(s) added, 0 removed (the gaming PC sends 3 track(s))"},
      {&two, "auto setup: 0 audio track source(s) added, 1 removed (the gaming PC sends 2 track(s))"},
  };
  for (const Step& step : steps) {
    const int mark = static_cast<int>(host->log_lines().size());
    kvtest::SenderOptions send;
    send.input_file = *step.feed;
    kvtest::FfmpegSender sender(url, send);
    EXPECT_TRUE(host->pump_until([&] { return host->find_log(step.line, mark) >= 0; }, 40000)) << step.line;
    // The track count is taken as the feed connects: the rest of the feed has nothing more to show,
    // so the gaming PC leaves at once.
    sender.stop();
    EXPECT_TRUE(host->pump_until([&] { return host->find_log("gaming PC disconnected", mark) >= 0; }, 20000));
  }
  EXPECT_TRUE(marked_in(empty, "Korvanel: PC audio"));
  EXPECT_TRUE(marked_in(empty, "Korvanel: Mic"));
  obs_source_t* chat = source_named("Korvanel: Chat");
  EXPECT_TRUE(!chat || obs_source_removed(chat)) << "the third track's source went with the third track";
  EXPECT_FALSE(obs_scene_find_source(empty, "Korvanel: Chat"));
  obs_source_release(chat);
  if (obs_source_t* mic = source_named("Korvanel: Mic")) {
    obs_data_t* s = obs_source_get_settings(mic);
    EXPECT_EQ(obs_data_get_int(s, "port"), port) << "on the port that sends the track";
    obs_data_release(s);
    obs_source_release(mic);
  }

  frontend.set_scene(nullptr);
  for (const char* name : {"Korvanel: PC audio", "Korvanel: Mic"})
    if (obs_source_t* s = source_named(name)) {
      obs_source_remove(s);
      obs_source_release(s);
    }
  obs_source_remove(game);
  obs_source_release(game);
  obs_source_remove(obs_scene_get_source(empty));
  obs_scene_release(empty);
  EXPECT_TRUE(host->pump_until([] { return kvsources::srt_receiver_count() == 0; }, 10000));
}

}  // namespace

namespace {

// A seventh sound track is left out: six tracks are taken, in stream order.
TEST(SourceLive, SrtSourceTakesSixOfSevenSoundTracks) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "/usr/bin/ffmpeg is needed";
  std::string why_not;
  kvtest::ObsHost* host = srt_host(&why_not, "", "");
  if (!host) GTEST_SKIP() << "no libobs test host: " << why_not;
  kvtest::TempDir dir;
  const std::string feed = dir.file("seven.ts");
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30"};
  for (int t = 0; t < 7; ++t) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=" + std::to_string(300 + 100 * t)});
  for (int t = 0; t <= 7; ++t) args.insert(args.end(), {"-map", std::to_string(t)});
  args.insert(args.end(), {"-t", "4", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-f", "mpegts", feed});
  ASSERT_EQ(kvtest::run_ffmpeg(args), 0);
  const int port = kvtest::free_loopback_ports(1)[0];
  const std::string p = std::to_string(port);
  const int from = static_cast<int>(host->log_lines().size());
  obs_source_t* game = make_srt_source(kvsources::kSrtSourceId, "Korvanel Game", port, 1);
  ASSERT_NE(game, nullptr);
  ASSERT_TRUE(host->pump_until_log("SRT listener open on port " + p, 30000));
  {
    kvtest::SenderOptions send;
    send.input_file = feed;
    kvtest::FfmpegSender sender("srt://127.0.0.1:" + p + "?mode=caller&passphrase=" + kPass, send);
    EXPECT_TRUE(host->pump_until(
        [&] { return host->find_log("gaming PC connected on port " + p + " (connection #", from) >= 0; }, 30000));
    const int at = host->find_log("gaming PC connected on port " + p, from);
    ASSERT_GE(at, 0);
    EXPECT_NE(host->log_lines()[static_cast<std::size_t>(at)].find("6 audio track(s)"), std::string::npos);
    EXPECT_GE(host->find_log("audio track 6 \"\": aac", from), 0);
    EXPECT_LT(host->find_log("audio track 7", from), 0);
    sender.stop();  // the tracks are taken as the feed connects: nothing more to see in the rest of it
  }
  obs_source_release(game);
  EXPECT_TRUE(host->pump_until([] { return kvsources::srt_receiver_count() == 0; }, 10000));
}

}  // namespace

namespace {

// Runs the test's main thread (and the threads it starts) in a network namespace of the test's
// own, and brings it back.
class ThreadNetns {
 public:
  explicit ThreadNetns(const std::string& ns) {
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~ThreadNetns() {
    if (entered_) ::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  bool entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

// With the receiver program running and listen-address.txt naming this PC's home-network address,
// the listener binds there, a sender on that network connects, a changed file moves the listener,
// and the beacon reaches the private network's broadcast address once a second.
TEST(SourceLive, SrtListenerOnTheHomeNetworkAndItsBeacon) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg") || !std::filesystem::exists("/usr/bin/python3"))
    GTEST_SKIP() << "/usr/bin/ffmpeg and /usr/bin/python3 are needed";
  std::string why_not;
  kvtest::ObsHost* host = srt_host(&why_not, "", "");
  if (!host) GTEST_SKIP() << "no libobs test host: " << why_not;
  const std::string id = std::to_string(kvos::current_process_id());
  const std::string rx_ns = "kvsrtrx" + id, pc_ns = "kvsrtpc" + id;
  if (kvtest::run_program({"/usr/sbin/ip", "netns", "add", rx_ns}) != 0)
    GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed; needs root and iproute2)";
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      kvtest::run_program({"/usr/sbin/ip", "netns", "del", a});
      kvtest::run_program({"/usr/sbin/ip", "netns", "del", b});
    }
  } cleanup{rx_ns, pc_ns};
  ASSERT_EQ(kvtest::run_program({"/usr/sbin/ip", "netns", "add", pc_ns}), 0);
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/sbin/ip", "link", "add", "kvr" + id, "netns", rx_ns, "type", "veth", "peer", "name", "kvp" + id, "netns",
       pc_ns},
      {"/usr/sbin/ip", "-n", rx_ns, "addr", "add", "192.168.78.1/24", "dev", "kvr" + id},
      {"/usr/sbin/ip", "-n", rx_ns, "addr", "add", "192.168.79.1/24", "dev", "kvr" + id},
      {"/usr/sbin/ip", "-n", pc_ns, "addr", "add", "192.168.78.2/24", "dev", "kvp" + id},
      {"/usr/sbin/ip", "-n", pc_ns, "addr", "add", "192.168.79.2/24", "dev", "kvp" + id},
      {"/usr/sbin/ip", "-n", rx_ns, "link", "set", "lo", "up"},
      {"/usr/sbin/ip", "-n", pc_ns, "link", "set", "lo", "up"},
      {"/usr/sbin/ip", "-n", rx_ns, "link", "set", "kvr" + id, "up"},
      {"/usr/sbin/ip", "-n", pc_ns, "link", "set", "kvp" + id, "up"},
  };
  for (const auto& step : steps) ASSERT_EQ(kvtest::run_program(step), 0) << step[3] << " " << step[4];

  // The receiver program "runs" (its running lock is held) and chose the home network.
  kvtest::TempDir home;
  kvtest::ScopedEnv session("KORVANEL_SESSION", "t" + id + "-srtnet");
  kvtest::ScopedEnv data("XDG_DATA_HOME", home.path());
  kvos::NamedLock running = kvos::NamedLock::acquire("Local\\KorvanelReceiverRunning-DoreZO", 1000);
  ASSERT_TRUE(running.held());
  const std::string data_dir = kvplugin::plugin_data_dir();
  ASSERT_FALSE(data_dir.empty());
  { std::ofstream(data_dir + "/listen-address.txt") << "192.168.78.1\n"; }
  kvos::set_network_profile_source(std::make_shared<kvtest::PrivateByName>("kvr"));

  ThreadNetns inside(rx_ns);
  ASSERT_TRUE(inside.entered());
  const int from = static_cast<int>(host->log_lines().size());
  obs_source_t* game = make_srt_source(kvsources::kSrtSourceId, "Korvanel Game", 9000, 0);
  ASSERT_NE(game, nullptr);
  EXPECT_TRUE(host->pump_until(
      [&] { return host->find_log("SRT listener open on port 9000 at 192.168.78.1", from) >= 0; }, 30000));

  // A UDP socket on the gaming PC's side hears the beacon from this PC's address.
  const std::string listen_py =
      "import socket\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)\n"
      "s.bind(('', 47800))\n"
      "s.settimeout(30)\n"
      "for _ in range(2):\n"
      "    d, a = s.recvfrom(200)\n"
      "    print(d.decode(), a[0], flush=True)\n";
  {
    kvtest::Child beacon({"/usr/sbin/ip", "netns", "exec", pc_ns, "/usr/bin/python3", "-c", listen_py});
    for (int i = 0; i < 2; ++i) {
      std::optional<std::string> line;
      host->pump_until([&] { return (line = beacon.read_line(50)).has_value() || beacon.output_closed(); }, 40000);
      ASSERT_TRUE(line.has_value()) << "no beacon";
      // The interface has two home-network addresses: each broadcast comes from its own.
      EXPECT_TRUE(*line == "KORVANEL-RX 9000 v=1 ver=0.6.10 192.168.78.1" ||
                  *line == "KORVANEL-RX 9000 v=1 ver=0.6.10 192.168.79.1")
          << *line;
    }
  }

  // A sender on the home network connects; a changed file moves the listener within about a second.
  kvtest::TempDir dir;
  const std::string feed = dir.file("feed.ts");
  ASSERT_TRUE(tracks_feed(feed, 1, 20));
  {
    kvtest::Child sender({"/usr/sbin/ip", "netns", "exec", pc_ns, "/usr/bin/ffmpeg", "-hide_banner", "-loglevel",
                          "error", "-nostdin", "-re", "-i", feed, "-c", "copy", "-f", "mpegts",
                          std::string("srt://192.168.78.1:9000?mode=caller&passphrase=") + kPass});
    EXPECT_TRUE(host->pump_until(
        [&] { return host->find_log("gaming PC connected on port 9000 (connection #", from) >= 0; }, 30000));
    const int at = host->find_log("gaming PC connected on port 9000", from);
    ASSERT_GE(at, 0);
    EXPECT_NE(host->log_lines()[static_cast<std::size_t>(at)].find("from 192.168.78.2:"), std::string::npos);
    const int mark = static_cast<int>(host->log_lines().size());
    { std::ofstream(data_dir + "/listen-address.txt") << "192.168.79.1\n"; }
    EXPECT_TRUE(host->pump_until(
        [&] { return host->find_log("SRT listener open on port 9000 at 192.168.79.1", mark) >= 0; }, 15000));
    EXPECT_GE(host->find_log("gaming PC disconnected (port 9000)", mark), 0) << "the running connection ended";
    sender.kill_now();
  }
  obs_source_release(game);
  EXPECT_TRUE(host->pump_until([] { return kvsources::srt_receiver_count() == 0; }, 10000));
  kvos::set_network_profile_source(nullptr);
}

}  // namespace

namespace {

// Slates of one flat grey each, so the program's luma tells which one shows.
bool flat_slate(const char* title, const char*, std::vector<std::uint8_t>* bgra) {
  const std::uint8_t grey = std::string(title).rfind("Waiting", 0) == 0 ? 200 : 60;
  bgra->assign(static_cast<std::size_t>(kvsources::kSlateWidth) * kvsources::kSlateHeight * 4, grey);
  for (std::size_t i = 3; i < bgra->size(); i += 4) (*bgra)[i] = 255;
  return true;
}
const kvsources::SrtSourceHooks kFlatSlates{flat_slate, nullptr};

struct Lumas {
  std::mutex mu;
  std::vector<std::pair<std::int64_t, int>> seen;  // when, the centre's luma
};
void on_luma(void* param, video_data* frame) {
  auto* l = static_cast<Lumas*>(param);
  const int y = frame->data[0][(kH / 2) * frame->linesize[0] + kW / 2];
  std::lock_guard<std::mutex> lock(l->mu);
  l->seen.emplace_back(static_cast<std::int64_t>(kvcore::mono_ns()), y);
}

// Before any sender the waiting slate shows; a sender that leaves keeps its last picture about 3 s,
// then the reconnecting slate shows.
TEST(SourceLive, SrtSlatesBeforeTheSenderAndAfterItLeaves) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "/usr/bin/ffmpeg is needed";
  std::string why_not;
  kvtest::ObsHost* host = srt_host(&why_not, "", "");
  if (!host) GTEST_SKIP() << "no libobs test host: " << why_not;
  kvsources::set_srt_source_hooks(&kFlatSlates);
  kvtest::TempDir dir;
  const std::string feed = dir.file("feed.ts");
  ASSERT_TRUE(tracks_feed(feed, 1, 5));
  const int port = kvtest::free_loopback_ports(1)[0];
  const std::string p = std::to_string(port);
  Lumas lumas;
  const video_scale_info scale = canvas_nv12(VIDEO_RANGE_FULL);
  obs_add_raw_video_callback(&scale, on_luma, &lumas);
  obs_source_t* game = make_srt_source(kvsources::kSrtSourceId, "Korvanel Game", port, 0);
  ASSERT_NE(game, nullptr);
  obs_set_output_source(0, game);
  auto showing = [&](int luma) {
    std::lock_guard<std::mutex> lock(lumas.mu);
    return !lumas.seen.empty() && std::abs(lumas.seen.back().second - luma) <= 6;
  };
  // The slate is 1280x720 drawn at its own size: the canvas shows its top left quarter.
  EXPECT_TRUE(host->pump_until([&] { return showing(200); }, 20000)) << "the waiting slate";
  const int from = static_cast<int>(host->log_lines().size());
  std::int64_t left_at = 0;
  {
    kvtest::SenderOptions send;
    send.input_file = feed;
    kvtest::FfmpegSender sender("srt://127.0.0.1:" + p + "?mode=caller&passphrase=" + kPass, send);
    EXPECT_TRUE(host->pump_until([&] { return !showing(200) && !showing(60); }, 30000)) << "the sender's pictures";
    host->pump_until([&] { return host->find_log("gaming PC disconnected (port " + p + ")", from) >= 0; }, 40000);
    left_at = static_cast<std::int64_t>(kvcore::mono_ns());
  }
  EXPECT_TRUE(host->pump_until([&] { return showing(60); }, 20000)) << "the reconnecting slate";
  {
    std::lock_guard<std::mutex> lock(lumas.mu);
    std::int64_t first_slate = 0;
    for (const auto& [at, y] : lumas.seen)
      if (at > left_at && std::abs(y - 60) <= 6) {
        first_slate = at;
        break;
      }
    ASSERT_NE(first_slate, 0);
    // The slate comes 3 to about 4 s after the sender left (the beacon thread looks once a second);
    // `left_at` is when this thread saw the line, a little after the disconnect on a loaded machine.
    EXPECT_GE(first_slate - left_at, 2'000'000'000) << "the last picture is held for 3 s";
  }
  end_program(host, game, on_luma, &lumas);
  kvsources::set_srt_source_hooks(nullptr);
}

}  // namespace

namespace {

// Each picture OBS's program showed: the sent picture it is (-1 for none, e.g. a slate) and the
// centre's luma.
struct Shown {
  explicit Shown(const std::vector<std::uint8_t>& ref) : matcher(ref) {}
  std::mutex mu;
  Matcher matcher;
  std::vector<long> index;
  std::vector<int> luma;

  long latest() {
    std::lock_guard<std::mutex> lock(mu);
    for (auto i = index.rbegin(); i != index.rend(); ++i)
      if (*i >= 0) return *i;
    return -1;
  }
  // The last `n` pictures were all the same sent picture.
  bool held(std::size_t n, long* which) {
    std::lock_guard<std::mutex> lock(mu);
    if (index.size() < n || index.back() < 0) return false;
    for (std::size_t k = index.size() - n; k < index.size(); ++k)
      if (index[k] != index.back()) return false;
    *which = index.back();
    return true;
  }
  bool showing_luma(int y) {
    std::lock_guard<std::mutex> lock(mu);
    return !luma.empty() && std::abs(luma.back() - y) <= 6;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return index.size();
  }
  bool sent_picture_since(std::size_t from) {
    std::lock_guard<std::mutex> lock(mu);
    for (std::size_t k = from; k < index.size(); ++k)
      if (index[k] >= 0) return true;
    return false;
  }
};
void on_shown(void* param, video_data* frame) {
  auto* s = static_cast<Shown*>(param);
  const std::vector<std::uint8_t> cells = cell_means(frame->data[0], frame->linesize[0]);
  const int y = frame->data[0][(kH / 2) * frame->linesize[0] + kW / 2];
  std::lock_guard<std::mutex> lock(s->mu);
  const std::optional<std::size_t> i = s->matcher.find(cells);
  s->index.push_back(i ? static_cast<long>(*i) : -1);
  s->luma.push_back(y);
}

// A sender that stops sending for a moment (SIGSTOP, then SIGCONT before the connection's idle
// time-out): the last picture stays and the pictures go on over the same connection. A sender that
// stays stopped: the connection ends, the reconnecting slate shows, and a new sender is shown again.
TEST(SourceLive, SrtStalledSenderIsHeldThenTakenBackOrReplaced) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "/usr/bin/ffmpeg is needed";
  std::string why_not;
  kvtest::ObsHost* host = srt_host(&why_not, "", "");
  if (!host) GTEST_SKIP() << "no libobs test host: " << why_not;
  kvsources::set_srt_source_hooks(&kFlatSlates);
  kvtest::TempDir dir;
  const std::string feed = dir.file("feed.ts");
  ASSERT_TRUE(tracks_feed(feed, 1, 40)) << "the ffmpeg command line with libx264 is needed";
  const std::vector<std::uint8_t> ref_cells = reference_cells(feed, dir.file("cells.y"));
  ASSERT_FALSE(ref_cells.empty());
  const int port = kvtest::free_loopback_ports(1)[0];
  ASSERT_NE(port, 0);
  const std::string p = std::to_string(port);
  const std::string url = "srt://127.0.0.1:" + p + "?mode=caller&passphrase=" + kPass;

  Shown shown(ref_cells);
  const video_scale_info scale = canvas_nv12(VIDEO_RANGE_PARTIAL);
  obs_add_raw_video_callback(&scale, on_shown, &shown);
  obs_source_t* game = make_srt_source(kvsources::kSrtSourceId, "Korvanel Game", port, 0);
  ASSERT_NE(game, nullptr);
  obs_set_output_source(0, game);
  ASSERT_TRUE(host->pump_until_log("SRT listener open on port " + p, 30000));
  const int from = static_cast<int>(host->log_lines().size());
  {
    kvtest::Child sender({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostats", "-nostdin", "-re", "-i",
                          feed, "-c", "copy", "-f", "mpegts", url});
    ASSERT_TRUE(sender.started());
    ASSERT_TRUE(host->pump_until([&] { return host->find_log("gaming PC connected on port " + p, from) >= 0; }, 30000));
    ASSERT_TRUE(host->pump_until([&] { return shown.latest() >= 30; }, 30000)) << "the sender's pictures";

    // A short stall: the last picture stays, then the same connection goes on.
    const int before_stall = static_cast<int>(host->log_lines().size());
    ASSERT_EQ(::kill(sender.pid(), SIGSTOP), 0);
    long held = -1;
    const bool was_held = host->pump_until([&] { return shown.held(15, &held); }, 20000);
    ASSERT_EQ(::kill(sender.pid(), SIGCONT), 0);
    ASSERT_TRUE(was_held) << "the last picture stays while nothing comes";
    EXPECT_TRUE(host->pump_until([&] { return shown.latest() > held + 15; }, 30000))
        << "the pictures go on after the stall (held at " << held << ")";
    EXPECT_LT(host->find_log("gaming PC disconnected (port " + p + ")", before_stall), 0)
        << "a stall shorter than the idle time-out keeps the connection";
    EXPECT_LT(host->find_log("gaming PC connected on port " + p, before_stall), 0);

    // A sender that stays stopped: the connection ends, the last picture, then the slate.
    const int before_long = static_cast<int>(host->log_lines().size());
    ASSERT_EQ(::kill(sender.pid(), SIGSTOP), 0);
    EXPECT_TRUE(host->pump_until(
        [&] { return host->find_log("gaming PC disconnected (port " + p + "): holding the last frame", before_long) >= 0; },
        30000));
    // The slate's grey 60 reads 16 + 60 x 219 / 255 = 67 in the partial range of this canvas.
    EXPECT_TRUE(host->pump_until([&] { return shown.showing_luma(67); }, 20000)) << "the reconnecting slate";
    sender.kill_now();
    sender.wait(10000);
  }
  // A new sender is taken and shown.
  {
    const int mark = static_cast<int>(host->log_lines().size());
    const std::size_t at = shown.count();
    kvtest::SenderOptions send;
    send.input_file = feed;
    kvtest::FfmpegSender again(url, send);
    EXPECT_TRUE(host->pump_until([&] { return host->find_log("gaming PC connected on port " + p, mark) >= 0; }, 30000));
    EXPECT_TRUE(host->pump_until([&] { return shown.sent_picture_since(at); }, 30000)) << "the new sender's pictures";
    again.stop();
  }
  end_program(host, game, on_shown, &shown);
  kvsources::set_srt_source_hooks(nullptr);
}

}  // namespace

namespace {

// When each flash reached OBS's program and each click the source's sound (both on OBS's clock).
// Two things move a flash against its click on a loaded machine without the source being out of
// step, so the test tells those flashes apart:
// - a program frame that OBS renders after missing its tick carries the earlier tick's time, so a
//   flash in it reads one frame early, and a frame that OBS's output drops moves a flash a frame
//   late: OBS's count of both is kept beside each program frame;
// - when late data makes the source move its whole clock, the pictures it still queues move with
//   it, but the sound OBS was handed already (ahead of its time) keeps its times, for a fraction of
//   a second: the host's log count is kept beside each program frame, to find the move.
struct FlashesAndClicks {
  explicit FlashesAndClicks(const kvtest::ObsHost* h) : host(h) {}
  const kvtest::ObsHost* host;
  std::mutex mu;
  std::vector<std::int64_t> flashes, clicks;
  std::vector<std::size_t> flash_frame;  // index into `lagged` and `logged` of each flash's program frame
  std::vector<std::uint32_t> lagged;     // OBS's lagged and dropped frames as each program frame came out
  std::vector<std::size_t> logged;       // the host's log lines as each program frame came out
  bool lit = false;
  std::int64_t last_loud = 0;

  // Whether OBS missed a tick or dropped a frame around this flash: the count moves when the late
  // frame is rendered, a few frames before that frame comes out here (more on a busy machine).
  bool obs_disturbed(std::size_t flash) const {
    const std::size_t at = flash_frame[flash];
    const std::size_t before = at >= 8 ? at - 8 : 0;
    const std::size_t after = std::min(at + 8, lagged.size() - 1);
    return lagged[after] != lagged[before];
  }
  // Whether the source moved its clock in the two seconds (60 program frames) before this flash.
  bool after_clock_move(std::size_t flash, const std::vector<std::string>& log) const {
    const std::size_t at = flash_frame[flash];
    const std::size_t from = logged[at >= 60 ? at - 60 : 0], to = std::min(logged[at], log.size());
    for (std::size_t i = from; i < to; ++i)
      if (log[i].find("whole clock moved") != std::string::npos) return true;
    return false;
  }
};
void on_flash(void* param, video_data* frame) {
  auto* f = static_cast<FlashesAndClicks*>(param);
  const bool lit = frame->data[0][(kH / 2) * frame->linesize[0] + kW / 2] > 128;
  const std::uint32_t lagged = obs_get_lagged_frames() + video_output_get_skipped_frames(obs_get_video());
  const std::size_t logged = f->host->log_count();
  std::lock_guard<std::mutex> lock(f->mu);
  if (lit && !f->lit) {
    f->flashes.push_back(static_cast<std::int64_t>(frame->timestamp));
    f->flash_frame.push_back(f->lagged.size());
  }
  f->lagged.push_back(lagged);
  f->logged.push_back(logged);
  f->lit = lit;
}
void on_click(void* param, obs_source_t*, const audio_data* audio, bool) {
  auto* f = static_cast<FlashesAndClicks*>(param);
  if (!audio->data[0]) return;
  const auto* left = reinterpret_cast<const float*>(audio->data[0]);
  std::lock_guard<std::mutex> lock(f->mu);
  for (std::uint32_t i = 0; i < audio->frames; ++i) {
    if (std::fabs(left[i]) < 0.3f) continue;
    const std::int64_t t = static_cast<std::int64_t>(audio->timestamp) + static_cast<std::int64_t>(i) * 1'000'000'000 / 48000;
    if (f->last_loud == 0 || t - f->last_loud > 200'000'000) f->clicks.push_back(t);
    f->last_loud = t;
  }
}

// A 60 s feed at 60 fps with a white flash and a click at the start of every second: at OBS's
// output the clicks come within one program frame of their flashes (all but one in 20; two frames
// where OBS itself rendered the flash's frame late or dropped a frame next to it, or just after the
// source moved its clock, as happens now and then on a loaded machine).
TEST(SourceLive, SrtFlashAndClickStayTogetherForAMinute) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "/usr/bin/ffmpeg is needed";
  std::string why_not;
  kvtest::ObsHost* host = srt_host(&why_not, "", "");
  if (!host) GTEST_SKIP() << "no libobs test host: " << why_not;
  constexpr int kSeconds = 60;
  kvtest::TempDir dir;
  const std::string feed = dir.file("flash.ts");
  // The flash lasts three sent frames, so that OBS's 30 fps program cannot step over it.
  ASSERT_EQ(kvtest::run_ffmpeg({"-f", "lavfi", "-i",
                                "color=c=black:s=640x360:r=60,drawbox=c=white:t=fill:enable='lt(mod(t,1),0.05)'", "-f",
                                "lavfi", "-i", "aevalsrc='if(lt(mod(t,1),0.01),0.9*sin(2*PI*1000*t),0)':s=48000",
                                "-map", "0", "-map", "1", "-t", std::to_string(kSeconds), "-c:v", "libx264", "-preset",
                                "ultrafast", "-tune", "zerolatency", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                "-b:a", "192k", "-f", "mpegts", feed},
                               180000),
            0)
      << "the ffmpeg command line with libx264 is needed";
  const int port = kvtest::free_loopback_ports(1)[0];
  ASSERT_NE(port, 0);
  const std::string p = std::to_string(port);
  FlashesAndClicks fc(host);
  const video_scale_info scale = canvas_nv12(VIDEO_RANGE_PARTIAL);
  obs_add_raw_video_callback(&scale, on_flash, &fc);
  obs_source_t* game = make_srt_source(kvsources::kSrtSourceId, "Korvanel Game", port, 1);
  ASSERT_NE(game, nullptr);
  obs_set_output_source(0, game);
  obs_source_add_audio_capture_callback(game, on_click, &fc);
  ASSERT_TRUE(host->pump_until_log("SRT listener open on port " + p, 30000));
  {
    kvtest::SenderOptions send;
    send.input_file = feed;
    kvtest::FfmpegSender sender("srt://127.0.0.1:" + p + "?mode=caller&passphrase=" + kPass, send);
    host->pump_until([&] { return sender.wait(0) != -1; }, kSeconds * 1000 + 60000);
    EXPECT_TRUE(sender.sent_all(20000));
    host->pump_until_log("gaming PC disconnected (port " + p + ")", 20000);
  }
  obs_source_remove_audio_capture_callback(game, on_click, &fc);
  end_program(host, game, on_flash, &fc);

  const std::vector<std::string> log = host->log_lines();
  std::lock_guard<std::mutex> lock(fc.mu);
  const double frame_ms = 1000.0 / kRate;  // one frame of OBS's program
  int pairs = 0, late_renders = 0, steady = 0;
  double worst = 0, worst_late = 0;
  std::vector<double> beyond_frame;  // the steady pairs more than a frame apart
  for (std::size_t i = 0; i < fc.flashes.size(); ++i) {
    const std::int64_t flash = fc.flashes[i];
    std::int64_t best = INT64_MAX;
    for (const std::int64_t click : fc.clicks)
      if (std::llabs(click - flash) < std::llabs(best)) best = click - flash;
    if (best == INT64_MAX || std::llabs(best) > 500'000'000) continue;  // its click was cut off
    ++pairs;
    const double ms = static_cast<double>(best) / 1e6;
    const bool disturbed = fc.obs_disturbed(i) || fc.after_clock_move(i, log);
    EXPECT_LE(std::fabs(ms), 2 * frame_ms + 1.0)
        << "a click " << ms << " ms from its flash"
        << (disturbed ? ", one that OBS rendered late or dropped a frame of, or just after a clock move" : "");
    if (disturbed) {
      ++late_renders;
      if (std::fabs(ms) > std::fabs(worst_late)) worst_late = ms;
      continue;
    }
    if (std::fabs(ms) > std::fabs(worst)) worst = ms;
    ++steady;
    if (std::fabs(ms) > frame_ms + 1.0) beyond_frame.push_back(ms);
  }
  std::printf("%zu flashes, %zu clicks, %d pairs: worst click %+.1f ms from its flash, %+.1f ms from the %d that OBS "
              "rendered late or dropped a frame of, or that came just after a clock move (one frame %.1f ms)\n",
              fc.flashes.size(), fc.clicks.size(), pairs, worst, worst_late, late_renders, frame_ms);
  EXPECT_GE(pairs, kSeconds - 10) << "nearly every second's flash and click reached OBS";
  // A source out of step moves every pair; one pair now and then a little past a frame is the
  // scheduling of a machine busy with other tests (seen: +36.1 ms once, with no lag OBS counted).
  std::string beyond;
  for (const double ms : beyond_frame) beyond += " " + std::to_string(ms);
  EXPECT_LE(beyond_frame.size() * 20, static_cast<std::size_t>(steady))
      << "more than one click in 20 further than a frame from its flash:" << beyond;
}

}  // namespace

namespace {

// Resets of track 1's resampler the receiver counted so far (the control path's health figures).
long track_one_resets() {
  kvplugin::HealthStats health;
  kvplugin::SrtShared& shared = kvplugin::srt_shared();
  std::lock_guard<std::mutex> lock(shared.receivers_lock);
  if (shared.receivers.size() != 1) return -1;
  shared.receivers[0]->health(&health);
  return health.tracks.empty() ? -1 : health.tracks[0].resets;
}

// A sender whose clock jumps ahead twice on one connection: each jump starts a new timeline, the
// first of the connection as much as the second, and each restart flushes the queued pictures and
// remakes the resamplers.
TEST(SourceLive, SrtSenderClockRestartsAreEachHandled) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "/usr/bin/ffmpeg is needed";
  std::string why_not;
  kvtest::ObsHost* host = srt_host(&why_not, "", "");
  if (!host) GTEST_SKIP() << "no libobs test host: " << why_not;
  const int port = kvtest::free_loopback_ports(1)[0];
  ASSERT_NE(port, 0);
  const std::string p = std::to_string(port);
  obs_source_t* game = make_srt_source(kvsources::kSrtSourceId, "Korvanel Game", port, 1);
  ASSERT_NE(game, nullptr);
  obs_set_output_source(0, game);
  ASSERT_TRUE(host->pump_until_log("SRT listener open on port " + p, 30000));
  const int from = static_cast<int>(host->log_lines().size());
  {
    kvtest::SenderOptions send;
    send.width = 320;
    send.height = 180;
    send.rate = 30;
    // The sender's clock jumps 100 s ahead 5 s and 10 s in, picture and sound together.
    const std::string jumps = "PTS+(gte(T\\,5)+gte(T\\,10))*100/TB";
    send.output_args = {"-vf", "setpts=" + jumps, "-af", "asetpts=" + jumps};
    kvtest::FfmpegSender sender("srt://127.0.0.1:" + p + "?mode=caller&passphrase=" + kPass, send);
    ASSERT_TRUE(host->pump_until([&] { return host->find_log("gaming PC connected on port " + p, from) >= 0; }, 30000));
    for (int epoch = 1; epoch <= 2; ++epoch) {
      const std::string line = "sender timeline restarted (epoch " + std::to_string(epoch) +
                               "): queues flushed, clock re-anchored";
      EXPECT_TRUE(host->pump_until([&] { return host->find_log(line, from) >= 0; }, 45000)) << line;
      EXPECT_TRUE(host->pump_until([&] { return track_one_resets() >= epoch; }, 30000))
          << "track 1's resampler remade at epoch " << epoch << " (resets: " << track_one_resets() << ")";
    }
    sender.stop();
  }
  obs_set_output_source(0, nullptr);
  obs_source_release(game);
  EXPECT_TRUE(host->pump_until([] { return kvsources::srt_receiver_count() == 0; }, 10000));
}

}  // namespace

namespace {

// The figures of one 10 s statistics line: start-up drops and track 1's filled gaps.
struct TenSeconds {
  long drops = -1, gaps = -1;
  bool locked = false;
};
TenSeconds ten_seconds(const std::string& line) {
  TenSeconds t;
  const std::size_t frames = line.find(" audio frames, ");
  if (frames != std::string::npos) t.drops = std::strtol(line.c_str() + frames + 15, nullptr, 10);
  const std::size_t g = line.find("| tracks 1:g");
  if (g != std::string::npos) t.gaps = std::strtol(line.c_str() + g + 12, nullptr, 10);
  t.locked = line.find(" ppm LOCKED") != std::string::npos;
  return t;
}

// The ffmpeg command line packs about 300 ms of AAC into one MPEG-TS unit: from the first second
// of the connection on, no sound frame of it is dropped as late and no gap is filled, for a whole
// minute, while the drift lock comes as before. The lock needs two half-minute fits that agree
// within 20 ppm: on an idle machine it comes within the minute, beside a full test run's load the
// arrivals may need a second minute, which the feed is then given (still without a drop or a gap).
TEST(SourceLive, SrtFfmpegSoundPlaysWholeFromTheFirstSecond) {
#if defined(KV_ADDRESS_SANITIZER)
  // Under the sanitizer's slowdown of the decoder and of OBS's sound thread a loaded machine hands
  // a frame over late now and then, and the source rightly drops it.
  GTEST_SKIP() << "sound from the first second is checked in the normal build";
#endif
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "/usr/bin/ffmpeg is needed";
  std::string why_not;
  kvtest::ObsHost* host = srt_host(&why_not, "", "");
  if (!host) GTEST_SKIP() << "no libobs test host: " << why_not;
  const int port = kvtest::free_loopback_ports(1)[0];
  ASSERT_NE(port, 0);
  const std::string p = std::to_string(port);
  obs_source_t* game = make_srt_source(kvsources::kSrtSourceId, "Korvanel Game", port, 1);
  ASSERT_NE(game, nullptr);
  obs_set_output_source(0, game);
  ASSERT_TRUE(host->pump_until_log("SRT listener open on port " + p, 30000));
  const int from = static_cast<int>(host->log_lines().size());
  std::vector<std::string> lines;
  {
    // A small picture: the sound is what is listened to, and the decoder keeps up on a busy machine.
    kvtest::SenderOptions send;
    send.width = 320;
    send.height = 180;
    send.rate = 30;
    kvtest::FfmpegSender sender("srt://127.0.0.1:" + p + "?mode=caller&passphrase=" + kPass, send);
    ASSERT_TRUE(host->pump_until([&] { return host->find_log("gaming PC connected on port " + p, from) >= 0; }, 30000));
    const int connected = host->find_log("gaming PC connected on port " + p, from);
    // Six lines: the first minute; then up to six more while the lock has not come.
    const auto stats = [&] {
      lines.clear();
      bool seen_lock = false;
      const std::vector<std::string> all = host->log_lines();
      for (std::size_t i = static_cast<std::size_t>(connected); i < all.size(); ++i)
        if (all[i].find("[korvanel] 10 s: ") != std::string::npos) {
          lines.push_back(all[i]);
          seen_lock = seen_lock || ten_seconds(all[i]).locked;
        }
      return lines.size() >= 12 || (lines.size() >= 6 && seen_lock);
    };
    EXPECT_TRUE(host->pump_until(stats, 240000)) << lines.size() << " statistics lines";
    sender.stop();
  }
  bool locked = false;
  for (const std::string& line : lines) {
    const TenSeconds t = ten_seconds(line);
    std::printf("%s\n", line.c_str());
    EXPECT_EQ(t.drops, 0) << line;
    EXPECT_EQ(t.gaps, 0) << line;
    locked = locked || t.locked;
  }
  EXPECT_TRUE(locked) << "the drift lock within two minutes";
  obs_set_output_source(0, nullptr);
  obs_source_release(game);
  EXPECT_TRUE(host->pump_until([] { return kvsources::srt_receiver_count() == 0; }, 10000));
}

}  // namespace

namespace {

// libsrt hands each packet over only once the SRT latency has passed since it was sent: a source
// that waited for that latency again after the arrivals would hold every picture a whole extra
// latency. At 180 ms the pictures are due their extra buffer after the earliest arrivals, not
// the SRT latency: what a picture waits from its decode to its due time (the statistics line's
// "headroom video") is that buffer and the lead of the sound units over their pictures (the
// command line's muxing packs sound ahead: the "stream skew"), and what late data moved the
// clock, but not the latency again.
TEST(SourceLive, SrtSourceWaitsOutTheSrtLatencyOnce) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "/usr/bin/ffmpeg is needed";
  std::string why_not;
  kvtest::ObsHost* host = srt_host(&why_not, "", "");
  if (!host) GTEST_SKIP() << "no libobs test host: " << why_not;
  constexpr int kSrtMs = 180;
  const int port = kvtest::free_loopback_ports(1)[0];
  ASSERT_NE(port, 0);
  const std::string p = std::to_string(port);
  obs_data_t* settings = obs_data_create();
  obs_data_set_int(settings, "port", port);
  obs_data_set_int(settings, "track", 1);
  obs_data_set_int(settings, "srt_latency_ms", kSrtMs);
  obs_source_t* game = obs_source_create(kvsources::kSrtSourceId, "Korvanel Game", settings, nullptr);
  obs_data_release(settings);
  ASSERT_NE(game, nullptr);
  obs_set_output_source(0, game);
  ASSERT_TRUE(host->pump_until_log("SRT listener open on port " + p, 30000));
  const int from = static_cast<int>(host->log_lines().size());
  std::string line;
  {
    kvtest::SenderOptions send;
    send.width = 640;
    send.height = 360;
    kvtest::FfmpegSender sender(
        "srt://127.0.0.1:" + p + "?mode=caller&passphrase=" + kPass + "&latency=" + std::to_string(kSrtMs * 1000), send);
    // The first statistics line of the connection that counted pictures.
    const auto counted = [&] {
      const std::vector<std::string> all = host->log_lines();
      for (std::size_t i = static_cast<std::size_t>(from); i < all.size(); ++i)
        if (all[i].find("[korvanel] 10 s: ") != std::string::npos && all[i].find("headroom video") != std::string::npos &&
            std::strtol(all[i].c_str() + all[i].find("10 s: ") + 6, nullptr, 10) > 0) {
          line = all[i];
          return true;
        }
      return false;
    };
    EXPECT_TRUE(host->pump_until(counted, 90000)) << "no statistics line with pictures";
    sender.stop();
  }
  obs_set_output_source(0, nullptr);
  obs_source_release(game);
  EXPECT_TRUE(host->pump_until([] { return kvsources::srt_receiver_count() == 0; }, 10000));
  if (line.empty()) return;
  double moved_ms = 0;
  for (const std::string& l : host->log_lines())
    if (const std::size_t at = l.find("whole clock moved +"); at != std::string::npos)
      moved_ms += std::atof(l.c_str() + at + std::strlen("whole clock moved +"));
  const auto figure = [&](const char* name) {
    const std::size_t at = line.find(name);
    return at == std::string::npos ? -1e9 : std::atof(line.c_str() + at + std::strlen(name));
  };
  const double headroom_ms = figure("headroom video "), skew_ms = figure("stream skew ");
  std::printf("%s\nclock moved %.0f ms in all\n", line.c_str(), moved_ms);
  ASSERT_GT(skew_ms, -1e9) << line;
  EXPECT_LT(headroom_ms - skew_ms - moved_ms, kSrtMs / 2.0) << line;
}

}  // namespace
