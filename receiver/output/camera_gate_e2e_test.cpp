// The gaming PC's camera through the real program: tests/peers/camera_sender.cpp sends the camera
// track with its generation marker, the Python gaming PC sends "cam.state" every 200 ms over the
// sealed link; the camera pictures reach the camera and mic block only while the state says on,
// and the block's camera words say what the OBS camera source shows.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/rx_reader.h"
#include "receiver/core/text.h"
#include "testing/child.h"
#include "testing/live_receiver.h"

namespace kvoutput {
namespace {

using Clock = std::chrono::steady_clock;

// `count` states of generation `gen` from seq `first`, 100 ms apart (well inside the 250 ms a state
// stays fresh, also on a loaded machine), each answer read.
std::string states(int first, int count, int gen, int on) {
  std::string script;
  for (int k = 0; k < count; ++k) {
    script += "seal {\"t\":\"cam.state\",\"cast\":1,\"seq\":" + std::to_string(first + k) + ",\"gen\":" +
              std::to_string(gen) + ",\"on\":" + std::to_string(on) + "}\nrecv\nsleep 100\n";
  }
  return script;
}

TEST(CameraFeed, TheGamingPcsCameraShowsOnlyWhileItsStateSaysOn) {
  kvtest::LiveReceiver rx("cam-gate");
  ASSERT_TRUE(rx.start_ready_for_feed()) << rx.output();
  const kvbridge::RxBlock* aux = rx.feed_block(true);
  ASSERT_NE(aux, nullptr);
  EXPECT_EQ(kvbridge::rx_load(aux->camera_gate), 1u) << "hidden until a state arrives";

  // The states run for the whole feed (9 s or more), the camera on.
  std::vector<std::string> answers;
  std::thread link([&] { answers = rx.login_script(states(1, 90, 7, 1)); });
  kvtest::Child sender({KV_CAMERA_SENDER, rx.srt_url(), "8", "7", "0", "0", "0"});
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (kvbridge::rx_load(aux->frame_counter) < 20 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(kvbridge::rx_load(aux->frame_counter), 20) << rx.output();
  const int s = kvbridge::rx_slot_of(kvbridge::rx_load(aux->frame_counter));
  EXPECT_EQ(kvbridge::rx_load(aux->slot_camera_generation[s]), 7u);
  EXPECT_EQ(kvbridge::rx_load(aux->camera_generation), 7u);
  EXPECT_EQ(kvbridge::rx_load(aux->camera_on), 1u);
  EXPECT_GT(kvbridge::rx_load(aux->camera_time_ns), 0);
  link.join();
  int accepted = 0;
  for (const std::string& a : answers) accepted += a.find("\"ok\":1") != std::string::npos ? 1 : 0;
  EXPECT_EQ(accepted, 90) << rx.output();
  EXPECT_EQ(rx.count("Camera: on from the Gaming PC (generation 7)"), 1) << rx.output();

  // Turned off: the block says so at once.
  const std::vector<std::string> off = rx.login_script(states(91, 1, 7, 0));
  ASSERT_FALSE(off.empty());
  EXPECT_EQ(kvbridge::rx_load(aux->camera_on), 0u);
  EXPECT_FALSE(kvbridge::rx_camera_state_ok(aux, static_cast<std::int64_t>(kvcore::mono_ns())));
  EXPECT_EQ(rx.count("Camera: hidden (Be Right Back, turned off or the link changed) (generation 7)"), 1) << rx.output();
  // The hidden generation is never shown again.
  const std::vector<std::string> again = rx.login_script(states(92, 1, 7, 1));
  bool same_gen = false;
  for (const std::string& a : again) same_gen = same_gen || a.find("\"why\":\"same_gen\"") != std::string::npos;
  EXPECT_TRUE(same_gen);
  sender.wait(20000);
  EXPECT_EQ(rx.stop(), 0) << rx.output();
}

}  // namespace
}  // namespace kvoutput
