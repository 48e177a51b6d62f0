// Colour range detection through the engine's video thread: moving ffmpeg MJPEG pictures in the
// full and in the video range from the stand-in dongle.
#include <gtest/gtest.h>

#include <cmath>

#include "plugin/dongle/devices.h"
#include "plugin/dongle/dongle_commands.h"
#include "plugin/dongle/engine.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "testing/video_capture_standin.h"

namespace kvdongle {
namespace {

// 12 pictures of a white square moving over black, with the luma range of color_range ("pc" or "tv").
std::vector<std::string> moving_square(const std::string& color_range) {
  kvtest::TempDir dir;
  const std::string out = dir.file("square.mjpeg");
  const bool tv = color_range == "tv";
  // The square is 80 wide in a 320 wide picture, so x stays below 240 and the square is always
  // whole. It steps 23 pixels a picture: 0, 23, 46 and so on, and picture 11 wraps from 253 to 13.
  // Neighbouring pictures therefore always differ, which the histogram windows need. yuvj422p is
  // FFmpeg's full range layout; its MJPEG encoder takes video range yuv422p only with the lowered
  // -strict.
  if (kvtest::run_program({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                           "-i",
                           "color=c=black:s=320x180:r=60[bg];color=c=white:s=80x80:r=60[fg];"
                           "[bg][fg]overlay=x='mod(n*23,240)':y=40",
                           "-frames:v", "12", "-pix_fmt", tv ? "yuv422p" : "yuvj422p", "-color_range", color_range,
                           "-strict", "-1", "-c:v", "mjpeg", "-q:v", "3", "-f", "mjpeg", out}) != 0)
    return {};
  return kvtest::split_jpegs(kvtest::read_file(out));
}

struct RangeRun {
  kvtest::StandInVideoCapture v4l2;
  KvdEngine engine;
  kvtest::TempDir dir;
  std::int64_t started = 0;

  bool start(std::vector<std::string> pictures) {
    kvtest::StandInDevice d;
    d.path = "/dev/video2";
    d.usb_path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    d.sysfs_path = d.usb_path + "/1-2:1.0";
    d.modes = {{kvos::kFourccMjpeg, 1920, 1080, 60, 1}};
    d.pictures = std::move(pictures);
    d.script = kvtest::steady_script(60, 12);
    v4l2.plug(d);
    const auto list = kvd_list_capture_devices(v4l2, false);
    if (list.empty()) return false;
    engine.settings_path = dir.file("dongle.txt");
    engine.set_devices(list);
    // Taken before the command that selects the dongle, so decided_ns - started also covers the
    // start-up and can't come out shorter than the windows themselves.
    started = KvdEngine::now_ns();
    return dongle_command(engine, "{\"t\":\"dongle.set\",\"sel\":\"" + list[0].id + "\"}", nullptr) ==
           dongle_ok_reply("");
  }
  // Returns a copy made under the lock, so the expectations look at one consistent record while
  // the engine goes on changing its own.
  KvdRangeRecord range() {
    std::lock_guard<std::mutex> lock(engine.state_mutex);
    return engine.range;
  }
  // dongle_status_json doesn't lock state_mutex itself; its caller has to hold it.
  std::string status() {
    std::lock_guard<std::mutex> lock(engine.state_mutex);
    return dongle_status_json(engine, KvdEngine::now_ns());
  }
};

TEST(DongleRangeClip, FullAndVideoRangeDecideWithinTwoWindows) {
  const struct {
    const char* color_range;
    std::int32_t limited;
    const char* text;
  } cases[] = {
      {"pc", 0, "Colour: full range, correct"},
      {"tv", 1, "Colour: limited \xE2\x86\x92 fixed"},
  };
  // Both engines start before either is waited for, so their 5 s windows run side by side and the
  // test takes about 10 s instead of 20.
  RangeRun runs[2];
  for (int i = 0; i < 2; ++i) {
    const auto pictures = moving_square(cases[i].color_range);
    ASSERT_EQ(pictures.size(), 12u) << "ffmpeg made no pictures";
    ASSERT_TRUE(runs[i].start(pictures)) << cases[i].color_range;
  }
  for (int i = 0; i < 2; ++i) {
    RangeRun& r = runs[i];
    ASSERT_TRUE(r.v4l2.wait_for([&] { return r.range().decided == 1; }, 60000)) << cases[i].color_range;
    const KvdRangeRecord got = r.range();
    EXPECT_EQ(got.limited, cases[i].limited) << cases[i].color_range;
    EXPECT_EQ(got.how, 1);
    EXPECT_EQ(got.windows, 2) << cases[i].color_range;  // two agreeing windows of 5 s
    EXPECT_GE(got.decided_ns - r.started, 10'000'000'000ll);
    EXPECT_NE(r.status().find(std::string("\"text\":\"") + cases[i].text + "\""), std::string::npos) << r.status();
    EXPECT_NE(r.status().find(std::string("\"range\":\"") + (got.limited ? "limited" : "full") + "\""),
              std::string::npos);
  }
  // The video range detected, then chosen by hand, then "auto" again: limited stays in force, and
  // dongle.txt says what the user chose.
  RangeRun& tv = runs[1];
  EXPECT_EQ(dongle_command(tv.engine, R"({"t":"dongle.set","range":"limited"})", nullptr), dongle_ok_reply(""));
  EXPECT_NE(kvtest::read_file(tv.engine.settings_path).find("\"range\":\"limited\""), std::string::npos);
  EXPECT_EQ(dongle_command(tv.engine, R"({"t":"dongle.set","range":"auto"})", nullptr), dongle_ok_reply(""));
  // "auto" drops the decision but not the range in force. A new decision needs two more windows,
  // about 10 s, so decided still reads 0 here and the status text says "checking...".
  const KvdRangeRecord again = tv.range();
  EXPECT_EQ(again.limited, 1);
  EXPECT_EQ(again.decided, 0);
  EXPECT_NE(tv.status().find("Colour: limited \xE2\x86\x92 fixed (checking...)"), std::string::npos);
  EXPECT_NE(kvtest::read_file(tv.engine.settings_path).find("\"range\":\"auto\""), std::string::npos);
  // Stopped while the temporary directories still exist: in RangeRun, dir is destroyed before
  // engine.
  for (RangeRun& r : runs) r.engine.stop();
}

}  // namespace
}  // namespace kvdongle
