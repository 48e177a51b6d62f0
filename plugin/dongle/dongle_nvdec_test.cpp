// NVDEC and the drawing path's decoding on this system (and, built for Windows, under Wine): the
// real driver look-up and the probe's reasons, the format chooser, the refusals that give NVDEC up
// with a decoder that hands back what the real CPU decoder makes (never NV12 in CUDA memory), the
// CPU's NV12 pictures of a 4:2:2 dongle picture and the cap on waiting pictures.
#include "plugin/dongle/dongle_nvdec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "plugin/dongle/dongle_test_jpegs.h"

namespace kvdongle {
namespace {

bool has_nvidia_driver() { return kvos::load_cuda_driver().loaded; }

TEST(DongleNvdec, WithoutTheDriverTheProbeSaysSoAndOpensNothing) {
  if (has_nvidia_driver()) GTEST_SKIP() << "this machine has an NVIDIA driver";
  EXPECT_FALSE(kvd_cuda().ready);
  KvdNvdec probe;
  EXPECT_EQ(probe.reason, "not tried");
  int not_a_device = 0;  // never reached: the driver is asked first
  probe.open(&not_a_device);
  EXPECT_EQ(probe.reason, "no NVIDIA driver (nvcuda.dll)");
  EXPECT_FALSE(probe.opened());
  EXPECT_EQ(probe.cuda_device, -1);
  EXPECT_EQ(probe.cuda_context, nullptr);
  probe.close();
  EXPECT_EQ(probe.decode(nullptr, 0), nullptr);
}

// The probe's later steps with the driver's answer given: FFmpeg is asked next, then OBS's device.
TEST(DongleNvdec, TheProbeStopsAtTheFirstStepThatFails) {
  KvdCuda driver;  // says ready; with no device given, none of its entry points is ever called
  driver.ready = true;
  KvdFfmpeg no_ffmpeg = kvd_ffmpeg();
  no_ffmpeg.ready = false;
  KvdNvdec without_ffmpeg(no_ffmpeg, driver);
  without_ffmpeg.open(nullptr);
  EXPECT_EQ(without_ffmpeg.reason, "OBS's FFmpeg not found");
  KvdNvdec no_device(kvd_ffmpeg(), driver);
  no_device.open(nullptr);
  EXPECT_EQ(no_device.reason, "OBS isn't drawing on an NVIDIA GPU");
  EXPECT_EQ(no_device.cuda_device, -1);
  EXPECT_FALSE(no_device.opened());
}

TEST(DongleNvdec, TheFormatChooserTakesCudaOnly) {
  const AVPixelFormat cuda_second[] = {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_CUDA, AV_PIX_FMT_NV12, AV_PIX_FMT_NONE};
  const AVPixelFormat no_cuda[] = {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_NV12, AV_PIX_FMT_NONE};
  const AVPixelFormat nothing[] = {AV_PIX_FMT_NONE};
  EXPECT_EQ(kvd_nvdec_format(nullptr, cuda_second), AV_PIX_FMT_CUDA);
  EXPECT_EQ(kvd_nvdec_format(nullptr, no_cuda), AV_PIX_FMT_NONE);
  EXPECT_EQ(kvd_nvdec_format(nullptr, nothing), AV_PIX_FMT_NONE);
}

// Stands where NVDEC stands: gives what `inner` gives (a decoder on the CPU, whose pictures are
// never in CUDA memory), or nothing at all as a lost device does; counts what it was asked.
class StandInNvdec : public KvdJpegDecoder {
 public:
  explicit StandInNvdec(KvdJpegDecoder* inner) : inner_(inner) {}
  AVFrame* decode(const std::uint8_t* bytes, std::size_t n) override {
    ++asked;
    return inner_ ? inner_->decode(bytes, n) : nullptr;
  }
  int asked = 0;

 private:
  KvdJpegDecoder* inner_;
};

// NV16 (a 4:2:2 dongle picture kept as it is) and every frame that is not in CUDA memory are
// refused; so is a device lost mid-stream (no frame at all). Each refused picture is still decoded
// on the CPU, and the 30th refusal in a row gives NVDEC up for good, once.
TEST(DongleNvdec, ThirtyRefusalsInARowLeaveEveryPictureToTheCpu) {
  const std::vector<std::uint8_t> jpeg = testjpeg::make(64, 48, "yuvj422p");
  ASSERT_FALSE(jpeg.empty()) << "ffmpeg made no picture";
  KvdCpuDecoder refusing_inner;
  KvdCpuDecoder cpu;
  ASSERT_TRUE(cpu.usable());
  StandInNvdec wrong_layout(&refusing_inner);
  StandInNvdec lost_device(nullptr);
  for (StandInNvdec* nvdec : {&wrong_layout, &lost_device}) {
    KvdNvdecRefusals refusals;
    int turned_off_at = 0;
    for (int i = 1; i <= 40; ++i) {
      KvdPicture p;
      p.frame_id = i;
      bool turned_off = false;
      ASSERT_TRUE(dongle_gpu_decode(nvdec, refusals, cpu, kvd_ffmpeg(), jpeg, p, &turned_off)) << i;
      EXPECT_EQ(p.hw_frame, nullptr);
      EXPECT_EQ(p.width, 64);
      EXPECT_EQ(p.height, 48);
      EXPECT_EQ(p.nv12.size(), 64u * 48 * 3 / 2) << "shown through the CPU decoder";
      if (turned_off) {
        EXPECT_EQ(turned_off_at, 0) << "given up once";
        turned_off_at = i;
      }
    }
    EXPECT_EQ(turned_off_at, 30);
    EXPECT_EQ(nvdec->asked, 30) << "not asked again once given up";
    EXPECT_FALSE(refusals.in_use());
  }
  // Without NVDEC the CPU decodes from the start and nothing is counted as a refusal.
  KvdNvdecRefusals untouched;
  KvdPicture p;
  bool turned_off = true;
  EXPECT_TRUE(dongle_gpu_decode(nullptr, untouched, cpu, kvd_ffmpeg(), jpeg, p, &turned_off));
  EXPECT_FALSE(turned_off);
  EXPECT_TRUE(untouched.in_use());
}

// A 4:2:2 dongle picture of 1920x1080 becomes NV12 of 1920 x 1080 + 540 x 960 x 2 bytes; a flat
// grey picture keeps its grey in both planes. An odd width has no NV12 on this path, and a picture
// that does not decode is not taken either.
TEST(DongleNvdec, TheCpuMakesNv12OfA422PictureAndRefusesOddSizes) {
  const std::vector<std::uint8_t> grey = testjpeg::make(1920, 1080, "yuvj422p", "color=c=0x808080");
  ASSERT_FALSE(grey.empty()) << "ffmpeg made no picture";
  KvdCpuDecoder cpu;
  KvdNvdecRefusals refusals;
  KvdPicture p;
  ASSERT_TRUE(dongle_gpu_decode(nullptr, refusals, cpu, kvd_ffmpeg(), grey, p, nullptr));
  ASSERT_EQ(p.nv12.size(), 1920u * 1080 + 540u * 960 * 2);
  EXPECT_EQ(p.width, 1920);
  EXPECT_EQ(p.height, 1080);
  const auto off_by = [](std::uint8_t v, int want) { return std::abs(static_cast<int>(v) - want); };
  int worst_luma = 0, worst_chroma = 0;
  for (std::size_t i = 0; i < 1920u * 1080; i += 997) worst_luma = std::max(worst_luma, off_by(p.nv12[i], 128));
  for (std::size_t i = 1920u * 1080; i < p.nv12.size(); ++i) worst_chroma = std::max(worst_chroma, off_by(p.nv12[i], 128));
  EXPECT_LE(worst_luma, 2);
  EXPECT_LE(worst_chroma, 1);

  const std::vector<std::uint8_t> pattern = testjpeg::make(320, 180, "yuvj422p");
  ASSERT_FALSE(pattern.empty());
  KvdPicture odd;
  EXPECT_FALSE(dongle_gpu_decode(nullptr, refusals, cpu, kvd_ffmpeg(), testjpeg::with_width(pattern, 319), odd, nullptr));
  KvdPicture broken;
  std::vector<std::uint8_t> not_a_picture(4096);
  for (std::size_t i = 0; i < not_a_picture.size(); ++i) not_a_picture[i] = static_cast<std::uint8_t>(i * 7919 % 251);
  EXPECT_FALSE(dongle_gpu_decode(nullptr, refusals, cpu, kvd_ffmpeg(), not_a_picture, broken, nullptr));
  KvdPicture whole;
  EXPECT_TRUE(dongle_gpu_decode(nullptr, refusals, cpu, kvd_ffmpeg(), pattern, whole, nullptr))
      << "a picture that did not decode leaves the decoder working";
}

// More than 12 pictures waiting: the oldest go, their frames with them; the rest stay in order.
TEST(DongleNvdec, AtMostTwelvePicturesWaitAndTheOldestGo) {
  std::deque<KvdPicture> pictures;
  auto freed = std::make_shared<int>(0);
  for (int id = 0; id < 15; ++id) {
    KvdPicture p;
    p.frame_id = id;
    p.hw_frame = std::shared_ptr<AVFrame>(kvd_ffmpeg().av_frame_alloc(), [freed](AVFrame* f) {
      ++*freed;
      kvd_ffmpeg().av_frame_free(&f);
    });
    dongle_keep_picture(pictures, std::move(p));
  }
  ASSERT_EQ(pictures.size(), kKvdMaxPictures);
  EXPECT_EQ(pictures.front().frame_id, 3);
  EXPECT_EQ(pictures.back().frame_id, 14);
  EXPECT_EQ(*freed, 3) << "each dropped picture's frame is freed";
  pictures.clear();
  EXPECT_EQ(*freed, 15);
}

}  // namespace
}  // namespace kvdongle
