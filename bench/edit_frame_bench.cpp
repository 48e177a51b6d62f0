// The whole edit frame reply of a 640 x 360 picture (the block's BGRA to RGB, the receiver's JPEG at
// quality 70, base64 and the reply text) against libjpeg-turbo compressing the same RGB at quality
// 70. The "bytes" counter is the reply's (or the JPEG's) size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/libjpeg_turbo.h"
#include "receiver/core/jpeg.h"
#include "receiver/edit/edit_rx.h"

namespace {

constexpr int kW = 640, kH = 360;
const std::string kScene = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// A scene-like picture with a little grain, as BGRA.
std::vector<std::uint8_t> scene_bgra() {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kW) * kH * 4);
  unsigned seed = 1;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kW + x) * 4];
      seed = seed * 1103515245u + 12345u;
      const int grain = static_cast<int>((seed >> 16) & 15);
      p[2] = static_cast<std::uint8_t>((x * 255 / kW + grain) & 255);
      p[1] = static_cast<std::uint8_t>((y * 255 / kH + grain) & 255);
      p[0] = static_cast<std::uint8_t>(128 + 100 * std::sin((x + 2 * y) / 23.0));
      p[3] = 255;
    }
  return px;
}

void BM_EditFrameReply(benchmark::State& state) {
  kvedrx::FramePix pix;
  pix.key = kScene;
  pix.label = "12.3";
  pix.frame_number = 5;
  pix.width = kW;
  pix.height = kH;
  pix.pixels = scene_bgra();
  kvedrx::Rx rx;
  rx.read_frame_pix = [&pix](kvedrx::FramePix& out) {
    out = pix;
    return true;
  };
  rx.jpeg_encode = kvcore::jpeg_encode;
  const std::string answer = "{\"t\":\"edit.frame\",\"v\":1,\"scene\":\"" + kScene + "\",\"rev\":\"12.3\",\"fid\":5}";
  std::string reply;
  for (auto _ : state) {
    reply = rx.frame_reply(answer);
    benchmark::DoNotOptimize(reply.data());
  }
  if (reply.find("\"jpg\"") == std::string::npos) state.SkipWithError("no picture reply");
  state.counters["bytes"] = static_cast<double>(reply.size());
}

void BM_LibjpegTurboRgbQ70(benchmark::State& state) {
  const std::vector<std::uint8_t> bgra = scene_bgra();
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kW) * kH * 3);
  for (std::size_t i = 0; i < rgb.size() / 3; ++i)
    for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = bgra[i * 4 + 2 - c];
  unsigned long size = 0;
  for (auto _ : state) {
    size = kvbench::libjpeg_turbo_encode(rgb.data(), kW, kH, 70);
    benchmark::DoNotOptimize(size);
  }
  state.counters["bytes"] = static_cast<double>(size);
}

}  // namespace

BENCHMARK(BM_EditFrameReply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibjpegTurboRgbQ70)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return kvbench::run_with_ratios(argc, argv, {{"BM_EditFrameReply", "BM_LibjpegTurboRgbQ70"}});
}
