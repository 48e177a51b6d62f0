// The standalone camera across users: the camera broker runs as root for an ordinary account U,
// Korvanel --standalone-camera runs as U, paired by the Python gaming PC and fed by the ffmpeg
// command line (1280x720 at 60, then 2560x1080 at 30), and an application's camera, also as U,
// reads the ring through the frame reader. Its pictures must be ffmpeg's own decode (scaled
// nearest where the feed is larger than 1080p) in rate class 60, then 30; with the sound played
// on a sink of the test's own PulseAudio server too, a flash and its click line up. Needs root to
// add the account and switch to it; skipped otherwise.
#include <algorithm>
#include <chrono>
#include <map>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/bridge/camera_ring.h"
#include "platform/named_objects.h"
#include "platform/sound_capture.h"
#include "platform/class_registration.h"
#include "platform/registry.h"
#include "platform/signals.h"
#include "receiver/bridge/rx_block.h"
#include "receiver/bridge/rx_reader.h"
#include "receiver/core/sha.h"
#include "receiver/output/sound_times_test_support.h"
#include "receiver/output/camera_session.h"
#include "receiver/output/playback_engine.h"
#include "testing/accounts.h"
#include "testing/camera_fit.h"
#include "testing/machine_lock.h"
#include "testing/child.h"
#include "testing/live_receiver.h"
#include "testing/notify_listener.h"
#include "testing/pulse_server.h"
#include "testing/sender_start.h"
#include "testing/temp_dir.h"

namespace kvoutput {
namespace {

using Clock = std::chrono::steady_clock;

using kvtest::ensure_user;

std::vector<std::string> as(std::uint32_t uid, std::vector<std::string> argv) {
  return kvtest::as_user(uid, std::move(argv));
}

std::string read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Frame {
  int rate = 0;
  long long time_ns = 0;  // the ring's frame time
  std::string nv12;
};

// Reads `count` pictures of the mode as U: each with the ring's rate class then.
std::vector<Frame> read_camera(const std::string& probe, std::uint32_t uid, const std::string& folder, int w, int h,
                               int fps, int count, const std::function<void()>& feed) {
  kvtest::Child reader(as(uid, {probe, std::to_string(w), std::to_string(h), std::to_string(fps), folder,
                                std::to_string(count), "60"}));
  EXPECT_EQ(reader.read_line(20000).value_or(""), "ready");
  feed();
  std::vector<Frame> out;
  for (;;) {
    const auto line = reader.read_line(60000);
    if (!line || line->rfind("end ", 0) == 0) break;
    std::istringstream in(*line);
    std::string word;
    int n = 0;
    Frame f;
    in >> word >> n >> f.rate >> f.time_ns;
    f.nv12 = read_bytes(folder + "/frame-" + std::to_string(n) + ".nv12");
    out.push_back(std::move(f));
  }
  reader.wait(20000);
  return out;
}

std::string i420_hash(const std::string& nv12, int w, int h) {
  std::string i420 = nv12.substr(0, static_cast<std::size_t>(w) * h);
  std::string u, v;
  for (std::size_t k = static_cast<std::size_t>(w) * h; k + 1 < nv12.size(); k += 2) {
    u += nv12[k];
    v += nv12[k + 1];
  }
  i420 += u + v;
  return kvcore::sha256_soft_hex(i420.data(), i420.size());
}

class CameraFeedCrossUser : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = kvtest::other_accounts_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    // The service-mode names are the machine's: one such test at a time.
    lock_.emplace(kvtest::k_camera_lock);
    ASSERT_TRUE(lock_->held());
    user_ = ensure_user("kvcamuser", false);
    ASSERT_NE(ensure_user("korvanel-cam", true), 0u);
    ASSERT_NE(user_, 0u);
    dir_ = own_.path();
    ASSERT_EQ(kvtest::open_to_other_accounts(dir_), "");
    for (const char* p : {"/receiver/app/Korvanel", "/camera/broker/KorvanelCameraBroker", "/receiver/output/kv_camera_frames"})
      ASSERT_EQ(kvtest::run_program({"/bin/cp", kvtest::build_dir() + p, dir_ + "/"}), 0) << p;
    // The receiver's launcher drops the build's own path and runs the copy U may read.
    std::ofstream(dir_ + "/run-korvanel") << "#!/bin/sh\nshift\nexec " << dir_ << "/Korvanel \"$@\"\n";
    ASSERT_TRUE(kvtest::set_path_mode(dir_ + "/run-korvanel", 0755));
    frames_ = dir_ + "/frames";
    ASSERT_TRUE(kvtest::make_folder_of(frames_, user_));
  }
  // The camera source's class in the receiver's settings store.
  static void register_source(const kvtest::LiveReceiver& rx) {
    kvtest::ScopedEnv config("XDG_CONFIG_HOME", rx.home());
    std::string path;
    for (char c : std::string("/usr/lib/korvanel/KorvanelCam.so")) path += {c, '\0'};
    ASSERT_TRUE(kvos::write_class_value(std::string(kvvc::session::k_source_clsid) + "\\InprocServer32", "", kvos::reg::sz, path + std::string(2, '\0')));
  }
  // The capture filter's class and its entry among the video input devices, as its installation
  // leaves them in the receiver's settings store.
  static void register_filter(const kvtest::LiveReceiver& rx, const std::string& library) {
    kvtest::ScopedEnv config("XDG_CONFIG_HOME", rx.home());
    const auto text = [](const std::string& s) {
      std::string out;
      for (char c : s) out += {c, '\0'};
      return out + std::string(2, '\0');
    };
    ASSERT_TRUE(kvos::write_class_value(std::string(kvvc::session::k_filter_clsid) + "\\InprocServer32", "",
                                        kvos::reg::sz, text(library)));
    ASSERT_TRUE(kvos::write_class_value(std::string(kvvc::session::k_video_input_category) + "\\Instance\\" +
                                            kvvc::session::k_filter_clsid,
                                        "CLSID", kvos::reg::sz, text(kvvc::session::k_filter_clsid)));
  }
  // The receiver's folders become U's own.
  void hand_over(const kvtest::LiveReceiver& rx) {
    ASSERT_EQ(kvtest::run_program({"/bin/chown", "-R", std::to_string(user_) + ":" + std::to_string(user_), rx.home()}), 0);
  }
  std::unique_ptr<kvtest::Child> start_broker(kvtest::NotifyListener& notify) {
    auto broker = std::make_unique<kvtest::Child>(std::vector<std::string>{dir_ + "/KorvanelCameraBroker", std::to_string(user_)},
                                                  std::vector<std::string>{notify.env()});
    EXPECT_EQ(notify.next_status(), "START_PENDING");
    EXPECT_EQ(notify.next_status(), "RUNNING");
    return broker;
  }
  kvtest::LiveReceiverOptions as_user(std::vector<std::string> args) {
    kvtest::LiveReceiverOptions options;
    options.launcher = as(user_, {dir_ + "/run-korvanel"});
    options.extra_args = std::move(args);
    return options;
  }
  void TearDown() override {
    if (!dir_.empty()) kvtest::run_program({"/bin/rm", "-rf", dir_});
    lock_.reset();
  }
  std::uint32_t user_ = 0;
  std::string dir_, frames_;
  kvtest::TempDir own_;
  std::optional<kvtest::MachineLock> lock_;
};

kvtest::SenderOptions feed_of(int width, int height, int rate) {
  kvtest::SenderOptions o;
  o.width = width;
  o.height = height;
  o.rate = rate;
  return o;
}

// A file sent round and round as it is: the sender encodes nothing, so on a busy machine it keeps
// real time where a live encode falls behind and the receiver rightly shows nothing late.
std::unique_ptr<kvtest::FfmpegSender> play_looped(const kvtest::LiveReceiver& rx, const std::string& file) {
  kvtest::SenderOptions o;
  o.input_file = file;
  o.input_args = {"-stream_loop", "-1"};
  return std::make_unique<kvtest::FfmpegSender>(rx.srt_url(), o);
}

TEST_F(CameraFeedCrossUser, ThePicturesReachAnApplicationOfTheUser) {
  kvtest::TempDir feeds;
  const kvtest::SenderOptions a = feed_of(1280, 720, 60), b = feed_of(2560, 1080, 30);
  const std::string file_a = feeds.file("a.ts"), file_b = feeds.file("b.ts");
  ASSERT_TRUE(kvtest::make_feed_file(file_a, a, 4));
  ASSERT_TRUE(kvtest::make_feed_file(file_b, b, 8));
  const std::vector<std::string> hashes_a = kvtest::frame_hashes(file_a);
  ASSERT_GE(hashes_a.size(), 200u);
  const std::set<std::string> known_a(hashes_a.begin(), hashes_a.end());
  // ffmpeg's own decode of the larger feed, luma only, rows 532 to 617 of every picture: the rows
  // that rows 400 to 463 of the camera's 1920x810 picture take, nearest, when 1080 become 810.
  const std::string band = feeds.file("b.yuv");
  // (As yuv420p: "gray" would be stretched to full range.)
  ASSERT_EQ(kvtest::run_ffmpeg({"-i", file_b, "-vf", "crop=2560:86:0:532", "-f", "rawvideo", "-pix_fmt", "yuv420p", band}), 0);
  const std::string ref_b = read_bytes(band);
  const std::size_t plane_b = 2560u * 86 * 3 / 2;  // the luma first
  ASSERT_GE(ref_b.size() / plane_b, 200u);
  const std::uint32_t step = (2560u << 16) / 1920u;

  kvtest::NotifyListener notify;
  const auto broker = start_broker(notify);
  kvtest::LiveReceiver rx("cam-cross", as_user({"--standalone-camera"}));
  register_source(rx);
  hand_over(rx);
  ASSERT_TRUE(rx.start()) << rx.output();
  ASSERT_TRUE(rx.pair_and_login()) << rx.output();
  ASSERT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();

  const std::string probe = dir_ + "/kv_camera_frames";
  std::unique_ptr<kvtest::FfmpegSender> sender;
  const auto send = [&](const std::string& file) {
    // Round and round until the camera has its pictures: on a busy machine the receiver rightly
    // drops late ones, and a single pass of the file may end before enough were on time.
    return [&, file] { sender = play_looped(rx, file); };
  };
  const std::vector<Frame> got_a = read_camera(probe, user_, frames_, 1280, 720, 60, 20, send(file_a));
  sender.reset();
  ASSERT_EQ(got_a.size(), 20u) << rx.output();
  int matched = 0;
  for (const Frame& f : got_a) {
    EXPECT_EQ(f.rate, 60);
    if (known_a.count(i420_hash(f.nv12, 1280, 720))) ++matched;
  }
  EXPECT_GE(matched, 18) << "pictures equal to the command line's own decode";

  ASSERT_TRUE(rx.wait_for("listening again", 30000)) << rx.output();
  const std::vector<Frame> got_b = read_camera(probe, user_, frames_, 1920, 1080, 30, 8, send(file_b));
  sender.reset();
  ASSERT_EQ(got_b.size(), 8u) << rx.output();
  for (const Frame& f : got_b) {
    EXPECT_EQ(f.rate, 30);
    ASSERT_EQ(f.nv12.size(), 1920u * 1080 * 3 / 2);
    // The 1920x810 picture sits in the middle of the 1080p mode, from row 134.
    const auto* y = reinterpret_cast<const std::uint8_t*>(f.nv12.data()) + 134 * 1920;
    double best = 1e9;
    for (std::size_t n = 0; n < ref_b.size() / plane_b; ++n) {
      const auto* r = reinterpret_cast<const std::uint8_t*>(ref_b.data()) + n * plane_b;
      double sum = 0;
      for (int j = 400; j < 464; ++j) {
        const std::uint8_t* src = r + static_cast<std::size_t>(j * 1080 / 810 - 532) * 2560;
        for (int k = 0; k < 1920; ++k) sum += std::abs(int{y[j * 1920 + k]} - int{src[(k * step) >> 16]});
      }
      best = std::min(best, sum / (64.0 * 1920));
    }
    EXPECT_LT(best, 1.0) << "mean luma difference to the command line's decode, taken nearest";
  }

  EXPECT_EQ(rx.stop(), 0) << rx.output();
  EXPECT_EQ(rx.count("Korvanel Game camera: removed"), 1) << rx.output();
  EXPECT_EQ(rx.count("Camera frames published: 0 "), 0) << rx.output();
  EXPECT_EQ(rx.count("Camera frames published: "), 1) << rx.output();
  kvos::ask_process_to_stop(broker->pid());
  EXPECT_EQ(broker->wait(20000), 0);
}

// A negative A/V offset holds the camera's pictures back by its amount: the same feed run twice,
// without and with --av-offset-ms -300, each ring frame time measured against the moment its
// picture left the sender.
TEST_F(CameraFeedCrossUser, ANegativeAvOffsetShowsThePicturesThatMuchLater) {
  kvtest::TempDir feeds;
  const std::string file = feeds.file("a.ts");
  ASSERT_TRUE(kvtest::make_feed_file(file, feed_of(1280, 720, 60), 5));
  const std::vector<std::string> hashes = kvtest::frame_hashes(file);
  ASSERT_GE(hashes.size(), 250u);
  std::map<std::string, std::size_t> index_of;
  for (std::size_t i = 0; i < hashes.size(); ++i) index_of.emplace(hashes[i], i);

  kvtest::NotifyListener notify;
  const auto broker = start_broker(notify);
  const std::string probe = dir_ + "/kv_camera_frames";
  // The median of ring frame time - sending time over the pictures the application got.
  const auto late_ms = [&](const std::string& tag, std::vector<std::string> args) -> double {
    args.insert(args.begin(), "--standalone-camera");
    kvtest::LiveReceiver rx(tag, as_user(args));
    register_source(rx);
    hand_over(rx);
    EXPECT_TRUE(rx.start()) << rx.output();
    EXPECT_TRUE(rx.pair_and_login()) << rx.output();
    EXPECT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();
    const std::string progress = feeds.file(tag + "-progress.txt");
    std::unique_ptr<kvtest::SenderStart> start;
    std::unique_ptr<kvtest::FfmpegSender> sender;
    const std::vector<Frame> got = read_camera(probe, user_, frames_, 1280, 720, 60, 60, [&] {
      start = std::make_unique<kvtest::SenderStart>(progress, 60);
      kvtest::SenderOptions o;
      o.input_file = file;
      o.output_args = {"-progress", progress, "-stats_period", "0.02"};
      sender = std::make_unique<kvtest::FfmpegSender>(rx.srt_url(), o);
    });
    EXPECT_TRUE(sender->sent_all(30000));
    const std::int64_t t0 = start->start_ns();
    EXPECT_NE(t0, 0) << "ffmpeg reported no progress";
    std::vector<double> late;
    for (const Frame& f : got) {
      const auto it = index_of.find(i420_hash(f.nv12, 1280, 720));
      if (it == index_of.end()) continue;
      late.push_back(static_cast<double>(f.time_ns - t0 - static_cast<std::int64_t>(it->second) * 1'000'000'000 / 60) / 1e6);
    }
    EXPECT_GE(late.size(), 50u) << "pictures equal to the command line's own decode\n" << rx.output();
    EXPECT_EQ(rx.stop(), 0) << rx.output();
    if (late.empty()) return 0;
    std::sort(late.begin(), late.end());
    std::printf("%s: ring frame time - sending time: median %.1f ms (%.1f to %.1f, %zu pictures)\n", tag.c_str(),
                late[late.size() / 2], late.front(), late.back(), late.size());
    return late[late.size() / 2];
  };
  const double plain = late_ms("cam-offset-0", {});
  const double held = late_ms("cam-offset-300", {"--av-offset-ms", "-300"});
  std::printf("--av-offset-ms -300 puts the pictures %.1f ms later\n", held - plain);
  EXPECT_NEAR(held - plain, 300.0, 1000.0 / 60) << "within a frame";
  kvos::ask_process_to_stop(broker->pid());
  EXPECT_EQ(broker->wait(20000), 0);
}

// The writer's beats as an application of U sees them: "header RATE HEARTBEAT" lines for `seconds`.
std::vector<std::pair<int, long long>> beats(const std::string& probe, std::uint32_t uid, int seconds) {
  // Nothing is written while it only watches the beats: its own folder stands for the frames' one.
  kvtest::Child watcher(as(uid, {probe, "64", "32", "30", probe.substr(0, probe.rfind('/')), "0", std::to_string(seconds)}));
  std::vector<std::pair<int, long long>> out;
  while (const auto line = watcher.read_line(seconds * 1000 + 20000)) {
    if (line->rfind("end ", 0) == 0) break;
    std::istringstream in(*line);
    std::string word;
    int rate = 0;
    long long beat = 0;
    if (in >> word >> rate >> beat && word == "header") out.emplace_back(rate, beat);
  }
  watcher.wait(20000);
  return out;
}

TEST_F(CameraFeedCrossUser, TheObsRoleBeatsOnlyWithTheClass) {
  kvtest::NotifyListener notify;
  const auto broker = start_broker(notify);
  const std::string probe = dir_ + "/kv_camera_frames";
  {
    kvtest::LiveReceiver rx("cam-beacon", as_user({}));
    register_source(rx);
    hand_over(rx);
    ASSERT_TRUE(rx.start()) << rx.output();
    const auto seen = beats(probe, user_, 2);
    ASSERT_GE(seen.size(), 5u) << rx.output();
    for (const auto& b : seen) EXPECT_EQ(b.first, -1) << "idle beats only";
    EXPECT_GT(seen.back().second, seen.front().second);
    EXPECT_EQ(rx.stop(), 0) << rx.output();
    EXPECT_EQ(rx.count("Camera frames published: 0 (not published: {"), 1) << rx.output();
    EXPECT_EQ(rx.count("Korvanel Game camera:"), 0) << "no session camera in the OBS role";
  }
  {
    kvtest::LiveReceiver rx("cam-no-beacon", as_user({}));
    hand_over(rx);
    ASSERT_TRUE(rx.start()) << rx.output();
    EXPECT_TRUE(beats(probe, user_, 2).empty()) << "no writer without the class";
    EXPECT_EQ(rx.stop(), 0) << rx.output();
    EXPECT_EQ(rx.count("Camera frames published"), 0) << rx.output();
  }
  kvos::ask_process_to_stop(broker->pid());
  EXPECT_EQ(broker->wait(20000), 0);
}

// The first sample of each click: where the sound rises above a tenth of full scale at least half
// a second after the click before (the clicks come once a second, silence between).
std::vector<std::size_t> click_onsets(const std::vector<float>& left, int rate) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (std::fabs(left[i]) < 0.1f) continue;
    if (out.empty() || i - out.back() > static_cast<std::size_t>(rate / 2)) out.push_back(i);
  }
  return out;
}

// The due times of the clicks in the feed block's newest 1.9 s of game sound.
std::vector<std::int64_t> ring_clicks(const kvbridge::RxBlock* block) {
  return game_ring_due_times(block, 91200, [](const std::vector<float>& left) {
    std::vector<std::size_t> found = click_onsets(left, 48000);
    // A click cut by the start of the stretch has no onset in it.
    found.erase(std::remove(found.begin(), found.end(), std::size_t{0}), found.end());
    return found;
  });
}

// Adds the clicks not yet in `to` (the same click seen again lies within a few samples).
void add_clicks(std::vector<std::int64_t>& to, const std::vector<std::int64_t>& from) {
  for (std::int64_t t : from)
    if (std::none_of(to.begin(), to.end(), [t](std::int64_t u) { return std::llabs(t - u) < 100'000'000; })) to.push_back(t);
}

// The median of the distances from each flash to the nearest of `times` within -200..+700 ms.
double median_after(const std::vector<std::int64_t>& flashes, const std::vector<std::int64_t>& times, std::size_t& pairs) {
  std::vector<double> d;
  for (std::int64_t f : flashes) {
    double best = 1e9;
    for (std::int64_t t : times) {
      const double ms = static_cast<double>(t - f) / 1e6;
      if (ms > -200 && ms < 700 && std::fabs(ms) < std::fabs(best)) best = ms;
    }
    if (best < 1e8) d.push_back(best);
  }
  pairs = d.size();
  if (d.empty()) return 1e9;
  std::sort(d.begin(), d.end());
  return d[d.size() / 2];
}

// Sound and picture together without OBS: a feed flashing white and clicking at the same moment
// once a second, Korvanel --standalone-camera --standalone-playback on a sink of a PulseAudio
// server of the test's own, an application of U reading the camera and the sink's monitor
// recorded meanwhile. The camera's ring frame times of the flashes are the times the pictures are
// shown; the clicks are compared with them twice: their due times in the feed block (the stream
// times the sound output plays by) and their moments in the recording.
TEST_F(CameraFeedCrossUser, AFlashAndItsClickLineUpAndAPositiveOffsetDelaysTheClick) {
  kvtest::TempDir feeds;
  const std::string file = feeds.file("flash-click.ts");
  ASSERT_EQ(kvtest::run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:size=320x180:rate=60", "-f", "lavfi", "-i",
                                "aevalsrc=if(lt(mod(t\\,1)\\,0.02)\\,0.5*sin(2*PI*1000*t)\\,0):s=48000", "-vf",
                                "geq=lum='if(lt(mod(T,1),0.1),235,16)':cb=128:cr=128", "-t", "14", "-map", "0:v",
                                "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g",
                                "60", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-b:a", "128k", "-f", "mpegts",
                                file},
                               120000),
            0);
  kvtest::PulseServer server;
  ASSERT_TRUE(server.ready()) << server.why();
  ASSERT_TRUE(server.add_null_sink("out", "s16le", 2, 48000));
  // U reaches the server's socket (anonymous access) through the server's own two folders.
  const std::string socket = server.address().substr(std::strlen("unix:"));
  const std::string runtime = socket.substr(0, socket.rfind('/'));
  ASSERT_TRUE(kvtest::set_path_mode(socket, 0777));
  ASSERT_TRUE(kvtest::set_path_mode(runtime, 0755));
  ASSERT_TRUE(kvtest::set_path_mode(runtime.substr(0, runtime.rfind('/')), 0755));
  kvtest::NotifyListener notify;
  const auto broker = start_broker(notify);
  const std::string probe = dir_ + "/kv_camera_frames";

  struct Measured {
    double due_ms = 1e9, heard_ms = 1e9;
  };
  const auto measure = [&](const std::string& tag, std::vector<std::string> extra) {
    Measured m;
    std::vector<std::string> args = {"--standalone-camera", "--standalone-playback", "--playback-endpoint", "out"};
    args.insert(args.end(), extra.begin(), extra.end());
    kvtest::LiveReceiverOptions options = as_user(args);
    options.extra_env = {"PULSE_SERVER=" + server.address()};
    kvtest::LiveReceiver rx(tag, options);
    register_source(rx);
    hand_over(rx);
    EXPECT_TRUE(rx.start()) << rx.output();
    EXPECT_TRUE(rx.pair_and_login()) << rx.output();
    EXPECT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();
    auto capture = kvos::sound_capture_system_at(server.address())->open_capture("out.monitor");
    EXPECT_NE(capture, nullptr);
    if (!capture) return m;
    // The sink's left channel, each sample with its time, while the camera is read.
    std::vector<float> sink;
    std::vector<std::int64_t> sink_ns;
    std::atomic<bool> done{false};
    std::thread recorder;
    std::unique_ptr<kvtest::FfmpegSender> sender;
    std::vector<std::int64_t> due;
    const kvbridge::RxBlock* block = nullptr;
    kvos::SharedMapping feed_view;
    const std::vector<Frame> got = read_camera(probe, user_, frames_, 320, 180, 60, 300, [&] {
      kvtest::SenderOptions o;
      o.input_file = file;
      sender = std::make_unique<kvtest::FfmpegSender>(rx.srt_url(), o);
      EXPECT_TRUE(rx.wait_for("arriving", 20000)) << rx.output();
      // The feed block is U's: taken as U's own.
      for (int k = 0; k < 200 && !feed_view.valid(); ++k) {
        feed_view = kvos::SharedMapping::open_owned(std::string(kvbridge::kRxBlockPrefix) + rx.name(), false, user_, true);
        if (!feed_view.valid()) rx.wait_for("never printed", 50);
      }
      if (feed_view.valid() && feed_view.size() >= kvbridge::kRxMainSize)
        block = static_cast<const kvbridge::RxBlock*>(feed_view.data());
      recorder = std::thread([&] {
        kvos::SoundBlock b;
        std::size_t looked = 0;
        while (!done.load() && sink.size() < 30u * 48000) {
          // The feed block's clicks, each second for the two before.
          if (block && sink.size() >= looked + 48000) {
            looked = sink.size();
            add_clicks(due, ring_clicks(block));
          }
          if (capture->read(b, 20000) != kvos::kSoundOk) break;
          append_timed_left(b, capture->format(), sink, sink_ns);
        }
      });
    });
    done = true;
    capture->interrupt();
    if (recorder.joinable()) recorder.join();
    // The last two seconds' clicks, taken while the feed still plays.
    if (block) add_clicks(due, ring_clicks(block));
    std::vector<std::int64_t> flashes;
    bool was_bright = true;  // a flash cut by the start of the reading has no onset in it
    for (const Frame& f : got) {
      double sum = 0;
      for (std::size_t i = 0; i < 320u * 180 && i < f.nv12.size(); ++i) sum += static_cast<std::uint8_t>(f.nv12[i]);
      const bool bright = sum / (320.0 * 180) > 128;
      if (bright && !was_bright) flashes.push_back(f.time_ns);
      was_bright = bright;
    }
    std::vector<std::int64_t> heard;
    for (std::size_t s : click_onsets(sink, 48000))
      if (s > 0) heard.push_back(sink_ns[s]);
    std::size_t due_pairs = 0, heard_pairs = 0;
    m.due_ms = median_after(flashes, due, due_pairs);
    m.heard_ms = median_after(flashes, heard, heard_pairs);
    std::printf("%s: %zu pictures, %zu flashes; clicks due %.1f ms after their flash (%zu), heard %.1f ms after (%zu)\n",
                tag.c_str(), got.size(), flashes.size(), m.due_ms, due_pairs, m.heard_ms, heard_pairs);
    EXPECT_GE(due_pairs, 3u) << rx.output();
    EXPECT_GE(heard_pairs, 3u) << rx.output();
    EXPECT_EQ(rx.count("camera broker"), 0) << "a broker runs, started by no unit: " << rx.output();
    sender.reset();
    EXPECT_EQ(rx.stop(), 0) << rx.output();
    return m;
  };
  const Measured plain = measure("av-0", {});
  const Measured later = measure("av-300", {"--av-offset-ms", "300"});
  std::printf("--av-offset-ms 300 plays the click %.1f ms later\n", later.heard_ms - plain.heard_ms);
  // The due times are the receiver's own schedule and hold to the sample. What the sink plays is
  // the playback engine's: it follows the timeline by a slow speed correction and jumps back only
  // past its resync distance, so on a busy machine each run's sound may stand that far off its due
  // time (seen: 24 ms in one run of two). A lost or doubled offset is still ten times further.
  EXPECT_NEAR(plain.due_ms, 0, 20) << "the click's due time against its flash's ring frame time";
  EXPECT_NEAR(later.due_ms, 0, 20) << "a positive offset leaves the pictures as they are";
  EXPECT_NEAR(plain.heard_ms, plain.due_ms, k_playback_resync_ms) << "the recorded click against its due time";
  EXPECT_NEAR(later.heard_ms, later.due_ms + 300, k_playback_resync_ms) << "the recorded click, 300 ms later";
  EXPECT_NEAR(later.heard_ms - plain.heard_ms, 300, k_playback_resync_ms);
  kvos::ask_process_to_stop(broker->pid());
  EXPECT_EQ(broker->wait(20000), 0);
}

namespace camclient {

struct Line {
  bool ok = false;
  std::string slate;
  long long time = 0, duration = 0, mono_ms = 0;
  int centre_y = -1, edge_y = -1, edge_u = -1, edge_v = -1;
};

// One "sample ..." line of kv-camclient.
Line parse(const std::string& s) {
  Line l;
  if (s.rfind("sample ", 0) != 0) return l;
  auto field = [&](const char* key) {
    const std::size_t at = s.find(key);
    return at == std::string::npos ? std::string() : s.substr(at + std::strlen(key), s.find(' ', at) - at - std::strlen(key));
  };
  l.slate = field(" slate=");
  l.time = std::atoll(field(" time=").c_str());
  l.duration = std::atoll(field(" duration=").c_str());
  l.mono_ms = std::atoll(field(" mono_ms=").c_str());
  l.centre_y = std::atoi(field(" centre=").c_str());
  std::sscanf(field(" edge=").c_str(), "%d,%d,%d", &l.edge_y, &l.edge_u, &l.edge_v);
  l.ok = true;
  return l;
}

// The span in ms of the sample times of the client's next `n` samples; -1 when it stopped early.
double span_ms(kvtest::Child& c, int n) {
  long long first = 0, last = 0;
  for (int i = 0; i < n; ++i) {
    const auto s = c.read_line(20000);
    const Line l = s ? parse(*s) : Line();
    if (!l.ok) return -1;
    (i == 0 ? first : last) = l.time;
  }
  return static_cast<double>(last - first) / 10'000.0;
}

// Samples paced at `fps`: n samples span at least n - 3 periods (a late worker never bursts to
// catch up; one period for a late first sample, one for the time each takes to make), and at
// most three times the n - 1 periods, a margin for a machine busy with other tests.
void expect_pace(kvtest::Child& c, int fps, int n) {
  const double period = 1000.0 / fps, span = span_ms(c, n);
  if (span < 0) {
    ADD_FAILURE() << "the client " << (c.output_closed() ? "ended" : "gave nothing for 20 s") << " before " << n
                  << " more samples at " << fps << " per second";
    return;
  }
  std::printf("%d samples at %d per second span %.1f ms\n", n, fps, span);
  EXPECT_GE(span, (n - 3) * period) << "faster than " << fps << " per second";
  EXPECT_LE(span, 3 * (n - 1) * period) << "far slower than " << fps << " per second";
}

long long mono_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace camclient

// The test camera application as U opens "Korvanel Game" through its registered library, in each
// mode, while ffmpeg feeds Korvanel: pictures with black bars left and right of the 4:3 feed;
// the sender gone: the first slate; Korvanel stopped: gone from the list, an open client goes on
// with the slate and never fails.
TEST_F(CameraFeedCrossUser, TheTestCameraAppReadsKorvanelGameInEachMode) {
  for (const char* p : {"/testing/tools/kv-camclient", "/camera/mf/libKorvanelCam.so"})
    ASSERT_EQ(kvtest::run_program({"/bin/cp", kvtest::build_dir() + p, dir_ + "/"}), 0) << p;
  kvtest::NotifyListener notify;
  const auto broker = start_broker(notify);
  kvtest::LiveReceiver rx("cam-client", as_user({"--standalone-camera"}));
  {
    kvtest::ScopedEnv config("XDG_CONFIG_HOME", rx.home());
    std::string path;
    for (char c : dir_ + "/libKorvanelCam.so") path += {c, '\0'};
    ASSERT_TRUE(kvos::write_class_value(std::string(kvvc::session::k_source_clsid) + "\\InprocServer32", "", kvos::reg::sz, path + std::string(2, '\0')));
  }
  hand_over(rx);
  ASSERT_TRUE(rx.start()) << rx.output();
  ASSERT_TRUE(rx.pair_and_login()) << rx.output();
  ASSERT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + rx.home()};
  const std::string client = dir_ + "/kv-camclient";
  {
    kvtest::Child list(as(user_, {client, "--list"}), env);
    bool listed = false;
    while (auto l = list.read_line(20000)) listed = listed || l->find("camera \"Korvanel Game\"") == 0;
    EXPECT_TRUE(listed);
    EXPECT_EQ(list.wait(20000), 0);
  }
  // The feeds are files played round and round, so the test knows every picture sent: the
  // command line's decode of each, fitted into the mode (4:3 in 16:9) or as it is (same size).
  kvtest::TempDir feeds;
  const std::string file_4x3 = feeds.file("4x3.ts"), file_hd = feeds.file("hd60.ts"), raw = feeds.file("4x3.yuv");
  ASSERT_TRUE(kvtest::make_feed_file(file_4x3, feed_of(640, 480, 30), 2));
  ASSERT_TRUE(kvtest::make_feed_file(file_hd, feed_of(1280, 720, 60), 2));
  ASSERT_EQ(kvtest::run_ffmpeg({"-i", file_4x3, "-map", "0:v", "-vsync", "passthrough", "-f", "rawvideo", "-pix_fmt",
                                "yuv420p", raw}),
            0);
  std::set<std::string> fitted[2];  // modes 0 and 1
  {
    const std::string decoded = read_bytes(raw);
    const std::size_t frame = 640u * 480 * 3 / 2;
    ASSERT_GE(decoded.size() / frame, 50u);
    for (std::size_t n = 0; n < decoded.size() / frame; ++n) {
      const std::string one = decoded.substr(n * frame, frame);
      for (int m = 0; m < 2; ++m) {
        const std::string nv12 = kvtest::fit_nearest(one, 640, 480, m ? 1920 : 1280, m ? 1080 : 720);
        fitted[m].insert(kvcore::sha256_soft_hex(nv12.data(), nv12.size()));
      }
    }
  }
  const std::vector<std::string> hd_hashes = kvtest::frame_hashes(file_hd);
  const std::set<std::string> hd_known(hd_hashes.begin(), hd_hashes.end());
  ASSERT_GE(hd_known.size(), 100u);
  // The client's dump of `count` samples in `mode`: the pictures among them (slates left out, at
  // least `count` - 1 pictures), each as the dump holds it.
  const auto dumped = [&](int mode, int count) {
    const int w = mode % 2 ? 1920 : 1280, h = w * 9 / 16;
    const std::string dump = frames_ + "/dump-" + std::to_string(mode) + ".nv12";
    kvtest::Child c(as(user_, {client, "--mode", std::to_string(mode), "--count", std::to_string(count), "--dump", dump}),
                    env);
    std::vector<bool> picture;
    while (auto l = c.read_line(20000)) {
      const camclient::Line line = camclient::parse(*l);
      if (line.ok) picture.push_back(line.slate == "none");
    }
    EXPECT_EQ(c.wait(20000), 0);
    const std::string bytes = read_bytes(dump);
    const std::size_t size = static_cast<std::size_t>(w) * h * 3 / 2;
    EXPECT_EQ(bytes.size(), picture.size() * size);
    std::vector<std::string> out;
    for (std::size_t n = 0; n < picture.size() && (n + 1) * size <= bytes.size(); ++n)
      if (picture[n]) out.push_back(bytes.substr(n * size, size));
    EXPECT_GE(out.size() + 1, static_cast<std::size_t>(count)) << "pictures among the dumped samples";
    return out;
  };
  auto sender = play_looped(rx, file_4x3);
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    const int w = mode % 2 ? 1920 : 1280;
    kvtest::Child c(as(user_, {client, "--mode", std::to_string(mode), "--count", "600"}), env);
    ASSERT_EQ(c.read_line(20000).value_or(""), "opened " + std::to_string(w) + "x" + std::to_string(w * 9 / 16) + " at " +
                                                    (mode < 2 ? "30" : "60"));
    camclient::Line pic;
    while (auto l = c.read_line(20000)) {
      pic = camclient::parse(*l);
      ASSERT_TRUE(pic.ok) << *l;
      if (pic.slate == "none") break;
    }
    ASSERT_EQ(pic.slate, "none") << rx.output();
    EXPECT_EQ(pic.duration, 333'333) << "a 30 fps sender paces every mode at 30";
    EXPECT_EQ(pic.edge_y, 16) << "black bars left and right of the 4:3 picture";
    EXPECT_EQ(pic.edge_u, 128);
    EXPECT_EQ(pic.edge_v, 128);
    if (mode == 2) camclient::expect_pace(c, 30, 31);  // a 60 mode with a 30 fps writer
    c.kill_now();
  }
  // Byte for byte: every dumped picture is the command line's decode of a sent picture, fitted.
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode);
    int matched = 0;
    const std::vector<std::string> pictures = dumped(mode, 6);
    for (const std::string& p : pictures) matched += fitted[mode].count(kvcore::sha256_soft_hex(p.data(), p.size()));
    std::printf("mode %d: %d of %zu dumped pictures are the decode fitted, byte for byte\n", mode, matched, pictures.size());
    EXPECT_GE(matched, 5) << "pictures equal to the command line's decode fitted into the mode";
  }
  // A dump of raw NV12 samples is read by ffmpeg as the same pictures: its mean luma agrees.
  {
    const std::string dump = frames_ + "/dump.nv12", stats = frames_ + "/stats.txt";
    kvtest::Child c(as(user_, {client, "--mode", "0", "--count", "3", "--dump", dump}), env);
    while (c.read_line(20000)) {
    }
    ASSERT_EQ(c.wait(20000), 0);
    const std::string bytes = read_bytes(dump);
    ASSERT_EQ(bytes.size(), 3u * 1280 * 720 * 3 / 2);
    double sum = 0;
    for (std::size_t i = 0; i < 1280u * 720; ++i) sum += static_cast<unsigned char>(bytes[i]);
    ASSERT_EQ(kvtest::run_ffmpeg({"-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1280x720", "-i", dump, "-frames:v", "1",
                                  "-vf", "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=" + stats, "-f",
                                  "null", "-"}),
              0);
    const std::string text = read_bytes(stats);
    const std::size_t at = text.find("lavfi.signalstats.YAVG=");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NEAR(std::atof(text.c_str() + at + 23), sum / (1280.0 * 720), 0.5);
  }
  // A 60 fps sender: 60 samples a second in a 60 mode.
  sender.reset();
  ASSERT_TRUE(rx.wait_for("listening again", 30000)) << rx.output();
  sender = play_looped(rx, file_hd);
  {
    kvtest::Child c(as(user_, {client, "--mode", "2", "--count", "900"}), env);
    ASSERT_EQ(c.read_line(20000).value_or(""), "opened 1280x720 at 60");
    camclient::Line pic;
    while (auto l = c.read_line(20000)) {
      pic = camclient::parse(*l);
      if (pic.slate == "none" && pic.duration == 166'666) break;
    }
    EXPECT_EQ(pic.slate, "none");
    EXPECT_EQ(pic.duration, 166'666) << rx.output();
    camclient::expect_pace(c, 60, 61);
    c.kill_now();
  }
  // The feed's own size: each picture is an exact copy of the command line's decode.
  {
    int matched = 0;
    const std::vector<std::string> pictures = dumped(2, 6);
    for (const std::string& p : pictures) matched += hd_known.count(i420_hash(p, 1280, 720));
    std::printf("mode 2: %d of %zu dumped pictures are copies of the decode\n", matched, pictures.size());
    EXPECT_GE(matched, 5) << "pictures equal to the command line's decode";
  }
  // The sender gone: the reader gives up the last picture and the slate follows.
  kvtest::Child c(as(user_, {client, "--mode", "0", "--count", "0", "--timeout", "3000"}), env);
  ASSERT_EQ(c.read_line(20000).value_or(""), "opened 1280x720 at 30");
  camclient::Line l;
  while (auto s = c.read_line(20000)) {
    l = camclient::parse(*s);
    if (l.slate == "none") break;
  }
  ASSERT_EQ(l.slate, "none");
  const long long killed = camclient::mono_ms_now();
  sender.reset();
  while (auto s = c.read_line(20000)) {
    l = camclient::parse(*s);
    if (l.slate != "none") break;
  }
  EXPECT_EQ(l.slate, "0") << "no writer picture: the first slate, byte-exact with the slate cache";
  std::printf("slate %lld ms after the sender stopped\n", l.mono_ms - killed);
  EXPECT_LE(l.mono_ms - killed, 500) << "the slate within 500 ms of the sender's end";

  // Korvanel stopped: no longer listed; the open client goes on with slates.
  EXPECT_EQ(rx.stop(), 0) << rx.output();
  {
    kvtest::Child list(as(user_, {client, "--list"}), env);
    bool listed = false;
    while (auto s = list.read_line(20000)) listed = listed || s->find("camera \"Korvanel Game\"") == 0;
    EXPECT_FALSE(listed);
    list.wait(20000);
  }
  for (int i = 0; i < 10; ++i) {
    auto s = c.read_line(20000);
    ASSERT_TRUE(s) << "the open client never fails";
    l = camclient::parse(*s);
    EXPECT_TRUE(l.slate == "0" || l.slate == "1") << *s;
  }
  c.kill_now();
  kvos::ask_process_to_stop(broker->pid());
  EXPECT_EQ(broker->wait(20000), 0);
}

// In the OBS role Korvanel lists no camera but beats idle in the ring: an application that opens the
// camera library itself gets the second slate, "Turn on Without OBS in the Korvanel dock".
TEST_F(CameraFeedCrossUser, InTheObsRoleTheCameraShowsTheWithoutObsSlate) {
  for (const char* p : {"/testing/tools/kv-camclient", "/camera/mf/libKorvanelCam.so", "/camera/ds/libKorvanelCamDS.so"})
    ASSERT_EQ(kvtest::run_program({"/bin/cp", kvtest::build_dir() + p, dir_ + "/"}), 0) << p;
  kvtest::NotifyListener notify;
  const auto broker = start_broker(notify);
  kvtest::LiveReceiver rx("cam-obs-slate", as_user({}));
  register_source(rx);
  hand_over(rx);
  ASSERT_TRUE(rx.start()) << rx.output();
  // The camera library opened by itself, and the capture filter in a capture graph.
  const std::vector<std::string> clients[] = {
      {dir_ + "/kv-camclient", "--library", dir_ + "/libKorvanelCam.so", "--mode", "1", "--count", "300"},
      {dir_ + "/kv-camclient", "--directshow", "--library", dir_ + "/libKorvanelCamDS.so", "--mode", "1", "--count", "300"}};
  for (const std::vector<std::string>& args : clients) {
    SCOPED_TRACE(args[1]);
    kvtest::Child c(as(user_, args));
    ASSERT_EQ(c.read_line(20000).value_or(""), "opened 1920x1080 at 30");
    camclient::Line l;
    while (auto s = c.read_line(20000)) {
      l = camclient::parse(*s);
      ASSERT_TRUE(l.ok) << *s;
      if (l.slate == "1") break;
    }
    EXPECT_EQ(l.slate, "1") << rx.output();
    c.kill_now();
  }
  EXPECT_EQ(rx.stop(), 0) << rx.output();
  kvos::ask_process_to_stop(broker->pid());
  EXPECT_EQ(broker->wait(20000), 0);
}

// A capture application as U finds the capture filter through its registration and captures
// "Korvanel Game" in each mode while ffmpeg feeds Korvanel: pictures at the writer's pace (60 only
// with a 60 fps writer in a 60 mode), stamped by the graph's clock; the sender gone: the first
// slate; the broker gone: black or slate, never an error.
TEST_F(CameraFeedCrossUser, ACaptureGraphTakesKorvanelGameThroughTheFilter) {
  for (const char* p : {"/testing/tools/kv-camclient", "/camera/mf/libKorvanelCam.so", "/camera/ds/libKorvanelCamDS.so"})
    ASSERT_EQ(kvtest::run_program({"/bin/cp", kvtest::build_dir() + p, dir_ + "/"}), 0) << p;
  kvtest::NotifyListener notify;
  const auto broker = start_broker(notify);
  kvtest::LiveReceiver rx("cam-filter", as_user({"--standalone-camera"}));
  register_source(rx);
  register_filter(rx, dir_ + "/libKorvanelCamDS.so");
  hand_over(rx);
  ASSERT_TRUE(rx.start()) << rx.output();
  ASSERT_TRUE(rx.pair_and_login()) << rx.output();
  ASSERT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + rx.home()};
  kvtest::TempDir feeds;
  const std::string file_4x3 = feeds.file("4x3.ts"), file_hd = feeds.file("hd60.ts");
  ASSERT_TRUE(kvtest::make_feed_file(file_4x3, feed_of(640, 480, 30), 2));
  ASSERT_TRUE(kvtest::make_feed_file(file_hd, feed_of(1280, 720, 60), 2));
  const auto capture = [&](int mode, const char* count) {
    std::vector<std::string> args = {dir_ + "/kv-camclient", "--directshow", "--count", count};
    if (mode >= 0) args.insert(args.end(), {"--mode", std::to_string(mode)});
    return std::make_unique<kvtest::Child>(as(user_, args), env);
  };
  const auto opened = [](int mode) {
    const int w = mode % 2 ? 1920 : 1280;
    return "opened " + std::to_string(w) + "x" + std::to_string(w * 9 / 16) + " at " + (mode < 2 ? "30" : "60");
  };
  // The first picture sample, skipping the slates before the feed arrives. A client whose samples
  // run out first is a failure that says which slates it saw, with the receiver's log, so that a
  // stalled feed can be told from a reader that never found the pictures.
  const auto first_picture = [&rx](kvtest::Child& c, long long min_duration) {
    camclient::Line pic;
    std::map<std::string, int> slates;
    while (auto l = c.read_line(20000)) {
      pic = camclient::parse(*l);
      if (!pic.ok) {
        ADD_FAILURE() << *l;
        return pic;
      }
      if (pic.slate == "none" && pic.duration >= min_duration) return pic;
      ++slates[pic.slate + (pic.slate == "none" ? " (too short)" : "")];
    }
    std::string seen;
    for (const auto& [kind, n] : slates) seen += " " + std::to_string(n) + " x slate=" + kind;
    ADD_FAILURE() << "the client's samples ended before a picture (" << (c.output_closed() ? "it ended" : "20 s wait")
                  << "):" << seen << "\n" << rx.output();
    pic.ok = false;
    pic.slate = "(no picture)";
    return pic;
  };
  {
    auto sender = play_looped(rx, file_4x3);
    for (int mode = 0; mode < 4; ++mode) {
      SCOPED_TRACE(mode);
      auto c = capture(mode, "600");
      ASSERT_EQ(c->read_line(20000).value_or(""), opened(mode));
      const camclient::Line pic = first_picture(*c, 0);
      ASSERT_EQ(pic.slate, "none") << rx.output();
      EXPECT_EQ(pic.duration, 333'333) << "a 30 fps sender paces every mode at 30";
      EXPECT_EQ(pic.edge_y, 16) << "black bars left and right of the 4:3 picture";
      EXPECT_EQ(pic.edge_u, 128);
      EXPECT_EQ(pic.edge_v, 128);
      if (mode == 2) camclient::expect_pace(*c, 30, 31);  // a 60 mode with a 30 fps writer
      c->kill_now();
    }
    // No mode chosen: the filter's own first, 1920x1080 at 30.
    auto c = capture(-1, "1");
    EXPECT_EQ(c->read_line(20000).value_or(""), opened(1));
    EXPECT_EQ(c->wait(20000), 0);
    sender.reset();
    ASSERT_TRUE(rx.wait_for("listening again", 30000)) << rx.output();
  }
  {
    auto sender = play_looped(rx, file_hd);
    auto c = capture(2, "900");
    ASSERT_EQ(c->read_line(20000).value_or(""), opened(2));
    const camclient::Line pic = first_picture(*c, 166'666);
    EXPECT_EQ(pic.slate, "none");
    EXPECT_EQ(pic.duration, 166'666) << rx.output();
    camclient::expect_pace(*c, 60, 61);
    c->kill_now();
    // The same writer in a 30 mode: 30 a second.
    c = capture(0, "300");
    ASSERT_EQ(c->read_line(20000).value_or(""), opened(0));
    EXPECT_EQ(first_picture(*c, 0).duration, 333'333);
    camclient::expect_pace(*c, 30, 31);
    c->kill_now();
    // The sender gone: the reader gives up the last picture and the first slate follows.
    c = capture(0, "0");
    ASSERT_EQ(c->read_line(20000).value_or(""), opened(0));
    ASSERT_EQ(first_picture(*c, 0).slate, "none");
    const long long killed = camclient::mono_ms_now();
    sender.reset();
    camclient::Line l;
    while (auto s = c->read_line(20000)) {
      l = camclient::parse(*s);
      if (l.slate != "none") break;
    }
    EXPECT_EQ(l.slate, "0") << "no writer picture: the first slate, byte-exact with the slate cache";
    std::printf("slate %lld ms after the sender stopped\n", l.mono_ms - killed);
    EXPECT_LE(l.mono_ms - killed, 500) << "the slate within 500 ms of the sender's end";
    c->kill_now();
  }
  EXPECT_EQ(rx.stop(), 0) << rx.output();
  kvos::ask_process_to_stop(broker->pid());
  EXPECT_EQ(broker->wait(20000), 0);
  // Without a broker the graph still runs: black or a slate in every sample, never an error.
  auto c = capture(1, "10");
  ASSERT_EQ(c->read_line(20000).value_or(""), opened(1));
  int samples = 0;
  while (auto s = c->read_line(20000)) {
    const camclient::Line l = camclient::parse(*s);
    ASSERT_TRUE(l.ok) << *s;
    EXPECT_TRUE(l.slate != "none" || (l.centre_y == 16 && l.edge_y == 16)) << *s;
    ++samples;
  }
  EXPECT_EQ(samples, 10);
  EXPECT_EQ(c->wait(20000), 0);
}

// The broker restarted under a running camera: the open application gets pictures again, with
// slates in between and never an error.
TEST_F(CameraFeedCrossUser, AfterABrokerRestartTheCameraAppGetsPicturesAgain) {
  for (const char* p : {"/testing/tools/kv-camclient", "/camera/mf/libKorvanelCam.so"})
    ASSERT_EQ(kvtest::run_program({"/bin/cp", kvtest::build_dir() + p, dir_ + "/"}), 0) << p;
  kvtest::NotifyListener notify;
  auto broker = start_broker(notify);
  kvtest::LiveReceiver rx("cam-restart", as_user({"--standalone-camera"}));
  register_source(rx);
  hand_over(rx);
  ASSERT_TRUE(rx.start()) << rx.output();
  ASSERT_TRUE(rx.pair_and_login()) << rx.output();
  ASSERT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();
  kvtest::FfmpegSender sender(rx.srt_url(), feed_of(640, 480, 30));
  // No mode chosen: the camera's current one, the first.
  kvtest::Child c(as(user_, {dir_ + "/kv-camclient", "--library", dir_ + "/libKorvanelCam.so", "--count", "0"}));
  ASSERT_EQ(c.read_line(20000).value_or(""), "opened 1280x720 at 30");
  // The first picture sample the client took at or after `since_ms` (its earlier lines are old).
  auto until_picture = [&](long long since_ms) {
    camclient::Line l;
    while (auto s = c.read_line(20000)) {
      l = camclient::parse(*s);
      if (!l.ok || (l.slate == "none" && l.mono_ms >= since_ms)) break;
    }
    return l;
  };
  ASSERT_EQ(until_picture(0).slate, "none") << rx.output();
  kvos::ask_process_to_stop(broker->pid());
  EXPECT_EQ(broker->wait(20000), 0);
  EXPECT_EQ(notify.next_status(), "STOP_PENDING");
  EXPECT_EQ(notify.next_status(), "STOPPED 0");
  broker = start_broker(notify);
  const long long restarted = camclient::mono_ms_now();
  const camclient::Line back = until_picture(restarted);
  ASSERT_TRUE(back.ok) << "the open client never fails";
  EXPECT_EQ(back.slate, "none") << rx.output();
  std::printf("pictures again %lld ms after the broker's restart\n", back.mono_ms - restarted);
  EXPECT_LE(back.mono_ms - restarted, 500) << "pictures again within 500 ms of the broker's return";
  c.kill_now();
  EXPECT_EQ(rx.stop(), 0) << rx.output();
  kvos::ask_process_to_stop(broker->pid());
  EXPECT_EQ(broker->wait(20000), 0);
}

}  // namespace
}  // namespace kvoutput
