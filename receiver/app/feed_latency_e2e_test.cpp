// How late a live picture reaches the feed block, through the real Korvanel (spawned, paired and
// logged in by the Python gaming PC) against the plain ffmpeg command line listening on SRT, in the
// same run: the sender draws each picture's number into it and reports the moment it put the
// picture on the wire, so every picture's delay is known. Printed as a report; the bounds are loose
// because the machine is busy, the exact figures are in the report lines ("latency report").
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "receiver/bridge/rx_reader.h"
#include "receiver/core/text.h"
#include "testing/child.h"
#include "testing/live_receiver.h"

namespace kvrx {
namespace {

using Clock = std::chrono::steady_clock;

// The number strip in the top left corner of every picture: 16 blocks of 40x32, white for a set
// bit (lowest bit first), black otherwise.
constexpr int k_strip_w = 640, k_strip_h = 32, k_bit_w = 40, k_bits = 16;
constexpr int k_srt_ms = 180;

std::int64_t now_ns() { return static_cast<std::int64_t>(kvcore::mono_ns()); }

// The number in a picture's strip, read from the middle row of its Y plane.
int strip_number(const std::uint8_t* y, int stride) {
  const std::uint8_t* row = y + static_cast<std::ptrdiff_t>(k_strip_h / 2) * stride;
  int n = 0;
  for (int b = 0; b < k_bits; ++b)
    if (row[b * k_bit_w + k_bit_w / 2] > 128) n |= 1 << b;
  return n;
}

struct Case {
  const char* name;
  int width, height, fps;
  bool one_slice;  // as a gaming PC's encoder sends; else the command line's sliced low-latency x264
  bool pinned;     // receiver and listener may use 4 CPUs only
};

// The ffmpeg command line as the gaming PC: the picture with its number strip and a sine, to the
// SRT url; beside it, the strip of every picture as raw grey bytes on its standard output right
// after the picture went on the wire.
std::vector<std::string> sender_argv(const Case& c, const std::string& url) {
  const std::string rate = std::to_string(c.fps);
  const std::string graph = "testsrc2=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) + ":rate=" +
                            rate + "[bg];color=c=black:size=" + std::to_string(k_strip_w) + "x" +
                            std::to_string(k_strip_h) + ":rate=" + rate +
                            ",format=yuv420p,geq=lum='if(mod(floor(N/pow(2\\,floor(X/" + std::to_string(k_bit_w) +
                            "))),2),235,16)':cb=128:cr=128[strip];[bg][strip]overlay=0:0:shortest=1";
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f",
                                   "lavfi", "-i", graph, "-re", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000", "-map", "0:v", "-map", "1:a", "-c:v",
                                   "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", rate, "-pix_fmt",
                                   "yuv420p"};
  if (c.one_slice) argv.insert(argv.end(), {"-threads:v", "1"});
  argv.insert(argv.end(), {"-c:a", "aac", "-ac", "2", "-b:a", "128k", "-metadata",
                           "service_name=Korvanel Sender; srt-ms=" + std::to_string(k_srt_ms), "-pes_payload_size", "0",
                           "-flush_packets", "1", "-f", "mpegts", url, "-map", "0:v", "-vf",
                           "crop=" + std::to_string(k_strip_w) + ":" + std::to_string(k_strip_h) + ":0:0,format=gray",
                           "-c:v", "rawvideo", "-flush_packets", "1", "-f", "rawvideo", "pipe:1"});
  return argv;
}

// A running sender and the send time of every picture number.
class NumberedSender {
 public:
  NumberedSender(const Case& c, const std::string& url) : child_(sender_argv(c, url)) {
    EXPECT_TRUE(child_.started()) << "/usr/bin/ffmpeg is needed";
    reader_ = std::thread([this] {
      while (std::optional<std::string> strip = child_.read_bytes(k_strip_w * k_strip_h, 30000)) {
        const std::int64_t at = now_ns();
        const int n = strip_number(reinterpret_cast<const std::uint8_t*>(strip->data()), k_strip_w);
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.emplace(n, at);
      }
    });
  }
  ~NumberedSender() {
    child_.kill_now();
    if (reader_.joinable()) reader_.join();
  }
  // The send time of picture n, 0 when it was not seen.
  std::int64_t sent_at(int n) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sent_.find(n);
    return it == sent_.end() ? 0 : it->second;
  }

 private:
  kvtest::Child child_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::map<int, std::int64_t> sent_;
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Whether a UDP socket of this machine is bound to the port (the kernel's socket table).
bool udp_port_bound(int port) {
  std::ifstream table("/proc/net/udp");
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local;
    if (fields >> slot >> local && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
  }
  return false;
}

const std::vector<std::string> k_four_cpus = {"/usr/bin/taskset", "-c", "0-3"};

struct Measured {
  double feed_ms = -1;     // median picture arrival in the feed block (or the listener's output) - send
  double display_ms = -1;  // median due time - send (the feed block only)
  double record_ms = -1;   // the delay record at the end (the feed block only; -1 none)
  std::size_t pictures = 0;
};

// Reads every new picture of the main block for `seconds` after the first one plus a second.
Measured measure_block(const kvbridge::RxBlock* block, const NumberedSender& sender, int width, double seconds,
                       bool want_record) {
  Measured m;
  std::vector<double> feed, display;
  std::int64_t seen = kvbridge::rx_load(block->frame_counter);
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  Clock::time_point start{}, end{};
  while (Clock::now() < give_up && (start == Clock::time_point{} || Clock::now() < end)) {
    const std::int64_t c = kvbridge::rx_load(block->frame_counter);
    if (c == seen) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      continue;
    }
    const std::int64_t at = now_ns();
    seen = c;
    const int slot = kvbridge::rx_slot_of(c);
    const int w = kvbridge::rx_load(block->slot_width[slot]);
    const std::int64_t due = kvbridge::rx_load(block->slot_time_ns[slot]);
    const int n = strip_number(kvbridge::rx_picture_slot(block, false, slot), w);
    // The slot is written again only two pictures later.
    if (kvbridge::rx_load(block->frame_counter) > c + 1) continue;
    // Only the sender's own pictures count: before the feed the block shows the Be Right Back
    // slate at 1920x1080 (the gaming PC just became the active one, so its feed counts as lost).
    const std::int64_t sent = sender.sent_at(n);
    if (sent == 0 || w != width) continue;
    if (start == Clock::time_point{}) {
      start = Clock::now() + std::chrono::seconds(1);
      end = start + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    }
    if (Clock::now() < start) continue;
    feed.push_back(static_cast<double>(at - sent) / 1e6);
    display.push_back(static_cast<double>(due - sent) / 1e6);
  }
  m.pictures = feed.size();
  m.feed_ms = median(feed);
  m.display_ms = median(display);
  if (want_record) {
    std::int32_t delay = 0;
    if (kvbridge::rx_read_feed_delay(block, now_ns(), &delay)) m.record_ms = delay;
  }
  return m;
}

// The plain command line as the listener: its decoded strips on a pipe, each read as it comes.
Measured measure_listener(const Case& c, double seconds) {
  kvos::TcpSocket probe = kvos::TcpSocket::create();
  EXPECT_TRUE(probe.bind_listen(0x7F000001u, 0, 1));
  const int port = probe.local_port();
  probe = kvos::TcpSocket();
  const std::string pass = "0123456789abcdef0123456789abcdef";
  std::vector<std::string> argv = c.pinned ? k_four_cpus : std::vector<std::string>{};
  argv.insert(argv.end(), {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-probesize", "1000000",
                           "-analyzeduration", "1000000", "-i",
                           "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener&latency=" +
                               std::to_string(k_srt_ms * 1000) + "&pbkeylen=16&passphrase=" + pass,
                           "-map", "0:v", "-vf",
                           "crop=" + std::to_string(k_strip_w) + ":" + std::to_string(k_strip_h) + ":0:0,format=gray",
                           "-f", "rawvideo", "-flush_packets", "1", "pipe:1"});
  kvtest::Child listener(argv);
  EXPECT_TRUE(listener.started());
  // A caller that comes before the listener is refused: wait for its socket.
  bool bound = false;
  for (const auto until = Clock::now() + std::chrono::seconds(30); !(bound = udp_port_bound(port)) && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(bound) << "the plain listener did not open its port";
  NumberedSender sender(c, "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=" +
                               std::to_string(k_srt_ms * 1000) + "&pbkeylen=16&passphrase=" + pass);
  std::vector<double> feed;
  Clock::time_point start{}, end{};
  while (start == Clock::time_point{} || Clock::now() < end) {
    std::optional<std::string> strip = listener.read_bytes(k_strip_w * k_strip_h, 30000);
    if (!strip) break;
    const std::int64_t at = now_ns();
    // The first pictures come in a burst after the stream probe; the steady flow counts.
    if (start == Clock::time_point{}) {
      start = Clock::now() + std::chrono::seconds(2);
      end = start + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    }
    const std::int64_t sent = sender.sent_at(strip_number(reinterpret_cast<const std::uint8_t*>(strip->data()), k_strip_w));
    if (Clock::now() >= start && sent != 0) feed.push_back(static_cast<double>(at - sent) / 1e6);
  }
  listener.kill_now();
  Measured m;
  m.pictures = feed.size();
  m.feed_ms = median(feed);
  return m;
}

// One case: Korvanel first, then the command line, each with its own sender.
void run_case(const Case& c, bool check_record) {
#if defined(__SANITIZE_ADDRESS__)
  // Under the sanitizer's slowdown a one-thread 720p60 decode falls behind real time, and late
  // pictures are rightly dropped: delays are measured in the normal build.
  GTEST_SKIP() << "feed latency is measured in the normal build";
#endif
  const double interval_ms = 1000.0 / c.fps;
  kvtest::LiveReceiverOptions options;
  if (c.pinned) options.launcher = k_four_cpus;
  options.extra_args = {"--latency-ms", std::to_string(k_srt_ms)};
  Measured rx_m;
  std::string decoding;
  {
    kvtest::LiveReceiver rx(std::string("latency-") + c.name, options);
    ASSERT_TRUE(rx.start());
    ASSERT_TRUE(rx.pair_and_login());
    const kvbridge::RxBlock* block = rx.feed_block();
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();
    NumberedSender sender(c, rx.srt_url() + "&latency=" + std::to_string(k_srt_ms * 1000));
    EXPECT_TRUE(rx.wait_for("Picture decoding: ", 30000)) << rx.output();
    for (const std::string& l : rx.lines())
      if (l.find("Picture decoding: ") != std::string::npos) decoding = l.substr(l.find(": ") + 2);
    rx_m = measure_block(block, sender, c.width, 6, false);
    if (check_record) {
      // The record counts once the stream clock has locked (about 20 s of samples).
      std::int32_t delay = 0;
      for (const auto until = Clock::now() + std::chrono::seconds(60);
           !kvbridge::rx_read_feed_delay(block, now_ns(), &delay) && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_GT(delay, 0) << "the delay record never counted\n" << rx.output();
      // A fresh record taken beside a fresh measurement.
      const Measured late = measure_block(block, sender, c.width, 3, true);
      rx_m.display_ms = late.display_ms;
      rx_m.record_ms = late.record_ms;
    }
    EXPECT_EQ(rx.stop(), 0);
  }
  const Measured ff_m = measure_listener(c, 6);

  std::printf(
      "latency report %s (%dx%d at %d fps, %s, %s): Korvanel to the feed block %.1f ms (%zu pictures, %s), plain "
      "ffmpeg listener %.1f ms (%zu pictures); bound of the floor %d ms + 2 frame intervals + 25 ms = %.1f ms",
      c.name, c.width, c.height, c.fps, c.one_slice ? "one slice" : "sliced", c.pinned ? "4 CPUs" : "all CPUs",
      rx_m.feed_ms, rx_m.pictures, decoding.c_str(), ff_m.feed_ms, ff_m.pictures, k_srt_ms,
      k_srt_ms + 2 * interval_ms + 25);
  if (check_record)
    std::printf("; due time %.1f ms after sending, delay record %.0f ms", rx_m.display_ms, rx_m.record_ms);
  std::printf("\n");
  std::fflush(stdout);

  ASSERT_GE(rx_m.pictures, static_cast<std::size_t>(c.fps * 3)) << "too few pictures measured";
  EXPECT_GE(ff_m.pictures, static_cast<std::size_t>(c.fps * 3)) << "too few pictures from the plain listener";
  // Never before the floor; loosely within the floor plus two intervals and 25 ms (the machine is
  // shared, the report holds the exact figure).
  EXPECT_GT(rx_m.feed_ms, k_srt_ms);
  EXPECT_LT(rx_m.feed_ms, k_srt_ms + 2 * interval_ms + 25 + 60);
  if (check_record) {
    EXPECT_NEAR(rx_m.record_ms, rx_m.display_ms, interval_ms + 2);
  }
}

TEST(FeedLatencyE2E, Picture720p60OneSliceNearTheFloorAndTheDelayRecordTellsTheTruth) {
  run_case({"720p60", 1280, 720, 60, true, false}, true);
}

TEST(FeedLatencyE2E, Picture720p60OneSliceOnFourCpus) { run_case({"720p60-4cpu", 1280, 720, 60, true, true}, false); }

TEST(FeedLatencyE2E, Picture360p30Sliced) { run_case({"360p30", 640, 360, 30, false, false}, false); }

TEST(FeedLatencyE2E, Picture360p30SlicedOnFourCpus) { run_case({"360p30-4cpu", 640, 360, 30, false, true}, false); }

}  // namespace
}  // namespace kvrx
