// The whole road into OBS: the ffmpeg command line sends a test picture and a sine over SRT to a
// real Korvanel, which the Python gaming PC paired and logged in; in the libobs host the Gaming PC
// source in the program scene must show the pictures that were sent, in order, and carry the sine
// at its level. The test also measures how long a picture takes from the sender to OBS's output.
#include <obs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/sources/obs_sources.h"
#include "plugin/sources/picture_match_test_support.h"
#include "plugin/sources/test_sink.h"
#include "receiver/bridge/rx_reader.h"
#include "receiver/core/text.h"
#include "testing/live_receiver.h"
#include "testing/sender_start.h"
#include "testing/obs/obs_host.h"
#include "testing/temp_dir.h"

namespace {

using namespace kvtest::picture_match;
using Clock = std::chrono::steady_clock;

constexpr double kFeedSeconds = 12;
constexpr int kFullCopies = 8;

double psnr(const std::uint8_t* a, std::size_t a_step, const std::uint8_t* b, std::size_t n) {
  double se = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = double(a[i * a_step]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

// What OBS's program output showed.
struct Shown {
  std::int64_t at_ns;
  std::vector<std::uint8_t> cells;
  std::vector<std::uint8_t> nv12;  // the whole picture, for a few of them
};

struct Capture {
  std::mutex mu;
  std::vector<Shown> shown;
  int full_copies = 0;
  // Sound of the source: per packet its time, frames, sum of squares and sign changes (left).
  struct Packet {
    std::int64_t at_ns;
    std::uint32_t frames;
    double sum_squares;
    int crossings;
  };
  std::vector<Packet> sound;
  float last_sample = 0;
};

void on_program_picture(void* param, video_data* frame) {
  auto* cap = static_cast<Capture*>(param);
  Shown s{static_cast<std::int64_t>(kvcore::mono_ns()), cell_means(frame->data[0], frame->linesize[0]), {}};
  std::lock_guard<std::mutex> lock(cap->mu);
  // Some whole pictures, well apart, once the feed shows (testsrc2 is bright; the empty canvas is black).
  const bool lit = s.cells[kCells / 2 + kCw / 2] > 24 || s.cells[kCells / 3] > 24;
  if (lit && cap->full_copies < kFullCopies && cap->shown.size() % 37 == 0) {
    s.nv12.resize(static_cast<std::size_t>(kW) * kH * 3 / 2);
    for (int r = 0; r < kH; ++r) std::memcpy(&s.nv12[r * kW], frame->data[0] + r * frame->linesize[0], kW);
    for (int r = 0; r < kH / 2; ++r)
      std::memcpy(&s.nv12[kW * kH + r * kW], frame->data[1] + r * frame->linesize[1], kW);
    ++cap->full_copies;
  }
  cap->shown.push_back(std::move(s));
}

void on_source_sound(void* param, obs_source_t*, const audio_data* audio, bool muted) {
  auto* cap = static_cast<Capture*>(param);
  if (muted || !audio->data[0]) return;
  const auto* left = reinterpret_cast<const float*>(audio->data[0]);
  std::lock_guard<std::mutex> lock(cap->mu);
  Capture::Packet p{static_cast<std::int64_t>(kvcore::mono_ns()), audio->frames, 0, 0};
  for (std::uint32_t i = 0; i < audio->frames; ++i) {
    p.sum_squares += static_cast<double>(left[i]) * left[i];
    if ((left[i] >= 0) != (cap->last_sample >= 0)) ++p.crossings;
    cap->last_sample = left[i];
  }
  cap->sound.push_back(p);
}

// Every picture the receiver publishes in its feed block: when it appeared, the time it is due, and
// its luma means.
class BlockWatch {
 public:
  struct Published {
    std::int64_t at_ns, slot_ns;
    std::vector<std::uint8_t> cells;
  };
  explicit BlockWatch(const kvbridge::RxBlock* block) : block_(block) {
    thread_ = std::thread([this] { run(); });
  }
  ~BlockWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Published> published;  // read after stop()

 private:
  void run() {
    kvbridge::RxPicture pic;
    std::int64_t last = kvbridge::rx_load(block_->frame_counter);
    while (!stop_) {
      const std::int64_t c = kvbridge::rx_load(block_->frame_counter);
      if (c != last && kvbridge::rx_read_picture(block_, false, pic) == kvbridge::RxPictureRead::ok &&
          pic.width == kW && pic.height == kH) {
        last = pic.counter;
        published.push_back({static_cast<std::int64_t>(kvcore::mono_ns()), pic.time_ns, cell_means(pic.i420.data(), kW)});
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  const kvbridge::RxBlock* block_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double rms_db(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double s = 0;
  for (std::size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
  return 10 * std::log10(s / static_cast<double>(to - from));
}

TEST(GamingPcSourceLive, SenderPicturesAndSoundReachTheProgramThroughTheRealReceiver) {
  for (const char* tool : {"/usr/bin/ffmpeg", "/usr/bin/python3"})
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is needed";
  std::string why_not;
  kvtest::ObsHost* host = kvtest::ObsHost::get(&why_not);
  if (!host) GTEST_SKIP() << "no libobs test host: " << why_not;
  kvsources::register_sources();

  // The feed, and what the command line itself decodes from it: 4x4 luma means of every picture,
  // and the sound.
  kvtest::TempDir dir;
  const std::string feed = dir.file("feed.ts");
  kvtest::SenderOptions o;
  o.width = kW;
  o.height = kH;
  o.rate = kRate;
  o.sine_hz = 440;
  ASSERT_TRUE(kvtest::make_feed_file(feed, o, kFeedSeconds)) << "the ffmpeg command line with libx264 is needed";
  const std::vector<std::uint8_t> ref_cells = reference_cells(feed, dir.file("cells.y"));
  ASSERT_FALSE(ref_cells.empty());
  const std::size_t ref_count = ref_cells.size() / kCells;
  ASSERT_GE(ref_count, static_cast<std::size_t>(kFeedSeconds * kRate) - 2);
  const std::string sound_file = dir.file("sound.f32");
  ASSERT_EQ(kvtest::run_ffmpeg({"-i", feed, "-map", "0:a:0", "-f", "f32le", "-ac", "2", "-ar", "48000", sound_file}),
            0);
  const std::vector<std::uint8_t> sound_bytes = bytes_of(sound_file);
  std::vector<float> ref_sound(sound_bytes.size() / sizeof(float));
  std::memcpy(ref_sound.data(), sound_bytes.data(), ref_sound.size() * sizeof(float));
  ASSERT_GT(ref_sound.size(), 2u * 4 * 48000);
  const double ref_db = rms_db(ref_sound, 2 * 48000, 2 * 4 * 48000);

  // The receiver sets this process's named-object session before the source exists, so the source
  // meets its feed block.
  kvtest::LiveReceiver rx("obs-source");
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  const kvbridge::RxBlock* block = rx.feed_block();
  ASSERT_NE(block, nullptr);
  ASSERT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();

  Capture cap;
  kvtest::ProgramSource program(rx.name(), kW, kH, on_program_picture, on_source_sound, &cap);
  ASSERT_TRUE(program.ok());

  const std::string progress = dir.file("progress.txt");
  {
    kvtest::SenderStart start(progress, kRate);
    BlockWatch watch(block);
    kvtest::SenderOptions send;
    send.input_file = feed;
    send.output_args = {"-progress", progress, "-stats_period", "0.02"};
    kvtest::FfmpegSender sender(rx.srt_url(), send);
    EXPECT_TRUE(rx.wait_for("arriving", 20000)) << rx.output();
    host->pump_until([&] { return sender.wait(0) != -1; }, static_cast<int>(kFeedSeconds * 1000) + 30000);
    EXPECT_TRUE(sender.sent_all(20000));
    host->pump(300);  // the last held pictures
    watch.stop();
    program.stop();

    const std::int64_t t0 = start.start_ns();
    ASSERT_NE(t0, 0) << "ffmpeg reported no progress";

    // Which sent picture each shown picture is.
    struct Match {
      std::int64_t at_ns;
      std::size_t index;
      const Shown* shown;
    };
    std::vector<Match> matches;
    std::lock_guard<std::mutex> lock(cap.mu);
    Matcher program_matcher(ref_cells);
    for (const Shown& s : cap.shown)
      if (auto i = program_matcher.find(s.cells)) matches.push_back({s.at_ns, *i, &s});
    ASSERT_GE(matches.size(), 60u) << cap.shown.size() << " pictures shown\n" << rx.output();

    // In order, and (past the receiver's clock warm-up) most of the sent pictures.
    int backwards = 0;
    std::vector<std::size_t> distinct;
    for (std::size_t i = 0; i < matches.size(); ++i) {
      if (i > 0 && matches[i].index < matches[i - 1].index) ++backwards;
      if (distinct.empty() || distinct.back() != matches[i].index) distinct.push_back(matches[i].index);
    }
    EXPECT_EQ(backwards, 0);
    // OBS draws at the feed's own rate, so a picture due just after another within one frame of OBS's
    // is never drawn; a machine under load loses more.
    EXPECT_GE(distinct.size(), static_cast<std::size_t>((kFeedSeconds - 4) * kRate / 4))
        << "of " << ref_count << " sent";

    // Whole pictures against the command line's own decoding: luma and both chroma planes.
    std::vector<const Match*> full;
    for (const Match& m : matches)
      if (!m.shown->nv12.empty()) full.push_back(&m);
    ASSERT_FALSE(full.empty());
    std::string select = "select=";
    for (std::size_t i = 0; i < full.size(); ++i)
      select += (i ? "+eq(n\\," : "eq(n\\,") + std::to_string(full[i]->index) + ")";
    const std::string frames_file = dir.file("frames.yuv");
    ASSERT_EQ(kvtest::run_ffmpeg({"-i", feed, "-map", "0:v", "-vf", select, "-vsync", "passthrough", "-f", "rawvideo",
                                  "-pix_fmt", "yuv420p", frames_file}),
              0);
    const std::vector<std::uint8_t> frames = bytes_of(frames_file);
    const std::size_t luma = static_cast<std::size_t>(kW) * kH, frame_bytes = luma * 3 / 2;
    // Two shown pictures may be the same sent one: each sent picture comes out once, in order.
    std::vector<std::size_t> wanted;
    for (const Match* m : full)
      if (std::find(wanted.begin(), wanted.end(), m->index) == wanted.end()) wanted.push_back(m->index);
    std::sort(wanted.begin(), wanted.end());
    ASSERT_EQ(frames.size(), wanted.size() * frame_bytes);
    for (const Match* m : full) {
      const std::size_t k = static_cast<std::size_t>(std::find(wanted.begin(), wanted.end(), m->index) - wanted.begin());
      const std::uint8_t* ref = &frames[k * frame_bytes];
      const std::uint8_t* got = m->shown->nv12.data();
      const double y = psnr(got, 1, ref, luma);
      const double u = psnr(got + luma, 2, ref + luma, luma / 4);
      const double v = psnr(got + luma + 1, 2, ref + luma + luma / 4, luma / 4);
      std::printf("picture %zu: luma %.1f dB, chroma %.1f / %.1f dB against the decoded reference\n", m->index, y, u, v);
      EXPECT_GE(y, 30.0) << "picture " << m->index;
      // Chroma goes through OBS's own sampling and colour conversion on the GPU.
      EXPECT_GE(u, 26.0) << "picture " << m->index;
      EXPECT_GE(v, 26.0) << "picture " << m->index;
    }

    // Sender to program: picture k left the sender at t0 + k / rate and first showed at `at`. On
    // the way it was published in the feed block (decoded) and held until its due time.
    std::map<std::size_t, const BlockWatch::Published*> in_block;
    Matcher block_matcher(ref_cells);
    for (const BlockWatch::Published& p : watch.published)
      if (auto i = block_matcher.find(p.cells)) in_block.emplace(*i, &p);
    std::vector<double> total_ms, to_block_ms, block_to_due_ms, due_to_program_ms;
    for (std::size_t i = 0; i < matches.size(); ++i) {
      if (i > 0 && matches[i].index == matches[i - 1].index) continue;
      const std::int64_t sent = t0 + static_cast<std::int64_t>(matches[i].index) * 1'000'000'000ll / kRate;
      total_ms.push_back(static_cast<double>(matches[i].at_ns - sent) / 1e6);
      auto it = in_block.find(matches[i].index);
      if (it == in_block.end()) continue;
      to_block_ms.push_back(static_cast<double>(it->second->at_ns - sent) / 1e6);
      block_to_due_ms.push_back(static_cast<double>(it->second->slot_ns - it->second->at_ns) / 1e6);
      due_to_program_ms.push_back(static_cast<double>(matches[i].at_ns - it->second->slot_ns) / 1e6);
    }
    ASSERT_FALSE(total_ms.empty());
    const double median = median_of(total_ms);
    std::printf("sender frame time to program output: median %.1f ms, min %.1f ms, max %.1f ms (%zu pictures)\n",
                median, *std::min_element(total_ms.begin(), total_ms.end()),
                *std::max_element(total_ms.begin(), total_ms.end()), total_ms.size());
    std::printf("  of which sender to feed block %.1f ms, feed block to due time %.1f ms, due time to program %.1f ms "
                "(medians of %zu pictures)\n",
                median_of(to_block_ms), median_of(block_to_due_ms), median_of(due_to_program_ms), to_block_ms.size());
    ::testing::Test::RecordProperty("sender_to_program_median_ms", std::to_string(median));
    EXPECT_GT(*std::min_element(total_ms.begin(), total_ms.end()), 0.0);

    // The sound while pictures showed: the sine's level and pitch.
    const std::int64_t from = matches.front().at_ns + 500'000'000, to = matches.back().at_ns - 500'000'000;
    double sum = 0;
    std::int64_t samples = 0, crossings = 0;
    for (const Capture::Packet& p : cap.sound) {
      if (p.at_ns < from || p.at_ns > to) continue;
      sum += p.sum_squares;
      samples += p.frames;
      crossings += p.crossings;
    }
    ASSERT_GT(samples, 48000) << cap.sound.size() << " sound packets";
    EXPECT_NEAR(10 * std::log10(sum / static_cast<double>(samples)), ref_db, 1.5) << "the sine's level";
    EXPECT_NEAR(static_cast<double>(crossings) / 2.0 * 48000.0 / static_cast<double>(samples), 440.0, 5.0)
        << "the sine's pitch";
  }
  EXPECT_TRUE(rx.wait_for("Sender stopped or link lost: listening again", 15000)) << rx.output();
  const int pid = rx.pid();
  EXPECT_EQ(rx.stop(), 0);
  // The program's objects stay under their names once it has ended; this run's go (the session is
  // still this test's while `rx` lives).
  for (const std::string& name :
       {kvbridge::rx_block_name(rx.name(), false), kvbridge::rx_block_name(rx.name(), true),
        "Local\\KorvanelReceiverShow-" + rx.name(), "Local\\KorvanelReceiverStop-" + std::to_string(pid)})
    kvos::remove_shared_object(name);
}

}  // namespace
