// The Gaming PC sources' reader against feed blocks written with the receiver's own writer
// functions, on a hand-moved clock.
#include "plugin/sources/feed_reader.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/sources/test_sink.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/core/text.h"
#include "testing/manual_clock.h"
#include "testing/obs/test_sources.h"

namespace {

using kvbridge::rx_store;
using kvsources::FeedKind;
using kvsources::FeedReader;

constexpr std::int64_t kMs = 1'000'000;

// Planar I420: the full luma plane, then U and V at a quarter of its size each. A 640x360 picture
// has 230,400 luma bytes and 57,600 for each chroma plane, 345,600 in all.
std::vector<std::uint8_t> flat_picture(int w, int h, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
  const std::size_t luma = static_cast<std::size_t>(w) * h;
  std::vector<std::uint8_t> p(luma + luma / 2, y);
  std::fill(p.begin() + static_cast<std::ptrdiff_t>(luma), p.begin() + static_cast<std::ptrdiff_t>(luma + luma / 4), u);
  std::fill(p.begin() + static_cast<std::ptrdiff_t>(luma + luma / 4), p.end(), v);
  return p;
}

// Supplies both feed blocks, a sink that records and a clock the test moves. Readers keep
// references to the sink, clock and guard, so they must be destroyed before the fixture; the tests
// hold them as locals.
class FeedReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::capture_obs_log();
    ASSERT_TRUE(blocks.ok);
    ASSERT_TRUE(aux.valid());
    beat();
  }
  void TearDown() override { kvtest::release_obs_log(); }

  // The tick stands for an output of about 60 frames a second. The app name matters only to the
  // app kind.
  std::unique_ptr<FeedReader> reader(FeedKind kind, std::string app = {}) {
    FeedReader::Options o;
    o.kind = kind;
    o.receiver_name = name;
    o.app_name = std::move(app);
    o.tick = [] { return std::int64_t{16'666'666}; };
    return std::make_unique<FeedReader>(o, sink, clock, guard);
  }
  std::int64_t now() const { return static_cast<std::int64_t>(clock.mono_ns()); }
  // Stamps both blocks with the present test time. Nothing repeats it, so advancing the clock
  // without another beat makes the receiver look silent.
  void beat() { kvbridge::rx_write_status(main.header, aux.header, now(), 1, "", "", ""); }
  // Several passes are needed because one that takes a game picture returns before it releases the
  // queue or reads sound. The sleep times returned are ignored.
  void run(FeedReader& r, int passes = 3) {
    for (int i = 0; i < passes; ++i) r.pass();
  }
  // The fixed chroma of 90 and 240 lets a test tell swapped U and V planes apart; luma identifies
  // the picture.
  void picture(int w, int h, std::uint8_t y, std::int64_t time, std::uint32_t cue = 0) {
    auto p = flat_picture(w, h, y, 90, 240);
    ASSERT_TRUE(kvbridge::rx_write_picture(main.header, false, p.data(), w, h, time, cue, 60, 1));
  }
  // What a garbled writer might leave: a slot size the writer functions refuse.
  void raw_slot(kvbridge::RxBlock* h, int w, int ht, std::int64_t time) {
    const std::int64_t c = kvbridge::rx_load(h->frame_counter) + 1;
    const int s = kvbridge::rx_slot_of(c);
    rx_store(h->slot_width[s], w);
    rx_store(h->slot_height[s], ht);
    rx_store(h->slot_time_ns[s], time);
    // The slot's fields must be visible before the counter that announces them.
    kvbridge::rx_fence();
    rx_store(h->frame_counter, c);
  }
  // The same wave goes to both channels, and first_time is the time of the first frame. Track -1
  // is the main sound.
  void sine(kvbridge::RxBlock* h, bool aux_block, std::int64_t frames, std::int64_t first_time, int track = -1) {
    std::vector<float> s(static_cast<std::size_t>(frames) * 2);
    for (std::int64_t i = 0; i < frames; ++i) s[i * 2] = s[i * 2 + 1] = 0.5f * std::sin(i * 0.1f);
    ASSERT_TRUE(kvbridge::rx_write_sound(h, aux_block, track, s.data(), frames, first_time));
  }
  // Adds up everything since the test began, so later expectations include earlier sound, and
  // checks the packet limit on the way.
  std::int64_t sound_frames() {
    std::int64_t n = 0;
    for (auto& s : sink.sounds) {
      EXPECT_LE(s.frames, 1024u);
      n += s.frames;
    }
    return n;
  }

  kvtest::ManualClock clock{kvcore::mono_ns()};
  kvplugin::CueGuard guard;
  kvtest::RecordingSink sink;
  // Declared before blocks, which is built from it; main and aux then refer into blocks.
  const std::string name = kvtest::unique_object_name("src").substr(6);  // without "Local\"
  kvtest::TestFeedBlocks blocks{name};
  kvbridge::RxMapping& main = blocks.main;
  kvbridge::RxMapping& aux = blocks.aux;
};

TEST_F(FeedReaderTest, GamePicturesAndSoundReachTheSinkOnTime) {
  auto r = reader(FeedKind::game);
  r->pass();
  ASSERT_TRUE(r->connected());
  EXPECT_EQ(kvtest::obs_log_count("Gaming PC source: connected to the Korvanel Receiver (" + name + ")"), 1);
  // Dated 30 ms ahead, so it must be held and must not reach the sink until the clock gets there.
  picture(3840, 2160, 200, now() + 30 * kMs);
  run(*r);
  EXPECT_EQ(r->held(), 1);
  clock.advance_ms(30);
  run(*r);
  ASSERT_EQ(sink.pictures.size(), 1u);
  EXPECT_EQ(sink.pictures[0].width, 3840);
  EXPECT_EQ(sink.pictures[0].y, 200);
  EXPECT_EQ(sink.pictures[0].u, 90);
  EXPECT_EQ(sink.pictures[0].v, 240);

  // 2500 frames leave as 1024, 1024 and 452, hence at least three packets, and the first two are
  // 21,333,333 ns apart.
  sine(main.header, false, 2500, now());
  run(*r);
  EXPECT_EQ(sound_frames(), 2500);
  ASSERT_GE(sink.sounds.size(), 3u);
  EXPECT_EQ(sink.sounds[0].rate, 48000u);
  EXPECT_EQ(sink.sounds[1].timestamp - sink.sounds[0].timestamp, 1024ll * 1'000'000'000 / 48000);
}

TEST_F(FeedReaderTest, PictureSizesOutsideTheLimitsAreSkipped) {
  auto r = reader(FeedKind::game);
  r->pass();
  // Too wide, odd width, odd height, zero and negative. Each is given its own passes, because the
  // reader looks only at the newest frame.
  for (auto [w, h] : std::vector<std::pair<int, int>>{{3842, 2160}, {641, 360}, {640, 361}, {0, 360}, {-2, 360}}) {
    raw_slot(main.header, w, h, now());
    run(*r);
  }
  EXPECT_TRUE(sink.pictures.empty());
  EXPECT_EQ(r->held(), 0);
  picture(640, 360, 50, now());
  run(*r);
  EXPECT_EQ(sink.pictures.size(), 1u) << "a good picture after bad ones is shown";
}

TEST_F(FeedReaderTest, SilentReceiverClearsThenReleasesAndIsPickedUpAgain) {
  auto r = reader(FeedKind::game);
  r->pass();
  picture(640, 360, 50, now());
  run(*r);
  // Taken after the picture is up, so the difference below counts only the clears caused by
  // silence.
  const int clears = sink.clears;
  // 1.1 s after the last beat the receiver no longer answers, yet three passes clear and log once,
  // and the mapping stays.
  clock.advance_ms(1'100);
  run(*r);
  EXPECT_EQ(sink.clears, clears + 1);
  EXPECT_EQ(kvtest::obs_log_count("isn't answering: picture cleared (no frozen frame)"), 1);
  EXPECT_TRUE(r->connected());
  // The beat is now 5.1 s old, which counts as gone and unmaps the block.
  clock.advance_ms(4'000);
  run(*r);
  EXPECT_FALSE(r->connected());
  EXPECT_EQ(kvtest::obs_log_count("Gaming PC source: the Korvanel Receiver stopped"), 1);
  run(*r);
  EXPECT_FALSE(r->connected()) << "a stale block is not taken again";
  beat();
  // The disconnect set the next attempt one second ahead, so a fresh beat alone is not enough; at
  // exactly 1,000 ms the attempt is allowed.
  clock.advance_ms(1'000);
  run(*r);
  EXPECT_TRUE(r->connected());
  EXPECT_EQ(kvtest::obs_log_count("connected to the Korvanel Receiver"), 2);
}

// A receiver that ends takes its block's name; the next one makes a new block under it. The reader
// follows at its next name check, without waiting for the old block to count as gone.
TEST_F(FeedReaderTest, ABlockMadeAfreshUnderTheNameIsPickedUpAtOnce) {
  auto r = reader(FeedKind::game);
  r->pass();
  ASSERT_TRUE(r->connected());
  // The old block's name goes away while the reader still has its own mapping of it.
  blocks.close();
  kvtest::TestFeedBlocks next{name};
  ASSERT_TRUE(next.ok);
  kvbridge::rx_write_status(next.main.header, next.aux.header, now(), 1, "", "", "");
  // More than the 100 ms between name checks, so the first pass after it sees the change.
  clock.advance_ms(150);  // far inside the 1 s of a quiet receiver
  run(*r);
  EXPECT_TRUE(r->connected());
  EXPECT_EQ(kvtest::obs_log_count("feed block was replaced"), 1);
  EXPECT_EQ(kvtest::obs_log_count("connected to the Korvanel Receiver"), 2);
  // The reader has skipped what the new block held when it connected, so the picture has to be
  // written after that.
  const std::size_t before = sink.pictures.size();
  auto p = flat_picture(640, 360, 80, 90, 240);
  ASSERT_TRUE(kvbridge::rx_write_picture(next.main.header, false, p.data(), 640, 360, now(), 0, 60, 1));
  run(*r);
  ASSERT_GT(sink.pictures.size(), before) << "the new block's pictures are read";
  EXPECT_EQ(sink.pictures.back().y, 80);
}

TEST_F(FeedReaderTest, NewSessionResetsPositionsWithoutReconnecting) {
  auto r = reader(FeedKind::game);
  r->pass();
  // Far enough ahead to be still in the queue when the session changes.
  picture(640, 360, 50, now() + 200 * kMs);
  run(*r);
  EXPECT_EQ(r->held(), 1);
  // Written with no pass before the session changes, so these 3000 frames are unread and must be
  // skipped.
  sine(main.header, false, 3000, now());
  rx_store(main.header->session_id, kvbridge::rx_load(main.header->session_id) + 1);
  run(*r);
  EXPECT_EQ(r->held(), 0);
  EXPECT_EQ(sound_frames(), 0) << "the sound position restarts at the newest frame";
  EXPECT_EQ(kvtest::obs_log_count("connected to the Korvanel Receiver"), 1);
  // Only sound written after the restart is played, which shows that the position was moved and
  // reading goes on.
  sine(main.header, false, 100, now());
  run(*r);
  EXPECT_EQ(sound_frames(), 100);
}

TEST_F(FeedReaderTest, SoundFarBehindJumpsToTheNewest) {
  auto r = reader(FeedKind::game);
  r->pass();
  // No pass runs between the writes, so the reader's position stays where connecting put it.
  for (int i = 0; i < 60; ++i) sine(main.header, false, 1000, now());
  run(*r, 1);
  EXPECT_EQ(sound_frames(), 0) << "60,000 frames behind: taken from the newest";
}

TEST_F(FeedReaderTest, NegativeCountersNeverIndexOutsideTheBlock) {
  auto r = reader(FeedKind::game);
  r->pass();
  rx_store(main.header->frame_counter, std::int64_t{-7});
  rx_store(main.header->slot_width[2], 640);
  rx_store(main.header->slot_height[2], 360);
  // Near the lowest 64-bit value, where plainly subtracting a position above 5 would overflow.
  rx_store(main.header->ring_written, INT64_MIN + 5);
  run(*r);
  rx_store(main.header->ring_written, std::int64_t{-1});
  run(*r);
  EXPECT_TRUE(sink.sounds.empty());
}

TEST_F(FeedReaderTest, CameraShowsOnlyFreshPicturesOfTheRightSizeAndState) {
  auto r = reader(FeedKind::camera);
  // The feed has to be started and the camera state written first, or the passes return before
  // they look at a picture.
  kvbridge::rx_aux_feed_start(aux.header);
  beat();
  kvbridge::rx_write_camera_state(aux.header, 3, true, now());
  r->pass();
  ASSERT_TRUE(r->connected());
  auto p = flat_picture(1280, 720, 120, 128, 128);
  ASSERT_TRUE(kvbridge::rx_write_picture(aux.header, true, p.data(), 1280, 720, now(), 3, 30, 1));
  run(*r);
  ASSERT_EQ(sink.pictures.size(), 1u);
  EXPECT_EQ(sink.pictures[0].y, 120);

  // Each bad picture gets its own passes; written together, only the last would be examined.
  raw_slot(aux.header, 1920, 1080, now());
  run(*r);
  ASSERT_TRUE(kvbridge::rx_write_picture(aux.header, true, p.data(), 1280, 720, now() - 400 * kMs, 3, 30, 1));
  run(*r);
  ASSERT_TRUE(kvbridge::rx_write_picture(aux.header, true, p.data(), 1280, 720, now(), 2, 30, 1));
  run(*r);
  EXPECT_EQ(sink.pictures.size(), 1u) << "wrong size, 400 ms old, older camera generation";

  // The camera turned off: hidden once, back once.
  kvbridge::rx_write_camera_state(aux.header, 4, false, now());
  // Six passes while hidden must log once, and they mark the frames seen so far as consumed.
  run(*r);
  run(*r);
  EXPECT_EQ(kvtest::obs_log_count("Camera source: hidden"), 1);
  // The new picture carries generation 5 to match the state, as the older tag 2 was refused above.
  kvbridge::rx_write_camera_state(aux.header, 5, true, now());
  ASSERT_TRUE(kvbridge::rx_write_picture(aux.header, true, p.data(), 1280, 720, now(), 5, 30, 1));
  run(*r);
  EXPECT_EQ(kvtest::obs_log_count("Camera source: the Gaming PC says the camera is on"), 1);
  EXPECT_EQ(sink.pictures.size(), 2u);
}

TEST_F(FeedReaderTest, MicDropsSoundOlderThan300ms) {
  auto r = reader(FeedKind::mic);
  kvbridge::rx_aux_feed_start(aux.header);
  beat();
  r->pass();
  // Written after the connecting pass, which starts at the newest sound. At 400 ms old it is past
  // the limit, and the position jumps over it.
  sine(aux.header, true, 480, now() - 400 * kMs);
  run(*r);
  EXPECT_EQ(sound_frames(), 0);
  // Fresh sound after the jump plays, and the total of 480 shows that the old chunk was not sent
  // late.
  sine(aux.header, true, 480, now() - 10 * kMs);
  run(*r);
  EXPECT_EQ(sound_frames(), 480);
}

TEST_F(FeedReaderTest, AppSourcePlaysItsTrackByNameInAnyCase) {
  auto r = reader(FeedKind::app, "music");
  // Two names match without regard to case, and the lower index has to win over the exact
  // spelling.
  kvbridge::rx_write_tracks(main.header, {"Chat", "Music", "music"});
  r->pass();
  run(*r);
  // Three different lengths make the total show which track was played. They are written after the
  // track is matched, since playing starts at its newest sound.
  sine(main.header, false, 300, now(), 0);
  sine(main.header, false, 700, now(), 1);
  sine(main.header, false, 900, now(), 2);
  run(*r);
  EXPECT_EQ(sound_frames(), 700) << "the first track of that name";
}

}  // namespace
