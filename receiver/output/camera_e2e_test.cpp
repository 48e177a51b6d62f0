// The standalone camera end to end: a real Korvanel with --standalone-camera, paired and logged in
// by the Python gaming PC and fed over SRT by the ffmpeg command line, with no camera broker on
// the machine. Its pictures go to the camera (the feed block's counter stays), each reason writes
// one line per 10 s, the session camera "Korvanel Game" is listed while it runs and gone at stop
// (where the system has a session camera list).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/class_registration.h"
#include "platform/install_words.h"
#include "platform/registry.h"
#include "platform/session_cameras.h"
#include "platform/v4l2_output.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/output/camera_session.h"
#include "testing/live_receiver.h"
#include "testing/machine_lock.h"
#include "testing/panel_client.h"
#include "testing/temp_dir.h"

namespace kvoutput {
namespace {

using Clock = std::chrono::steady_clock;

// The camera source's class registered in the receiver's own settings store.
void register_camera_source(const kvtest::LiveReceiver& rx) {
  kvtest::ScopedEnv config("XDG_CONFIG_HOME", rx.home());
  std::string path;
  for (char c : std::string("/usr/lib/korvanel/KorvanelCam.so")) path += {c, '\0'};
  path += std::string(2, '\0');
  ASSERT_TRUE(kvos::write_class_value(std::string(kvvc::session::k_source_clsid) + "\\InprocServer32", "", kvos::reg::sz, path));
}

bool game_camera_listed() {
  for (const kvos::SessionCameraRecord& r : kvos::list_session_cameras())
    if (r.friendly_name == "Korvanel Game") return true;
  return false;
}

// Whether this system lists session cameras at all: Windows 10, and Wine 8, which answers as a
// Windows 10 build, have no session camera service, and apps take the camera through the capture
// filter there, so that nothing is ever listed.
bool session_cameras_here() {
  if (kvvc::session::make_windows_api()->windows_build() >= kvvc::session::k_build_session_camera) return true;
  std::printf("no session camera list on this system (a Windows 10 build: apps take the camera through the "
              "capture filter): \"Korvanel Game\" is checked to stay unlisted\n");
  return false;
}

template <class F>
bool eventually(F&& done, int timeout_ms = 30000) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(CameraFeed, StandaloneWithoutBrokerCountsAndRunsOn) {
  kvtest::MachineLock machine(kvtest::k_camera_lock);
  kvtest::LiveReceiver rx("standalone-cam", {.extra_args = {"--standalone-camera"}});
  register_camera_source(rx);
  ASSERT_TRUE(rx.start());
  const bool listed = session_cameras_here();
  ASSERT_TRUE(eventually([&] { return game_camera_listed() == listed; })) << rx.output();
  ASSERT_TRUE(rx.pair_and_login());
  const kvbridge::RxBlock* block = rx.feed_block();
  ASSERT_NE(block, nullptr);
  ASSERT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();

  // The counts are about where pictures go, not their size: a small 30 fps feed, which the
  // sanitizer build decodes in real time on a busy machine, where a 720p60 one fell so far behind
  // that every picture was late and none ever reached the camera.
  kvtest::SenderOptions o;
  o.width = 640;
  o.height = 360;
  o.rate = 30;
  kvtest::FfmpegSender sender(rx.srt_url(), o);
  ASSERT_TRUE(rx.wait_for("arriving", 20000)) << rx.output();
  ASSERT_TRUE(rx.wait_for("picture not published (not_connected) x1, error 0, total 1", 30000)) << rx.output();
  ASSERT_TRUE(rx.wait_for("picture not published (pipe_open) x1, error 2, total 1", 30000)) << rx.output();
  // A few seconds of pictures later: still one line each, the receiver on, nothing in the feed block.
  const auto until = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(rx.running());
  EXPECT_EQ(rx.count("(not_connected)"), 1) << rx.output();
  EXPECT_EQ(rx.count("(pipe_open)"), 1) << rx.output();
  // Why, beside the counts: once, and about the broker, not the installed camera.
  EXPECT_EQ(rx.count("Korvanel Game camera: no picture goes out: "), 1) << rx.output();
  EXPECT_EQ(rx.count("camera broker"), 1) << rx.output();
  EXPECT_EQ(rx.count("the camera is not installed"), 0) << rx.output();
  EXPECT_EQ(kvbridge::rx_load(block->frame_counter), 0) << "pictures go to the camera, not into the feed block";
  EXPECT_EQ(game_camera_listed(), listed);

  sender.stop();
  EXPECT_EQ(rx.stop(), 0) << rx.output();
  EXPECT_EQ(rx.count("Korvanel Game camera: removed"), 1) << rx.output();
  std::string report;
  for (const std::string& l : rx.lines())
    if (l.rfind("Camera frames published: 0 (not published: {", 0) == 0) report = l;
  ASSERT_FALSE(report.empty()) << rx.output();
  EXPECT_EQ(report.find("\"not_connected\":0"), std::string::npos) << report;
  EXPECT_EQ(report.find("\"pipe_open\":0,"), std::string::npos) << report;
  EXPECT_NE(report.find("\"format\":0,"), std::string::npos) << report;
  EXPECT_FALSE(game_camera_listed()) << "gone at stop";
}

TEST(CameraFeed, WithoutTheSourceClassTheCameraIsNotInstalled) {
  kvtest::MachineLock machine(kvtest::k_camera_lock);
  kvtest::LiveReceiver rx("cam-not-installed", {.extra_args = {"--standalone-camera"}});
  ASSERT_TRUE(rx.start());
  EXPECT_FALSE(game_camera_listed());
  EXPECT_EQ(rx.stop(), 0) << rx.output();
  EXPECT_EQ(rx.count("Korvanel Game camera: removed"), 1) << rx.output();
  EXPECT_EQ(rx.count("Camera frames published: 0"), 1) << rx.output();

  // The OBS role without the class: no beacon, so no camera lines at all.
  kvtest::LiveReceiver obs_role("cam-obs-role");
  ASSERT_TRUE(obs_role.start());
  EXPECT_EQ(obs_role.stop(), 0) << obs_role.output();
  EXPECT_EQ(obs_role.count("Camera frames published"), 0) << obs_role.output();
  EXPECT_EQ(obs_role.count("Korvanel Game camera"), 0) << obs_role.output();
}

// The receiver in the camera role names what keeps its pictures from the apps, in one log line
// and in the panel's camera state, each cause with what to do: without the camera's registration
// it is not installed; with it, no broker runs on this machine; and no v4l2loopback device means
// no V4L2 app can open the camera.
TEST(CameraFeed, ThePanelAndTheLogSayWhyNoPictureGoesOut) {
  kvtest::MachineLock machine(kvtest::k_camera_lock);
  // Only where applications take the camera through a v4l2loopback node does its absence block them.
  const bool loopback_missing = kvos::camera_uses_v4l2_loopback() && kvos::find_v4l2_loopback_output().empty();
  const struct {
    bool registered;
    bool not_installed;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registered ? "registered" : "not registered");
    kvtest::LiveReceiver rx(c.registered ? "cam-why-reg" : "cam-why", {.extra_args = {"--ui", "--standalone-camera"}});
    if (c.registered) register_camera_source(rx);
    ASSERT_TRUE(rx.start()) << rx.output();
    ASSERT_TRUE(rx.wait_for("Korvanel Game camera: no picture goes out: ", 30000)) << rx.output();
    std::string line;
    for (const std::string& l : rx.lines())
      if (l.find("no picture goes out: ") != std::string::npos) line = l;
    EXPECT_EQ(line.find("the camera is not installed (no camera registration)") != std::string::npos, c.not_installed)
        << line;
    EXPECT_NE(line.find("camera broker"), std::string::npos) << line;
    EXPECT_EQ(line.find("v4l2loopback-dkms") != std::string::npos, loopback_missing) << line;

    kvtest::PanelClient panel(rx.data_dir());
    ASSERT_TRUE(panel.wait_for_files());
    ASSERT_TRUE(panel.visit());
    const std::string role = panel.api("GET", "/api/role").body;
    const std::string said = line.substr(line.find("no picture goes out: ") + 21);
    EXPECT_NE(role.find("\"blocked\":\"" + said.substr(0, said.find('"')) ), std::string::npos) << role;
    EXPECT_EQ(rx.stop(), 0) << rx.output();
    EXPECT_EQ(rx.count("no picture goes out: "), 1) << rx.output();
  }
}

// Where a v4l2loopback node exists, any V4L2 application reads the camera: ffmpeg's own v4l2
// input takes pictures from it while Korvanel runs its session camera.
TEST(CameraFeed, AV4l2LoopbackNodeServesTheCameraToFfmpeg) {
  const std::string device = kvos::find_v4l2_loopback_output();
  if (device.empty()) GTEST_SKIP() << "no v4l2loopback device: kernel modules cannot be loaded on this machine";
  kvtest::MachineLock machine(kvtest::k_camera_lock);
  kvtest::LiveReceiver rx("cam-v4l2", {.extra_args = {"--standalone-camera"}});
  {
    kvtest::ScopedEnv config("XDG_CONFIG_HOME", rx.home());
    std::string path;
    for (char c : kvtest::build_dir() + "/camera/mf/libKorvanelCam.so") path += {c, '\0'};
    ASSERT_TRUE(kvos::write_class_value(std::string(kvvc::session::k_source_clsid) + "\\InprocServer32", "", kvos::reg::sz, path + std::string(2, '\0')));
  }
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.wait_for("Korvanel Game camera: V4L2 output on " + device, 30000)) << rx.output();
  EXPECT_EQ(kvtest::run_ffmpeg({"-f", "v4l2", "-i", device, "-frames:v", "5", "-f", "null", "-"}), 0);
  EXPECT_EQ(rx.stop(), 0) << rx.output();
}

}  // namespace
}  // namespace kvoutput
