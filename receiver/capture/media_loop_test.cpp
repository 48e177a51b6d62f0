#include "receiver/capture/media_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "receiver/capture/capture.h"
#include "receiver/capture/media_test_support.h"
#include "receiver/capture/picture_path.h"
#include "receiver/link/pairing_keys.h"
#include "testing/child.h"
#include "testing/udp_probe.h"
#include "testing/live_receiver.h"
#include "testing/temp_dir.h"
#include "testing/sanitizer.h"

namespace kvcapture {
namespace {

using testing::LogCapture;
using testing::TestBlocks;

constexpr int k_w = kvtest::k_main_road_width, k_h = kvtest::k_main_road_height;
constexpr std::size_t k_frame_bytes = k_w * k_h * 3 / 2;

using kvtest::rms_db;
using kvtest::run_ffmpeg;

// The interleaved stereo frames without the 10 ms windows that hold a filled gap (exact silence)
// or sit next to one (its fades).
std::vector<float> audible_windows(const std::vector<float>& stereo) {
  constexpr std::size_t k_window = 2 * 480;
  const std::size_t windows = stereo.size() / k_window;
  std::vector<bool> silent(windows, false);
  for (std::size_t w = 0; w < windows; ++w) {
    std::size_t zeros = 0;
    for (std::size_t i = w * k_window; i < (w + 1) * k_window; ++i) zeros += stereo[i] == 0.0f ? 1 : 0;
    silent[w] = zeros >= 32;
  }
  std::vector<float> out;
  for (std::size_t w = 0; w < windows; ++w) {
    if (silent[w] || (w > 0 && silent[w - 1]) || (w + 1 < windows && silent[w + 1])) continue;
    out.insert(out.end(), stereo.begin() + static_cast<std::ptrdiff_t>(w * k_window),
               stereo.begin() + static_cast<std::ptrdiff_t>((w + 1) * k_window));
  }
  return out;
}

std::string srt_caller(int port, const std::string& passphrase) {
  return "srt://127.0.0.1:" + std::to_string(port) + "?passphrase=" + passphrase + "&pbkeylen=16&mode=caller";
}

// The media loop on a thread of its own, with one paired gaming PC.
class LoopRun {
 public:
  explicit LoopRun(bool paired = true, std::uint8_t key_byte = 0x5A) {
    port = testing::free_port();
    for (auto& b : key) b = key_byte;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.paired = paired;
      state.active_pairing_key = key;
      state.active_name = "Test PC";
    }
    passphrase = kvlink::srt_passphrase_text(key.data());
    config.bind = "127.0.0.1";
    config.port = port;
    config.latency_ms = 120;
    config.main = blocks.main;
    config.aux = blocks.aux;
    config.stop = &stop;
    config.hooks.picture_published = [this](int slot, std::int64_t stream_ns) { on_picture(slot, stream_ns); };
  }
  void start() {
    thread = std::thread([this] { run_media_loop(state, config); });
  }
  // Waits until the loop's listener holds its port, so a sender started next finds it.
  bool listening() { return kvtest::wait_udp_port_bound(port); }
  ~LoopRun() {
    stop = true;
    if (thread.joinable()) thread.join();
  }

  // A copy of the picture of a published slot with its stream time, for the first few and a later one.
  struct Shot {
    std::int64_t stream_ns;
    std::string bytes;
  };
  void on_picture(int slot, std::int64_t stream_ns) {
    const std::int64_t counter = kvbridge::rx_load(blocks.main->frame_counter);
    if (kvbridge::rx_slot_of(counter) != slot || counter != published + 1) slot_order_ok = false;
    ++published;
    if (published == 1) {
      std::lock_guard<std::mutex> lock(state.mutex);
      first_due = state.picture_at;
    }
    if (feed_generation.load() % 2 != 1) feed_generation_even_in_feed = true;
    if (kvbridge::rx_load(blocks.main->slot_cue_id[slot]) != 0) ++cue_ids_seen;
    const int w = kvbridge::rx_load(blocks.main->slot_width[slot]);
    const int h = kvbridge::rx_load(blocks.main->slot_height[slot]);
    const auto* now_bytes = reinterpret_cast<const char*>(kvbridge::rx_picture_slot(blocks.main, false, slot));
    std::string picture(now_bytes, static_cast<std::size_t>(w) * h * 3 / 2);
    if (picture == previous) ++repeats;
    previous = std::move(picture);
    if (published <= 3 || published == 30) {
      const auto* p = reinterpret_cast<const char*>(kvbridge::rx_picture_slot(blocks.main, false, slot));
      const int w = kvbridge::rx_load(blocks.main->slot_width[slot]);
      const int h = kvbridge::rx_load(blocks.main->slot_height[slot]);
      shots.push_back({stream_ns, std::string(p, static_cast<std::size_t>(w) * h * 3 / 2)});
    }
  }

  kvrx::State state;
  TestBlocks blocks;
  MediaLoopConfig config;
  std::atomic<bool> stop{false};
  std::array<std::uint8_t, 32> key{};
  std::string passphrase;
  int port = 0;
  std::thread thread;
  std::int64_t published = 0;
  bool slot_order_ok = true;
  std::vector<Shot> shots;
  std::string previous;
  int repeats = 0;        // pictures equal to the one before (testsrc2 and the test sender never repeat)
  int cue_ids_seen = 0;
  bool feed_generation_even_in_feed = false;
  double first_due = 0;
};

class MediaLoopE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::ffmpeg_ready()) return;
    dir_ = new kvtest::TempDir();
    ts_ = dir_->file("feed.ts");
    // A short small feed for the cases that are not about the pictures themselves.
    ASSERT_EQ(make_feed(ts_, 320, 240, 1.5), 0);
  }
  // `seconds` of a 60 fps picture with a short GOP and stereo AAC sine sound.
  static int make_feed(const std::string& path, int width, int height, double seconds) {
    kvtest::SenderOptions o;
    o.width = width;
    o.height = height;
    return kvtest::make_feed_file(path, o, seconds) ? 0 : 1;
  }
  // The file's picture number n, decoded by the command line as raw I420.
  static std::string decoded_frame(const std::string& path, std::int64_t n) {
    return kvtest::decoded_frame(path, n, dir_->file("frame" + std::to_string(n) + ".yuv"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!testing::ffmpeg_ready()) GTEST_SKIP() << "FFmpeg not loadable";
  }
  static kvtest::TempDir* dir_;
  static std::string ts_;
};
kvtest::TempDir* MediaLoopE2E::dir_ = nullptr;
std::string MediaLoopE2E::ts_;

TEST_F(MediaLoopE2E, FeedBecomesPicturesAndSoundThenListensAgain) {
  const std::string feed = dir_->file("main-road.ts");
  ASSERT_EQ(make_feed(feed, k_w, k_h, 4), 0);
  const std::vector<float> ref = kvtest::decoded_sound(feed, dir_->file("a.raw"));
  const double start = kvtest::video_start_time(feed);
  ASSERT_GE(start, 0);
  LogCapture log;
  LoopRun run;
  // The receiver's own default: a file sent by the command line brings its sound in bursts up to
  // about 170 ms behind the pictures, which a shorter latency would drop at the start.
  run.config.latency_ms = 180;
  run.start();
  ASSERT_TRUE(run.listening());
  // The pre-made stream, sent in real time so the clock sees live arrivals.
  const int rc = run_ffmpeg({"-re", "-i", kvtest::peer_path(feed), "-c", "copy", "-f", "mpegts", srt_caller(run.port, run.passphrase)});
  // Debian's ffmpeg with libsrt now and then aborts in its own clean-up at exit ("corrupted
  // double-linked list"), after the stream went out: a sender's error exit fails here, its death
  // by a signal only says so, and what reached the receiver is checked below either way.
  if (rc > 128) std::printf("note: the ffmpeg sender died by signal %d at its end\n", rc - 128);
  EXPECT_TRUE(rc == 0 || rc > 128) << "the ffmpeg sender failed with code " << rc;
  ASSERT_TRUE(log.wait_for("Sender stopped or link lost: listening again", 1, 20000)) << log.all();
  EXPECT_EQ(log.count("Feed from Test PC arriving: h264 video, sound \""), 1) << log.all();
  // Odd exactly while the connection is in use.
  EXPECT_FALSE(run.feed_generation_even_in_feed);
  for (int i = 0; i < 4000 && feed_generation.load() % 2 != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(feed_generation.load() % 2, 0u);
  {
    std::lock_guard<std::mutex> lock(run.state.mutex);
    // The first picture was due after the clock's warm-up, not 0.6 s into the feed.
    EXPECT_GT(run.first_due - run.state.feed_started_at, 2.0);
  }

  const kvbridge::RxBlock* mb = run.blocks.main;
  // Nothing during the 2 s warm-up: at most the last ~2 s of the 4 s arrived as pictures.
  EXPECT_GT(run.published, 30);
  EXPECT_LT(run.published, 150);
  EXPECT_TRUE(run.slot_order_ok);
  EXPECT_EQ(kvbridge::rx_load(mb->frame_counter), run.published);
  EXPECT_EQ(kvbridge::rx_load(mb->fps_num), 60);
  EXPECT_EQ(kvbridge::rx_load(mb->fps_den), 1);
  EXPECT_EQ(kvbridge::rx_load(mb->feed_has_picture), 1u);
  EXPECT_NE(kvbridge::rx_load(mb->feed_id), 0u);

  // Each shot is byte for byte the picture of its presentation time, as the command line decodes
  // it (the copy keeps the file's times).
  ASSERT_EQ(run.shots.size(), 4u);
  std::int64_t first_index = -1;
  for (const auto& shot : run.shots) {
    ASSERT_EQ(shot.bytes.size(), k_frame_bytes);
    const std::int64_t n = std::llround((static_cast<double>(shot.stream_ns) / 1e9 - start) * 60);
    if (first_index < 0) first_index = n;
    const std::string decoded = decoded_frame(feed, n);
    ASSERT_EQ(decoded.size(), k_frame_bytes) << n;
    EXPECT_TRUE(decoded == shot.bytes) << "picture " << n << " differs from the decoded frame";
  }
  // The first published picture lies past the warm-up (about 2 s into the feed).
  EXPECT_GE(first_index, 90);

  // The game ring's level equals the decoded sound's. A busy machine may hand a few frames over
  // too late at the start of a feed, before the clock has settled: they are dropped and the ring
  // holds faded silence in their place, which says nothing about the level of what was played.
  const std::int64_t written = kvbridge::rx_load(mb->ring_written);
  ASSERT_GT(written, 48000);
  const std::vector<float> tail = audible_windows(kvtest::game_ring_frames(mb, written - 48000, written - 4800));
  ASSERT_GT(tail.size(), 2u * 24000) << "most of the last second is silence\n" << log.all();
  ASSERT_GT(ref.size(), 3u * 96000);
  const float* r = ref.data() + 2 * 48000;
  EXPECT_NEAR(rms_db(tail.data(), tail.size()), rms_db(r, 2 * 96000), 0.5) << log.all();

  // A second sender starts a new round.
  kvtest::Child again({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "quiet", "-nostdin", "-re", "-i", kvtest::peer_path(ts_), "-t", "1",
                       "-c", "copy", "-f", "mpegts", srt_caller(run.port, run.passphrase)});
  EXPECT_TRUE(log.wait_for("arriving", 2, 20000)) << log.all();
  again.wait(5000);
}

TEST_F(MediaLoopE2E, WrongPassphraseIsRefused) {
  LogCapture log;
  LoopRun run;
  run.start();
  ASSERT_TRUE(run.listening());
  const std::string wrong(32, 'f');
  ASSERT_NE(wrong, run.passphrase);
  const int rc = run_ffmpeg({"-re", "-i", kvtest::peer_path(ts_), "-t", "1", "-c", "copy", "-f", "mpegts", srt_caller(run.port, wrong)}, 8000);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(log.count("arriving"), 0) << log.all();
  EXPECT_EQ(kvbridge::rx_load(run.blocks.main->frame_counter), 0);
}

TEST_F(MediaLoopE2E, RelistenInterruptsAnOpenQuickly) {
  LogCapture log;
  LoopRun run;
  run.start();
  ASSERT_TRUE(run.listening());
  const std::int32_t round = kvbridge::rx_load(run.blocks.main->feed_round);
  const auto t0 = std::chrono::steady_clock::now();
  relisten_requested = true;
  while (kvbridge::rx_load(run.blocks.main->feed_round) == round &&
         std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // FFmpeg polls the interrupt while it waits for a caller (about 200 ms); without it the open
  // would wait for a caller that never comes.
  EXPECT_NE(kvbridge::rx_load(run.blocks.main->feed_round), round);
  EXPECT_EQ(log.count("listener:"), 0) << log.all();
}

TEST_F(MediaLoopE2E, WithoutAPassphraseRoundsRepeatEveryHalfSecond) {
  LogCapture log;
  LoopRun run(true, 0x00);  // a zero key gives no passphrase
  ASSERT_TRUE(run.passphrase.empty());
  const auto t0 = std::chrono::steady_clock::now();
  run.start();
  // Rounds come again and again, but never faster than one each half second.
  while (kvbridge::rx_load(run.blocks.main->feed_round) < 4 &&
         std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(kvbridge::rx_load(run.blocks.main->feed_round), 4);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1450));
  EXPECT_EQ(log.count("listener:"), 0);
}

TEST_F(MediaLoopE2E, WithoutAPairedPcOnlyTheHeartbeatMoves) {
  LoopRun run(false);
  const std::int64_t initial = kvbridge::rx_load(run.blocks.main->heartbeat_ns);
  run.start();
  // Two beats after the one the block started with, the loop is well past its first round.
  std::int64_t beat = initial;
  for (int moved = 0; moved < 2;) {
    const auto t0 = std::chrono::steady_clock::now();
    while (kvbridge::rx_load(run.blocks.main->heartbeat_ns) == beat &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(kvbridge::rx_load(run.blocks.main->heartbeat_ns), beat) << "the heartbeat stopped";
    beat = kvbridge::rx_load(run.blocks.main->heartbeat_ns);
    ++moved;
  }
  EXPECT_EQ(kvbridge::rx_load(run.blocks.main->feed_round), 1);
}

TEST_F(MediaLoopE2E, OnlySixteenStreamsAndSixAppTracksAreTaken) {
  // One picture and 17 sound streams: the game, six app tracks, the rest beyond what is taken.
  // Encoded beforehand, so that a loaded machine sends them in real time rather than encoding 18
  // streams live and stalling the link.
  const std::string feed = dir_->file("streams18.ts");
  std::vector<std::string> make = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000", "-t", "1.5", "-map", "0:v"};
  for (int i = 0; i < 17; ++i) {
    make.push_back("-map");
    make.push_back("1:a");
  }
  for (const char* a : {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "15", "-c:a", "aac",
                        "-metadata", "service_provider=Game|Chat|Music|Voice|Alerts|Browser", "-f", "mpegts", "-y"}) {
    make.push_back(a);
  }
  make.push_back(kvtest::peer_path(feed));
  ASSERT_EQ(run_ffmpeg(make), 0);
  LogCapture log;
  LoopRun run;
  run.start();
  ASSERT_TRUE(run.listening());
  EXPECT_EQ(run_ffmpeg({"-re", "-i", kvtest::peer_path(feed), "-map", "0", "-c", "copy", "-metadata",
                        "service_provider=Game|Chat|Music|Voice|Alerts|Browser", "-f", "mpegts",
                        srt_caller(run.port, run.passphrase)}),
            0);
  ASSERT_TRUE(log.wait_for("Sender stopped or link lost: listening again", 1, 20000)) << log.all();
  EXPECT_EQ(log.count("Per-app sound: 6 app track(s) besides the game"), 1) << log.all();
  std::lock_guard<std::mutex> lock(run.state.mutex);
  EXPECT_EQ(run.state.app_track_count, 6u);
  EXPECT_EQ(run.state.app_track_names[5], "Browser");
}

// A capture-card sender's banner carries its stream layout: the feed's start keeps it in the
// receiver state for the card side.
TEST_F(MediaLoopE2E, TheBannersCardLayoutIsKeptInTheState) {
  LogCapture log;
  LoopRun run;
  run.start();
  ASSERT_TRUE(run.listening());
  EXPECT_EQ(run_ffmpeg({"-re", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000", "-t", "1.5", "-map", "0:v", "-map", "1:a", "-c:v",
                        "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "15", "-c:a", "aac", "-ac",
                        "1", "-streamid", "0:256", "-streamid", "1:257", "-metadata",
                        "service_name=Korvanel Sender; card-layout=1,1,0,48000,1", "-f", "mpegts",
                        srt_caller(run.port, run.passphrase)}),
            0);
  ASSERT_TRUE(log.wait_for("Sender stopped or link lost: listening again", 1, 20000)) << log.all();
  std::lock_guard<std::mutex> lock(run.state.mutex);
  EXPECT_EQ(run.state.card_layout, card_layout_record(parse_card_layout("1,1,0,48000,1")));
  EXPECT_TRUE(run.state.has_game_track);
}

TEST_F(MediaLoopE2E, ASenderStallOfMoreThanASecondEndsTheFeed) {
  LogCapture log;
  LoopRun run;
  run.start();
  ASSERT_TRUE(run.listening());
  // 1 s of feed, then 10 s of nothing.
  kvtest::Child sender({KV_CAMERA_SENDER, srt_caller(run.port, run.passphrase), "1.5", "0", "0", "0", "0", "1", "10"});
  ASSERT_TRUE(log.wait_for("arriving", 1, 20000)) << log.all();
  const auto arrived = std::chrono::steady_clock::now();
  ASSERT_TRUE(log.wait_for("Sender stopped or link lost: listening again", 1, 20000)) << log.all();
  // The stall began about 1 s after the feed arrived; the loop gave up on it long before its end.
  EXPECT_LT(std::chrono::steady_clock::now() - arrived, std::chrono::milliseconds(8000));
  sender.kill_now();
}

TEST(SenderLatencyHint, OnlyTheSendersBannerWithAPlausibleLatency) {
  struct Case {
    const char* banner;
    int hint;
  } cases[] = {
      {"Korvanel Sender; srt-ms=300", 300},
      {"Korvanel Sender; srt-ms=80", 80},
      {"Korvanel Sender; srt-ms=4000", 4000},
      {"Korvanel Sender; srt-ms=300; card-layout=1,0,0,48000,2", 300},
      {"Korvanel Sender; srt-ms=60", 0},
      {"Korvanel Sender; srt-ms=4001", 0},
      {"Korvanel Sender; srt-ms=12345", 0},
      {"Korvanel Sender; srt-ms=", 0},
      {"Korvanel Sender; srt-ms=3x0", 0},
      {"Korvanel Sender; srt-ms=300 ", 0},
      {"Korvanel Sender", 0},
      {"Other Sender; srt-ms=300", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(sender_latency_hint(c.banner), c.hint) << c.banner;
}

// Sends a file's streams (`input`: "-i" file and mapping) in real time and waits until the loop has
// seen its n-th feed end.
void send_feed(LoopRun& run, LogCapture& log, std::vector<std::string> input, int nth) {
  input.insert(input.begin(), "-re");
  input.insert(input.end(), {"-c", "copy", "-f", "mpegts", srt_caller(run.port, run.passphrase)});
  EXPECT_EQ(run_ffmpeg(input), 0);
  ASSERT_TRUE(log.wait_for("Sender stopped or link lost: listening again", nth, 20000)) << log.all();
}

// A capture object with the muxing table and a 2-minute replay, attached to a loop run.
struct ReplayCapture {
  FF mux = load_mux_table();
  Capture capture;
  ReplayCapture(LoopRun& run, const std::string& folder) {
    EXPECT_TRUE(mux.complete());
    capture.set_table(mux, folder);
    EXPECT_TRUE(capture.set_replay_minutes(2));
    run.config.capture = &capture;
    run.config.mux = &mux;
  }
};

// The capture object and the setup-test mark see the feed as the picture path does.
TEST_F(MediaLoopE2E, EveryPacketReachesTheCaptureObjectAndTheSenderIsMarked) {
  const std::string feed = dir_->file("feed3s.ts");
  ASSERT_EQ(make_feed(feed, 320, 240, 3.5), 0);
  LogCapture log;
  LoopRun run;
  {
    kvrx::PairingRecord pc;
    pc.name = "Test PC";
    pc.kid = "0123456789abcdef";
    std::lock_guard<std::mutex> lock(run.state.mutex);
    run.state.paired_pcs.push_back(pc);
  }
  ReplayCapture replay(run, dir_->file("Capture"));
  Capture& capture = replay.capture;
  run.start();
  ASSERT_TRUE(run.listening());
  send_feed(run, log, {"-i", kvtest::peer_path(feed)}, 1);
  EXPECT_GT(run.published, 0);

  // The replay kept the feed (video first, then its sound) past the feed's end.
  const SessionPtr session = capture.replay_session();
  ASSERT_TRUE(session);
  ASSERT_EQ(session->tracks.size(), 2u);
  EXPECT_EQ(session->tracks[1].name, "Game sound");
  const std::vector<SamplePtr> samples = capture.replay_samples();
  int video = 0, sound = 0;
  for (const SamplePtr& p : samples) (p->track == 0 ? video : sound) += 1;
  EXPECT_GE(video, 3 * 60);
  EXPECT_GT(sound, 100);
  EXPECT_GE(capture.snapshot().available_seconds, 1);

  std::lock_guard<std::mutex> lock(run.state.mutex);
  EXPECT_EQ(run.state.rx_ok_ids, std::vector<std::string>{"0123456789abcdef"});
  // The second statistics ran with the feed's bytes.
  EXPECT_GT(run.state.kbps, 50);
}

TEST_F(MediaLoopE2E, ASoundOnlyFeedTurnsReplayOff) {
  LogCapture log;
  LoopRun run;
  ReplayCapture replay(run, dir_->file("Capture2"));
  Capture& capture = replay.capture;
  run.start();
  ASSERT_TRUE(run.listening());
  // First a feed with pictures fills the replay, then one with sound only empties it.
  send_feed(run, log, {"-i", kvtest::peer_path(ts_)}, 1);
  EXPECT_FALSE(capture.replay_samples().empty());
  send_feed(run, log, {"-i", kvtest::peer_path(ts_), "-map", "0:a"}, 2);
  EXPECT_EQ(log.count("Sound-only feed: replay and recording are off (record your capture card in OBS)"), 1) << log.all();
  EXPECT_TRUE(capture.replay_samples().empty());
  EXPECT_FALSE(capture.replay_session());
}

// A Remote lane's round listens with the lane's passphrase and ends when the lane's key moves on.
TEST_F(MediaLoopE2E, ARemoteLaneRoundUsesTheLaneKeyAndEndsWhenItMovesOn) {
  LogCapture log;
  // Before the loop: its hooks use them until it has stopped, as the loop ends first.
  const std::string lane_pass(32, 'c');
  std::atomic<std::uint64_t> lane_generation{5};
  std::atomic<std::uint64_t> released{0};
  std::atomic<bool> key_matched{false};
  LoopRun run;
  {
    kvrx::PairingRecord pc;
    pc.kid = "fedcba9876543210";
    std::lock_guard<std::mutex> lock(run.state.mutex);
    run.state.paired_pcs.push_back(pc);
  }
  run.config.lanes.is_remote = [](const std::string& kid) { return kid == "fedcba9876543210"; };
  run.config.lanes.media_key = [&](const std::string&, const std::uint8_t key[32], std::string& pass, std::uint64_t& generation) {
    key_matched = std::equal(key, key + 32, run.key.begin());
    pass = lane_pass;
    generation = lane_generation.load();
    return true;
  };
  run.config.lanes.current_generation = [&] { return lane_generation.load(); };
  run.config.lanes.state_current = [&](std::uint64_t g) { return g == lane_generation.load(); };
  run.config.lanes.release = [&](std::uint64_t g) { released = g; };
  run.start();
  ASSERT_TRUE(run.listening());
  // The pairing's own passphrase is not the lane's.
  EXPECT_NE(run_ffmpeg({"-re", "-i", kvtest::peer_path(ts_), "-t", "1", "-c", "copy", "-f", "mpegts", srt_caller(run.port, run.passphrase)}, 8000),
            0);
  EXPECT_EQ(log.count("arriving"), 0);

  kvtest::Child sender({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "quiet", "-nostdin", "-re", "-stream_loop", "-1",
                        "-i", kvtest::peer_path(ts_), "-c", "copy", "-f", "mpegts", srt_caller(run.port, lane_pass)});
  ASSERT_TRUE(log.wait_for("arriving", 1, 20000)) << log.all();
  EXPECT_TRUE(key_matched);
  EXPECT_EQ(expected_lane_generation.load(), 5u);
  lane_generation = 6;
  // The sender loops for ever: only the lane's move ends the round.
  ASSERT_TRUE(log.wait_for("Sender stopped or link lost: listening again", 1, 20000)) << log.all();
  for (int i = 0; i < 4000 && released.load() != 5u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(released.load(), 5u);
  sender.kill_now();
}

// The gaming PC's camera messages, kept fresh (or not) while a feed runs.
class CameraStates {
 public:
  CameraStates(std::int32_t generation, bool refresh) {
    set(generation);
    if (refresh) thread_ = std::thread([this, generation] {
      while (!done_) {
        set(generation);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~CameraStates() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  static void set(std::int32_t generation) {
    CameraGate& g = camera_gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.camera_on = true;
    g.expected_generation = generation;
    g.state_time_ns = static_cast<std::int64_t>(kvcore::mono_ns());
  }
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct CameraCase {
  const char* name;
  bool refresh;             // camera messages keep arriving
  std::uint32_t sent_generation;
  bool camera_shows;
};

// The case's name, so that the test's name does not carry the case's bytes (pointers among them).
void PrintTo(const CameraCase& c, std::ostream* os) { *os << c.name; }

class CameraFeed : public MediaLoopE2E, public ::testing::WithParamInterface<CameraCase> {};

TEST_P(CameraFeed, GateAndHiddenCuePictures) {
#if defined(KV_ADDRESS_SANITIZER)
  // Three live 60 fps feeds at once under the sanitizer's slowdown fall behind real time on a busy
  // machine, and the clock then rightly drops late pictures; the gate and cue rules themselves are
  // covered without real time by the picture path's tests in this build too.
  GTEST_SKIP() << "live camera feed timing is checked in the normal build";
#endif
  const CameraCase& c = GetParam();
  LogCapture log;
  LoopRun run;
  CameraStates states(7, c.refresh);
  run.start();
  ASSERT_TRUE(run.listening());
  // 5.5 s: pictures 250..269 carry a sync cue of no running test. The cue comes well after the
  // clock's 2 s warm-up, so a loaded machine that anchors late still shows it.
  kvtest::Child sender({KV_CAMERA_SENDER, srt_caller(run.port, run.passphrase), "5.5",
                        std::to_string(c.sent_generation), "250", "20", "99"});
  EXPECT_EQ(sender.wait(15000), 0);
  ASSERT_TRUE(log.wait_for("Sender stopped or link lost: listening again", 1, 20000)) << log.all();
  EXPECT_GT(run.published, 40) << log.all();
  EXPECT_EQ(run.cue_ids_seen, 0);
  // Each hidden cue picture repeats the last clean one.
  EXPECT_GE(run.repeats, 15);
  EXPECT_LE(run.repeats, 20);
  const kvbridge::RxBlock* ab = run.blocks.aux;
  const std::int64_t camera_pictures = kvbridge::rx_load(ab->frame_counter);
  if (c.camera_shows) {
    EXPECT_GT(camera_pictures, 40);
    const int s = kvbridge::rx_slot_of(camera_pictures);
    EXPECT_EQ(ab->slot_camera_generation[s], 7u);
    EXPECT_EQ(ab->slot_width[s], 1280);
  } else {
    EXPECT_EQ(camera_pictures, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CameraFeed,
    ::testing::Values(CameraCase{"fresh", true, 7, true}, CameraCase{"stale_state", false, 7, false},
                      CameraCase{"other_generation", true, 8, false}),
    [](const ::testing::TestParamInfo<CameraCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kvcapture

namespace {

// Sound that an MPEG-TS muxer packs 12 AAC frames (1024 samples at 48 kHz, 256 ms) to a unit: the
// unit leaves when its last frame is in, so all 12 arrive together; pictures at 60 fps arrive as they are
// made. Returns how many sound frames after the warm-up the clock finds late.
int late_sound_frames(bool by_unit) {
  kvcapture::StreamClock c;
  kvcapture::clock_start(c, 180'000'000);
  kvcapture::SoundUnitStart unit;
  const std::int64_t frame_ns = 1024LL * 1'000'000'000 / 48000, base = 1'000'000'000'000;
  constexpr int kUnit = 12;
  int late = 0;
  std::int64_t next_picture = 0;
  for (int u = 0; u < 60; ++u) {
    const std::int64_t first = u * kUnit * frame_ns, arrival = base + first + kUnit * frame_ns;
    for (; next_picture <= first + kUnit * frame_ns; next_picture += 16'666'667)
      kvcapture::clock_update(c, 0, next_picture, base + next_picture);
    for (int k = 0; k < kUnit; ++k) {
      const std::int64_t t = first + k * frame_ns;
      const std::int64_t fed = by_unit ? kvcapture::sound_unit_start_ns(unit, k == 0 ? 188 * u : -1, t) : t;
      kvcapture::clock_update(c, 1, fed, arrival);
    }
    if (c.warming) continue;
    for (int k = 0; k < kUnit; ++k) {
      std::int64_t scheduled = kvcapture::clock_map(c, first + k * frame_ns), moved = 0;
      if (kvcapture::clock_late(c, scheduled, arrival, moved) || moved != 0) ++late;
    }
  }
  return late;
}

}  // namespace

TEST(SoundUnits, FramesCutFromOneUnitArriveWithItsFirstFrame) {
  struct Row {
    std::int64_t pos, t, want;
  } rows[] = {
      {-1, 500, 500},                   // no unit seen yet: its own time
      {1000, 2'000, 2'000},             // a unit's first frame
      {-1, 23'000'000, 2'000},          // cut from that unit
      {-1, 999'000'000, 2'000},         // still within a second of its first frame
      {-1, 1'000'002'000, 1'000'002'000},  // too far after it: its own time
      {2000, 1'100'000'000, 1'100'000'000},
      {-1, 1'000'000'000, 1'000'000'000},  // before the unit's first frame: its own time
  };
  kvcapture::SoundUnitStart unit;
  for (const Row& r : rows) EXPECT_EQ(kvcapture::sound_unit_start_ns(unit, r.pos, r.t), r.want) << r.pos << " " << r.t;
}

TEST(SoundUnits, TheClockCoversWholeUnitsSoNoSoundFrameIsLate) {
  // Fed frame by frame, a unit's last frame sets the sound's earliest arrival and its first frames
  // fall late (they would be dropped: breaks in the sound).
  EXPECT_GT(late_sound_frames(false), 0);
  EXPECT_EQ(late_sound_frames(true), 0);
}
