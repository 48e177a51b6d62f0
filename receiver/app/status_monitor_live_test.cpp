// The status monitor beside the real media loop and a live ffmpeg sender that is held still and
// let go again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/process.h"
#include "receiver/app/obs_state_readers.h"
#include "receiver/app/status_monitor.h"
#include "receiver/capture/media_loop.h"
#include "receiver/capture/media_test_support.h"
#include "receiver/core/log.h"
#include "receiver/link/pairing_keys.h"
#include "receiver/link/rx_state.h"
#include "testing/temp_dir.h"

namespace kvrx {
namespace {

using kvcapture::testing::LogCapture;

double mono_s() { return static_cast<double>(kvos::system_clock().mono_ns()) / 1e9; }

TEST(MonitorLive, HeldSenderLosesTheFeedOnceAndComesBack) {
  if (!kvcapture::testing::ffmpeg_ready()) GTEST_SKIP() << "FFmpeg not loadable";
  // A block name of the test's own keeps the monitor from picking up an OBS that happens to run on
  // this machine. It is put back at the end.
  block_names().obs = "Local\\kvtest-monitor-live-none";
  // With KV_DBG set every 30th picture also says how it was timed.
  kvtest::ScopedEnv debug("KV_DBG", "1");
  LogCapture log;
  kvcapture::testing::TestBlocks blocks;
  std::array<std::uint8_t, 32> key{};
  key.fill(0x3C);
  {
    // The state is shared by the whole process, so both feed states are cleared before the threads
    // start; a feed left by another test could otherwise pass for this one.
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.paired = true;
    st.active_pairing_key = key;
    st.active_name = "Test PC";
    st.feed_state = 0;
    st.arrival_state = 0;
  }
  const int port = kvcapture::testing::free_port();
  // One flag ends both threads, which hold references to it and to the configuration, so they must
  // be joined before this scope ends.
  std::atomic<bool> stop{false};
  kvcapture::MediaLoopConfig config;
  config.bind = "127.0.0.1";
  config.port = port;
  config.latency_ms = 120;
  config.main = blocks.main;
  config.aux = blocks.aux;
  config.stop = &stop;
  std::thread loop([&] { kvcapture::run_media_loop(state(), config); });
  MonitorSetup setup;
  setup.main = blocks.main;
  setup.network_text = "on this PC (test)";
  std::thread monitor([&] {
    StatusMonitor m(setup);
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      m.cycle();
    }
  });

  // The passphrase comes from the same key the state holds as active; with another one the
  // encrypted connection would not come up.
  const std::string url = "srt://127.0.0.1:" + std::to_string(port) + "?passphrase=" +
                          kvlink::srt_passphrase_text(key.data()) + "&pbkeylen=16&mode=caller";
  // The -re option sends at real-time speed, and -g 30 at 30 pictures a second gives a key picture
  // at least once a second, so decoding can start soon after joining.
  kvos::Process sender = kvos::Process::spawn(
      "/usr/bin/ffmpeg",
      {"ffmpeg", "-hide_banner", "-loglevel", "quiet", "-nostdin", "-re", "-f", "lavfi", "-i",
       "testsrc2=size=320x240:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "30",
       "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30", "-pix_fmt", "yuv420p", "-c:a",
       "aac", "-ac", "2", "-f", "mpegts", url},
      {});
  ASSERT_TRUE(sender.valid());
  EXPECT_TRUE(log.wait_for("arriving", 1, 30000)) << log.all();
  // Past the clock's warm-up, pictures flow; the warm-up itself was no loss.
  const auto flowing = [&] {
    const double from = mono_s();
    while (mono_s() - from < 30) {
      // The match stops before the last word, so both "Good" and "Weak" pass.
      if (kvbridge::rx_load(blocks.main->feed_state) == 1 &&
          std::string(blocks.main->status_line1).rfind("From Test PC · on this PC (test) · ", 0) == 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(flowing()) << blocks.main->status_line1 << "\n" << log.all();
  EXPECT_TRUE(log.wait_for("dbg v fmt 0 320x240 acq 1 set 0 map-now ", 1, 30000)) << log.all();
  // Then a few seconds of pictures lose nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(std::string(blocks.main->status_line1).rfind("From Test PC · on this PC (test) · ", 0), 0u);
  EXPECT_EQ(kvbridge::rx_load(blocks.main->feed_state), 1u);
  EXPECT_EQ(log.count("Lost the feed"), 0) << log.all();

  // A suspended process sends nothing but does not close its connection, so the loss has to come
  // from the packet limit.
  ASSERT_TRUE(sender.suspend());
  const double held = mono_s();
  double lost_after = -1;
  while (mono_s() - held < 3) {
    if (kvbridge::rx_load(blocks.main->feed_state) == 2) {
      lost_after = mono_s() - held;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The limit is 0.7 s from the last packet, which may have come a little before the suspension,
  // and cycles add about 50 ms. The bounds leave room on both sides.
  EXPECT_GT(lost_after, 0.55);
  EXPECT_LT(lost_after, 1.0);
  EXPECT_EQ(log.count("Lost the feed from your gaming PC. Viewers see your Be Right Back screen."), 1) << log.all();
  // From here the console is one nobody reads: its write blocks until the test lets it go. The
  // line that says the feed is back must not hold the receiver state while it waits.
  std::mutex console_mutex;
  std::condition_variable console_cv;
  bool back_said = false, console_read = false;
  kvlog::set_sink([&](bool, std::string_view text) {
    if (text.find("Feed is back") == std::string_view::npos) return;
    std::unique_lock<std::mutex> lock(console_mutex);
    back_said = true;
    console_cv.notify_all();
    // The predicate guards against a wake-up before the flag is set, and against a release that
    // comes before the wait.
    console_cv.wait(lock, [&] { return console_read; });
  });
  ASSERT_TRUE(sender.resume());
  {
    std::unique_lock<std::mutex> lock(console_mutex);
    EXPECT_TRUE(console_cv.wait_for(lock, std::chrono::seconds(30), [&] { return back_said; }));
  }
  std::atomic<bool> state_taken{false};
  // The lock is tried on a thread of its own, so a state that stays locked shows up as a failed
  // check after 30 s instead of hanging the test here.
  std::thread poll([&] {
    std::lock_guard<std::mutex> lock(state().mutex);
    state_taken = true;
  });
  const double asked = mono_s();
  while (!state_taken.load() && mono_s() - asked < 30) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(state_taken.load()) << "the receiver state stayed locked while the console blocked";
  {
    std::lock_guard<std::mutex> lock(console_mutex);
    // The release also runs when the checks above have failed, since they are EXPECTs; without it
    // the blocked writer would never finish and the joins would hang.
    console_read = true;
  }
  console_cv.notify_all();
  poll.join();
  // The sink refers to local variables, so it must be removed before they go out of scope.
  kvlog::set_sink({});

  sender.kill();
  sender.wait(5000);
  stop = true;
  loop.join();
  monitor.join();
  block_names() = BlockNames{};
  std::lock_guard<std::mutex> lock(state().mutex);
  state().paired = false;
}

}  // namespace
}  // namespace kvrx
