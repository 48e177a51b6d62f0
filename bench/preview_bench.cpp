// The preview from a feed slot: the receiver's nearest-sample scale to 320 wide with its BT.709
// conversion to BGR, then its JPEG ladder (quality 0.7 first), against libswscale's point scale
// (BT.709, limited range, to BGR24) followed by libjpeg-turbo at quality 70, on a 1080p and a 2160p
// I420 slot. The "bytes" counter is the size of one JPEG.
#include <benchmark/benchmark.h>
#include <jpeglib.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <vector>

#include "bench/bench_ratio.h"
#include "receiver/app/preview.h"

namespace {

// Builds one I420 buffer, a full luma plane and then two quarter-size chroma planes: 1920x1080
// gives 2073600 + 2 * 518400 = 3110400 bytes. The fixed seed makes repeated calls return the same
// bytes, so both benchmarks compress the same picture.
std::vector<std::uint8_t> slot(int w, int h) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 3 / 2);
  unsigned seed = 7;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Unsigned arithmetic may wrap here. The noise is taken from bit 16 upwards because the low
      // bits of such a generator repeat after few steps.
      seed = seed * 1103515245u + 12345u;
      // Luma stays within 16 to 235. At x = 1919 of 1920 the ramp is 218; with noise 7 the sum 225
      // wraps to 5 and gives 21.
      p[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(16 + (x * 219 / w + ((seed >> 16) & 7)) % 220);
    }
  for (std::size_t i = static_cast<std::size_t>(w) * h; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(64 + i % 128);
  return p;
}

void BM_ReceiverPreview(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto i420 = slot(w, h);
  std::vector<std::uint8_t> bgr, jpeg;
  for (auto _ : state) {
    int ow = 0, oh = 0;
    kvrx::preview_scale_i420(i420.data(), w, h, bgr, ow, oh);
    kvrx::preview_jpeg(bgr.data(), ow, oh, jpeg);
    benchmark::DoNotOptimize(jpeg.data());
  }
  state.counters["bytes"] = static_cast<double>(jpeg.size());
}

void BM_SwscalePointAndLibjpegTurbo(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  // Both registered sizes are 16:9, so 1920x1080 divided by 6 and 3840x2160 divided by 12 land
  // exactly on 320x180.
  const int ow = 320, oh = 180;
  const auto i420 = slot(w, h);
  std::vector<std::uint8_t> bgr(static_cast<std::size_t>(ow) * oh * 3);
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, ow, oh, AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // The 0 after the source table means limited range, the 1 full-range output; 1 << 16 is 1.0 in
  // 16.16 fixed point, leaving contrast and saturation unchanged.
  sws_setColorspaceDetails(sws, bt709, 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  const std::uint8_t* planes[3] = {i420.data(), i420.data() + static_cast<std::size_t>(w) * h,
                                   i420.data() + static_cast<std::size_t>(w) * h * 5 / 4};
  const int strides[3] = {w, w / 2, w / 2};
  std::uint8_t* out_planes[1] = {bgr.data()};
  const int out_strides[1] = {ow * 3};
  unsigned long size = 0;
  for (auto _ : state) {
    sws_scale(sws, planes, strides, 0, h, out_planes, out_strides);
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // A null buffer with size 0 makes libjpeg allocate the output itself. Pointer and size are
    // final after jpeg_finish_compress, and jpeg_destroy_compress leaves the buffer to the caller,
    // hence the free below.
    unsigned char* buffer = nullptr;
    size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = ow;
    c.image_height = oh;
    c.input_components = 3;
    c.in_color_space = JCS_EXT_BGR;
    // The defaults depend on in_color_space, so it is set first; they also reset the quantisation
    // tables, so the quality comes after.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 70, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      JSAMPROW row = &bgr[std::size_t{c.next_scanline} * ow * 3];
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    benchmark::DoNotOptimize(buffer);
    std::free(buffer);
  }
  sws_freeContext(sws);
  state.counters["bytes"] = static_cast<double>(size);
}

}  // namespace

// The arguments become part of the benchmark names, as in BM_ReceiverPreview/1920/1080, and the
// pairs in main must spell them the same way.
BENCHMARK(BM_ReceiverPreview)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SwscalePointAndLibjpegTurbo)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  return kvbench::run_with_ratios(argc, argv,
                                  {{"BM_ReceiverPreview/1920/1080", "BM_SwscalePointAndLibjpegTurbo/1920/1080"},
                                   {"BM_ReceiverPreview/3840/2160", "BM_SwscalePointAndLibjpegTurbo/3840/2160"}});
}
