// What the SRT source's packet loop makes of streams a gaming PC should not send: streams made by
// the ffmpeg command line, read through the same demux, decoders and timeline as a connection.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}
#include <obs.h>

#include "platform/ffmpeg_files.h"
#include "plugin/sources/srt_source.h"
#include "testing/live_receiver.h"
#include "testing/obs/obs_host.h"
#include "testing/temp_dir.h"

namespace {

std::vector<std::string> picture_args(const std::string& size, int seconds, const std::string& pix_fmt) {
  return {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30", "-t", std::to_string(seconds), "-c:v", "libx264",
          "-preset", "ultrafast", "-g", "30", "-pix_fmt", pix_fmt};
}

class SrtBadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "/usr/bin/ffmpeg is needed";
    std::string why_not;
    host_ = kvtest::ObsHost::get(&why_not);
    if (!host_) GTEST_SKIP() << "no libobs test host: " << why_not;
  }
  // Makes `name` with the ffmpeg command line (the output file is added).
  std::string make(const std::string& name, std::vector<std::string> args) {
    const std::string path = dir_.file(name);
    args.insert(args.end(), {"-f", "mpegts", path});
    EXPECT_EQ(kvtest::run_ffmpeg(args, 120000), 0) << "the ffmpeg command line with libx264 is needed for " << name;
    return path;
  }
  // Runs the loop over `path`; the log lines it wrote.
  bool loop(const std::string& path, kvsources::SrtLoopFigures* f, std::vector<std::string>* lines,
            bool hw_decode = true) {
    const std::size_t from = host_->log_lines().size();
    const bool ok = kvsources::srt_packet_loop_file(path, f, hw_decode);
    const std::vector<std::string> all = host_->log_lines();
    lines->assign(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    return ok;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  kvtest::ObsHost* host_ = nullptr;
  kvtest::TempDir dir_;
};

TEST_F(SrtBadInput, NoDecodableStreamEndsTheRun) {
  const std::string bytes = dir_.file("bytes.bin");
  std::vector<std::string> make_bytes = {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-t", "2", "-f",
                                         "rawvideo", bytes};
  ASSERT_EQ(kvtest::run_ffmpeg(make_bytes), 0);
  // Only a private data stream: nothing to decode.
  const std::string path = make("data.ts", {"-f", "data", "-i", bytes, "-map", "0", "-c", "copy"});
  kvsources::SrtLoopFigures f;
  std::vector<std::string> lines;
  EXPECT_FALSE(loop(path, &f, &lines));
  EXPECT_TRUE(has(lines, "SRT port 0: the stream has no picture or sound this source can decode"));
  EXPECT_EQ(f.pictures, 0);
}

TEST_F(SrtBadInput, PicturesBeforeTheParametersWaitForTheKeyframeThatCarriesThem) {
  // Three seconds whose parameter sets were taken out (more than the demuxer probes), then a
  // normal second part that carries them with every key picture.
  std::vector<std::string> first = picture_args("640x360", 3, "yuv420p");
  first.insert(first.end(), {"-b:v", "6M", "-bsf:v", "filter_units=remove_types=7|8"});
  std::vector<std::string> second = picture_args("640x360", 3, "yuv420p");
  second.insert(second.end(), {"-output_ts_offset", "3"});
  const std::string a = make("no_sps.ts", first), b = make("with_sps.ts", second);
  const std::string joined = dir_.file("late_sps.ts");
  {
    std::vector<char> bytes;
    for (const std::string& part : {a, b}) {
      const auto size = std::filesystem::file_size(part);
      std::FILE* in = std::fopen(part.c_str(), "rb");
      ASSERT_NE(in, nullptr);
      const std::size_t at = bytes.size();
      bytes.resize(at + size);
      ASSERT_EQ(std::fread(bytes.data() + at, 1, size, in), size);
      std::fclose(in);
    }
    std::FILE* out = std::fopen(joined.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    std::fclose(out);
  }
  kvsources::SrtLoopFigures f;
  std::vector<std::string> lines;
  ASSERT_TRUE(loop(joined, &f, &lines));
  EXPECT_TRUE(f.video);
  EXPECT_TRUE(has(lines, "video 0x0 decode: CPU"));
  EXPECT_TRUE(has(lines, "video parameters not known yet (no SPS/PPS seen): decoding starts at the next keyframe "
                         "that carries them"));
  // The second part's 90 pictures, none of the first's.
  EXPECT_GE(f.pictures, 80);
  EXPECT_LE(f.pictures, 100);
  EXPECT_EQ(f.unshown, 0);
}

TEST_F(SrtBadInput, TenBitPicturesAreDecodedButNotShown) {
  struct Case {
    const char* pix_fmt;
    bool shown;
  } cases[] = {{"yuv420p", true}, {"yuv420p10le", false}};
  for (const Case& c : cases) {
    const std::string path = make(std::string(c.pix_fmt) + ".ts", picture_args("320x180", 2, c.pix_fmt));
    kvsources::SrtLoopFigures f;
    std::vector<std::string> lines;
    ASSERT_TRUE(loop(path, &f, &lines)) << c.pix_fmt;
    EXPECT_TRUE(has(lines, "video 320x180 decode: CPU")) << c.pix_fmt;
    EXPECT_GE(f.pictures, 50) << c.pix_fmt;
    EXPECT_EQ(f.unshown, c.shown ? 0 : f.pictures) << c.pix_fmt;
  }
}

TEST(SrtPictureFormat, OnlyEightBitFourTwoZeroGoesOut) {
  struct Case {
    int av;
    int obs;
  } cases[] = {
      {AV_PIX_FMT_YUV420P, VIDEO_FORMAT_I420},  {AV_PIX_FMT_YUVJ420P, VIDEO_FORMAT_I420},
      {AV_PIX_FMT_NV12, VIDEO_FORMAT_NV12},     {AV_PIX_FMT_YUV420P10LE, VIDEO_FORMAT_NONE},
      {AV_PIX_FMT_P010LE, VIDEO_FORMAT_NONE},   {AV_PIX_FMT_YUV444P, VIDEO_FORMAT_NONE},
      {AV_PIX_FMT_RGBA, VIDEO_FORMAT_NONE},     {AV_PIX_FMT_NONE, VIDEO_FORMAT_NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(kvsources::srt_obs_video_format(c.av), c.obs) << c.av;
}

TEST_F(SrtBadInput, SixSoundTracksAtMostAndSixtyFourStreams) {
  struct Case {
    const char* name;
    int sounds;
    bool picture_first;  // else the picture comes after the sound streams
    bool video;
  } cases[] = {
      {"seven_tracks.ts", 7, true, true},   // the 7th sound track is not taken
      {"streams65.ts", 64, false, false},  // the picture as the 65th stream is not looked at
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=f=440:r=48000", "-f", "lavfi", "-i",
                                     "testsrc2=size=160x90:rate=30"};
    if (c.picture_first) args.insert(args.end(), {"-map", "1:v"});
    for (int i = 0; i < c.sounds; ++i) args.insert(args.end(), {"-map", "0:a"});
    if (!c.picture_first) args.insert(args.end(), {"-map", "1:v"});
    args.insert(args.end(), {"-t", "2", "-c:a", "mp2", "-b:a", "64k", "-c:v", "libx264", "-preset", "ultrafast",
                             "-pix_fmt", "yuv420p"});
    const std::string path = make(c.name, args);
    kvsources::SrtLoopFigures f;
    std::vector<std::string> lines;
    ASSERT_TRUE(loop(path, &f, &lines)) << c.name;
    EXPECT_EQ(f.sound_tracks, 6) << c.name << ": six sound tracks at most";
    EXPECT_EQ(f.video, c.video) << c.name;
    EXPECT_EQ(f.pictures > 0, c.video) << c.name;
    EXPECT_TRUE(has(lines, "audio track 6 \"")) << c.name;
    EXPECT_FALSE(has(lines, "audio track 7 \"")) << c.name;
    EXPECT_EQ(has(lines, "decode: CPU"), c.video) << c.name;
  }
}

// The "Hardware decoding (GPU)" setting here, where the source tries no hardware decoder: every
// picture decodes on the CPU and no line speaks of another system's decoder (D3D11VA), with the
// setting on or off.
TEST_F(SrtBadInput, HardwareDecodingOnASystemThatTriesNoneDecodesOnTheCpuSilently) {
  ASSERT_STREQ(kvos::ffmpeg_hw_decode_device(), "");
  const std::string path = make("hw.ts", picture_args("320x180", 2, "yuv420p"));
  for (const bool hw : {true, false}) {
    kvsources::SrtLoopFigures f;
    std::vector<std::string> lines;
    ASSERT_TRUE(loop(path, &f, &lines, hw)) << hw;
    EXPECT_FALSE(has(lines, "D3D11VA")) << hw;
    EXPECT_FALSE(has(lines, "hardware decoding")) << hw;
    EXPECT_TRUE(has(lines, "video 320x180 decode: CPU")) << hw;
    EXPECT_GE(f.pictures, 50) << hw;
  }
}

}  // namespace
