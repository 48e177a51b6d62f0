// The Gaming PC source in a real libobs: a feed block written with the receiver's own writer
// functions (a two-colour picture and a sine in the game ring), the source in the program scene,
// and OBS's rendered output and the source's sound checked against what was written.
#include "plugin/sources/obs_sources.h"

#include <obs.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/bridge/rx_feed.h"
#include "receiver/core/text.h"
#include "plugin/sources/test_sink.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"

namespace {

constexpr int kW = 640, kH = 360;  // the host's canvas
// BT.709 limited-range red and green.
constexpr std::uint8_t kRed[3] = {63, 102, 240};
constexpr std::uint8_t kGreen[3] = {173, 42, 26};
constexpr float kAmplitude = 0.5f;

// An I420 picture with red on the left and green on the right. Its 345,600 bytes are 230,400 of
// luma followed by 57,600 each of U and V.
std::vector<std::uint8_t> two_colour_picture() {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(kW) * kH * 3 / 2);
  std::uint8_t* y = p.data();
  std::uint8_t* u = y + kW * kH;
  std::uint8_t* v = u + kW * kH / 4;
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) y[r * kW + c] = c < kW / 2 ? kRed[0] : kGreen[0];
  for (int r = 0; r < kH / 2; ++r)
    for (int c = 0; c < kW / 2; ++c) {
      // Chroma has half the columns, so the colour edge at luma column 320 falls at column 160
      // here.
      u[r * kW / 2 + c] = c < kW / 4 ? kRed[1] : kGreen[1];
      v[r * kW / 2 + c] = c < kW / 4 ? kRed[2] : kGreen[2];
    }
  return p;
}

// Plays the receiver: heartbeat, pictures 20 ms ahead of their time at 30 per second and a
// continuous 440 Hz sine.
class FakeReceiver {
 public:
  explicit FakeReceiver(const std::string& name) : blocks_(name) {}
  bool ok() const { return blocks_.ok; }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeReceiver() {
    // The thread must be joined before the members go, because run() writes into blocks_ until it
    // sees the flag.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    const auto picture = two_colour_picture();
    // 480 stereo frames, which is 10 ms at 48 kHz and matches the step of sound_time.
    std::vector<float> chunk(480 * 2);
    std::int64_t frame = 0;
    std::int64_t sound_time = static_cast<std::int64_t>(kvcore::mono_ns());
    std::int64_t next_picture = sound_time;
    while (!stop_) {
      const auto now = static_cast<std::int64_t>(kvcore::mono_ns());
      kvbridge::rx_write_status(blocks_.main.header, blocks_.aux.header, now, 1, "", "", "");
      // Keeps the sound written up to 10 ms ahead and catches up after a late wake. If sound_time
      // is 25 ms behind now, four chunks go out, at -25, -15, -5 and +5 ms. The frame counter runs
      // on across chunks, so the sine has no phase jumps.
      while (sound_time < now + 10'000'000) {
        for (int i = 0; i < 480; ++i, ++frame)
          chunk[i * 2] = chunk[i * 2 + 1] = kAmplitude * std::sin(2.0 * M_PI * 440.0 * frame / 48000.0);
        kvbridge::rx_write_sound(blocks_.main.header, false, -1, chunk.data(), 480, sound_time);
        sound_time += 10'000'000;
      }
      if (now >= next_picture) {
        kvbridge::rx_write_picture(blocks_.main.header, false, picture.data(), kW, kH, now + 20'000'000, 0, 30, 1);
        // Counted from now rather than from the missed time, so a delay does not cause a burst of
        // pictures.
        next_picture = now + 33'333'333;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  kvtest::TestFeedBlocks blocks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the OBS callbacks gathered. They run while the test polls, so the fields are read and
// written under the mutex.
struct Seen {
  std::mutex mu;
  int frames = 0;
  std::uint8_t left[3] = {}, right[3] = {};
  double sum_squares = 0;
  std::int64_t samples = 0;
};

// Samples one pixel in the middle of each half, at x = 160 and x = 480 on row 180, well away from
// the colour edge.
void on_raw_video(void* param, video_data* frame) {
  auto* seen = static_cast<Seen*>(param);
  const int row = kH / 2;
  std::lock_guard<std::mutex> lock(seen->mu);
  ++seen->frames;
  for (int side = 0; side < 2; ++side) {
    const int x = side == 0 ? kW / 4 : kW * 3 / 4;
    std::uint8_t* out = side == 0 ? seen->left : seen->right;
    out[0] = frame->data[0][row * frame->linesize[0] + x];
    // The rendered output is read as NV12: U and V alternate in one plane at half height. For x =
    // 160 and row 180 the pair starts at byte 160 of chroma row 90.
    const std::uint8_t* uv = frame->data[1] + (row / 2) * frame->linesize[1] + (x / 2) * 2;
    out[1] = uv[0];
    out[2] = uv[1];
  }
}

void on_audio(void* param, obs_source_t*, const audio_data* audio, bool muted) {
  auto* seen = static_cast<Seen*>(param);
  // Muted or missing sound is left out of both the sum and the count, so it cannot pull the
  // measured level down.
  if (muted || !audio->data[0]) return;
  const auto* left = reinterpret_cast<const float*>(audio->data[0]);
  std::lock_guard<std::mutex> lock(seen->mu);
  for (std::uint32_t i = 0; i < audio->frames; ++i) seen->sum_squares += static_cast<double>(left[i]) * left[i];
  seen->samples += audio->frames;
}

TEST(GamingPcSourceInObs, ProgramShowsThePictureAndCarriesTheSound) {
  std::string why_not;
  kvtest::ObsHost* host = kvtest::ObsHost::get(&why_not);
  if (!host) GTEST_SKIP() << "no libobs test host: " << why_not;
  kvsources::register_sources();
  EXPECT_STREQ(obs_source_get_display_name(kvsources::kGameSourceId), "Korvanel Gaming PC");
  // 0x87 is video (1), audio (2), async (4) and do-not-duplicate (0x80) added together.
  EXPECT_EQ(obs_get_source_output_flags(kvsources::kGameSourceId), 0x87u);
  EXPECT_EQ(obs_get_source_output_flags(kvsources::kCameraSourceId), 0x05u);
  EXPECT_EQ(obs_get_source_output_flags(kvsources::kMicSourceId), 0x02u);
  EXPECT_EQ(obs_get_source_output_flags(kvsources::kAppSourceId), 0x02u);

  const std::string name = kvtest::unique_object_name("obs").substr(6);
  FakeReceiver receiver(name);
  ASSERT_TRUE(receiver.ok());
  receiver.start();

  // Declared before the program source, so it outlives the callbacks that write to it.
  Seen seen;
  kvtest::ProgramSource program(name, kW, kH, on_raw_video, on_audio, &seen);
  ASSERT_TRUE(program.ok());

  // Allows for rounding in rendering and colour conversion: red luma of 63 passes from 57 to 69.
  auto close = [](int a, int b) { return std::abs(a - b) <= 6; };
  auto picture_right = [&] {
    std::lock_guard<std::mutex> lock(seen.mu);
    for (int i = 0; i < 3; ++i)
      if (!close(seen.left[i], kRed[i]) || !close(seen.right[i], kGreen[i])) return false;
    // Enough sound for a steady level: 48,000 samples are one second at 48 kHz, or 440 whole
    // periods of the sine.
    return seen.samples >= 48000;
  };
  const bool ok = host->pump_until(picture_right, 8000);

  // Stopped before the mutex is taken, so a callback waiting for it cannot hold up the stop.
  program.stop();

  std::lock_guard<std::mutex> lock(seen.mu);
  EXPECT_TRUE(ok) << "left " << int(seen.left[0]) << "," << int(seen.left[1]) << "," << int(seen.left[2]) << " right "
                  << int(seen.right[0]) << "," << int(seen.right[1]) << "," << int(seen.right[2]) << " after "
                  << seen.frames << " frames, " << seen.samples << " samples";
  // Fatal on failure, because the level below divides by this count.
  ASSERT_GT(seen.samples, 0);
  const double rms = std::sqrt(seen.sum_squares / static_cast<double>(seen.samples));
  // A sine's RMS is its amplitude over the square root of two, here about 0.354, so 0.324 to 0.384
  // passes.
  EXPECT_NEAR(rms, kAmplitude / std::sqrt(2.0), 0.03) << "the sine's level";
}

}  // namespace
