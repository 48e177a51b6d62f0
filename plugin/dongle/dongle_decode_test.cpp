// The dongle's CPU decoding: FFmpeg's MJPEG decoder through the entry table, the formats given to
// OBS, the NV12 conversion, and pictures thrown away after a switch to Be Right Back.
#include "plugin/dongle/dongle_decode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "plugin/dongle/dongle_source.h"
#include "plugin/dongle/dongle_test_jpegs.h"
#include "testing/video_capture_standin.h"

namespace kvdongle {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

using testjpeg::with_width;

// A baseline JPEG of one component (8x8 mid-gray): one quantisation table, one-code Huffman tables.
std::vector<std::uint8_t> gray_jpeg() {
  std::vector<std::uint8_t> j = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  j.insert(j.end(), 64, 1);
  const std::uint8_t rest[] = {
      0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00,           // SOF0
      0xFF, 0xC4, 0x00, 0x14, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00,     // DC
      0xFF, 0xC4, 0x00, 0x14, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00,     // AC
      0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x3F, 0xFF, 0xD9};
  j.insert(j.end(), std::begin(rest), std::end(rest));
  return j;
}

TEST(DongleDecode, FormatsByChromaAndWhatCountsAsUndecodable) {
  KvdCpuDecoder decoder;
  ASSERT_TRUE(decoder.usable());
  const struct {
    const char* pix_fmt;
    int width;
    video_format want;
  } cases[] = {
      {"yuvj420p", 320, VIDEO_FORMAT_I420},
      {"yuvj422p", 320, VIDEO_FORMAT_I422},
      {"yuvj444p", 320, VIDEO_FORMAT_I444},
      {"yuvj444p", 319, VIDEO_FORMAT_I444},  // an odd width is shown on this path
  };
  for (const auto& c : cases) {
    const auto jpegs = kvtest::ffmpeg_jpegs(320, 180, 1, c.pix_fmt);
    ASSERT_EQ(jpegs.size(), 1u) << "ffmpeg made no picture";
    const auto j = with_width(bytes_of(jpegs[0]), c.width);
    const AVFrame* f = decoder.decode(j.data(), j.size());
    ASSERT_NE(f, nullptr) << c.pix_fmt;
    EXPECT_EQ(kvd_obs_format(f->format), c.want) << c.pix_fmt;
    EXPECT_EQ(f->width, c.width);
    EXPECT_EQ(f->height, 180);
  }
  // A gray JPEG decodes, but to a layout OBS is not given; random bytes do not decode at all.
  const auto gray = gray_jpeg();
  const AVFrame* g = decoder.decode(gray.data(), gray.size());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(kvd_obs_format(g->format), VIDEO_FORMAT_NONE);
  std::vector<std::uint8_t> noise(4096);
  std::mt19937 rng(66);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  EXPECT_EQ(decoder.decode(noise.data(), noise.size()), nullptr);
  EXPECT_EQ(decoder.decode(nullptr, 0), nullptr);
  // A truncated picture never breaks the decoder: the next whole one decodes.
  const auto whole = bytes_of(kvtest::ffmpeg_jpegs(320, 180, 1, "yuvj422p").at(0));
  decoder.decode(whole.data(), whole.size() / 2);
  EXPECT_NE(decoder.decode(whole.data(), whole.size()), nullptr);
}

TEST(DongleDecode, ATableThatIsNotReadyFailsEveryPicture) {
  KvdFfmpeg missing = kvd_ffmpeg();
  missing.ready = false;
  KvdCpuDecoder decoder(missing);
  EXPECT_FALSE(decoder.usable());
  const auto j = bytes_of(kvtest::ffmpeg_jpegs(64, 48, 1, "yuvj420p").at(0));
  EXPECT_EQ(decoder.decode(j.data(), j.size()), nullptr);
}


// A planar frame of w x h with its chroma planes filled by `cb(row, col)` and `cr(row, col)`.
struct PlanarFrame {
  AVFrame* f = av_frame_alloc();
  PlanarFrame(int w, int h, AVPixelFormat fmt) {
    f->width = w;
    f->height = h;
    f->format = fmt;
    av_frame_get_buffer(f, 32);
  }
  ~PlanarFrame() { av_frame_free(&f); }
  template <typename F>
  void fill(int plane, int rows, int cols, F value) {
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) f->data[plane][y * f->linesize[plane] + x] = static_cast<std::uint8_t>(value(y, x));
  }
};

TEST(DongleDecode, ToNv12AveragesTheChromaBlockRoundingHalvesUp) {
  std::vector<std::uint8_t> out;
  {
    PlanarFrame p(1920, 1080, AV_PIX_FMT_YUVJ422P);
    p.fill(0, 1080, 1920, [](int y, int x) { return (x + y) & 0xFF; });
    p.fill(1, 1080, 960, [](int y, int) { return y % 2 ? 101 : 100; });
    p.fill(2, 1080, 960, [](int y, int) { return y % 2 ? 30 : 20; });
    ASSERT_TRUE(kvd_to_nv12(p.f, out));
    ASSERT_EQ(out.size(), 1920u * 1080 + 540u * 960 * 2);
    EXPECT_EQ(out[1920 * 5 + 7], 12);
    const std::uint8_t* uv = out.data() + 1920 * 1080;
    EXPECT_EQ(uv[0], 101);  // (100 + 101 + 1) / 2
    EXPECT_EQ(uv[1], 25);
    EXPECT_EQ(uv[540 * 1920 - 2], 101);
  }
  {
    PlanarFrame p(4, 2, AV_PIX_FMT_YUV444P);
    p.fill(0, 2, 4, [](int, int) { return 0; });
    p.fill(1, 2, 4, [](int y, int x) { return y * 4 + x; });  // 0 1 4 5 -> 2.5 -> 3
    p.fill(2, 2, 4, [](int, int) { return 7; });
    ASSERT_TRUE(kvd_to_nv12(p.f, out));
    ASSERT_EQ(out.size(), 8u + 4u);
    EXPECT_EQ(out[8], 3);
    EXPECT_EQ(out[9], 7);
  }
  {
    PlanarFrame p(4, 2, AV_PIX_FMT_YUV420P);
    p.fill(0, 2, 4, [](int, int) { return 9; });
    p.fill(1, 1, 2, [](int, int x) { return 50 + x; });
    p.fill(2, 1, 2, [](int, int) { return 60; });
    ASSERT_TRUE(kvd_to_nv12(p.f, out));
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 8, out.end()), (std::vector<std::uint8_t>{50, 60, 51, 60}));
  }
  PlanarFrame nv(4, 2, AV_PIX_FMT_NV12);
  EXPECT_FALSE(kvd_to_nv12(nv.f, out));
  EXPECT_FALSE(kvd_to_nv12(nullptr, out));
}

TEST(DongleDecode, APictureDecodedAcrossBeRightBackIsThrownAwayUncounted) {
  KvdCpuDecoder decoder;
  KvdSource s;  // no OBS source: the step only counts
  const auto j = bytes_of(kvtest::ffmpeg_jpegs(64, 48, 1, "yuvj422p").at(0));
  dongle_decode_step(s, decoder, j, 1000, s.brb_generation, false);
  EXPECT_EQ(s.frames_out, 1);
  EXPECT_EQ(s.last_width, 64);
  s.brb_shown = true;
  const std::uint64_t taken = s.brb_generation;
  ++s.brb_generation;  // the switch to Be Right Back while the picture was being decoded
  dongle_decode_step(s, decoder, j, 2000, taken, false);
  EXPECT_EQ(s.frames_out, 1);
  EXPECT_EQ(s.undecodable, 0);
  EXPECT_TRUE(s.brb_shown);
  const auto gray = gray_jpeg();
  dongle_decode_step(s, decoder, gray, 3000, s.brb_generation, true);
  EXPECT_EQ(s.undecodable, 1);
  EXPECT_EQ(s.frames_out, 1);
}

}  // namespace
}  // namespace kvdongle
