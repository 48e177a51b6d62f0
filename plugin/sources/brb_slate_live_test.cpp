// The Be Right Back slate as OBS shows it: a real Korvanel fed by the ffmpeg command line loses its
// feed, and the Gaming PC source in the libobs host's program scene shows the slate the receiver
// writes into the feed block. The program picture is kept as a JPEG beside the build
// (brb-slate-obs.jpg) for a look by eye.
#include <obs.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/sources/obs_sources.h"
#include "plugin/sources/test_sink.h"
#include "receiver/core/jpeg.h"
#include "testing/live_receiver.h"
#include "testing/obs/obs_host.h"

namespace {

constexpr int kW = 640, kH = 360;  // the host's canvas

struct Program {
  std::mutex mu;
  std::vector<std::uint8_t> nv12;  // the latest program picture
  int pictures = 0;
};

void on_picture(void* param, video_data* frame) {
  auto* p = static_cast<Program*>(param);
  std::lock_guard<std::mutex> l(p->mu);
  p->nv12.resize(static_cast<std::size_t>(kW) * kH * 3 / 2);
  for (int r = 0; r < kH; ++r) std::memcpy(&p->nv12[r * kW], frame->data[0] + r * frame->linesize[0], kW);
  for (int r = 0; r < kH / 2; ++r) std::memcpy(&p->nv12[kW * kH + r * kW], frame->data[1] + r * frame->linesize[1], kW);
  ++p->pictures;
}

void on_sound(void*, obs_source_t*, const audio_data*, bool) {}

// The classic slate in OBS's limited-range output: its colour's luma at the corners, and the
// headline's bright pixels only in the upper part, centred.
bool looks_like_slate(const std::vector<std::uint8_t>& nv12) {
  if (nv12.empty()) return false;
  auto y = [&](int x, int row) { return static_cast<int>(nv12[static_cast<std::size_t>(row) * kW + x]); };
  const int classic_y = 33;  // (16, 20, 32) in BT.709 limited range
  for (auto [x, row] : {std::pair{2, 2}, {kW - 3, 2}, {2, kH - 3}, {kW - 3, kH - 3}})
    if (std::abs(y(x, row) - classic_y) > 3) return false;
  int left = kW, right = -1, bright_below = 0;
  for (int row = 0; row < kH; ++row)
    for (int x = 0; x < kW; ++x) {
      if (y(x, row) < 180) continue;
      if (row >= kH * 56 / 100) {
        ++bright_below;
        continue;
      }
      left = std::min(left, x);
      right = std::max(right, x);
    }
  return right > left && bright_below == 0 && std::abs((left + right) / 2 - kW / 2) < 12;
}

void save_jpeg(const std::vector<std::uint8_t>& nv12, const std::string& path) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kW) * kH * 3);
  for (int r = 0; r < kH; ++r)
    for (int x = 0; x < kW; ++x) {
      const double Y = (nv12[static_cast<std::size_t>(r) * kW + x] - 16) * 255.0 / 219.0;
      const std::size_t c = static_cast<std::size_t>(kW) * kH + static_cast<std::size_t>(r / 2) * kW + (x / 2) * 2;
      const double U = (nv12[c] - 128) * 255.0 / 224.0, V = (nv12[c + 1] - 128) * 255.0 / 224.0;
      const double R = Y + 1.5748 * V, G = Y - 0.1873 * U - 0.4681 * V, B = Y + 1.8556 * U;
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(r) * kW + x) * 3];
      p[0] = static_cast<std::uint8_t>(std::clamp(R, 0.0, 255.0));
      p[1] = static_cast<std::uint8_t>(std::clamp(G, 0.0, 255.0));
      p[2] = static_cast<std::uint8_t>(std::clamp(B, 0.0, 255.0));
    }
  std::vector<std::uint8_t> jpeg;
  if (!kvcore::jpeg_encode(rgb.data(), kW, kH, 90, jpeg)) return;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
}

TEST(SourceLive, TheGamingPcSourceShowsTheBrbSlateOnceTheFeedIsLost) {
  for (const char* tool : {"/usr/bin/ffmpeg", "/usr/bin/python3"})
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is needed";
  std::string why_not;
  kvtest::ObsHost* host = kvtest::ObsHost::get(&why_not);
  if (!host) GTEST_SKIP() << "no libobs test host: " << why_not;
  kvsources::register_sources();

  kvtest::LiveReceiver rx("obs-slate");
  ASSERT_TRUE(rx.start_ready_for_feed());
  Program program;
  kvtest::ProgramSource source(rx.name(), kW, kH, on_picture, on_sound, &program);
  ASSERT_TRUE(source.ok());
  {
    kvtest::SenderOptions o;
    o.width = kW;
    o.height = kH;
    o.rate = 30;
    kvtest::FfmpegSender sender(rx.srt_url(), o);
    // The game first: testsrc2 is no slate.
    const bool game = host->pump_until(
        [&] {
          std::lock_guard<std::mutex> l(program.mu);
          return program.pictures > 0 && !looks_like_slate(program.nv12) && program.nv12[kW * kH / 2 + kW / 2] > 40;
        },
        30000);
    ASSERT_TRUE(game) << rx.output();
    sender.stop();
  }
  ASSERT_TRUE(rx.wait_for("Lost the feed", 20000)) << rx.output();
  const bool slate = host->pump_until(
      [&] {
        std::lock_guard<std::mutex> l(program.mu);
        return looks_like_slate(program.nv12);
      },
      20000);
  std::vector<std::uint8_t> shown;
  {
    std::lock_guard<std::mutex> l(program.mu);
    shown = program.nv12;
  }
  const char* build = std::getenv("KV_BUILD_DIR");
  if (!shown.empty()) save_jpeg(shown, std::string(build ? build : ".") + "/brb-slate-obs.jpg");
  EXPECT_TRUE(slate) << rx.output();
  source.stop();
  EXPECT_EQ(rx.stop(), 0);
}

}  // namespace
