// The sync test through the engine's own threads: the stand-in dongle shows ffmpeg-made flashes on
// the sync clip's rhythm while its sound device plays ffmpeg's beeps moved against the picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "plugin/card/onsets.h"
#include "plugin/dongle/devices.h"
#include "plugin/dongle/dongle_commands.h"
#include "plugin/dongle/dongle_sync.h"
#include "plugin/dongle/dongle_util.h"
#include "plugin/dongle/engine.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "testing/video_capture_standin.h"

namespace kvdongle {
namespace {

// The engines' log lines, so that a failed run shows how each judged its clocks.
std::mutex g_log_mu;
std::string g_log;
void keep_log(const char* line) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_log += std::string(line) + "\n";
}
std::string engine_log() {
  std::lock_guard<std::mutex> lock(g_log_mu);
  return g_log;
}

// Frames of the clip's cycle (4.5 s = 270 frames at 60 Hz) at which a 100 ms flash starts; the
// first cycle starts at frame 60.
bool flash_frame(std::int64_t n) {
  if (n < 60) return false;
  const std::int64_t c = (n - 60) % 270;
  for (int start : {0, 54, 132, 174})
    if (c >= start && c < start + 6) return true;
  return false;
}

std::string ffmpeg_picture(const std::string& colour) {
  kvtest::TempDir dir;
  const std::string out = dir.file("p.jpg");
  if (kvtest::run_program({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                           "-i", "color=c=" + colour + ":s=320x180", "-frames:v", "1", "-pix_fmt", "yuvj422p", "-c:v",
                           "mjpeg", "-f", "mjpeg", out}) != 0)
    return {};
  return kvtest::read_file(out);
}

// 60 s of s16le stereo at 48 kHz: 100 ms 1 kHz beeps where the flashes are, moved by offset_ms.
std::string ffmpeg_beeps(double offset_ms) {
  kvtest::TempDir dir;
  const std::string out = dir.file("beeps.pcm");
  const std::string t0 = std::to_string(1.0 + offset_ms / 1000);
  const std::string m = "mod(t-" + t0 + ",4.5)";
  const std::string expr = "0.5*sin(2*PI*1000*(t-" + t0 + "))*gte(t," + t0 + ")*(lt(" + m + ",0.1)+gte(" + m +
                           ",0.9)*lt(" + m + ",1.0)+gte(" + m + ",2.2)*lt(" + m + ",2.3)+gte(" + m + ",2.9)*lt(" + m +
                           ",3.0))";
  if (kvtest::run_program({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                           "-i", "aevalsrc=exprs='" + expr + "':s=48000:c=stereo:d=60", "-f", "s16le", "-ac", "2",
                           "-ar", "48000", out}) != 0)
    return {};
  return kvtest::read_file(out);
}

// The dongle's sound device: 10 ms blocks of the clip's sound stamped on the picture's clock (the
// first picture's time is the clip's start), each handed over once its time has passed.
// How far behind their stamps the engine's threads took pictures and sound, for a failed run's
// message: a starved machine shows here.
struct ClipLateness {
  std::atomic<std::int64_t> video_ns{0}, sound_ns{0};
  static void note(std::atomic<std::int64_t>& worst, std::int64_t late) {
    std::int64_t w = worst.load();
    while (late > w && !worst.compare_exchange_weak(w, late)) {
    }
  }
  std::string text() const {
    return "pictures taken up to " + std::to_string(video_ns.load() / 1'000'000) + " ms and sound up to " +
           std::to_string(sound_ns.load() / 1'000'000) + " ms after their stamps";
  }
};

struct ClipSound {
  ClipLateness* late = nullptr;
  void* video = nullptr;
  std::string pcm;  // empty: a dongle without sound
  std::mutex mu;
  std::condition_variable cv;
  bool interrupted = false;
  std::int64_t base_ns = -1;
  std::int64_t next = 0;
  std::vector<std::int16_t> block;
};

int clip_info(void* h, kvd_info* out) { return kvd_capture_driver.info(static_cast<ClipSound*>(h)->video, out); }
int clip_modes(void* h, kvd_mode* out, int max) {
  return kvd_capture_driver.list_modes(static_cast<ClipSound*>(h)->video, out, max);
}
int clip_set_mode(void* h, const kvd_mode* m) { return kvd_capture_driver.set_mode(static_cast<ClipSound*>(h)->video, m); }
int clip_read_video(void* h, kvd_frame* f) {
  auto* s = static_cast<ClipSound*>(h);
  const int r = kvd_capture_driver.read_video(s->video, f);
  if (r == 0) {
    ClipLateness::note(s->late->video_ns, KvdEngine::now_ns() - f->time_ns);
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->base_ns < 0) {
      s->base_ns = f->time_ns;  // frame 0: the stand-in stamps the clip's own schedule
      s->cv.notify_all();
    }
  }
  return r;
}
int clip_read_sound(void* h, kvd_sound* out) {
  auto* s = static_cast<ClipSound*>(h);
  std::unique_lock<std::mutex> lock(s->mu);
  if (s->pcm.empty()) {
    s->cv.wait(lock, [&] { return s->interrupted; });
    return -1;
  }
  s->cv.wait(lock, [&] { return s->interrupted || s->base_ns >= 0; });
  if (s->interrupted) return -1;
  const std::int64_t k = s->next;
  const std::int64_t at = s->base_ns + k * 10'000'000;
  const auto due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at + 10'000'000));
  if (s->cv.wait_until(lock, due, [&] { return s->interrupted; })) return -1;
  ++s->next;
  const std::size_t bytes = 480 * 4;
  // Past the clip's end the sound goes back ten whole cycles of the rhythm (45 s), never to the
  // clip's silent start: the picture's flashes go on, and a jump out of step with them would move
  // every beep of a test that happened to run across it.
  const std::int64_t blocks = static_cast<std::int64_t>(s->pcm.size() / bytes);
  std::int64_t at_block = k;
  if (at_block >= blocks) at_block = blocks - 4500 + (at_block - blocks) % 4500;
  const std::size_t from = static_cast<std::size_t>(at_block) * bytes;
  s->block.resize(480 * 2);
  std::memcpy(s->block.data(), s->pcm.data() + from, bytes);
  out->samples = s->block.data();
  out->frames = 480;
  out->channels = 2;
  out->rate = 48000;
  out->time_ns = at;
  ClipLateness::note(s->late->sound_ns, KvdEngine::now_ns() - at - 10'000'000);
  return 0;
}
void clip_close(void* h) {
  auto* s = static_cast<ClipSound*>(h);
  kvd_capture_driver.close(s->video);
  delete s;
}
void clip_interrupt(void* h) {
  auto* s = static_cast<ClipSound*>(h);
  kvd_capture_driver.interrupt(s->video);
  std::lock_guard<std::mutex> lock(s->mu);
  s->interrupted = true;
  s->cv.notify_all();
}
const kvd_driver kClipDriver = {"v4l2+clip", clip_info, clip_modes, clip_set_mode, clip_read_video,
                                clip_read_sound, clip_close, clip_interrupt};

// One dongle playing the clip, with its own engine and settings file.
struct ClipRun {
  kvtest::StandInVideoCapture v4l2;
  ClipLateness late;
  KvdEngine engine;
  kvtest::TempDir dir;

  bool start(const std::string& black, const std::string& white, const std::string& pcm) {
    kvtest::StandInDevice d;
    d.path = "/dev/video2";
    d.usb_path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    d.sysfs_path = d.usb_path + "/1-2:1.0";
    d.modes = {{kvos::kFourccMjpeg, 1920, 1080, 60, 1}};  // the pictures themselves are small
    d.pictures = {black, white};
    d.script = [](std::int64_t n, kvtest::StandInStep& s) {
      s.at_ns = std::llround(static_cast<double>(n) * 1e9 / 60);
      s.picture = flash_frame(n) ? 1 : 0;
      return true;
    };
    v4l2.plug(d);
    auto list = kvd_list_capture_devices(v4l2, false);
    if (list.empty()) return false;
    KvdDeviceSpec spec = list[0];
    auto inner = spec.open_device;
    spec.open_device = [inner, pcm, late = &late](kvd_device& out) {
      kvd_device video;
      if (inner(video) != 0) return -3;
      auto* h = new ClipSound;
      h->video = video.handle;
      h->late = late;
      h->pcm = pcm;
      out = {&kClipDriver, h};
      return 0;
    };
    engine.settings_path = dir.file("dongle.txt");
    return engine.start(spec);
  }
  bool wait(const std::function<bool()>& pred, int timeout_ms) { return v4l2.wait_for(pred, timeout_ms); }
  std::string state() {
    std::lock_guard<std::mutex> lock(engine.state_mutex);
    return engine.test_state;
  }
};

class DongleSyncClip : public ::testing::Test {
 protected:
  void SetUp() override {
    KvdSyncDetectors d;
    d.flash_onsets = kvcard::detect_flash_onsets;
    d.beep_edges = kvcard::detect_beep_edges;
    set_dongle_sync_detectors(d);
    {
      std::lock_guard<std::mutex> lock(g_log_mu);
      g_log.clear();
    }
    set_dongle_log_sink(keep_log);
    black = ffmpeg_picture("black");
    white = ffmpeg_picture("white");
    ASSERT_FALSE(black.empty());
    ASSERT_FALSE(white.empty());
  }
  void TearDown() override { set_dongle_log_sink(nullptr); }
  std::string black, white;
};

TEST_F(DongleSyncClip, EveryOffsetThroughTheEngine) {
  const double offsets[] = {-200, -100, 0, 40, 83, 150, 300};
  std::vector<std::string> sounds;
  for (double off : offsets) {
    sounds.push_back(ffmpeg_beeps(off));
    ASSERT_EQ(sounds.back().size(), 48000u * 4 * 60) << "ffmpeg made no sound for " << off;
  }
  std::vector<std::unique_ptr<ClipRun>> runs;
  for (std::size_t i = 0; i < sounds.size(); ++i) {
    runs.push_back(std::make_unique<ClipRun>());
    ASSERT_TRUE(runs.back()->start(black, white, sounds[i])) << offsets[i];
  }
  // Each test starts once its dongle's sound flows; the engines record side by side.
  for (auto& r : runs) {
    ASSERT_TRUE(r->wait([&] {
      std::lock_guard<std::mutex> lock(r->engine.state_mutex);
      return r->engine.sound_clock.packets > 0;
    }, 30000));
    EXPECT_EQ(dongle_command(r->engine, R"({"t":"dongle.sync"})", nullptr), dongle_ok_reply(""));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    ClipRun& r = *runs[i];
    ASSERT_TRUE(r.wait([&] { return r.state() != "running"; }, 90000)) << offsets[i];
    std::lock_guard<std::mutex> lock(r.engine.state_mutex);
    ASSERT_EQ(r.engine.test_state, "done") << offsets[i] << ": " << r.engine.test_error << "\n"
                                          << r.late.text() << "\n" << engine_log();
    EXPECT_NEAR(r.engine.test_offset_ms, offsets[i], 1000.0 / 60) << offsets[i];
    EXPECT_DOUBLE_EQ(r.engine.sound_offset_ms, -r.engine.test_offset_ms);
    const std::string saved = kvtest::read_file(r.engine.settings_path);
    EXPECT_NE(saved.find("{\"offset_ms\":" + kvd_fixed(-r.engine.test_offset_ms, 1) + ","), std::string::npos)
        << saved;
    EXPECT_NE(saved.find("\"synced\":true"), std::string::npos) << saved;
  }
  for (auto& r : runs) r->engine.stop();
}

TEST_F(DongleSyncClip, ADongleWithoutSoundFailsAtTheDeadlineAndCanStartAgain) {
  ClipRun r;
  ASSERT_TRUE(r.start(black, white, ""));
  ASSERT_TRUE(r.wait([&] {
    std::lock_guard<std::mutex> lock(r.engine.state_mutex);
    return !r.engine.last_jpeg.empty();
  }, 30000));
  ASSERT_EQ(dongle_command(r.engine, R"({"t":"dongle.sync"})", nullptr), dongle_ok_reply(""));
  ASSERT_TRUE(r.wait([&] { return r.state() != "running"; }, 60000));
  {
    std::lock_guard<std::mutex> lock(r.engine.state_mutex);
    EXPECT_EQ(r.engine.test_state, "failed");
    EXPECT_EQ(r.engine.test_error, "No sound from the dongle.");
    EXPECT_TRUE(r.engine.sync.frame_times.empty());
    const std::string status = dongle_status_json(r.engine, KvdEngine::now_ns());
    EXPECT_NE(status.find(R"("sync":{"state":"failed","why":"No sound from the dongle."})"), std::string::npos)
        << status;
  }
  // A new test starts; choosing the dongle again abandons it.
  EXPECT_EQ(dongle_command(r.engine, R"({"t":"dongle.sync"})", nullptr), dongle_ok_reply(""));
  EXPECT_EQ(r.state(), "running");
  {
    std::lock_guard<std::mutex> lock(r.engine.state_mutex);
    EXPECT_FALSE(r.engine.sync.frame_times.size() > kSyncMaxFrames);
  }
  r.engine.set_devices(kvd_list_capture_devices(r.v4l2, false));
  const std::string id = dongle_selected_id(r.engine);
  EXPECT_EQ(dongle_command(r.engine, "{\"t\":\"dongle.set\",\"sel\":\"" + id + "\"}", nullptr), dongle_ok_reply(""));
  EXPECT_EQ(r.state(), "idle");
  r.engine.stop();
}

}  // namespace
}  // namespace kvdongle
