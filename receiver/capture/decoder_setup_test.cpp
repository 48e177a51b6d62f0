// The main picture decoder's threading: what it picks for a stream and a CPU count, and, on real
// clips made by the ffmpeg command line, that it holds no more than two pictures beyond a
// one-thread decode whatever the CPU count while giving exactly the same pictures.
#include "receiver/capture/decoder_setup.h"

#include <gtest/gtest.h>

#include "receiver/capture/media_test_support.h"
#include "testing/decode_run.h"
#include "testing/live_receiver.h"
#include "testing/temp_dir.h"

namespace kvcapture {
namespace {

using T = DecodeThreading;

PictureStream stream(AVCodecID codec, int w, int h, double fps, int slices, int profile = FF_PROFILE_H264_HIGH) {
  PictureStream s;
  s.codec = codec;
  s.width = w;
  s.height = h;
  s.fps = fps;
  s.slices = slices;
  s.profile = profile;
  return s;
}

TEST(DecoderSetup, PicksSlicesWhereThePictureIsSplitAndCappedFrameThreadsElsewhere) {
  const struct {
    const char* what;
    PictureStream s;
    int cpus;
    T mode;
    int count;
    bool low_delay;
  } cases[] = {
      {"8 slices 2160p60, 15 CPUs",
       stream(AV_CODEC_ID_H264, 3840, 2160, 60, 8, FF_PROFILE_H264_CONSTRAINED_BASELINE), 15, T::slices, 5, true},
      {"4 slices 2160p60, 15 CPUs", stream(AV_CODEC_ID_H264, 3840, 2160, 60, 4), 15, T::slices, 4, false},
      {"8 slices 2160p60, 3 CPUs", stream(AV_CODEC_ID_H264, 3840, 2160, 60, 8), 3, T::slices, 3, false},
      {"8 slices 1080p60, 15 CPUs", stream(AV_CODEC_ID_H264, 1920, 1080, 60, 8), 15, T::slices, 2, false},
      {"8 slices 720p60: one thread keeps up", stream(AV_CODEC_ID_H264, 1280, 720, 60, 8), 15, T::single, 1, false},
      {"8 slices, 1 CPU", stream(AV_CODEC_ID_H264, 3840, 2160, 60, 8), 1, T::single, 1, false},
      // Small pictures: one thread keeps up, and holds nothing.
      {"one slice 720p60, 15 CPUs", stream(AV_CODEC_ID_H264, 1280, 720, 60, 1), 15, T::single, 1, false},
      {"one slice 360p30, 64 CPUs", stream(AV_CODEC_ID_H264, 640, 360, 30, 1), 64, T::single, 1, false},
      {"one slice 1080p60, 15 CPUs", stream(AV_CODEC_ID_H264, 1920, 1080, 60, 1), 15, T::frames, 2, false},
      {"one slice 1080p30, 15 CPUs", stream(AV_CODEC_ID_H264, 1920, 1080, 30, 1), 15, T::single, 1, false},
      {"one slice 2160p60, 64 CPUs", stream(AV_CODEC_ID_H264, 3840, 2160, 60, 1), 64, T::frames, 4, false},
      {"one slice 2160p60, 2 CPUs", stream(AV_CODEC_ID_H264, 3840, 2160, 60, 1), 2, T::frames, 2, false},
      {"one slice 2160p60, 1 CPU", stream(AV_CODEC_ID_H264, 3840, 2160, 60, 1), 1, T::single, 1, false},
      // Baseline pictures never reorder, but the low-delay output would switch frame threads off.
      {"one slice baseline", stream(AV_CODEC_ID_H264, 3840, 2160, 60, 1, FF_PROFILE_H264_BASELINE), 8, T::frames, 4,
       false},
      {"HEVC slices do not split the decode", stream(AV_CODEC_ID_HEVC, 3840, 2160, 30, 4), 8, T::frames, 3, false},
      {"one slice 2160p60, 8 CPUs", stream(AV_CODEC_ID_HEVC, 3840, 2160, 60, 1), 8, T::frames, 4, false},
      {"one slice 2160p30, 8 CPUs", stream(AV_CODEC_ID_HEVC, 3840, 2160, 30, 1), 8, T::frames, 3, false},
      {"frame rate unknown", stream(AV_CODEC_ID_H264, 1920, 1080, 0, 1), 15, T::frames, 3, false},
      {"codec not measured", stream(AV_CODEC_ID_VP9, 1920, 1080, 60, 1), 15, T::frames, 3, false},
  };
  for (const auto& c : cases) {
    const DecoderThreads t = main_decoder_threads(c.s, c.cpus);
    EXPECT_EQ(t.mode, c.mode) << c.what;
    EXPECT_EQ(t.count, c.count) << c.what;
    EXPECT_EQ(t.low_delay, c.low_delay) << c.what;
  }
}

TEST(DecoderSetup, TheFrameThreadCapFollowsTheFrameRate) {
  for (const AVCodecID codec : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC}) {
    const int at60 = frame_thread_cap(stream(codec, 3840, 2160, 60, 1));
    const int at30 = frame_thread_cap(stream(codec, 3840, 2160, 30, 1));
    const int at120 = frame_thread_cap(stream(codec, 3840, 2160, 120, 1));
    EXPECT_GE(at30, 3);
    EXPECT_GT(at60, at30) << codec;
    EXPECT_GE(at120, at60) << codec;
    EXPECT_LE(at120, 16);
  }
  // Small pictures take a thread so little time that only the two held pictures remain.
  EXPECT_EQ(frame_thread_cap(stream(AV_CODEC_ID_H264, 640, 360, 60, 1)), 3);
}

class DecoderClips : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::ffmpeg_ready()) return;
    dir_ = new kvtest::TempDir();
    // As a gaming PC's encoder sends: one slice per picture, no B pictures.
    ok_ = make(single_path(), {"-threads:v", "1", "-preset", "superfast", "-bf", "0"}) &&
          // The ffmpeg command line's low-latency x264: one slice per encoder thread.
          make(sliced_path(), {"-threads:v", "4", "-preset", "ultrafast", "-tune", "zerolatency"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static bool make(const std::string& path, const std::vector<std::string>& encoder) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=60", "-t", "2", "-c:v", "libx264",
                                     "-g", "60", "-pix_fmt", "yuv420p"};
    args.insert(args.end(), encoder.begin(), encoder.end());
    args.insert(args.end(), {"-f", "mpegts", kvtest::peer_path(path)});
    return kvtest::run_ffmpeg(args) == 0;
  }
  static std::string single_path() { return dir_->file("single.ts"); }
  static std::string sliced_path() { return dir_->file("sliced.ts"); }
  void SetUp() override {
    if (!testing::ffmpeg_ready()) GTEST_SKIP() << "FFmpeg libraries not loadable";
    ASSERT_TRUE(ok_) << "the ffmpeg command line with libx264 is needed";
  }
  static inline kvtest::TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
};

TEST_F(DecoderClips, HoldAtMostTwoPicturesMoreThanOneThreadOnAnyCpuCountWithTheSamePictures) {
  const DecoderThreads one{T::single, 1, false};
  for (const std::string& path : {single_path(), sliced_path()}) {
    kvtest::DecodeClip clip(path);
    ASSERT_TRUE(clip.ok()) << path;
    const kvtest::DecodeResult reference = kvtest::decode_clip(clip, one, true);
    ASSERT_TRUE(reference.ok);
    EXPECT_EQ(reference.pictures, 120) << path;
    for (const int cpus : {1, 2, 4, 8, 15, 64}) {
      const DecoderThreads t = kvtest::receiver_choice(clip, cpus);
      const kvtest::DecodeResult r = kvtest::decode_clip(clip, t, true);
      ASSERT_TRUE(r.ok) << path << " on " << cpus;
      EXPECT_LE(r.held, reference.held + 2) << path << " on " << cpus;
      EXPECT_EQ(r.hashes, reference.hashes) << path << " on " << cpus;
    }
    // Frame threads at their cap (what a large picture gets): the same pictures, two held at most.
    const kvtest::DecodeResult capped = kvtest::decode_clip(clip, DecoderThreads{T::frames, 3, false}, true);
    EXPECT_LE(capped.held, reference.held + 2) << path;
    EXPECT_EQ(capped.hashes, reference.hashes) << path;
  }
}

TEST_F(DecoderClips, SlicedPicturesAreSplitAndHoldNothing) {
  kvtest::DecodeClip sliced(sliced_path()), single(single_path());
  ASSERT_TRUE(sliced.ok() && single.ok());
  EXPECT_EQ(picture_stream_of(sliced.stream(), *sliced.packets().front()).slices, 4);
  EXPECT_EQ(picture_stream_of(single.stream(), *single.packets().front()).slices, 1);
  // A picture this small keeps up on one thread; a large one would get slice threads like these.
  const DecoderThreads t = kvtest::receiver_choice(sliced, 8);
  EXPECT_EQ(t.mode, T::single);
  EXPECT_TRUE(t.low_delay);  // ultrafast x264 is constrained baseline
  const DecoderThreads split{T::slices, 4, true};
  const kvtest::DecodeResult one = kvtest::decode_clip(sliced, DecoderThreads{T::single, 1, false}, true);
  const kvtest::DecodeResult r = kvtest::decode_clip(sliced, split, true);
  EXPECT_EQ(r.held, 0);
  EXPECT_EQ(r.hashes, one.hashes);
}

TEST_F(DecoderClips, AutomaticFrameThreadsHoldOnePicturePerCpu) {
  // What the decoder did before it was fitted: the delay grew with the machine.
  kvtest::DecodeClip clip(single_path());
  ASSERT_TRUE(clip.ok());
  const int cpus = usable_cpus();
  if (cpus < 4) GTEST_SKIP() << "needs 4 CPUs or more";
  EXPECT_GE(kvtest::decode_clip(clip, DecoderThreads{T::frames, 0, false}).held, cpus - 1);
  EXPECT_EQ(kvtest::decode_clip(clip, kvtest::receiver_choice(clip, cpus)).held, 0);
}

TEST_F(DecoderClips, TheFirstPacketFitsTheOpenedDecoder) {
  kvtest::DecodeClip clip(single_path());
  ASSERT_TRUE(clip.ok());
  AVCodecContext* dec = open_decoder_with(clip.stream(), main_decoder_start_threads(usable_cpus()));
  ASSERT_NE(dec, nullptr);
  DecoderThreads chosen;
  dec = retune_main_decoder(dec, clip.stream(), *clip.packets().front(), chosen);
  ASSERT_NE(dec, nullptr);
  // A small one-slice stream keeps up on one thread.
  EXPECT_EQ(chosen.mode, T::single);
  EXPECT_EQ(dec->thread_count, 1);
  ffdecode().avcodec_free_context(&dec);
  char text[64];
  EXPECT_STREQ(threading_text(DecoderThreads{T::frames, 3, false}, text, sizeof text), "3 frame threads");
  EXPECT_STREQ(threading_text(DecoderThreads{T::slices, 8, true}, text, sizeof text), "8 slice threads, low delay");
  EXPECT_STREQ(threading_text(DecoderThreads{T::single, 1, false}, text, sizeof text), "1 thread");
}

}  // namespace
}  // namespace kvcapture
