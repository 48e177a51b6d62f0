/*
 * Measures how long a picture takes from the sender's wire to the receiver, by numbering the
 * pictures. An ffmpeg child draws each picture's number into a corner strip and reports the same
 * strip on a pipe, where NumberedSender stamps it with the time. The measuring side reads the
 * number back from the received picture, looks up its send time and collects the differences. One
 * path reads the receiver's shared block, the other a plain ffmpeg listener as a comparison. Both
 * skip the start of the stream and report medians and 99th percentiles in milliseconds.
 */
#include "testing/feed_latency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "receiver/bridge/rx_reader.h"
#include "receiver/core/text.h"
#include "testing/child.h"
#include "testing/live_receiver.h"
#include "testing/udp_probe.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

// The number strip in the top left corner of every picture: 16 blocks of 40x32, white for a set
// bit (lowest bit first), black otherwise.
constexpr int k_strip_w = 640, k_strip_h = 32, k_bit_w = 40, k_bits = 16;

// Send times, read times and the block's due times are subtracted from one another, so they must
// all come from the same monotonic clock.
std::int64_t now_ns() { return static_cast<std::int64_t>(kvcore::mono_ns()); }

using Case = LatencyCase;
using Measured = LatencyMeasure;

// The ffmpeg command line as the gaming PC: the picture with its number strip and a sine, to the
// SRT url; beside it, the strip of every picture as raw grey bytes on its standard output right
// after the picture went on the wire.
std::vector<std::string> sender_argv(const Case& c, const std::string& url) {
  const std::string rate = std::to_string(c.fps);
  // The geq expression takes the block number from X and tests that bit of the frame number N. For
  // frame 5 blocks 0 and 2 are white and the others black. The commas inside the expression are
  // escaped because a plain comma would separate two filters.
  const std::string graph = "testsrc2=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) + ":rate=" +
                            rate + "[bg];color=c=black:size=" + std::to_string(k_strip_w) + "x" +
                            std::to_string(k_strip_h) + ":rate=" + rate +
                            ",format=yuv420p,geq=lum='if(mod(floor(N/pow(2\\,floor(X/" + std::to_string(k_bit_w) +
                            "))),2),235,16)':cb=128:cr=128[strip];[bg][strip]overlay=0:0:shortest=1";
  // The -re before each input holds it to real time; without it ffmpeg would produce pictures as
  // fast as it can encode. The key frame interval equals the rate, so there is one key frame each
  // second.
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f",
                                   "lavfi", "-i", graph, "-re", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000", "-map", "0:v", "-map", "1:a", "-c:v",
                                   "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", rate, "-pix_fmt",
                                   "yuv420p"};
  // With the zerolatency tuning x264 splits a picture into slices among its threads, so a single
  // thread gives one slice per picture.
  if (c.one_slice) argv.insert(argv.end(), {"-threads:v", "1"});
  argv.insert(argv.end(), {"-c:a", "aac", "-ac", "2", "-b:a", "128k", "-metadata",
                           "service_name=Korvanel Sender; srt-ms=" + std::to_string(c.srt_ms)});
  // These options keep the muxer from gathering audio into larger packets and from holding back
  // finished ones. Default muxing leaves that buffering in the measurement.
  if (!c.default_muxing) argv.insert(argv.end(), {"-pes_payload_size", "0", "-flush_packets", "1"});
  // The second output cuts out the strip as grey bytes, one per pixel, so each picture is exactly
  // 640 x 32 = 20,480 bytes on the pipe and the reader can split the stream by size alone.
  argv.insert(argv.end(), {"-f", "mpegts", url, "-map", "0:v", "-vf",
                           "crop=" + std::to_string(k_strip_w) + ":" + std::to_string(k_strip_h) + ":0:0,format=gray",
                           "-c:v", "rawvideo", "-flush_packets", "1", "-f", "rawvideo", "pipe:1"});
  return argv;
}

// Takes its own copy because nth_element reorders it. An even count gives the upper of the two
// middle values, so 1, 2, 3, 4 gives 3. An empty list gives -1, which cannot be mistaken for a
// measured 0.
double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The nearest-rank 99th percentile: the value that 99 in 100 pictures do not exceed.
double p99(std::vector<double> v) {
  if (v.empty()) return -1;
  // Rounds the rank up: 100 values give rank 99, and 10 values give rank 10, which is the largest.
  const std::size_t rank = (v.size() * 99 + 99) / 100;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(rank - 1), v.end());
  return v[rank - 1];
}

}  // namespace

// The number in a picture's strip, read from the middle row of its Y plane.
int strip_number(const std::uint8_t* y, int stride) {
  // Samples the middle row, and below the middle column of each block, to stay away from edges
  // that the compression blurs.
  const std::uint8_t* row = y + static_cast<std::ptrdiff_t>(k_strip_h / 2) * stride;
  int n = 0;
  for (int b = 0; b < k_bits; ++b)
    if (row[b * k_bit_w + k_bit_w / 2] > 128) n |= 1 << b;
  // Sixteen bits hold numbers up to 65,535, so at 60 pictures a second they repeat after about 18
  // minutes. A run must stay shorter than that.
  return n;
}

NumberedSender::NumberedSender(const LatencyCase& c, const std::string& url) : fps_(c.fps), child_(sender_argv(c, url)) {
  reader_ = std::thread([this] {
    while (std::optional<std::string> strip = child_.read_bytes(k_strip_w * k_strip_h, 30000)) {
      // Stamped before the strip is decoded and the lock is taken, so neither adds to the send
      // time.
      const std::int64_t at = now_ns();
      const int n = strip_number(reinterpret_cast<const std::uint8_t*>(strip->data()), k_strip_w);
      std::lock_guard<std::mutex> lock(mutex_);
      // emplace keeps the first time seen for a number; a repeated number does not overwrite it.
      sent_.emplace(n, at);
    }
  });
}

NumberedSender::~NumberedSender() {
  // The sender has no end of its own, so it is killed first to end the reader's wait. Joining
  // first could block for as long as pictures keep coming.
  child_.kill_now();
  if (reader_.joinable()) reader_.join();
}

// Gives 0 for a picture whose strip has not been read yet. Callers must test for it before they
// subtract.
std::int64_t NumberedSender::sent_at(int n) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = sent_.find(n);
  return it == sent_.end() ? 0 : it->second;
}

// The moment picture 0 would have left, judged by the most punctual picture so far. At 50 pictures
// a second, picture 10 sent at 1,250 ms points to 1,050 ms, and the smallest such value wins. The
// caller must hold mutex_.
std::int64_t NumberedSender::pace_base_locked() const {
  std::int64_t base = 0;
  bool any = false;
  for (const auto& [n, at] : sent_) {
    const std::int64_t b = at - static_cast<std::int64_t>(n) * 1'000'000'000 / fps_;
    if (!any || b < base) base = b;
    any = true;
  }
  return base;
}

// How far a picture left behind the steady pace: with a base of 1,000 ms at 50 pictures a second,
// picture 10 is due at 1,200 ms, so leaving at 1,250 ms is a lag of 50 ms. An unknown picture
// gives -1. The base can still fall as more pictures arrive, which raises lags asked for later.
double NumberedSender::pace_lag_ms(int n) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = sent_.find(n);
  if (it == sent_.end()) return -1;
  return static_cast<double>(it->second - static_cast<std::int64_t>(n) * 1'000'000'000 / fps_ - pace_base_locked()) / 1e6;
}

double NumberedSender::most_lag_before_ms(int n) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t base = pace_base_locked();
  double most = 0;
  for (const auto& [k, at] : sent_) {
    // Stopping here relies on sent_ being ordered by picture number.
    if (k >= n) break;
    most = std::max(most, static_cast<double>(at - static_cast<std::int64_t>(k) * 1'000'000'000 / fps_ - base) / 1e6);
  }
  return most;
}

double latency_median(std::vector<double> v) { return median(std::move(v)); }
double latency_p99(std::vector<double> v) { return p99(std::move(v)); }

namespace {

// Put in front of a command, this keeps the process on the first four processors.
const std::vector<std::string> k_four_cpus = {"/usr/bin/taskset", "-c", "0-3"};


// Reads every new picture of the main block for `seconds` after the first one plus a second.
Measured measure_block(const kvbridge::RxBlock* block, const NumberedSender& sender, int width, double seconds,
                       bool want_record) {
  Measured m;
  std::vector<double> feed, display, gaps, lags;
  std::vector<std::int64_t> display_at;  // when each of `display` was read
  int first_measured = -1;
  // Starts from the current counter, so a picture that was already in the block is not taken as
  // new.
  std::int64_t seen = kvbridge::rx_load(block->frame_counter);
  // Bounds the whole measurement, including the wait for the first picture. If none of the
  // sender's pictures arrives, the lists stay empty and the medians are -1.
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  Clock::time_point start{}, end{};
  while (Clock::now() < give_up && (start == Clock::time_point{} || Clock::now() < end)) {
    const std::int64_t c = kvbridge::rx_load(block->frame_counter);
    if (c == seen) {
      // The poll interval limits the precision: a picture may be noticed about half a millisecond
      // late.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      continue;
    }
    // Taken before the picture is looked at, so the decoding of the strip is not counted as
    // latency.
    const std::int64_t at = now_ns();
    seen = c;
    const int slot = kvbridge::rx_slot_of(c);
    const int w = kvbridge::rx_load(block->slot_width[slot]);
    const std::int64_t due = kvbridge::rx_load(block->slot_time_ns[slot]);
    // The counter is loaded again after this read to see whether the pixels can have changed
    // meanwhile. For picture 10 a counter of 11 is still good, while 12 means the slot may be in
    // use again.
    const int n = strip_number(kvbridge::rx_picture_slot(block, false, slot), w);
    // The slot is written again only two pictures later.
    if (kvbridge::rx_load(block->frame_counter) > c + 1) continue;
    // Only the sender's own pictures count: before the feed the block shows the Be Right Back
    // slate at 1920x1080 (the gaming PC just became the active one, so its feed counts as lost).
    const std::int64_t sent = sender.sent_at(n);
    if (sent == 0 || w != width) continue;
    // The first picture that belongs to the sender fixes the window, so a slow start of the stream
    // does not shorten it.
    if (start == Clock::time_point{}) {
      start = Clock::now() + std::chrono::seconds(1);
      end = start + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    }
    if (Clock::now() < start) continue;
    feed.push_back(static_cast<double>(at - sent) / 1e6);
    // The due time may lie after the read time, so this value also covers the wait until the
    // picture is to be shown.
    display.push_back(static_cast<double>(due - sent) / 1e6);
    display_at.push_back(at);
    if (first_measured < 0) first_measured = n;
    lags.push_back(sender.pace_lag_ms(n));
    // The time to the sender's next picture, which shows how uneven the sender itself was. It is
    // left out if that picture has not been recorded yet.
    if (const std::int64_t next = sender.sent_at(n + 1); next != 0) gaps.push_back(static_cast<double>(next - sent) / 1e6);
  }
  m.pictures = feed.size();
  m.feed_ms = median(feed);
  m.feed_p99_ms = p99(feed);
  m.sender_gap_p99_ms = p99(gaps);
  m.display_ms = median(display);
  // Compares the sender's worst lag before the window with its usual lag inside it. A worst lag of
  // 120 ms and a usual one of 15 ms give 105 ms of catching up; a negative difference counts as 0.
  if (first_measured >= 0)
    m.sender_catch_up_ms = std::max(0.0, sender.most_lag_before_ms(first_measured) - median(lags));
  if (want_record) {
    // One time serves both the delay record and the choice of recent pictures, so the two describe
    // the same moment.
    const std::int64_t read_at = now_ns();
    std::int32_t delay = 0;
    if (kvbridge::rx_read_feed_delay(block, read_at, &delay)) m.record_ms = delay;
    for (std::size_t i = 0; i < display.size(); ++i) {
      // Only pictures read in the last two seconds are compared with the record. Older ones may
      // have been shown with a different delay.
      if (display_at[i] < read_at - 2'000'000'000) continue;
      if (m.recent_display_min_ms < 0 || display[i] < m.recent_display_min_ms) m.recent_display_min_ms = display[i];
      if (display[i] > m.recent_display_max_ms) m.recent_display_max_ms = display[i];
    }
  }
  return m;
}

// The plain command line as the listener: its decoded strips on a pipe, each read as it comes.
Measured measure_listener(const Case& c, double seconds) {
  // Binding to port 0 lets the system choose a free port, whose number then goes into both ffmpeg
  // command lines.
  kvos::TcpSocket probe = kvos::TcpSocket::create();
  Measured m;
  if (!probe.bind_listen(0x7F000001u, 0, 1)) {
    m.failure = "no free loopback port";
    return m;
  }
  const int port = probe.local_port();
  // Drops the probe socket before the listener is started, so that it does not keep the port.
  probe = kvos::TcpSocket();
  const std::string pass = "0123456789abcdef0123456789abcdef";
  std::vector<std::string> argv = c.pinned ? k_four_cpus : std::vector<std::string>{};
  // The latency option of ffmpeg's SRT urls is in microseconds, hence the factor: 20 ms becomes
  // 20000. Sender and listener must be given the same passphrase and key length.
  argv.insert(argv.end(), {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-probesize", "1000000",
                           "-analyzeduration", "1000000", "-i",
                           "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener&latency=" +
                               std::to_string(c.srt_ms * 1000) + "&pbkeylen=16&passphrase=" + pass,
                           "-map", "0:v", "-vf",
                           "crop=" + std::to_string(k_strip_w) + ":" + std::to_string(k_strip_h) + ":0:0,format=gray",
                           "-f", "rawvideo", "-flush_packets", "1", "pipe:1"});
  Child listener(argv);
  if (!listener.started()) {
    m.failure = "/usr/bin/ffmpeg is needed";
    return m;
  }
  // A caller that comes before the listener is refused: wait for its socket.
  if (!wait_udp_port_bound(port, 30000)) {
    m.failure = "the plain listener did not open its port";
    return m;
  }
  NumberedSender sender(c, "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=" +
                               std::to_string(c.srt_ms * 1000) + "&pbkeylen=16&passphrase=" + pass);
  std::vector<double> feed, gaps;
  Clock::time_point start{}, end{};
  while (start == Clock::time_point{} || Clock::now() < end) {
    std::optional<std::string> strip = listener.read_bytes(k_strip_w * k_strip_h, 30000);
    // The stream ended or stalled; what was collected so far is still evaluated.
    if (!strip) break;
    const std::int64_t at = now_ns();
    // The first pictures come in a burst after the stream probe; the steady flow counts.
    if (start == Clock::time_point{}) {
      start = Clock::now() + std::chrono::seconds(2);
      end = start + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    }
    const int n = strip_number(reinterpret_cast<const std::uint8_t*>(strip->data()), k_strip_w);
    const std::int64_t sent = sender.sent_at(n);
    // Strips before the start are read and dropped, which drains the burst from the pipe. A strip
    // whose send time is not known yet is skipped.
    if (Clock::now() >= start && sent != 0) {
      feed.push_back(static_cast<double>(at - sent) / 1e6);
      if (const std::int64_t next = sender.sent_at(n + 1); next != 0) gaps.push_back(static_cast<double>(next - sent) / 1e6);
    }
  }
  listener.kill_now();
  m.pictures = feed.size();
  m.feed_ms = median(feed);
  m.feed_p99_ms = p99(feed);
  m.sender_gap_p99_ms = p99(gaps);
  return m;
}

}  // namespace

// Starts and pairs a receiver, waits for its media listener and only then starts the sender. With
// a positive wait_record_s it also waits for the receiver's own delay record and measures again
// beside it. Each early return carries the receiver's output in `failure`.
LatencyMeasure measure_korvanel_latency(const LatencyCase& c, double seconds, int wait_record_s) {
  LiveReceiverOptions options;
  if (c.pinned) options.launcher = k_four_cpus;
  options.extra_args = {"--latency-ms", std::to_string(c.srt_ms)};
  Measured m;
  LiveReceiver rx(std::string("latency-") + c.name, options);
  if (!rx.start() || !rx.pair_and_login()) {
    m.failure = "the receiver did not start or pair\n" + rx.output();
    return m;
  }
  const kvbridge::RxBlock* block = rx.feed_block();
  if (block == nullptr || !rx.wait_for("media listener opening", 20000)) {
    m.failure = "no feed block or media listener\n" + rx.output();
    return m;
  }
  NumberedSender sender(c, rx.srt_url() + "&latency=" + std::to_string(c.srt_ms * 1000));
  if (!rx.wait_for("Picture decoding: ", 30000)) {
    m.failure = "no picture decoding line\n" + rx.output();
    return m;
  }
  // The last matching line wins, so a later change of decoder replaces an earlier one. The 2 skips
  // the colon and the space.
  for (const std::string& l : rx.lines())
    if (l.find("Picture decoding: ") != std::string::npos) m.decoding = l.substr(l.find(": ") + 2);
  const Measured first = measure_block(block, sender, c.width, seconds, false);
  // Copied field by field because `m` already holds the decoding text, which assigning the whole
  // result would wipe.
  m.feed_ms = first.feed_ms;
  m.feed_p99_ms = first.feed_p99_ms;
  m.sender_gap_p99_ms = first.sender_gap_p99_ms;
  m.display_ms = first.display_ms;
  m.sender_catch_up_ms = first.sender_catch_up_ms;
  m.pictures = first.pictures;
  if (wait_record_s > 0) {
    std::int32_t delay = 0;
    const auto until = Clock::now() + std::chrono::seconds(wait_record_s);
    // Polls until a record can be read or the time is up. Without a record the delay stays 0 and
    // the second measurement is skipped.
    while (!kvbridge::rx_read_feed_delay(block, now_ns(), &delay) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // At the lowest latency the clock starts with no headroom to give back.
    if (delay > 0 && c.srt_ms > 20) {
      // Only what is left of the same time budget is spent here, and at least 1 ms, as the record
      // may have come at the very end.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      m.retimed = rx.wait_for(" timed: ", static_cast<int>(std::max<long long>(left, 1)), 2);
    }
    if (delay > 0) {
      // A fresh record taken beside a fresh measurement.
      const Measured late = measure_block(block, sender, c.width, 3, true);
      // The display values now come from the later window, while the feed values and the picture
      // count stay those of the first one.
      m.display_ms = late.display_ms;
      m.sender_catch_up_ms = late.sender_catch_up_ms;
      m.record_ms = late.record_ms;
      m.recent_display_min_ms = late.recent_display_min_ms;
      m.recent_display_max_ms = late.recent_display_max_ms;
    }
  }
  // atof reads the number right behind the phrase and stops at the first character that does not
  // belong to it. The wording must therefore match the receiver's log exactly.
  static constexpr std::string_view lead = "sound units lead their pictures by ";
  for (const std::string& l : rx.lines())
    if (const std::size_t at = l.find(lead); at != std::string::npos) m.unit_lead_ms = std::atof(l.c_str() + at + lead.size());
  static constexpr std::string_view trim = "latency trim: gave back ";
  for (const std::string& l : rx.lines()) {
    static constexpr std::string_view moved = "whole clock moved +";
    // Both phrases are looked for in each line and the amounts are added up. Two lines with moves
    // of +5 and +3 give two clock moves and 8 ms moved.
    if (const std::size_t at = l.find(moved); at != std::string::npos) {
      ++m.clock_moves;
      m.moved_ms += std::atof(l.c_str() + at + moved.size());
    }
    if (const std::size_t at = l.find(trim); at != std::string::npos) m.given_back_ms += std::atof(l.c_str() + at + trim.size());
  }
  // An unclean end sets `failure` but leaves the measured values in place. The log is taken after
  // the stop, so it includes the receiver's last lines.
  if (rx.stop() != 0) m.failure = "the receiver did not end cleanly\n" + rx.output();
  m.log = rx.output();
  return m;
}

LatencyMeasure measure_listener_latency(const LatencyCase& c, double seconds) { return measure_listener(c, seconds); }

}  // namespace kvtest
