// The gaming PC's camera in OBS through the real receiver: tests/peers/camera_sender.cpp sends the
// camera track with its generation marker and numbers every camera picture in its top band; the
// Python gaming PC sends "cam.state" every 200 ms over the sealed link. In the libobs host the
// camera source `korvanel_dorezo_camera`, alone in the program scene, must show the camera while
// the state says on, hide it within 250 ms of "on":0 and of the state going stale, and after a new
// generation show nothing before that generation's next key picture.
#include <obs.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/sources/obs_sources.h"
#include "plugin/sources/test_sink.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/rx_reader.h"
#include "receiver/core/text.h"
#include "testing/child.h"
#include "testing/live_receiver.h"
#include "testing/obs/obs_host.h"
#include "testing/temp_dir.h"

namespace {

constexpr int kW = 640, kH = 360;  // the host's canvas: the camera's top-left part, 1:1
constexpr int kSquare = 48;        // the sender's number band
constexpr std::int64_t kMs = 1'000'000;

// One program picture: when it was drawn, and the camera picture's number, or nothing when the
// canvas shows no camera.
struct Drawn {
  std::int64_t at_ns;
  std::optional<int> number;
};

int square_mean(const video_data* frame, int b) {
  unsigned sum = 0;
  for (int y = 16; y < 32; ++y)
    for (int x = b * kSquare + 16; x < b * kSquare + 32; ++x) sum += frame->data[0][y * frame->linesize[0] + x];
  return static_cast<int>(sum / 256);
}

struct Program {
  std::mutex mu;
  std::vector<Drawn> drawn;
};

void on_picture(void* param, video_data* frame) {
  auto* p = static_cast<Program*>(param);
  Drawn d{static_cast<std::int64_t>(kvcore::mono_ns()), std::nullopt};
  if (square_mean(frame, 0) > 180) {
    int number = 0;
    bool clear = true;
    for (int b = 1; b <= 10; ++b) {
      const int m = square_mean(frame, b);
      clear = clear && (m > 200 || (m > 100 && m < 160));
      number = number * 2 + (m > 180 ? 1 : 0);
    }
    if (clear) d.number = number;
  }
  std::lock_guard<std::mutex> lock(p->mu);
  p->drawn.push_back(d);
}

void no_sound(void*, obs_source_t*, const audio_data*, bool) {}

// The Aux block's camera words as the receiver writes them: when "camera on" last went from 1 to 0.
class OnWatch {
 public:
  explicit OnWatch(const kvbridge::RxBlock* aux) : aux_(aux) {
    thread_ = std::thread([this] {
      std::uint32_t last = kvbridge::rx_load(aux_->camera_on);
      while (!stop_) {
        const std::uint32_t on = kvbridge::rx_load(aux_->camera_on);
        if (last == 1 && on == 0) off_ns_ = static_cast<std::int64_t>(kvcore::mono_ns());
        last = on;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  ~OnWatch() {
    stop_ = true;
    thread_.join();
  }
  std::int64_t off_ns() const { return off_ns_.load(); }

 private:
  const kvbridge::RxBlock* aux_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> off_ns_{0};
  std::thread thread_;
};

std::string state(int seq, int gen, int on) {
  return "seal {\"t\":\"cam.state\",\"cast\":1,\"seq\":" + std::to_string(seq) + ",\"gen\":" + std::to_string(gen) +
         ",\"on\":" + std::to_string(on) + "}\nrecv\n";
}

TEST(SourceLive, TheCameraSourceFollowsTheGamingPcsCameraState) {
  std::string why_not;
  kvtest::ObsHost* host = kvtest::ObsHost::get(&why_not);
  if (!host) GTEST_SKIP() << "no libobs test host: " << why_not;
  kvsources::register_sources();
  kvtest::TempDir dir;
  const std::string switch_file = dir.file("switch");

  kvtest::LiveReceiver rx("cam-obs");
  ASSERT_TRUE(rx.start_ready_for_feed()) << rx.output();
  const kvbridge::RxBlock* aux = rx.feed_block(true);
  ASSERT_NE(aux, nullptr);
  OnWatch watch(aux);
  Program program;
  kvtest::ProgramSource camera(rx.name(), kW, kH, on_picture, no_sound, &program, kvsources::kCameraSourceId);
  ASSERT_TRUE(camera.ok());

  // Generation 7 on for 7 s (the feed's clock warms up first), then "on":0; once the test saw the
  // camera hidden, generation 8 (the sender moves to it at the same sign) until the test saw
  // enough of it drawn, then no state for 2 s while the link stays. On a busy machine the feed can
  // stall and re-anchor inside any fixed stretch, so the new generation's state lasts until its
  // pictures were seen.
  const std::string seen_file = dir.file("generation-8-seen");
  std::string script;
  int seq = 1;
  for (int k = 0; k < 35; ++k) script += state(seq++, 7, 1) + "sleep 200\n";
  script += state(seq++, 7, 0) + "waitfile " + switch_file + "\n";
  script += "sealevery 200 " + seen_file + " " + std::to_string(seq) +
            " {\"t\":\"cam.state\",\"cast\":1,\"seq\":$SEQ,\"gen\":8,\"on\":1}\n";
  script += "sleep 2000\n";
  const int states_before_8 = seq - 1;
  std::vector<std::string> answers;
  std::atomic<bool> link_done{false};
  std::thread link([&] {
    answers = rx.login_script(script);
    link_done = true;
  });
  // Longer than the test needs: it ends the sender once its checks are done.
  kvtest::Child sender({KV_CAMERA_SENDER, rx.srt_url(), "90", "7", "0", "0", "0", "0", "0", switch_file, "8"});

  // The camera shows, then "on":0 hides it.
  const auto drawn_count = [&](auto&& pred) {
    std::lock_guard<std::mutex> lock(program.mu);
    int n = 0;
    for (const Drawn& d : program.drawn) n += pred(d) ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(host->pump_until([&] { return watch.off_ns() != 0; }, 30000)) << rx.output();
  const std::int64_t off_ns = watch.off_ns();
  EXPECT_GE(drawn_count([&](const Drawn& d) { return d.number && d.at_ns < off_ns; }), 10)
      << "camera pictures drawn while the state said on\n" << rx.output();
  EXPECT_TRUE(host->pump_until(
      [&] { return drawn_count([&](const Drawn& d) { return d.at_ns > off_ns + 300 * kMs; }) >= 3; }, 10000));
  {
    std::lock_guard<std::mutex> lock(program.mu);
    std::int64_t last_shown = 0;
    for (const Drawn& d : program.drawn)
      if (d.number && d.at_ns > off_ns) last_shown = d.at_ns;
    const double after_ms = last_shown ? static_cast<double>(last_shown - off_ns) / 1e6 : 0;
    std::printf("\"on\":0: the camera drawn last %.1f ms after the state reached the block\n", after_ms);
    EXPECT_LE(after_ms, 250.0);
  }

  // A new generation: nothing before its first key picture (every 30th camera picture).
  kvtest::write_file(switch_file, "");
  const std::optional<std::string> line = sender.read_line(20000);
  ASSERT_TRUE(line && line->rfind("switch ", 0) == 0) << line.value_or("(none)");
  const int switched_at = std::stoi(line->substr(7));
  const int first_key = (switched_at / 30 + 1) * 30;
  const std::int64_t shown_again_from = static_cast<std::int64_t>(kvcore::mono_ns());
  const auto shown_since_switch = [&] {
    return drawn_count([&](const Drawn& d) { return d.number && d.at_ns >= shown_again_from; });
  };
  EXPECT_TRUE(host->pump_until([&] { return shown_since_switch() >= 40; }, 45000))
      << "generation 8 drawn " << shown_since_switch() << " times\n" << rx.output();
  kvtest::write_file(seen_file, "");
  EXPECT_TRUE(host->pump_until([&] { return link_done.load(); }, 30000)) << rx.output();
  const std::int64_t last_state_ns = kvbridge::rx_load(aux->camera_time_ns);
  link.join();
  {
    std::lock_guard<std::mutex> lock(program.mu);
    std::optional<int> first;
    int shown = 0, late = 0;
    for (const Drawn& d : program.drawn) {
      if (d.at_ns < shown_again_from || !d.number) continue;
      if (!first) first = *d.number;
      if (d.at_ns > last_state_ns + 500 * kMs) ++late;
      ++shown;
    }
    ASSERT_TRUE(first.has_value()) << "generation 8 never showed\n" << rx.output();
    std::printf("generation 8 from camera picture %d (key pictures at multiples of 30): first drawn %d\n",
                switched_at, *first);
    EXPECT_GE(*first, first_key) << "a predicted picture of the new generation was shown";
    EXPECT_LE(*first % 30, 6) << "the first picture shown is not near a key picture";
    EXPECT_GE(shown, 40);
    // Stale: the state older than 250 ms hides the camera at the source's next pass and OBS's next
    // frame.
    EXPECT_EQ(late, 0) << "the camera still drawn more than 250 ms after the state went stale";
    int hidden_after = 0;
    for (const Drawn& d : program.drawn) hidden_after += d.at_ns > last_state_ns + 500 * kMs && !d.number ? 1 : 0;
    EXPECT_GE(hidden_after, 10);
  }
  int accepted = 0, sent = 0;
  for (const std::string& a : answers) {
    if (a.rfind("recv ", 0) != 0) continue;
    ++sent;
    accepted += a.find("\"ok\":1") != std::string::npos ? 1 : 0;
  }
  EXPECT_GT(sent, states_before_8) << "generation 8's state was sent";
  EXPECT_EQ(accepted, sent) << rx.output();
  camera.stop();
  sender.kill_now();
  EXPECT_EQ(rx.stop(), 0) << rx.output();
}

}  // namespace
