/*
 * Fills real shared-memory blocks with the writer functions and checks what arrived, either
 * through the reader functions or by looking at header words directly. The fixture makes a main
 * and an Aux block under a name made from the process id and the test name, and removes both names
 * before and after each test. States that a writer at work or a damaged block would show, such as
 * an odd delay_seq or a negative counter, are set by hand in the header. Freshness limits are
 * tested with times passed as arguments, so no test has to wait.
 */
#include "receiver/bridge/rx_feed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/file.h"
#include "receiver/bridge/rx_reader.h"
#include "testing/child.h"

namespace kvbridge {
namespace {

constexpr std::int64_t kSec = 1'000'000'000;

// The process id keeps runs side by side apart, and `what` keeps the tests of one process apart.
std::string unique_name(const char* what) {
  return std::string("kvtest-") + std::to_string(kvos::current_process_id()) + "-" + what;
}

// A freshly created pair of blocks of a name of this test alone.
class FeedBlocks : public ::testing::Test {
 protected:
  // Names are removed first because creation keeps the bytes of a block that is still live, and a
  // run that ended before TearDown may have left one.
  void SetUp() override {
    kvos::remove_shared_object(rx_block_name(name, false));
    kvos::remove_shared_object(rx_block_name(name, true));
    ASSERT_TRUE(create_feed_blocks(main, aux, name));
    // Creation also gives true when only the Aux block failed, so that block needs its own check.
    ASSERT_TRUE(aux.valid());
  }
  // Only the names go here; the two mappings are members and last until the fixture object is
  // destroyed.
  void TearDown() override {
    kvos::remove_shared_object(rx_block_name(name, false));
    kvos::remove_shared_object(rx_block_name(name, true));
  }
  std::string name = unique_name(::testing::UnitTest::GetInstance()->current_test_info()->name());
  RxMapping main, aux;
};

// An I420 picture of one byte value: w x h of luma and half as much chroma, so 64x32 takes 2,048 +
// 1,024 = 3,072 bytes.
std::vector<std::uint8_t> picture(int w, int h, std::uint8_t fill) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3 / 2, fill);
}

TEST_F(FeedBlocks, CreationWritesTheHeaderAndAFreshSessionLast) {
  for (const RxMapping* m : {&main, &aux}) {
    const RxBlock* h = m->header;
    // Compares bytes in memory order, so the test does not depend on how the magic reads as an
    // integer.
    EXPECT_EQ(std::memcmp(&h->magic, "KRX1", 4), 0);
    EXPECT_EQ(h->version, 1u);
    EXPECT_EQ(h->picture_offset, 4096u);
    EXPECT_EQ(h->slot_count, 3u);
    EXPECT_EQ(h->sample_rate, 48000u);
    EXPECT_GT(h->heartbeat_ns, 0);
    EXPECT_NE(h->session_id, 0u);
    EXPECT_EQ(h->request_seq_present, m->aux ? 0u : 1u);
    // rx_read_picture looks at cue_marks to decide whether a main-block copy is checked for a
    // rewritten slot.
    EXPECT_EQ(h->cue_marks, m->aux ? 0u : 1u);
    EXPECT_TRUE(rx_block_usable(h));
    EXPECT_TRUE(rx_header_ready(h));
    EXPECT_EQ(m->mapping.size(), m->aux ? kRxAuxSize : kRxMainSize);
  }

  // A second creation while this one lives (a restarted receiver while OBS keeps the block) gets
  // the same memory: header cleared, a new session, the picture bytes kept.
  const std::uint32_t first_session = main.header->session_id;
  // A fresh counter is 0, so this first picture goes to slot (0 + 1) mod 3 = 1, where its fill
  // byte is looked for after the second creation.
  auto pic = picture(64, 32, 0xAB);
  ASSERT_TRUE(rx_write_picture(main.header, false, pic.data(), 64, 32, 5, 0, 30, 1));
  RxMapping again;
  ASSERT_TRUE(open_rx_mapping(again, name, true, false));
  EXPECT_NE(again.header->session_id, first_session);
  // The old view shows the new session id, which proves both mappings reach the same memory.
  EXPECT_EQ(main.header->session_id, again.header->session_id);
  EXPECT_EQ(again.header->frame_counter, 0);
  EXPECT_EQ(rx_picture_slot(again.header, false, 1)[0], 0xAB);

  // Readers map it read-only, whole.
  RxMapping reader;
  ASSERT_TRUE(open_rx_mapping(reader, name, false, false));
  EXPECT_FALSE(reader.mapping.writable());
  EXPECT_EQ(reader.header->session_id, again.header->session_id);
  // Opening without `create` must fail for an unused name, not make a block.
  EXPECT_FALSE(open_rx_mapping(reader, unique_name("none"), false, false));
}

TEST(FeedBlockOpen, BlockSmallerThanItsLayoutIsRefused) {
  const std::string name = unique_name("small");
  // The block ends at 4,096 bytes, just where picture_offset puts the first slot. It stays mapped
  // through `small`, so the name is live during both attempts.
  kvos::SharedMapping small =
      kvos::SharedMapping::create(rx_block_name(name, false), 4096, kvos::SharedMapping::IfLive::refuse);
  ASSERT_TRUE(small);
  RxMapping reader;
  kvos::ErrorCode e = 0;
  // A refused open must leave the header null, since valid() tests nothing else.
  EXPECT_FALSE(open_rx_mapping(reader, name, false, false, &e));
  EXPECT_FALSE(reader.valid());
  // A live foreign-sized block cannot be taken over either.
  EXPECT_FALSE(open_rx_mapping(reader, name, true, false, &e));
  kvos::remove_shared_object(rx_block_name(name, false));
}

TEST(FeedBlockOpen, BlockOfAnotherUserIsRefused) {
  if (kvos::current_user_id() != 0) GTEST_SKIP() << "needs root to give a block to another user";
  const std::string name = unique_name("foreign");
  RxMapping mine;
  ASSERT_TRUE(open_rx_mapping(mine, name, true, false));
  kvtest::Child give({kvtest::helper_program("kv_named_tool"), "give-away", rx_block_name(name, false), "65534"});
  // Waiting for this line puts the change of owner before the opens below; value_or turns a child
  // that printed nothing into a plain mismatch.
  ASSERT_EQ(give.read_line().value_or(""), "given");
  RxMapping other;
  kvos::ErrorCode e = 0;
  // Reading and creating are both refused with the same error, even though this test runs as root.
  EXPECT_FALSE(open_rx_mapping(other, name, false, false, &e));
  EXPECT_EQ(e, kvos::err::access_denied);
  EXPECT_FALSE(open_rx_mapping(other, name, true, false, &e));
  EXPECT_EQ(e, kvos::err::access_denied);
  kvos::remove_shared_object(rx_block_name(name, false));
}

TEST_F(FeedBlocks, PicturesKeepTheSizeRuleAndRotateThroughTheSlots) {
  // The size rule at its edges: the largest size passes, and one even step beyond it fails in each
  // direction (3,841 would already fail for being odd).
  struct Case {
    bool aux;
    int w, h;
    bool ok;
  } cases[] = {
      {false, 1920, 1080, true}, {false, 3840, 2160, true}, {false, 2, 2, true},
      {false, 3842, 2160, false}, {false, 3840, 2162, false}, {false, 641, 360, false},
      {false, 640, 361, false},   {false, 0, 360, false},     {false, -2, 360, false},
      {true, 1280, 720, true},    {true, 640, 360, false},    {true, 1282, 720, false},
  };
  for (const Case& c : cases) {
    RxMapping& m = c.aux ? aux : main;
    const std::int64_t before = m.header->frame_counter;
    // Refused sizes may be 0 or negative. At least 2 per side keeps picture() from converting -2
    // into a huge unsigned size.
    auto pic = picture(std::max(c.w, 2), std::max(c.h, 2), 7);
    EXPECT_EQ(rx_write_picture(m.header, c.aux, pic.data(), c.w, c.h, 100, 9, 60, 1), c.ok) << c.w << "x" << c.h;
    // A refused write must not move the counter, or readers would take a slot that was never
    // filled.
    EXPECT_EQ(m.header->frame_counter, before + (c.ok ? 1 : 0));
  }

  // The accepted main-block cases left the counter at 3, so these four writes make it 4 to 7 and
  // use slots 1, 2, 0 and 1: all three, then a reused one.
  for (int n = 1; n <= 4; ++n) {
    auto pic = picture(64, 36, static_cast<std::uint8_t>(n));
    ASSERT_TRUE(rx_write_picture(main.header, false, pic.data(), 64, 36, 1000 + n, 40 + n, 30000, 1001));
    RxPicture got;
    ASSERT_EQ(rx_read_picture(main.header, false, got), RxPictureRead::ok);
    EXPECT_EQ(got.slot, rx_slot_of(main.header->frame_counter));
    EXPECT_EQ(got.width, 64);
    EXPECT_EQ(got.time_ns, 1000 + n);
    EXPECT_EQ(got.tag, 40u + n);
    EXPECT_EQ(got.i420, pic);
  }
  // The frame rate is one pair for the whole block, so it holds the values of the last write.
  EXPECT_EQ(main.header->fps_num, 30000);
  EXPECT_EQ(main.header->fps_den, 1001);
}

TEST_F(FeedBlocks, GarbledPictureWordsAreNeverTrusted) {
  RxBlock* h = main.header;
  RxPicture got;
  EXPECT_EQ(rx_read_picture(h, false, got), RxPictureRead::none);  // nothing published yet
  auto pic = picture(64, 36, 1);
  ASSERT_TRUE(rx_write_picture(h, false, pic.data(), 64, 36, 1, 0, 30, 1));
  // The counter is 1 here, so the words damaged below are those of slot 1, the one the reader will
  // choose.
  const int s = rx_slot_of(h->frame_counter);
  h->slot_width[s] = 100000;
  EXPECT_EQ(rx_read_picture(h, false, got), RxPictureRead::bad_size);
  h->slot_width[s] = 64;
  h->slot_height[s] = -36;
  EXPECT_EQ(rx_read_picture(h, false, got), RxPictureRead::bad_size);
  h->frame_counter = -7;  // never a negative slot
  EXPECT_EQ(rx_read_picture(h, false, got), RxPictureRead::none);
  // Plain % would give -7 % 3 = -1; both helpers have to land inside their range, here slot 2 and
  // the last ring frame.
  EXPECT_EQ(rx_slot_of(-7), 2);
  EXPECT_EQ(rx_ring_pos(-1), kRxRingFrames - 1);
}

// A garbled or hostile header: whatever its words say, the readers stay inside the block (the
// sanitizer build checks every access).
TEST_F(FeedBlocks, RandomHeadersNeverLeadOutsideTheBlock) {
  // The fixed seed repeats the same headers in every run, so a failing round can be reproduced.
  std::mt19937_64 rng(1234);
  RxPicture pic;
  std::vector<float> out(2 * kRxMaxFramesPerRead);
  for (int round = 0; round < 3000; ++round) {
    for (RxMapping* m : {&main, &aux}) {
      auto* words = reinterpret_cast<std::uint64_t*>(m->header);
      for (std::size_t i = 0; i < kRxHeaderSize / 8; ++i) {
        // Mostly small or boundary values, which reach the checks; sometimes any bits.
        const std::uint64_t r = rng();
        const std::int64_t edge[] = {0, -1, 1, 2, 3840, 2160, 1280, 720, 96000, -96000, INT64_MIN, INT64_MAX};
        words[i] = (r & 3) == 0 ? rng() : static_cast<std::uint64_t>(edge[r % 12]);
      }
      m->header->magic = kRxMagic;
      rx_read_picture(m->header, m->aux, pic);
      // The Aux block has ring 0 alone, so only track -1 is read there; the main block also runs
      // its app tracks.
      for (int track = -1; track < (m->aux ? 0 : kRxTrackCount); ++track) {
        RxSoundCursor cursor;
        // Positions run from -100,000 to 99,999 and requests from -100 to 2,899 frames, past both
        // ends of what a read allows, while `out` holds just 1,024 frames.
        cursor.pos = static_cast<std::int64_t>(rng() % 200000) - 100000;
        rx_read_sound(m->header, m->aux, track, cursor, out.data(), static_cast<std::int64_t>(rng() % 3000) - 100);
        // A read may not leave the position past the write counter. A negative counter is taken as
        // 0, as rx_read_sound does.
        EXPECT_LE(cursor.pos, std::max<std::int64_t>(rx_load(track < 0 ? m->header->ring_written
                                                                        : m->header->track_written[track]),
                                                     0));
      }
      EXPECT_LE(rx_read_tracks(m->header).size(), 6u);
      std::int32_t ms = 0;
      rx_read_feed_delay(m->header, static_cast<std::int64_t>(rng()), &ms);
      // Slots -1 to 3 include one index on each side of the valid 0 to 2.
      rx_camera_may_show(m->header, static_cast<int>(rng() % 5) - 1, static_cast<std::int64_t>(rng()));
    }
  }
}

TEST_F(FeedBlocks, AuxPicturesNeedTheFeedOnAndASteadySession) {
  RxBlock* h = aux.header;
  auto pic = picture(1280, 720, 3);
  // Writing does not depend on the feed state; the reader hides the picture until feed_state is 1.
  ASSERT_TRUE(rx_write_picture(h, true, pic.data(), 1280, 720, 10, 77, 30, 1));
  RxPicture got;
  EXPECT_EQ(rx_read_picture(h, true, got), RxPictureRead::none);  // feed state 0
  rx_aux_feed_start(h);
  ASSERT_EQ(rx_read_picture(h, true, got), RxPictureRead::ok);
  EXPECT_EQ(got.tag, 77u);

  RxSessionWatch watch;
  // A new watch holds 0 and a ready block never does, so the first call reports a change.
  EXPECT_TRUE(watch.changed(h));
  EXPECT_FALSE(watch.changed(h));
  const std::uint32_t s = h->session_id;
  // A restart moves the session on and leaves the feed on. The feed end moves it on again and
  // turns the feed off, which hides the picture still lying in its slot.
  rx_aux_timeline_restart(h);
  EXPECT_EQ(h->session_id, s + 1);
  EXPECT_EQ(h->feed_state, 1u);
  EXPECT_TRUE(watch.changed(h));
  rx_aux_feed_end(h);
  EXPECT_EQ(h->session_id, s + 2);
  EXPECT_EQ(h->feed_state, 0u);
  EXPECT_EQ(rx_read_picture(h, true, got), RxPictureRead::none);
}

TEST_F(FeedBlocks, SoundReaderFollowsTheCounterAndTheRing) {
  RxBlock* h = main.header;
  std::vector<float> chunk(2 * 4000);
  // Each left sample is its own ring frame number, so a value read back tells which frame it was.
  // The counts here are small enough for float to hold exactly.
  auto push = [&](int track, std::int64_t n) {
    const std::int64_t first = track < 0 ? h->ring_written : h->track_written[track];
    for (std::int64_t i = 0; i < n; ++i) chunk[i * 2] = static_cast<float>(first + i), chunk[i * 2 + 1] = -1;
    ASSERT_TRUE(rx_write_sound(h, false, track, chunk.data(), n, 5000 + first));
  };
  std::vector<float> out(2 * 2048);
  RxSoundCursor cur;
  std::int64_t first = -1;
  push(-1, 3000);
  // An unset position starts at the writer: nothing old is played.
  EXPECT_EQ(rx_read_sound(h, false, -1, cur, out.data(), 1024), 0);
  EXPECT_EQ(cur.pos, 3000);
  push(-1, 3000);
  EXPECT_EQ(rx_read_sound(h, false, -1, cur, out.data(), 2048, &first), 1024);  // at most 1,024 a step
  EXPECT_EQ(first, 3000);
  EXPECT_EQ(out[0], 3000.0f);
  EXPECT_EQ(out[1023 * 2], 4023.0f);
  // The anchor is the counter before the second push, 3,000, with that push's time 5,000 + 3,000 =
  // 8,000.
  EXPECT_EQ(h->ring_anchor_frame, 3000);
  EXPECT_EQ(h->ring_anchor_ns, 8000);
  // 48 frames past the anchor at 48,000 a second are 1 ms.
  EXPECT_EQ(rx_ring_frame_time(3048, 3000, 8000, 48000), 8000 + 1'000'000);

  // Ring wrap: frame 96,000 sits at position 0.
  while (h->ring_written < kRxRingFrames + 10) push(-1, 4000);
  // The pushes bring the counter from 6,000 to 98,000. The last one starts at 94,000, so it is
  // split: 2,000 frames to the ring's end and 2,000 from position 0.
  EXPECT_EQ(rx_main_ring(h, false)[0], static_cast<float>(kRxRingFrames));
  // Far behind: taken again from the counter.
  EXPECT_EQ(rx_read_sound(h, false, -1, cur, out.data(), 1024), 0);
  // The position was 4,024, which is 93,976 frames behind and over the 48,000 limit.
  EXPECT_EQ(cur.pos, h->ring_written);
  cur.pos = h->ring_written - 100;
  EXPECT_EQ(rx_read_sound(h, false, -1, cur, out.data(), 1024, &first), 100);
  EXPECT_EQ(out[99 * 2], static_cast<float>(h->ring_written - 1));
  // Ahead of the writer (a new receiver's counter): taken again.
  cur.pos = h->ring_written + 5;
  EXPECT_EQ(rx_read_sound(h, false, -1, cur, out.data(), 1024), 0);
  EXPECT_EQ(cur.pos, h->ring_written);

  // App tracks keep their own counters; the Aux block has only its microphone ring.
  push(2, 500);
  // Set to 0 by hand, because an unset position would skip the 500 frames already written.
  RxSoundCursor tc;
  tc.pos = 0;
  EXPECT_EQ(rx_read_sound(h, false, 2, tc, out.data(), 1024), 500);
  EXPECT_EQ(h->track_written[2], 500);
  // Tracks a block does not have are refused by writer and reader alike: app track 0 in the Aux
  // block, 6 in the main block.
  EXPECT_FALSE(rx_write_sound(aux.header, true, 0, chunk.data(), 10, 0));
  EXPECT_FALSE(rx_write_sound(h, false, 6, chunk.data(), 10, 0));
  EXPECT_EQ(rx_read_sound(h, false, 6, tc, out.data(), 10), 0);

  // A garbled negative counter never becomes a negative index.
  h->ring_written = -5;
  RxSoundCursor gc;
  EXPECT_EQ(rx_read_sound(h, false, -1, gc, out.data(), 1024), 0);
  EXPECT_EQ(gc.pos, 0);
}

TEST_F(FeedBlocks, DelayCountsOnlyWhenSteadyFreshAndLive) {
  RxBlock* h = main.header;
  const std::int64_t now = 100 * kSec;
  std::int32_t ms = 0, round = 0;
  rx_write_feed_delay(h, 3, 250, now);
  // One complete write takes delay_seq from 0 to 2; an odd value means a write is under way.
  EXPECT_EQ(h->delay_seq, 2u);
  EXPECT_FALSE(rx_read_feed_delay(h, now, &ms));  // feed_state 0
  h->feed_state = 1;
  EXPECT_TRUE(rx_read_feed_delay(h, now + kSec, &ms, &round));
  EXPECT_EQ(ms, 250);
  EXPECT_EQ(round, 3);
  EXPECT_FALSE(rx_read_feed_delay(h, now + 2'600'000'000, &ms));  // too old
  h->delay_seq = 3;                                               // mid-write
  EXPECT_FALSE(rx_read_feed_delay(h, now, &ms));
  // Even again, so the reads below are refused for their delay values and not for an unfinished
  // write.
  h->delay_seq = 4;
  rx_write_feed_delay(h, 4, 0, now);
  EXPECT_EQ(h->feed_delay_time_ns, 0);
  EXPECT_FALSE(rx_read_feed_delay(h, now, &ms));
  // One past the largest delay that counts, 9,999 ms.
  rx_write_feed_delay(h, 4, 10000, now);
  EXPECT_FALSE(rx_read_feed_delay(h, now, &ms));
}

TEST_F(FeedBlocks, CameraShowsOnlyOnAFreshMatchingState) {
  RxBlock* h = aux.header;
  const std::int64_t now = 50 * kSec;
  EXPECT_EQ(h->camera_gate, 1u);  // start-up's reset: hidden until a state arrives
  EXPECT_FALSE(rx_camera_may_show(h, 0, now));
  rx_write_camera_state(h, 5, true, now);
  auto pic = picture(1280, 720, 1);
  // The tag 5 becomes the slot's camera generation, which must equal that of the camera state for
  // the picture to show.
  ASSERT_TRUE(rx_write_picture(h, true, pic.data(), 1280, 720, now, 5, 30, 1));
  const int s = rx_slot_of(h->frame_counter);
  // A state may be up to 250 ms old or 1 s ahead: 100 ms passes, while 300 ms old and 1.1 s ahead
  // fail.
  EXPECT_TRUE(rx_camera_may_show(h, s, now + 100'000'000));
  EXPECT_FALSE(rx_camera_may_show(h, s, now + 300'000'000));   // state too old
  EXPECT_FALSE(rx_camera_may_show(h, s, now - 1'100'000'000));  // state too far ahead
  EXPECT_FALSE(rx_camera_may_show(h, (s + 1) % 3, now));        // slot of another generation
  EXPECT_FALSE(rx_camera_may_show(h, 7, now));
  rx_write_camera_state(h, 6, false, now);
  EXPECT_FALSE(rx_camera_may_show(h, s, now));
  // With the gate at 0 the state is not consulted, so the same slot shows although the camera is
  // off.
  h->camera_gate = 0;
  EXPECT_TRUE(rx_camera_may_show(h, s, now));
  rx_camera_reset(h);
  EXPECT_EQ(h->camera_generation, 0u);
  // The slots' generations are cleared too, so an old picture cannot match a later state.
  EXPECT_EQ(h->slot_camera_generation[s], 0u);
  EXPECT_EQ(h->camera_gate, 1u);
}

TEST_F(FeedBlocks, SoundCuesWidenTheSameNearCueAndOtherwiseTakeTheNextEntry) {
  RxBlock* h = main.header;
  const std::int64_t ms = 1'000'000;
  rx_write_sound_cue(h, 7, 100 * ms, 120 * ms);
  EXPECT_EQ(h->sound_cue_count, 1u);
  // Each cue is stored 5 ms wider on both sides: 100 to 120 ms becomes 95 to 125.
  EXPECT_EQ(h->sound_cue_start_ns[0], 95 * ms);
  EXPECT_EQ(h->sound_cue_end_ns[0], 125 * ms);
  rx_write_sound_cue(h, 7, 140 * ms, 160 * ms);  // within 30 ms: widened
  EXPECT_EQ(h->sound_cue_count, 1u);
  EXPECT_EQ(h->sound_cue_end_ns[0], 165 * ms);
  EXPECT_EQ(h->sound_cue_start_ns[0], 95 * ms);
  // Close in time to the entry before, but the different id alone makes it take entry 1.
  rx_write_sound_cue(h, 8, 170 * ms, 180 * ms);  // another cue
  rx_write_sound_cue(h, 8, 400 * ms, 410 * ms);  // same cue, far away
  EXPECT_EQ(h->sound_cue_count, 3u);
  EXPECT_EQ(h->sound_cue_id[2], 8u);
  // Ids 20 to 24 fill entries 3 to 7. The count goes on past eight, so it has to be reduced before
  // it can serve as an index.
  for (int i = 0; i < 6; ++i) rx_write_sound_cue(h, 20 + i, 1000 * ms * (i + 1), 1000 * ms * (i + 1) + ms);
  EXPECT_EQ(h->sound_cue_count, 9u);
  EXPECT_EQ(h->sound_cue_id[0], 25u);  // the ninth entry wraps to slot 0
}

TEST_F(FeedBlocks, TracksStatusFeedNumberAndLiveness) {
  RxBlock* h = main.header;
  // Seven names go in and six are kept; the 80-byte one is cut to 47, which leaves room for the
  // terminator in its 48-byte field.
  rx_write_tracks(h, {"Discord", std::string(80, 'x'), "a", "b", "c", "d", "seventh"});
  EXPECT_EQ(h->track_count, 6u);
  std::vector<std::string> names = rx_read_tracks(h);
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[0], "Discord");
  EXPECT_EQ(names[1], std::string(47, 'x'));
  std::memset(h->track_names[2], 'z', sizeof h->track_names[2]);  // no terminator
  EXPECT_EQ(rx_read_tracks(h)[2], std::string(48, 'z'));
  // The reader bounds the count itself, as the word in the block may hold anything.
  h->track_count = 1000;
  EXPECT_EQ(rx_read_tracks(h).size(), 6u);
  rx_clear_tracks(h);
  EXPECT_TRUE(rx_read_tracks(h).empty());

  const std::int64_t now = 20 * kSec;
  rx_write_status(h, aux.header, now, 1, "Live from Gamer", std::string(300, 'y'), "GAMING-PC");
  EXPECT_EQ(aux.header->heartbeat_ns, now);
  EXPECT_EQ(rx_text(h->status_line1), "Live from Gamer");
  EXPECT_EQ(rx_text(h->status_line2).size(), 159u);
  EXPECT_EQ(rx_text(h->source_name), "GAMING-PC");
  EXPECT_EQ(rx_liveness(h, now + kSec), RxLiveness::answering);
  // The heartbeat is 2 s old here, over the 1 s limit, and 6 s old below, over the 5 s limit.
  EXPECT_EQ(rx_liveness(h, now + 2 * kSec), RxLiveness::not_answering);
  EXPECT_EQ(rx_liveness(h, now + 6 * kSec), RxLiveness::gone);

  // The largest 32-bit number: adding 1 wraps to 0, which is not a feed number, so 1 comes next.
  h->feed_id = 0xFFFFFFFFu;
  EXPECT_EQ(rx_start_feed_number(h, true), 1u);  // 0 is skipped
  EXPECT_EQ(h->feed_has_picture, 1u);
  EXPECT_EQ(rx_start_feed_number(h, false), 2u);
  rx_pc_changed(h);
  EXPECT_EQ(h->pc_generation, 1u);

  // The magic is still right, so this refusal comes from the version alone.
  h->version = 2;
  EXPECT_FALSE(rx_block_usable(h));
}

}  // namespace
}  // namespace kvbridge
