// The main road end to end: a real Korvanel, paired and logged in by the Python gaming PC, fed
// over SRT by the ffmpeg command line; what lands in its feed block is compared with what the
// command line decodes from the same stream.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "receiver/bridge/rx_reader.h"
#include "receiver/core/crypto.h"
#include "testing/live_receiver.h"

namespace kvrx {
namespace {

using Clock = std::chrono::steady_clock;

// The stream the main-road test sends, with what the command line decodes from it.
struct ReferenceFeed {
  kvtest::TempDir dir;
  std::string path = dir.file("main-road.ts");
  std::map<std::string, std::int64_t> index_of;  // picture hash -> picture number
  std::vector<float> sound;
  bool ok = false;
  ReferenceFeed() {
    kvtest::SenderOptions o;  // 60 fps, 440 Hz
    o.width = kvtest::k_main_road_width;
    o.height = kvtest::k_main_road_height;
    if (!kvtest::make_feed_file(path, o, 6)) return;
    const std::vector<std::string> hashes = kvtest::frame_hashes(path);
    for (std::size_t n = 0; n < hashes.size(); ++n) index_of[hashes[n]] = static_cast<std::int64_t>(n);
    sound = kvtest::decoded_sound(path, dir.file("sound.raw"));
    ok = hashes.size() >= 300 && !sound.empty();
  }
};

// A published picture, read by the reader rules, with the file picture it equals (-1: none).
struct Seen {
  std::int64_t counter = 0;
  std::int64_t slot_time_ns = 0;
  std::int64_t file_index = -1;
  int slot = 0;
  int width = 0, height = 0;
  Clock::time_point at;
};

TEST(FeedE2E, PairedSenderBecomesPicturesAndSoundThenListensAgain) {
  const ReferenceFeed ref;
  ASSERT_TRUE(ref.ok) << "the ffmpeg command line with libx264 is needed";
  kvtest::LiveReceiver rx("main-road");
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  const kvbridge::RxBlock* block = rx.feed_block();
  ASSERT_NE(block, nullptr);
  ASSERT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();

  kvtest::SenderOptions o;
  o.input_file = ref.path;
  kvtest::FfmpegSender sender(rx.srt_url(), o);
  ASSERT_TRUE(rx.wait_for("arriving", 20000)) << rx.output();
  // The clock's warm-up: nothing yet.
  EXPECT_EQ(kvbridge::rx_load(block->frame_counter), 0);
  EXPECT_EQ(rx.count("arriving: h264 video, sound \""), 1) << rx.output();

  std::vector<Seen> seen;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until && sender.wait(0) == -1) {
    kvbridge::RxPicture pic;
    if (kvbridge::rx_read_picture(block, false, pic) == kvbridge::RxPictureRead::ok &&
        (seen.empty() || pic.counter != seen.back().counter)) {
      Seen s;
      s.counter = pic.counter;
      s.slot = pic.slot;
      s.slot_time_ns = pic.time_ns;
      s.width = pic.width;
      s.height = pic.height;
      s.at = Clock::now();
      const std::string hash = kvcore::sha256_hex_or_empty(
          std::string_view(reinterpret_cast<const char*>(pic.i420.data()), pic.i420.size()));
      if (auto it = ref.index_of.find(hash); it != ref.index_of.end()) s.file_index = it->second;
      seen.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(97));
  }
  EXPECT_TRUE(sender.sent_all(20000));
  ASSERT_GE(seen.size(), 5u) << rx.output();

  int matched = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Seen& s = seen[i];
    EXPECT_EQ(s.slot, kvbridge::rx_slot_of(s.counter)) << s.counter;
    EXPECT_EQ(s.width, kvtest::k_main_road_width);
    EXPECT_EQ(s.height, kvtest::k_main_road_height);
    if (s.file_index < 0) continue;
    ++matched;
    // Past the clock's 2 s warm-up: the first 1.5 s of the stream never shows.
    EXPECT_GE(s.file_index, 90) << "picture " << s.counter;
    if (i > 0 && seen[i - 1].file_index >= 0) {
      const Seen& p = seen[i - 1];
      // Later pictures carry later stream times, and the slot times keep the stream's spacing.
      EXPECT_GT(s.file_index, p.file_index);
      const double stream_s = static_cast<double>(s.file_index - p.file_index) / 60.0;
      const double local_s = static_cast<double>(s.slot_time_ns - p.slot_time_ns) / 1e9;
      EXPECT_NEAR(local_s, stream_s, 0.1) << s.counter;
    }
  }
  // Every picture read equals, byte for byte, a picture the command line decodes from the stream.
  EXPECT_EQ(matched, static_cast<int>(seen.size()));

  EXPECT_EQ(kvbridge::rx_load(block->fps_num), 60);
  EXPECT_EQ(kvbridge::rx_load(block->fps_den), 1);
  // One counter step per picture published: never more steps than the stream has pictures between
  // two that were read (fewer when a busy machine made the receiver drop late ones).
  const Seen& a = seen.front();
  const Seen& b = seen.back();
  const double secs = std::chrono::duration<double>(b.at - a.at).count();
  if (a.file_index >= 0 && b.file_index >= 0) EXPECT_LE(b.counter - a.counter, b.file_index - a.file_index);
  EXPECT_GE(b.counter - a.counter, static_cast<std::int64_t>(seen.size()) - 1);
  EXPECT_LE(b.counter - a.counter, static_cast<std::int64_t>(secs * 60 + 10));

  // The game ring's level equals the sine's.
  const std::int64_t written = kvbridge::rx_load(block->ring_written);
  ASSERT_GT(written, 48000);
  const std::vector<float> tail = kvtest::game_ring_frames(block, written - 48000, written - 4800);
  ASSERT_GT(ref.sound.size(), 2u * 3 * 48000);
  EXPECT_NEAR(kvtest::rms_db(tail.data(), tail.size()), kvtest::rms_db(ref.sound.data() + 2 * 48000, 2 * 96000), 0.5);

  EXPECT_TRUE(rx.wait_for("Sender stopped or link lost: listening again", 15000)) << rx.output();
  EXPECT_EQ(rx.stop(), 0);
}

// A live sender that the user stops: the feed ends and the receiver listens again for the next.
TEST(FeedE2E, StoppingALiveSenderListensAgain) {
  kvtest::LiveReceiver rx("stop-sender");
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  ASSERT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();
  kvtest::SenderOptions o;
  o.width = 640;
  o.height = 360;
  o.rate = 30;
  {
    kvtest::FfmpegSender sender(rx.srt_url(), o);
    ASSERT_TRUE(rx.wait_for("arriving: h264 video", 20000)) << rx.output();
    const kvbridge::RxBlock* block = rx.feed_block();
    ASSERT_NE(block, nullptr);
    // Pictures flow once the clock has warmed up.
    for (const auto until = Clock::now() + std::chrono::seconds(20);
         kvbridge::rx_load(block->frame_counter) < 10 && Clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(kvbridge::rx_load(block->frame_counter), 10);
    // The gaming PC delivered: its setup-test mark is saved within a second or two.
    const std::string marks = rx.data_dir() + "/receiver-rx-ok.bin";
    for (const auto until = Clock::now() + std::chrono::seconds(10); !kvtest::exists(marks) && Clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(kvtest::exists(marks));
    sender.stop();
  }
  EXPECT_TRUE(rx.wait_for("Sender stopped or link lost: listening again", 15000)) << rx.output();
  // The next sender starts a new feed.
  kvtest::FfmpegSender again(rx.srt_url(), o);
  EXPECT_TRUE(rx.wait_for("arriving: h264 video", 20000, 2)) << rx.output();
  again.stop();
  EXPECT_EQ(rx.stop(), 0);
}

TEST(FeedE2E, WrongPassphraseIsRefused) {
  kvtest::LiveReceiver rx("wrong-pass");
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.pair_and_login());
  ASSERT_TRUE(rx.wait_for("media listener opening", 20000)) << rx.output();
  const std::string wrong(32, rx.passphrase()[0] == 'f' ? 'e' : 'f');
  kvtest::SenderOptions o;
  o.width = 320;
  o.height = 240;
  o.rate = 30;
  o.seconds = 1;
  kvtest::FfmpegSender sender(rx.srt_url(wrong), o);
  // The SRT handshake itself refuses the caller; the listener goes on waiting for the right one.
  EXPECT_NE(sender.wait(20000), 0);
  EXPECT_EQ(rx.count("arriving"), 0) << rx.output();
  const kvbridge::RxBlock* block = rx.feed_block();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(kvbridge::rx_load(block->frame_counter), 0);
  EXPECT_EQ(rx.stop(), 0);
}

}  // namespace
}  // namespace kvrx
