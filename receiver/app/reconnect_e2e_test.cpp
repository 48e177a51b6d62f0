// A gaming PC that comes back after an outage, through the real Korvanel and two ffmpeg senders:
// the first is held still until the receiver gives its link up, then a second one connects. The
// two send pictures of different sizes, so every picture in the feed block tells which sent it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "receiver/bridge/rx_reader.h"
#include "testing/live_receiver.h"

namespace kvrx {
namespace {

std::int64_t mono_ns() { return static_cast<std::int64_t>(kvos::system_clock().mono_ns()); }

// Which sender a picture came from, by its colour at the centre: the first sends red, the second
// blue; anything else (the Be Right Back screen) is neither.
enum class From { first, second, other };
From picture_from(const kvbridge::RxPicture& p) {
  if (p.width < 2 || p.height < 2) return From::other;
  const std::size_t luma = static_cast<std::size_t>(p.width) * p.height;
  const std::size_t chroma = static_cast<std::size_t>(p.width / 2) * (p.height / 2);
  const std::size_t at = static_cast<std::size_t>(p.height / 4) * (p.width / 2) + p.width / 4;
  if (p.i420.size() < luma + 2 * chroma) return From::other;
  const int u = p.i420[luma + at], v = p.i420[luma + chroma + at];
  if (v > 200 && u < 128) return From::first;
  if (u > 200 && v < 128) return From::second;
  return From::other;
}

// Every picture the feed block publishes, with its sender and when the test saw it.
struct PictureWatch {
  struct Seen {
    From from = From::other;
    std::int64_t seen_ns = 0;  // the test's monotonic clock, the receiver's too (one machine)
  };
  const kvbridge::RxBlock* block;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Seen> seen;
  std::vector<std::uint32_t> states;  // the feed state each time it changed
  std::thread thread;

  explicit PictureWatch(const kvbridge::RxBlock* b) : block(b) {
    thread = std::thread([this] {
      std::int64_t last = -1;
      while (!stop.load()) {
        const std::uint32_t state = kvbridge::rx_load(block->feed_state);
        {
          std::lock_guard<std::mutex> lock(mu);
          if (states.empty() || states.back() != state) states.push_back(state);
        }
        kvbridge::RxPicture pic;
        if (kvbridge::rx_read_picture(block, false, pic) == kvbridge::RxPictureRead::ok && pic.counter != last) {
          last = pic.counter;
          const Seen s{picture_from(pic), mono_ns()};
          std::lock_guard<std::mutex> lock(mu);
          seen.push_back(s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~PictureWatch() {
    stop = true;
    thread.join();
  }
  // When the first picture of `from` was seen at or after `after_ns`, or 0.
  std::int64_t first_of(From from, std::int64_t after_ns) {
    std::lock_guard<std::mutex> lock(mu);
    for (const Seen& s : seen)
      if (s.from == from && s.seen_ns >= after_ns) return s.seen_ns;
    return 0;
  }
  bool wait_first_of(From from, std::int64_t after_ns, int timeout_ms) {
    const std::int64_t until = mono_ns() + static_cast<std::int64_t>(timeout_ms) * 1'000'000;
    while (mono_ns() < until) {
      if (first_of(from, after_ns) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<Seen> copy() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
  std::string state_changes() {
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (const std::uint32_t s : states) out += std::to_string(s);
    return out;
  }
};

// The monotonic time of the n-th connection the receiver took (its debug line), or 0.
std::int64_t connected_at(const kvtest::LiveReceiver& rx, int n) {
  const std::string mark = "dbg feed connected at mono ";
  int seen = 0;
  for (const std::string& line : rx.lines()) {
    const std::size_t at = line.find(mark);
    if (at == std::string::npos || ++seen != n) continue;
    return std::strtoll(line.c_str() + at + mark.size(), nullptr, 10);
  }
  return 0;
}

// The receiver with its own time of each connection in its output (a debug line).
kvtest::LiveReceiverOptions with_connection_times() {
  kvtest::LiveReceiverOptions options;
  options.extra_env = {"KV_DBG=1"};
  return options;
}

// A small feed of one colour.
kvtest::SenderOptions coloured(const char* colour) {
  kvtest::SenderOptions o;
  o.width = 320;
  o.height = 240;
  o.rate = 30;
  o.picture = std::string("color=c=") + colour;
  return o;
}

// Once the red sender's pictures have flowed for a second, holds it still; when it was held.
std::int64_t hold_after_a_second(kvtest::LiveReceiver& rx, PictureWatch& watch, kvtest::FfmpegSender& sender) {
  EXPECT_TRUE(rx.wait_for("arriving: h264 video", 30000)) << rx.output();
  EXPECT_TRUE(watch.wait_first_of(From::first, 0, 30000)) << rx.output();
  EXPECT_TRUE(watch.wait_first_of(From::first, mono_ns() + 1'000'000'000, 30000)) << rx.output();
  EXPECT_TRUE(sender.suspend());
  return mono_ns();
}

// Held still for 3 s, the first sender loses its link by the receiver's read time-out, and the
// gaming PC connects again at once with a new sender: one lost line, one back line, nothing of the
// old sender after the loss, and the new sender's pictures in the feed block within 1.5 s of its
// connection.
TEST(Reconnect, ASenderBackAfterAnOutageIsShownSoonAndOnce) {
  kvtest::LiveReceiver rx("reconnect", with_connection_times());
  ASSERT_TRUE(rx.start_ready_for_feed());
  const kvbridge::RxBlock* block = rx.feed_block();
  ASSERT_NE(block, nullptr);
  PictureWatch watch(block);
  auto first = std::make_unique<kvtest::FfmpegSender>(rx.srt_url(), coloured("red"));
  // A second of pictures, then the gaming PC stops sending.
  const std::int64_t held = hold_after_a_second(rx, watch, *first);
  ASSERT_FALSE(::testing::Test::HasFailure()) << rx.output();
  ASSERT_TRUE(rx.wait_for("Lost the feed from your gaming PC.", 30000)) << rx.output();
  const std::int64_t lost_seen = mono_ns();
  ASSERT_TRUE(rx.wait_for("Sender stopped or link lost: listening again", 30000)) << rx.output();
  // The outage lasts 3 s; then the gaming PC is back on a new connection.
  while (mono_ns() - held < 3'000'000'000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kvtest::FfmpegSender second(rx.srt_url(), coloured("blue"));
  first->kill_now();
  first.reset();
  ASSERT_TRUE(rx.wait_for("dbg feed connected at mono ", 30000, 2)) << rx.output();
  const std::int64_t connected = connected_at(rx, 2);
  ASSERT_GT(connected, held) << rx.output();
  ASSERT_TRUE(watch.wait_first_of(From::second, connected, 30000)) << rx.output();
  ASSERT_TRUE(rx.wait_for("Feed is back. Viewers see your game again.", 30000)) << rx.output();
  // A few seconds of the new sender: the feed stays back.
  const std::int64_t back = mono_ns();
  ASSERT_TRUE(watch.wait_first_of(From::second, back + 3'000'000'000, 30000)) << rx.output();

  const double shown_after = static_cast<double>(watch.first_of(From::second, connected) - connected) / 1e9;
  std::printf("the lost line came %.2f s after the hold; the new sender's first picture %.2f s after its connection\n",
              static_cast<double>(lost_seen - held) / 1e9, shown_after);
  EXPECT_LE(shown_after, 1.5) << rx.output();
  // The shorter probe of a returning feed still finds the sender's frame rate.
  EXPECT_EQ(kvbridge::rx_load(block->fps_num), 30);
  EXPECT_EQ(kvbridge::rx_load(block->fps_den), 1);
  for (const PictureWatch::Seen& s : watch.copy())
    EXPECT_FALSE(s.from == From::first && s.seen_ns > lost_seen)
        << "a picture of the old sender " << static_cast<double>(s.seen_ns - held) / 1e9 << " s after the hold";
  // Receiving, lost once, receiving again: no flapping on the way back.
  std::string changes = watch.state_changes();
  if (!changes.empty() && changes.front() == '0') changes.erase(0, 1);
  EXPECT_EQ(changes, "121");
  EXPECT_EQ(rx.count("Lost the feed from your gaming PC."), 1) << rx.output();
  EXPECT_EQ(rx.count("Feed is back. Viewers see your game again."), 1) << rx.output();
  EXPECT_EQ(rx.stop(), 0);
}

// A stall shorter than the read time-out keeps the link: the held sender's pictures come back at
// once when it goes on (no new connection, no new warm-up), with one lost and one back line.
TEST(Reconnect, AShortStallOfTheLinkRecoversAtOnce) {
  kvtest::LiveReceiver rx("stall", with_connection_times());
  ASSERT_TRUE(rx.start_ready_for_feed());
  const kvbridge::RxBlock* block = rx.feed_block();
  ASSERT_NE(block, nullptr);
  PictureWatch watch(block);
  kvtest::FfmpegSender sender(rx.srt_url(), coloured("red"));
  const std::int64_t held = hold_after_a_second(rx, watch, sender);
  ASSERT_FALSE(::testing::Test::HasFailure()) << rx.output();
  ASSERT_TRUE(rx.wait_for("Lost the feed from your gaming PC.", 30000)) << rx.output();
  // The stall lasts 0.85 s.
  while (mono_ns() - held < 850'000'000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(sender.resume());
  const std::int64_t resumed = mono_ns();
  ASSERT_TRUE(watch.wait_first_of(From::first, resumed, 30000)) << rx.output();
  ASSERT_TRUE(rx.wait_for("Feed is back. Viewers see your game again.", 30000)) << rx.output();
  const double back_after = static_cast<double>(watch.first_of(From::first, resumed) - resumed) / 1e9;
  std::printf("pictures again %.2f s after the sender went on\n", back_after);
  // Seen: 0.16 s; a new connection would take a second or more.
  EXPECT_LE(back_after, 0.6) << rx.output();
  EXPECT_EQ(rx.count("dbg feed connected at mono "), 1) << "the same link throughout";
  EXPECT_EQ(rx.count("Lost the feed from your gaming PC."), 1) << rx.output();
  EXPECT_EQ(rx.count("Feed is back. Viewers see your game again."), 1) << rx.output();
  sender.stop();
  EXPECT_EQ(rx.stop(), 0);
}

}  // namespace
}  // namespace kvrx
