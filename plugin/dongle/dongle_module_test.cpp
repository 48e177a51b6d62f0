// The dongle engine's module load and unload in a real libobs: its log lines, the source type it
// registers, the engine the first dongle source makes, and every thread joined at unload.
#include "plugin/dongle/dongle_module.h"

#include <dirent.h>
#include <obs-module.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "plugin/dongle/devices.h"
#include "plugin/dongle/dongle_commands.h"
#include "platform/clock.h"
#include "testing/obs/obs_host.h"
#include "testing/v4l2_standin.h"

namespace kvdongle {
namespace {

int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

kvtest::StandInDevice standin_dongle() {
  kvtest::StandInDevice d;
  d.path = "/dev/video0";
  d.usb_path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
  d.sysfs_path = d.usb_path + "/1-2:1.0";
  d.card = "USB Video";
  d.modes = {{kvos::kFourccMjpeg, 1920, 1080, 60, 1}};
  d.pictures = {std::string("\xFF\xD8\xFF\xD9", 4)};
  d.script = [](std::int64_t n, kvtest::StandInStep& s) {
    s.at_ns = n * 16'666'667;
    s.unplug = n == 30;
    return true;
  };
  return d;
}

// OBS cannot forget a source type, so the whole life runs in this one test: load, a second load,
// a dongle source and its engine capturing from the stand-in, a rescan, and unload. The host's
// test source kinds are not registered here: one of them takes the dongle's id.
TEST(DongleModuleInObs, LoadSecondLoadCaptureAndUnload) {
  std::string why_not;
  kvtest::ObsHost* host_ = kvtest::ObsHost::get(&why_not);
  if (!host_) GTEST_SKIP() << "no libobs test host: " << why_not;
  kvtest::StandInV4l2 v4l2;
  v4l2.plug(standin_dongle());
  set_dongle_v4l2_system(&v4l2);

  const int before = thread_count();
  dongle_module_load("/tmp/kv-dongle-test/dongle.txt", dongle_host_is_live, dongle_host_add_to_scene);
  const int mode_line = host_->find_log("[Korvanel Dongle] CPU mode (OBS isn't using Direct3D 11)");
  ASSERT_GE(mode_line, 0);
  EXPECT_TRUE(dongle_module_loaded());
  EXPECT_EQ(obs_get_source_output_flags(kDongleSourceId), 0x87u);
  EXPECT_STREQ(obs_source_get_display_name(kDongleSourceId), "Korvanel Dongle");
  const DongleModuleInfo info = dongle_module_info();
  EXPECT_TRUE(info.mf_ready);
  EXPECT_FALSE(info.gpu_path);
  EXPECT_EQ(info.config_path, "/tmp/kv-dongle-test/dongle.txt");
  const int loaded_threads = thread_count();
  EXPECT_GT(loaded_threads, before);

  // A second load finds the type registered and changes nothing.
  dongle_module_load("/elsewhere/dongle.txt", nullptr, nullptr);
  EXPECT_EQ(host_->find_log("[Korvanel Dongle] CPU mode", mode_line + 1), -1);
  EXPECT_EQ(dongle_module_info().config_path, "/tmp/kv-dongle-test/dongle.txt");
  EXPECT_EQ(thread_count(), loaded_threads);

  // The first dongle source makes the engine, which lists the stand-in.
  obs_source_t* source = obs_source_create(kDongleSourceId, "dongle", nullptr, nullptr);
  ASSERT_NE(source, nullptr);
  std::shared_ptr<KvdEngine> engine = dongle_get_engine(false);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->decode_text, "CPU (OBS's FFmpeg) (no GPU path: OBS isn't using Direct3D 11)");
  EXPECT_EQ(engine->settings_path, "/tmp/kv-dongle-test/dongle.txt");
  auto devices = engine->devices_copy();
  ASSERT_EQ(devices.size(), 1u);

  // The source chose the only dongle itself. Rescans: within 3 s nothing is listed again; with a
  // device chosen a notification keeps the engine and only its list is replaced.
  EXPECT_TRUE(engine->running.load());
  EXPECT_EQ(dongle_selected_id(*engine), devices[0].id);
  EXPECT_EQ(dongle_get_engine(true), engine);
  dongle_devices_changed(true);
  EXPECT_TRUE(engine->devices_changed.load());
  std::shared_ptr<KvdEngine> fresh = dongle_get_engine(true);
  EXPECT_EQ(fresh, engine);

  // The capture runs through the sinks: its unplug is logged in OBS's log.
  ASSERT_TRUE(host_->pump_until_log("[Korvanel Dongle] dongle unplugged, waiting for it: showing Be Right Back", 30000));
  engine.reset();
  fresh.reset();

  obs_source_release(source);
  dongle_module_unload();
  EXPECT_FALSE(dongle_module_loaded());
  EXPECT_EQ(thread_count(), before);
  set_dongle_v4l2_system(nullptr);
}

// The built module, as OBS loads it: the dongle's load line comes after the module's own start, and
// OBS's shutdown unloads it.
void load_real_module() {
  std::string why_not;
  kvtest::ObsHost* host = kvtest::ObsHost::get(&why_not);
  if (!host) std::exit(2);
  std::string error = host->load_module(KV_RECEIVER_MODULE_PATH);
  if (!error.empty()) {
    std::fprintf(stderr, "load failed: %s\n", error.c_str());
    std::exit(3);
  }
  if (host->find_log("[Korvanel Dongle] CPU mode (OBS isn't using Direct3D 11)") < 0) std::exit(4);
  if (obs_get_source_output_flags(kDongleSourceId) != 0x87u) std::exit(5);
  host->shutdown();
  std::fprintf(stderr, "dongle module load and unload done\n");
  std::exit(0);
}

TEST(DongleRealModule, LoadsWithTheReceiverModule) {
  std::string why_not;
  if (!kvtest::ObsHost::get(&why_not)) GTEST_SKIP() << "no libobs test host: " << why_not;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_real_module(), ::testing::ExitedWithCode(0), "dongle module load and unload done");
}

// The machine's own capture nodes, when it has any.
TEST(DongleRealV4l2, ListsAndCapturesWhenANodeExists) {
  auto nodes = kvos::v4l2_system().nodes();
  if (nodes.empty())
    GTEST_SKIP() << "no video capture node on this machine (and no modules to load one): the real V4L2 path "
                    "is not exercised here";
  auto list = kvd_list_v4l2_devices(kvos::v4l2_system(), true);
  ASSERT_FALSE(list.empty());
  KvdEngine engine;
  std::atomic<int> shown{0};
  engine.on_frame = [&](std::int64_t, const std::uint8_t*, std::uint64_t) { ++shown; };
  if (!engine.start(list[0])) GTEST_SKIP() << "the node has no usable MJPEG mode";
  for (int i = 0; i < 200 && shown.load() < 60; ++i) kvos::sleep_ms(10);
  engine.stop();
  EXPECT_GT(shown.load(), 0);
}

}  // namespace
}  // namespace kvdongle
