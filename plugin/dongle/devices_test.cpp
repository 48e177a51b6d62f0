#include "plugin/dongle/devices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <cstring>
#include <mutex>
#include <thread>

#include "plugin/dongle/dongle_util.h"
#include "testing/pulse_server.h"
#include "testing/video_capture_standin.h"

namespace kvdongle {
namespace {

// Guards g_log, because the tests also call the driver from reader threads and the sink may then
// run beside the test's own thread. It is not recursive, so code holding it must neither call
// logged() nor make a driver call that logs.
std::mutex g_log_mu;
std::vector<std::string> g_log;
void capture_log(const char* line) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_log.emplace_back(line);
}

class DongleDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    set_dongle_log_sink(capture_log);
    std::lock_guard<std::mutex> lock(g_log_mu);
    // Without this, a line left by an earlier test could satisfy logged() in the next one.
    g_log.clear();
  }
  void TearDown() override { set_dongle_log_sink(nullptr); }
  // Looks for a whole line, not a part of one, among those collected since the last clear. It
  // tells nothing about how often or in which order lines came.
  static bool logged(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_log_mu);
    for (const auto& l : g_log)
      if (l == line) return true;
    return false;
  }
  // Builds a 1080p60 MJPEG device whose paths follow from n, with the port two above the node
  // number: dongle(0) is /dev/video0 on port 1-2, with its interface at 1-2:1.0. The sound tests
  // rely on this same n + 2.
  static kvtest::StandInDevice dongle(int n, std::uint16_t vid = 0x534D, std::uint16_t pid = 0x2109) {
    kvtest::StandInDevice d;
    d.path = "/dev/video" + std::to_string(n);
    d.usb_path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(n + 2);
    d.sysfs_path = d.usb_path + "/1-" + std::to_string(n + 2) + ":1.0";
    d.vid = vid;
    d.pid = pid;
    d.card = "USB Video";
    d.modes = {{kvos::kFourccMjpeg, 1920, 1080, 60, 1}};
    return d;
  }
  kvtest::StandInVideoCapture v4l2;
};

TEST_F(DongleDevices, IdsNamesChipsAndTheShowAllSuffix) {
  // The id of a known link, checked against FNV-1a 64 with this engine's start value.
  EXPECT_EQ(kvd_device_id("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0"), "mf-09e1bd52bc3ad79d");
  EXPECT_EQ(kvd_device_id(""), "mf-14650fb0739d0383");

  v4l2.plug(dongle(0));
  auto meta = dongle(1);  // the UVC metadata node of the same dongle
  meta.video_capture = false;
  v4l2.plug(meta);
  v4l2.plug(dongle(2));
  v4l2.plug(dongle(3, 0x345F, 0x2130));
  auto cam = dongle(4, 0x046D, 0x0825);
  cam.card = "Webcam C270";
  v4l2.plug(cam);
  v4l2.plug(dongle(5, 0x534D, 0x0001));

  // Six nodes are plugged. Node 1 does no video capture and node 4 has the ids of no known dongle,
  // which leaves nodes 0, 2, 3 and 5, in that order.
  auto list = kvd_list_capture_devices(v4l2, false);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, "mf-09e1bd52bc3ad79d");
  EXPECT_EQ(list[0].display_name, "USB Video");
  // The count goes by the name alone: the MS2130 and the MacroSilicon device have other chips but
  // the same card text, so they become #3 and #4.
  EXPECT_EQ(list[1].display_name, "USB Video #2");
  EXPECT_EQ(list[2].display_name, "USB Video #3");
  EXPECT_EQ(list[3].display_name, "USB Video #4");
  // Ids come from the link and not from the name, so two dongles with the same name still differ.
  EXPECT_NE(list[0].id, list[1].id);
  // What each listed device reports before it is opened. The last row has the MS2109's vendor id
  // with a different product id: it still counts as a dongle, under the vendor's name.
  struct Want {
    const char* chip;
    std::uint16_t vid, pid;
    int usb;
  } want[] = {{"MS2109", 0x534D, 0x2109, 2}, {"MS2109", 0x534D, 0x2109, 2}, {"MS2130", 0x345F, 0x2130, 0},
              {"MacroSilicon", 0x534D, 0x0001, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    const kvd_info info = list[i].info();
    EXPECT_STREQ(info.name, "USB Video") << i;
    EXPECT_STREQ(info.chip, want[i].chip) << i;
    EXPECT_EQ(info.vid, want[i].vid) << i;
    EXPECT_EQ(info.pid, want[i].pid) << i;
    EXPECT_EQ(info.usb, want[i].usb) << i;
  }

  // Asking for all nodes adds the webcam but not the metadata node, hence 5 and not 6. The webcam
  // is at index 3 because its node 4 comes before node 5.
  auto all = kvd_list_capture_devices(v4l2, true);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3].display_name, "Webcam C270 (not a known capture dongle: no sound)");
  EXPECT_STREQ(all[3].info().chip, "USB video");

  // Names are counted per listing: without the first dongle the second has the plain name.
  v4l2.unplug("/dev/video0");
  auto after = kvd_list_capture_devices(v4l2, false);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].display_name, "USB Video");
  // The same device went from "USB Video #2" to "USB Video" while its id stayed. Only the id can
  // be used to recognise a device from one listing to the next.
  EXPECT_EQ(after[0].id, list[1].id);
}

TEST_F(DongleDevices, AnEmptyNameAndALinkWithoutIds) {
  auto d = dongle(0);
  d.card = "";
  // Vendor and product ids of 0 match no known dongle, so the device shows up only when all nodes
  // are asked for.
  d.vid = 0;
  d.pid = 0;
  d.usb_path.clear();
  v4l2.plug(d);
  EXPECT_TRUE(kvd_list_capture_devices(v4l2, false).empty());
  auto all = kvd_list_capture_devices(v4l2, true);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].display_name, kNotDongleSuffix);
  // info() gives the bare name; the suffix belongs to display_name only.
  EXPECT_STREQ(all[0].info().name, "");
  EXPECT_STREQ(all[0].info().chip, "USB video");
}

// Builds one entry for the choice table. Exactly four characters of code are copied, without a
// terminator, so code must have at least four.
kvd_mode mode(int w, int h, int num, int den, const char* code = "MJPG") {
  kvd_mode m;
  m.width = w;
  m.height = h;
  m.rate_num = num;
  m.rate_den = den;
  std::memcpy(m.code, code, 4);
  return m;
}

// Each row gives the expected index into its own modes, or -1. Rates are compared as fractions:
// 60000/1001 is about 59.94 and loses to 60/1, while 120 is over the 60.5 limit and is dropped
// even when nothing else is left. The 1440x1080 row shows that height alone makes a mode 1080p.
TEST(DongleModeChoice, Table) {
  struct Case {
    const char* what;
    std::vector<kvd_mode> modes;
    int chosen;
  } cases[] = {
      {"1080p60 over 1080p30 and 720p60",
       {mode(1920, 1080, 30, 1), mode(1920, 1080, 60, 1), mode(1280, 720, 60, 1)}, 1},
      {"720p60 over 1080p30", {mode(1920, 1080, 30, 1), mode(1280, 720, 60, 1)}, 1},
      {"1080p30 alone", {mode(1920, 1080, 30, 1)}, 0},
      {"60/1 over 60000/1001", {mode(1920, 1080, 60000, 1001), mode(1920, 1080, 60, 1)}, 1},
      {"equal rates: the earlier", {mode(1920, 1080, 60, 1), mode(1440, 1080, 60, 1)}, 0},
      {"120 never", {mode(1920, 1080, 120, 1), mode(1920, 1080, 30, 1)}, 1},
      {"120 alone", {mode(1920, 1080, 120, 1)}, -1},
      {"YUY2 only", {mode(1920, 1080, 60, 1, "YUY2"), mode(1280, 720, 60, 1, "YUY2")}, -1},
      {"denominator 0", {mode(1920, 1080, 60, 0)}, -1},
      {"no 1080 or 720", {mode(640, 480, 60, 1)}, -1},
      {"none", {}, -1},
  };
  // The last row passes an empty vector, whose data() may be null, together with a count of 0.
  for (const Case& c : cases)
    EXPECT_EQ(kvd_choose_mode(c.modes.data(), static_cast<int>(c.modes.size())), c.chosen) << c.what;
}

TEST_F(DongleDevices, OpenChoosesTheModeThroughTheDriver) {
  auto d = dongle(0);
  // Of these five, four get listed and one can win: the 1080p60 mode is YUYV, 1080p MJPEG reaches
  // only 30, so 720p at 60 is taken.
  d.modes = {{kvos::kFourccYuyv, 1920, 1080, 60, 1},
             {kvos::kFourccMjpeg, 1920, 1080, 30, 1},
             {kvos::kFourccMjpeg, 1280, 720, 60, 1},
             {kvos::kFourccMjpeg, 1280, 720, 0, 1},    // a zero rate: listed, never chosen
             {kvos::kFourccMjpeg, 1920, 1080, 60, 0}};  // a zero denominator: left out
  // The shortest picture with both a start and an end marker: four bytes, which is the frame.size
  // expected below.
  d.pictures = {"\xFF\xD8\xFF\xD9"};
  d.script = kvtest::steady_script(60);
  v4l2.plug(d);
  auto list = kvd_list_capture_devices(v4l2, false);
  ASSERT_EQ(list.size(), 1u);
  kvd_device dev;
  double fps = 0;
  ASSERT_TRUE(list[0].open(dev, fps));
  EXPECT_EQ(fps, 60.0);
  EXPECT_STREQ(dev.driver->name, "v4l2");
  EXPECT_TRUE(logged("dongle modes (4): 1920x1080 YUY2 60/1, 1920x1080 MJPG 30/1, 1280x720 MJPG 60/1, 1280x720 MJPG 0/1"));
  EXPECT_TRUE(logged("dongle mode chosen: 1280x720 MJPG 60/1 = 60.000 fps"));
  const auto asked = v4l2.last_mode();
  EXPECT_EQ(asked.format, kvos::kFourccMjpeg);
  EXPECT_EQ(asked.width, 1280u);
  EXPECT_EQ(asked.rate_num, 60u);
  kvd_info info;
  dev.driver->info(dev.handle, &info);
  EXPECT_EQ(info.usb, 2);  // no 1080p MJPEG at 59 or more
  kvd_frame frame;
  ASSERT_EQ(dev.driver->read_video(dev.handle, &frame), 0);
  EXPECT_EQ(frame.size, 4u);
  // The four-byte picture has no frame header, so this width cannot have been read from it.
  EXPECT_EQ(frame.width, 1280);
  dev.driver->close(dev.handle);

  // Only YUY2: the open fails with its line and the device stays listed.
  auto y = dongle(1);
  y.modes = {{kvos::kFourccYuyv, 1920, 1080, 60, 1}};
  v4l2.plug(y);
  list = kvd_list_capture_devices(v4l2, false);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[1].open(dev, fps));
  // dev was filled by the first, successful open. A failed open has to leave it empty, so that no
  // driver or handle of the closed device stays in it.
  EXPECT_TRUE(dev.empty());
  EXPECT_TRUE(logged("dongle: no usable MJPEG mode"));
}

TEST_F(DongleDevices, ReadsEndAtAnUnplugAndAtAnInterrupt) {
  auto d = dongle(0);
  d.pictures = {"\xFF\xD8\xFF\xD9"};
  // Called with the picture's number from 0; the pictures are 1 ms apart (n * 1,000,000 ns). Two
  // pictures come, so the first two reads succeed and the third has nothing to return.
  d.script = [](std::int64_t n, kvtest::StandInStep& s) {
    if (n >= 2) return false;  // then nothing ever comes
    s.at_ns = n * 1'000'000;
    return true;
  };
  v4l2.plug(d);
  auto list = kvd_list_capture_devices(v4l2, false);
  kvd_device dev;
  double fps = 0;
  ASSERT_TRUE(list[0].open(dev, fps));
  // The temporary kvd_info lives until the end of this full expression, so the pointer is valid
  // during the call.
  EXPECT_EQ(dev.driver->info(dev.handle, &*std::make_unique<kvd_info>()), 0);
  kvd_frame f;
  ASSERT_EQ(dev.driver->read_video(dev.handle, &f), 0);
  ASSERT_EQ(dev.driver->read_video(dev.handle, &f), 0);
  // The third read blocks until interrupted from another thread.
  std::atomic<int> result{1};
  std::thread reader([&] { result = dev.driver->read_video(dev.handle, &f); });
  ASSERT_TRUE(v4l2.wait_for([&] { return v4l2.waiting() == 1; }));
  dev.driver->interrupt(dev.handle);
  // The join has to come before close: the reader uses dev.handle until its read returns.
  reader.join();
  EXPECT_EQ(result.load(), -1);
  dev.driver->close(dev.handle);

  // An unplug while streaming: the read reports the loss.
  auto u = dongle(1);
  u.pictures = {"\xFF\xD8\xFF\xD9"};
  u.script = [](std::int64_t n, kvtest::StandInStep& s) {
    s.at_ns = n * 1'000'000;
    // The loss comes at picture 3, so pictures 0, 1 and 2 are read first and got ends at 3.
    s.unplug = n == 3;
    return true;
  };
  v4l2.plug(u);
  list = kvd_list_capture_devices(v4l2, false);
  ASSERT_EQ(list.size(), 2u);
  ASSERT_TRUE(list[1].open(dev, fps));
  int got = 0;
  while (dev.driver->read_video(dev.handle, &f) == 0) ++got;
  EXPECT_EQ(got, 3);
  dev.driver->close(dev.handle);
  // The first dongle is closed but still plugged in, so it alone is listed.
  EXPECT_EQ(kvd_list_capture_devices(v4l2, false).size(), 1u);
  EXPECT_FALSE(list[1].open(dev, fps));  // gone until plugged back
}

TEST(DongleJpeg, CompleteAndChroma) {
  struct Case {
    // Literals with zero bytes inside need the explicit length, since the plain constructor stops
    // at the first zero. The limit lies between 15 and 16 trailing zeros: with 15 the buffer has
    // 21 bytes and D9, at offset 5, is the 16th byte from the end; with 16 zeros it is the 17th
    // and is no longer found.
    std::string bytes;
    bool complete;
  } cases[] = {
      {std::string("\xFF\xD8\x01\x02\xFF\xD9", 6), true},
      {std::string("\xFF\xD8\x01\x02\xFF\xD9\0\0\0\0", 10), true},       // trailing zeros
      {std::string("\xFF\xD8\x01\x02\xFF\xD9") + std::string(16, '\0'), false},  // more than 16 back
      {std::string("\xFF\xD8\x01\x02\xFF\xD9") + std::string(15, '\0'), true},
      {std::string("\xFF\xD8\x01\x02\x03\x04", 6), false},               // no FFD9
      {std::string("\x00\xD8\xFF\xD9", 4), false},
      {std::string("\xFF\xD8", 2), false},
      {std::string(), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kvd_jpeg_complete(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()), c.complete)
        << c.bytes.size();

  // Pictures from a real encoder, so ffmpeg must be able to run here. The first element is spelled
  // std::pair so that the list's type can be deduced; the others may then be plain braces.
  for (const auto& [pix_fmt, chroma] : {std::pair{"yuvj422p", "4:2:2"}, {"yuvj420p", "4:2:0"}, {"yuvj444p", "4:4:4"}}) {
    auto pictures = kvtest::ffmpeg_jpegs(64, 36, 1, pix_fmt);
    ASSERT_EQ(pictures.size(), 1u) << "ffmpeg could not make a " << pix_fmt << " JPEG";
    const auto* b = reinterpret_cast<const std::uint8_t*>(pictures[0].data());
    EXPECT_STREQ(kvd_jpeg_chroma(b, pictures[0].size()), chroma) << pix_fmt;
    EXPECT_TRUE(kvd_jpeg_complete(b, pictures[0].size()));
  }
  // Start-of-frame headers as dongles write them: luma 2x1 or 2x2 over chroma 1x1, and one component.
  struct Sof {
    // After FF D8 come the marker, a two-byte length, the precision 8, height 36, width 64 and the
    // component count, then three bytes per component: id, sampling, table. In the sampling byte
    // the high half is horizontal and the low half vertical, so 0x21 is 2x1. The 0x41 row is a
    // valid frame header, but 4x1 has no name here and gives "?". The C4 row is a Huffman table
    // marker, although its number lies among the start-of-frame ones.
    std::vector<std::uint8_t> bytes;
    const char* chroma;
  } sofs[] = {
      {{0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0, 36, 0, 64, 3, 1, 0x21, 0, 2, 0x11, 1, 3, 0x11, 1}, "4:2:2"},
      {{0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0, 36, 0, 64, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}, "4:2:0"},
      {{0xFF, 0xD8, 0xFF, 0xC2, 0, 17, 8, 0, 36, 0, 64, 3, 1, 0x41, 0, 2, 0x11, 1, 3, 0x11, 1}, "?"},
      {{0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 36, 0, 64, 1, 1, 0x11, 0, 0, 0, 0}, "gray"},
      {{0xFF, 0xD8, 0xFF, 0xC4, 0, 11, 8, 0, 36, 0, 64, 3, 1, 0x21, 0, 2, 0x11, 1}, "?"},  // no start of frame
  };
  for (const Sof& s : sofs) EXPECT_STREQ(kvd_jpeg_chroma(s.bytes.data(), s.bytes.size()), s.chroma);
  // A frame marker followed by zeros, cut off before three components could fit. This and an empty
  // buffer give "?" and not a guess.
  const std::uint8_t short_one[14] = {0xFF, 0xD8, 0xFF, 0xC0};
  EXPECT_STREQ(kvd_jpeg_chroma(short_one, sizeof short_one), "?");
  EXPECT_STREQ(kvd_jpeg_chroma(short_one, 0), "?");
}

TEST(DongleSound, ConvertsToStereo16) {
  // Room for 32 stereo frames. The last argument and the return value count frames, not samples.
  std::int16_t out[64];
  // 24-bit stereo: the upper 16 bits.
  const std::uint8_t s24[] = {0x11, 0x34, 0x12, 0x22, 0xCD, 0xAB};
  ASSERT_EQ(kvd_sound_to_stereo(s24, sizeof s24, false, 24, 2, out, 32), 1);
  EXPECT_EQ(out[0], 0x1234);
  EXPECT_EQ(out[1], static_cast<std::int16_t>(0xABCD));
  // Float: 1.5 and -1.5 clamp, 0.5 truncates toward zero.
  const float f[] = {1.5f, -1.5f, 0.5f, -0.5f};
  ASSERT_EQ(kvd_sound_to_stereo(reinterpret_cast<const std::uint8_t*>(f), sizeof f, true, 32, 2, out, 32), 2);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
  EXPECT_EQ(out[2], 16383);
  EXPECT_EQ(out[3], -16383);
  // s32: upper two bytes; s16 as is; 6 channels keep the first two; mono doubles.
  const std::int32_t s32[] = {0x7FFF0000, -65536};
  ASSERT_EQ(kvd_sound_to_stereo(reinterpret_cast<const std::uint8_t*>(s32), sizeof s32, false, 32, 2, out, 32), 1);
  EXPECT_EQ(out[0], 0x7FFF);
  EXPECT_EQ(out[1], -1);
  // Twelve samples in 6 channels are two frames, the second starting at index 6, so 7 and 8 are
  // its first two channels.
  const std::int16_t six[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_EQ(kvd_sound_to_stereo(reinterpret_cast<const std::uint8_t*>(six), sizeof six, false, 16, 6, out, 32), 2);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2], 7);
  EXPECT_EQ(out[3], 8);
  const std::int16_t mono[] = {5, -6};
  ASSERT_EQ(kvd_sound_to_stereo(reinterpret_cast<const std::uint8_t*>(mono), sizeof mono, false, 16, 1, out, 32), 2);
  EXPECT_EQ(out[1], 5);
  EXPECT_EQ(out[3], -6);
  // Refused: 8-bit, 9 channels, float 64; the output's room limits the frames.
  EXPECT_EQ(kvd_sound_to_stereo(s24, sizeof s24, false, 8, 2, out, 32), 0);
  EXPECT_EQ(kvd_sound_to_stereo(reinterpret_cast<const std::uint8_t*>(six), sizeof six, false, 16, 9, out, 32), 0);
  EXPECT_EQ(kvd_sound_to_stereo(reinterpret_cast<const std::uint8_t*>(f), sizeof f, true, 64, 2, out, 32), 0);
  // The input holds six stereo frames, but with room for one only one is converted.
  EXPECT_EQ(kvd_sound_to_stereo(reinterpret_cast<const std::uint8_t*>(six), sizeof six, false, 16, 2, out, 1), 1);
}

TEST(DongleSoundSource, TheSourceOnTheDongle) {
  // The controller is the directory right before usbN, so in the second row 0000:03:00.0 is used
  // and not the bridge above it. The port is what follows the dash: 3-1.4.2 gives 1.4.2.
  struct Bus {
    const char* usb_path;
    const char* bus;
  } buses[] = {
      {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2", "pci-0000:00:14.0-usb-0:2"},
      {"/sys/devices/pci0000:00/0000:00:1c.0/0000:03:00.0/usb3/3-1.4.2", "pci-0000:03:00.0-usb-0:1.4.2"},
      {"/sys/devices/platform/soc/xhci-hcd.0.auto/usb1/1-1", "platform-xhci-hcd.0.auto-usb-0:1"},
      {"/sys/devices/pci0000:00/0000:00:14.0/usb1", ""},               // the root hub, no port
      {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", ""},  // an interface
      {"", ""},
  };
  for (const Bus& b : buses) EXPECT_EQ(kvd_usb_bus_path(b.usb_path), b.bus) << b.usb_path;

  // Makes a source record. Its sysfs paths start at /devices, as the sound server gives them,
  // while the dongle's path starts at /sys, so the match has to allow for that prefix.
  auto src = [](const char* sysfs, const char* bus, bool monitor = false) {
    kvos::SoundSource s;
    s.name = std::string(sysfs) + "|" + bus;
    s.sysfs_path = sysfs;
    s.bus_path = bus;
    s.monitor = monitor;
    return s;
  };
  const std::string dongle = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
  // found is the index of the expected source, or -1. The hub row guards against comparing by
  // prefix: 1-2.1 and 1-22 both begin with 1-2 but are other devices. Only an interface of the
  // device itself, such as 1-2:1.2, counts.
  struct Case {
    const char* what;
    std::vector<kvos::SoundSource> sources;
    int found;
  } cases[] = {
      {"by sysfs path", {src("/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.2/sound/card2", ""),
                         src("/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.2/sound/card1", "")}, 1},
      {"by bus path", {src("", "pci-0000:00:14.0-usb-0:3:1.2"), src("", "pci-0000:00:14.0-usb-0:2:1.2")}, 1},
      {"sysfs before bus", {src("", "pci-0000:00:14.0-usb-0:2:1.2"),
                            src("/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.2/sound/card1", "")}, 1},
      {"an input before a monitor", {src("/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.3", "", true),
                                     src("/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.2", "")}, 1},
      {"a monitor when alone", {src("/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.3", "", true)}, 0},
      {"a port further down the hub", {src("/devices/pci0000:00/0000:00:14.0/usb1/1-2.1/1-2.1:1.2", "pci-0000:00:14.0-usb-0:2.1:1.2"),
                                       src("/devices/pci0000:00/0000:00:14.0/usb1/1-22/1-22:1.2", "pci-0000:00:14.0-usb-0:22:1.2")}, -1},
      {"the device itself is no sound interface", {src("/devices/pci0000:00/0000:00:14.0/usb1/1-2", "pci-0000:00:14.0-usb-0:2")}, -1},
      {"none", {}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(kvd_find_sound_source(c.sources, dongle), c.found) << c.what;
  EXPECT_EQ(kvd_find_sound_source({src("/devices/x/1-2:1.2", "")}, ""), -1);
}

// The driver's sound over PulseAudio: a null sink's monitor on the dongle's USB device.
class DongleDeviceSound : public DongleDevices {
 protected:
  void SetUp() override {
    DongleDevices::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // server.
    ASSERT_TRUE(pulse.ready()) << pulse.why();
    sound = kvos::sound_capture_system_at(pulse.address());
    set_dongle_sound_system(sound.get());
  }
  void TearDown() override {
    // The global pointer has to be reset before the fixture's members are destroyed, or it would
    // point at a deleted sound system.
    set_dongle_sound_system(nullptr);
    DongleDevices::TearDown();
  }
  // The stand-in dongle n with a sound sink "dg<n>" on its USB device (its interface 1.2).
  kvtest::StandInDevice sounding(int n, const std::string& format, int channels, int rate, bool by_bus = false) {
    auto d = dongle(n);
    d.pictures = {"\xFF\xD8\xFF\xD9"};
    d.script = kvtest::steady_script(60);
    const std::string sink = "dg" + std::to_string(n);
    // EXPECT and not ASSERT, because ASSERT needs a function returning void.
    EXPECT_TRUE(pulse.add_null_sink(sink, format, channels, rate));
    const std::string port = std::to_string(n + 2);
    // Ties the sink's monitor to the dongle's port: for n = 0 the path becomes
    // /devices/.../1-2/1-2:1.2/sound/card2, with substr(4) taking off "/sys". With by_bus only the
    // bus path is set, so a match can come from nothing else.
    EXPECT_TRUE(pulse.set_source_properties(
        sink + ".monitor", {by_bus ? "device.bus_path=pci-0000:00:14.0-usb-0:" + port + ":1.2"
                                   : "sysfs.path=" + d.usb_path.substr(4) + "/1-" + port + ":1.2/sound/card" + port}));
    return d;
  }
  kvtest::PulseServer pulse;
  // Declared after pulse, so it is destroyed first, while the server it talks to still exists.
  std::unique_ptr<kvos::SoundCaptureSystem> sound;
};

std::string repeat(const std::string& frame, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += frame;
  return out;
}
// Packs one frame as raw bytes in the host's byte order. T has to fit the format played, and the
// formats it is used for are little-endian, so the host must be too.
template <typename T>
std::string frame_of(std::initializer_list<T> values) {
  std::string out;
  for (T v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

TEST_F(DongleDeviceSound, FormatsBecomeStereo16) {
  struct Case {
    const char* format;
    int channels, rate;
    // One frame as the device would send it, and the pair it must turn into. For s32le,
    // -0x12345678 is 0xEDCBA988 and keeps 0xEDCB; for float, -0.25 * 32767 is -8191.75 and is cut
    // to -8191.
    std::string frame;
    std::int16_t left, right;
    const char* line;
  } cases[] = {
      {"s16le", 2, 48000, frame_of<std::int16_t>({1000, -2000}), 1000, -2000, "48000 Hz, 16 bit integer, 2 ch"},
      {"s32le", 2, 48000, frame_of<std::int32_t>({0x12345678, -0x12345678}), 0x1234, static_cast<std::int16_t>(0xEDCB),
       "48000 Hz, 32 bit integer, 2 ch"},
      {"float32le", 2, 48000, frame_of<float>({1.5f, -1.5f}), 32767, -32768, "48000 Hz, 32 bit float, 2 ch"},
      {"float32le", 2, 48000, frame_of<float>({0.5f, -0.25f}), 16383, -8191, "48000 Hz, 32 bit float, 2 ch"},
      {"s24le", 2, 44100, std::string("\x11\x34\x12\x22\xCD\xAB", 6), 0x1234, static_cast<std::int16_t>(0xABCD),
       "44100 Hz, 24 bit integer, 2 ch"},
      {"s16le", 6, 48000, frame_of<std::int16_t>({100, 200, 300, 400, 500, 600}), 100, 200, "48000 Hz, 16 bit integer, 6 ch"},
  };
  // Devices of earlier rows stay plugged, so row n finds its own at index n of a list of n + 1.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.channels) + " ch");
    v4l2.plug(sounding(n, c.format, c.channels, c.rate));
    auto list = kvd_list_capture_devices(v4l2, false);
    ASSERT_EQ(list.size(), static_cast<std::size_t>(n + 1));
    kvd_device dev;
    double fps = 0;
    ASSERT_TRUE(list[static_cast<std::size_t>(n)].open(dev, fps));
    EXPECT_TRUE(logged(std::string("dongle sound format: ") + c.line));
    // Plays three seconds, while the loop below needs only a tenth of a second of it (4800 frames
    // at 48 kHz). The limit of 3000 reads ends the test if the sound never arrives.
    ASSERT_TRUE(pulse.play("dg" + std::to_string(n), c.format, c.channels, c.rate, repeat(c.frame, c.rate * 3)));
    int seen = 0;
    kvd_sound s;
    for (int reads = 0; reads < 3000 && seen < c.rate / 10; ++reads) {
      ASSERT_EQ(dev.driver->read_sound(dev.handle, &s), 0);
      EXPECT_EQ(s.channels, 2);
      EXPECT_EQ(s.rate, c.rate);
      ASSERT_GT(s.frames, 0);
      for (int k = 0; k < s.frames; ++k) {
        // Counts as silence only when both sides are 0, so each row's expected pair must not be 0,
        // 0.
        if (s.samples[2 * k] == 0 && s.samples[2 * k + 1] == 0) continue;  // silence before and after
        ASSERT_EQ(s.samples[2 * k], c.left) << k;
        ASSERT_EQ(s.samples[2 * k + 1], c.right) << k;
        ++seen;
      }
    }
    EXPECT_GE(seen, c.rate / 10);
    dev.driver->close(dev.handle);
    ++n;
  }
}

TEST_F(DongleDeviceSound, RefusedFormatsAndDevicesWithoutSound) {
  // The big-endian row logs the same numbers as an accepted s16le source; only the ending of the
  // line tells them apart.
  struct Case {
    const char* format;
    int channels;
    const char* line;
  } cases[] = {
      {"u8", 2, "dongle sound format: 48000 Hz, 8 bit integer, 2 ch: NOT SUPPORTED, no sound"},
      {"s16le", 9, "dongle sound format: 48000 Hz, 16 bit integer, 9 ch: NOT SUPPORTED, no sound"},
      {"s16be", 2, "dongle sound format: 48000 Hz, 16 bit integer, 2 ch: NOT SUPPORTED, no sound"},
  };
  int n = 0;
  for (const Case& c : cases) {
    v4l2.plug(sounding(n, c.format, c.channels, 48000));
    auto list = kvd_list_capture_devices(v4l2, false);
    kvd_device dev;
    double fps = 0;
    ASSERT_TRUE(list[static_cast<std::size_t>(n)].open(dev, fps)) << c.format;  // the picture still opens
    EXPECT_TRUE(logged(c.line)) << c.line;
    kvd_sound s;
    // -1 means no sound, as opposed to 0 for a read that delivered some.
    EXPECT_EQ(dev.driver->read_sound(dev.handle, &s), -1) << c.format;
    dev.driver->close(dev.handle);
    ++n;
  }
  // Found by the bus path alone.
  v4l2.plug(sounding(n, "s16le", 1, 32000, true));
  auto list = kvd_list_capture_devices(v4l2, false);
  kvd_device dev;
  double fps = 0;
  ASSERT_TRUE(list[static_cast<std::size_t>(n)].open(dev, fps));
  EXPECT_TRUE(logged("dongle sound format: 32000 Hz, 16 bit integer, 1 ch"));
  kvd_sound s;
  ASSERT_EQ(dev.driver->read_sound(dev.handle, &s), 0);
  EXPECT_EQ(s.rate, 32000);
  // A blocked read ends at the interrupt.
  ASSERT_TRUE(pulse.suspend_sink("dg" + std::to_string(n), true));
  std::atomic<int> result{1};
  // Sound already on its way may still be handed out after the sink is suspended, so the reader
  // goes on until a read fails. The count keeps it from running forever.
  std::thread reader([&] {
    kvd_sound t;
    int r = 0;
    for (int i = 0; i < 100000 && r == 0; ++i) r = dev.driver->read_sound(dev.handle, &t);
    result = r;
  });
  // Nothing waits here for the reader to block, so the interrupt may come before its first read.
  // It has to hold for later reads as well.
  dev.driver->interrupt(dev.handle);
  reader.join();
  EXPECT_EQ(result.load(), -1);
  dev.driver->close(dev.handle);

  // A webcam (shown with KORVANEL_SHOW_ALL_VIDEO) on a sounding USB device opens without sound.
  ++n;
  // The sound source matches this USB device fully; only the ids differ from a dongle's, so they
  // alone decide that no sound is opened.
  auto cam = sounding(n, "s16le", 2, 48000);
  cam.vid = 0x046D;
  cam.pid = 0x0825;
  v4l2.plug(cam);
  auto all = kvd_list_capture_devices(v4l2, true);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(n + 1));
  {
    // Earlier opens in this test logged lines with the prefix searched for below. The block ends
    // the lock before open(), whose log lines take the same mutex and would otherwise deadlock.
    std::lock_guard<std::mutex> lock(g_log_mu);
    g_log.clear();
  }
  ASSERT_TRUE(all[static_cast<std::size_t>(n)].open(dev, fps));
  {
    std::lock_guard<std::mutex> lock(g_log_mu);
    // rfind with position 0 tests only the start of the line, so npos means the line does not
    // begin with this text.
    for (const auto& l : g_log) EXPECT_EQ(l.rfind("dongle sound format:", 0), std::string::npos) << l;
  }
  EXPECT_EQ(dev.driver->read_sound(dev.handle, &s), -1);
  dev.driver->close(dev.handle);
}

// The sound server's sources with container ids added, as a Windows listing gives them: the
// records come from the test, the streams from the real server.
class ContainerIdSound final : public kvos::SoundCaptureSystem {
 public:
  // Keeps a reference to the real system, which must outlive this object. The ids are keyed by
  // source name.
  ContainerIdSound(kvos::SoundCaptureSystem& real, std::map<std::string, std::array<std::uint8_t, 16>> ids)
      : real_(real), ids_(std::move(ids)) {}
  std::vector<kvos::SoundSource> capture_sources() override {
    std::vector<kvos::SoundSource> out = real_.capture_sources();
    for (kvos::SoundSource& s : out) {
      s.monitor = false;  // the null sinks' monitors stand for capture endpoints
      // Sources not in the map keep the container id they came with.
      if (const auto it = ids_.find(s.name); it != ids_.end()) s.container_id = it->second;
    }
    return out;
  }
  // The name goes through unchanged, so the listing above must not alter names, or the real server
  // could not find the source.
  std::unique_ptr<kvos::SoundCapture> open_capture(const std::string& name) override { return real_.open_capture(name); }

 private:
  kvos::SoundCaptureSystem& real_;
  std::map<std::string, std::array<std::uint8_t, 16>> ids_;
};

// The listing's container id goes with the device into the open: the dongle's sound is the
// endpoint with its id, and a dongle whose id no endpoint has opens without sound, whatever path.
TEST_F(DongleDeviceSound, AContainerIdPairsTheSoundEndpointOfTheSameDevice) {
  const std::array<std::uint8_t, 16> id{0x4d, 0x53, 0x21, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_TRUE(pulse.add_null_sink("other", "s16le", 2, 48000));
  // Mono at 32 kHz, unlike "other", so the logged format shows which of the two sources was
  // opened.
  auto d = sounding(0, "s16le", 1, 32000);  // its sysfs path names the dongle's USB device
  d.container_id = id;
  auto lone = dongle(1);
  lone.container_id = id;
  // Differs from id in the last byte only, so a comparison that stops short of 16 bytes would pair
  // it wrongly.
  lone.container_id[15] = 0xFF;
  lone.usb_path = d.usb_path;  // the same path: the id decides alone
  v4l2.plug(d);
  v4l2.plug(lone);
  ContainerIdSound windows_like(*sound, {{"other.monitor", id}});
  set_dongle_sound_system(&windows_like);
  auto list = kvd_list_capture_devices(v4l2, false);
  ASSERT_EQ(list.size(), 2u);
  kvd_device dev;
  double fps = 0;
  ASSERT_TRUE(list[0].open(dev, fps));
  // "other" (stereo 48 kHz), not the sink on the dongle's USB path (mono 32 kHz).
  EXPECT_TRUE(logged("dongle sound format: 48000 Hz, 16 bit integer, 2 ch"));
  EXPECT_FALSE(logged("dongle sound format: 32000 Hz, 16 bit integer, 1 ch"));
  dev.driver->close(dev.handle);
  {
    std::lock_guard<std::mutex> lock(g_log_mu);
    g_log.clear();
  }
  ASSERT_TRUE(list[1].open(dev, fps));
  {
    std::lock_guard<std::mutex> lock(g_log_mu);
    for (const auto& l : g_log) EXPECT_EQ(l.rfind("dongle sound format:", 0), std::string::npos) << l;
  }
  kvd_sound s;
  EXPECT_EQ(dev.driver->read_sound(dev.handle, &s), -1);
  dev.driver->close(dev.handle);
}

TEST(DongleJson, FindAndNumber) {
  // A value that no input below contains, so that a failed lookup can be shown to leave v alone.
  double v = -7;
  EXPECT_TRUE(kvd_json_number(R"({"a" :	 12.5})", "a", v));
  EXPECT_EQ(v, 12.5);
  // The key is found inside a nested object too, and true reads as 1.
  EXPECT_TRUE(kvd_json_number(R"({"x":{"a":true}})", "a", v));
  EXPECT_EQ(v, 1);
  // null counts as found, with the value 0, unlike a missing key.
  EXPECT_TRUE(kvd_json_number(R"({"a":null})", "a", v));
  EXPECT_EQ(v, 0);
  v = -7;
  // A string value, a missing colon and a missing key all return false without writing to v.
  EXPECT_FALSE(kvd_json_number(R"({"a":"x"})", "a", v));
  EXPECT_FALSE(kvd_json_number(R"({"a" 1})", "a", v));
  EXPECT_FALSE(kvd_json_number(R"({"b":1})", "a", v));
  EXPECT_EQ(v, -7);
  // 1.25 is exact in binary, so this is a true tie and goes to the even digit: 1.2, not 1.3.
  EXPECT_EQ(kvd_fixed(1.25, 1), "1.2");
  // 0.0 / 0.0 is NaN, which is printed as zero.
  EXPECT_EQ(kvd_fixed(0.0 / 0.0, 2), "0.00");
  EXPECT_EQ(kvd_base_name("USB Video #2"), "USB Video");
  EXPECT_EQ(kvd_base_name("USB Video"), "USB Video");
}

}  // namespace
}  // namespace kvdongle
