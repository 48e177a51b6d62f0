/*
 * Tests how decoded pictures reach the feed blocks and how the camera gate guards the Aux block.
 * Pictures with known bytes are built in memory and handed to main_picture or camera_picture; the
 * results are read back from the block's slots and counter, the feed's statistics and the shared
 * state. The gate tests pass a fixed time to the packet and frame decisions, so ages are exact.
 * The last test joins both halves through the process-wide gate.
 */
#include "receiver/capture/picture_path.h"

#include <gtest/gtest.h>

#include "receiver/capture/media_test_support.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace kvcapture {
namespace {

using testing::LogCapture;
using testing::ReadyFeed;

// A decoded picture with padded rows, each plane filled from a seed.
struct TestPicture {
  std::vector<std::uint8_t> y, u, v;
  AVFrame frame{};
  // The frame's plane pointers lead into this object's own vectors, so a copy would still point at
  // the original's buffers. `format` changes only the label: the planes are laid out as 8-bit
  // 4:2:0 whatever it says.
  TestPicture(int w, int h, int seed, std::int64_t pts, int format = AV_PIX_FMT_YUV420P) {
    // Makes each row longer than its pixels, so code that copies a plane as one run instead of by
    // linesize fails the comparison. A 64 by 48 picture gets luma rows of 96 bytes and chroma rows
    // of 64.
    const int pad = 32;
    y.resize(static_cast<std::size_t>(w + pad) * h);
    u.resize(static_cast<std::size_t>(w / 2 + pad) * (h / 2));
    v.resize(u.size());
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i * 7 + seed);
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(i * 3 + seed);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 5 + seed);
    frame.format = format;
    frame.width = w;
    frame.height = h;
    frame.data[0] = y.data();
    frame.data[1] = u.data();
    frame.data[2] = v.data();
    frame.linesize[0] = w + pad;
    frame.linesize[1] = frame.linesize[2] = w / 2 + pad;
    frame.pts = frame.best_effort_timestamp = pts;
  }
  // The packed I420 bytes a slot must hold.
  std::vector<std::uint8_t> packed() const {
    std::vector<std::uint8_t> out;
    const int w = frame.width, h = frame.height;
    for (int r = 0; r < h; ++r) out.insert(out.end(), frame.data[0] + r * frame.linesize[0], frame.data[0] + r * frame.linesize[0] + w);
    for (int p = 1; p < 3; ++p) {
      for (int r = 0; r < h / 2; ++r) {
        out.insert(out.end(), frame.data[p] + r * frame.linesize[p], frame.data[p] + r * frame.linesize[p] + w / 2);
      }
    }
    return out;
  }
};

// A 60 fps stream in 90 kHz units.
AVStream stream60() {
  AVStream s{};
  s.time_base = AVRational{1, 90000};
  s.avg_frame_rate = AVRational{60, 1};
  return s;
}
constexpr std::int64_t k_tick = 1500;  // one 60 fps frame in 90 kHz units

// Compares only as many bytes as the packed picture has; whatever follows in the slot is not
// looked at. A 64 by 48 picture packs to 3072 + 768 + 768 = 4608 bytes.
bool slot_holds(const kvbridge::RxBlock* h, int slot, const std::vector<std::uint8_t>& bytes) {
  return std::memcmp(kvbridge::rx_picture_slot(h, false, slot), bytes.data(), bytes.size()) == 0;
}

TEST(PicturePath, PicturesGoIntoTheNextSlotRowByRow) {
  ReadyFeed rf;
  AVStream s = stream60();
  // Four pictures reach every slot and wrap round once: with the counter at 1, 2, 3 and 4 the
  // slots are 1, 2, 0 and 1.
  for (int i = 0; i < 4; ++i) {
    TestPicture p(64, 48, i, i * k_tick);
    main_picture(rf.feed, &p.frame, &s);
    const kvbridge::RxBlock* mb = rf.blocks.main;
    ASSERT_EQ(kvbridge::rx_load(mb->frame_counter), i + 1);
    const int slot = (i + 1) % 3;
    EXPECT_TRUE(slot_holds(mb, slot, p.packed()));
    EXPECT_EQ(mb->slot_width[slot], 64);
    EXPECT_EQ(mb->slot_height[slot], 48);
    EXPECT_EQ(mb->slot_cue_id[slot], 0u);
    EXPECT_GT(mb->slot_time_ns[slot], 0);
    EXPECT_EQ(mb->fps_num, 60);
    EXPECT_EQ(mb->fps_den, 1);
  }
  std::lock_guard<std::mutex> lock(rf.state.mutex);
  EXPECT_EQ(rf.state.pictures_published, 4);
  EXPECT_EQ(rf.state.width, 64);
  EXPECT_DOUBLE_EQ(rf.state.nominal_fps, 60.0);
}

TEST(PicturePath, PicturesThatCannotBeShownAreDropped) {
  struct Case {
    const char* name;
    int w, h, format;
    bool note;
  } cases[] = {
      {"odd width", 1919, 1080, AV_PIX_FMT_YUV420P, false},
      {"too wide", 4096, 2160, AV_PIX_FMT_YUV420P, false},
      {"NV12", 64, 48, AV_PIX_FMT_NV12, true},
      {"10-bit", 64, 48, AV_PIX_FMT_YUV420P10LE, true},
  };
  for (const Case& c : cases) {
    LogCapture log;
    ReadyFeed rf;
    AVStream s = stream60();
    TestPicture p(c.w, c.h, 1, 0, c.format);
    main_picture(rf.feed, &p.frame, &s);
    EXPECT_EQ(kvbridge::rx_load(rf.blocks.main->frame_counter), 0) << c.name;
    const std::string note = "note: picture format " + std::to_string(c.format) + " not handled in v0 (needs 8-bit 4:2:0)\n";
    EXPECT_EQ(log.count(note), c.note ? 1 : 0) << c.name << ": " << log.all();
  }
}

TEST(PicturePath, NothingDuringTheWarmUp) {
  ReadyFeed rf;
  rf.feed.clock.warming = true;
  rf.feed.clock.warm_until = static_cast<std::int64_t>(kvcore::mono_ns()) + 2'000'000'000;
  AVStream s = stream60();
  TestPicture p(64, 48, 1, k_tick);
  main_picture(rf.feed, &p.frame, &s);
  EXPECT_EQ(kvbridge::rx_load(rf.blocks.main->frame_counter), 0);
}

TEST(PicturePath, CuePictureWithoutATestShowsThePreviousCleanPicture) {
  ReadyFeed rf;
  rf.feed.cue_scan = true;
  AVStream s = stream60();
  TestPicture clean(64, 48, 9, 0);
  main_picture(rf.feed, &clean.frame, &s);
  const double now = static_cast<double>(kvcore::mono_ns()) / 1e9;
  // A cue is tied to its picture by the pts, so it has to be added before that picture is handed
  // in. No running test claims id 77, so slot 2 must hold the clean picture's bytes with cue id 0.
  rf.feed.picture_cues.add(k_tick, 77, now);
  TestPicture cue(64, 48, 10, k_tick);
  main_picture(rf.feed, &cue.frame, &s);
  const kvbridge::RxBlock* mb = rf.blocks.main;
  ASSERT_EQ(kvbridge::rx_load(mb->frame_counter), 2);
  EXPECT_TRUE(slot_holds(mb, 2, clean.packed()));
  EXPECT_EQ(mb->slot_cue_id[2], 0u);

  // The sender's cue of a running test is shown with its id.
  rf.config.hooks.cue_picture_allowed = [](std::uint32_t c) { return c == 78; };
  rf.feed.picture_cues.add(2 * k_tick, 78, now);
  TestPicture shown(64, 48, 11, 2 * k_tick);
  main_picture(rf.feed, &shown.frame, &s);
  EXPECT_TRUE(slot_holds(mb, 0, shown.packed()));
  EXPECT_EQ(mb->slot_cue_id[0], 78u);

  // A hidden cue picture of another size than the clean one is black.
  rf.feed.picture_cues.add(3 * k_tick, 79, now);
  // The hook still admits only 78, so 79 is hidden. A 32 by 16 picture has 512 luma bytes (0 to
  // 511) at black level 16, then 256 chroma bytes (512 to 767) at the neutral 128; the checks look
  // at both ends of each range.
  TestPicture other(32, 16, 12, 3 * k_tick);
  main_picture(rf.feed, &other.frame, &s);
  const std::uint8_t* slot = kvbridge::rx_picture_slot(mb, false, 1);
  EXPECT_EQ(slot[0], 16);
  EXPECT_EQ(slot[32 * 16 - 1], 16);
  EXPECT_EQ(slot[32 * 16], 128);
  EXPECT_EQ(slot[32 * 16 * 3 / 2 - 1], 128);
}

// The delay record's measure: from the packet's arrival (plus the demuxer's hold) to the due time.
TEST(PicturePath, APictureTellsHowLongItWaitsAfterItsPacketArrived) {
  ReadyFeed rf;
  AVStream s = stream60();
  rf.feed.demux_hold_ns = 16'666'666;
  TestPicture unknown(64, 48, 1, 0);
  main_picture(rf.feed, &unknown.frame, &s);
  EXPECT_FALSE(rf.feed.stats.second.has_behind);  // no arrival kept for this packet

  const std::int64_t arrived = static_cast<std::int64_t>(kvcore::mono_ns()) - 5'000'000;
  rf.feed.picture_arrivals.add(k_tick, arrived, 0);
  TestPicture p(64, 48, 2, k_tick);
  main_picture(rf.feed, &p.frame, &s);
  const int slot = kvbridge::rx_slot_of(kvbridge::rx_load(rf.blocks.main->frame_counter));
  ASSERT_TRUE(rf.feed.stats.second.has_behind);
  // The due time is picked while the picture is published, so the expected value is worked out
  // from the slot's own time. A picture due 20 ms after its packet arrived, with the 16.67 ms
  // hold, gives about 36.67 ms.
  EXPECT_NEAR(rf.feed.stats.second.behind_ms,
              static_cast<double>(rf.blocks.main->slot_time_ns[slot] - arrived + rf.feed.demux_hold_ns) / 1e6, 1e-6);
}

TEST(PicturePath, GapsCountMissingPictures) {
  ReadyFeed rf;
  AVStream s = stream60();
  TestPicture a(64, 48, 1, 0);
  main_picture(rf.feed, &a.frame, &s);
  // 2.6 frame times after the first picture count as 3 steps, so 2 pictures are missing; cutting
  // 2.6 down to 2 would give 1. The third picture comes one frame time later and must add nothing.
  TestPicture b(64, 48, 2, static_cast<std::int64_t>(2.6 * k_tick));
  main_picture(rf.feed, &b.frame, &s);
  EXPECT_EQ(rf.feed.missing_total, 2);
  TestPicture c(64, 48, 3, static_cast<std::int64_t>(3.6 * k_tick));
  main_picture(rf.feed, &c.frame, &s);
  EXPECT_EQ(rf.feed.missing_total, 2);
  std::lock_guard<std::mutex> lock(rf.state.mutex);
  EXPECT_EQ(rf.state.lost_pictures, 2);
}

// --- camera gate ---

struct GateFixture : ::testing::Test {
  CameraGate gate;
  std::int64_t now = 10'000'000'000;
  void state(bool on, std::int32_t generation, std::int64_t age_ns) {
    gate.camera_on = on;
    gate.expected_generation = generation;
    gate.state_time_ns = now - age_ns;
  }
  // Generation 0 gives an access unit without a marker. An IDR here comes with its SPS and PPS,
  // which together make the fresh start the gate waits for.
  static AccessUnitScan au(bool idr, std::uint32_t generation) {
    AccessUnitScan s;
    s.idr = s.sps = s.pps = idr;
    s.has_generation = generation != 0;
    s.generation = generation;
    return s;
  }
};

TEST_F(GateFixture, OpensOnlyAtAFreshStartOfTheExpectedGeneration) {
  state(true, 5, 10'000'000);
  EXPECT_FALSE(camera_gate_packet(gate, au(false, 5), now)) << "no IDR after a feed start";
  EXPECT_TRUE(gate.blocked);
  EXPECT_FALSE(camera_gate_packet(gate, au(true, 6), now)) << "other generation";
  EXPECT_FALSE(camera_gate_packet(gate, au(true, 0), now)) << "no marker";
  EXPECT_TRUE(camera_gate_packet(gate, au(true, 5), now));
  EXPECT_FALSE(gate.blocked);
  EXPECT_EQ(gate.resume_generation, 5);
  EXPECT_TRUE(camera_gate_packet(gate, au(false, 5), now)) << "open: later pictures pass";
  EXPECT_TRUE(camera_frame_admitted(gate, 5, now));
  EXPECT_FALSE(camera_frame_admitted(gate, 0, now));

  // Camera off refuses packets and frames but leaves `blocked` false, unlike a state that has
  // grown too old, which sets it.
  state(false, 5, 10'000'000);
  EXPECT_FALSE(camera_gate_packet(gate, au(false, 5), now)) << "camera off";
  EXPECT_FALSE(gate.blocked);
  EXPECT_FALSE(camera_frame_admitted(gate, 5, now));
}

TEST_F(GateFixture, AStaleStateBlocksUntilTheNextFreshStart) {
  state(true, 5, 10'000'000);
  ASSERT_TRUE(camera_gate_packet(gate, au(true, 5), now));
  // 300 ms is past the 250 ms limit, so the gate closes. A fresh state alone does not reopen it:
  // the next ordinary picture of generation 5 is still refused, and the IDR after it passes.
  state(true, 5, 300'000'000);
  EXPECT_FALSE(camera_gate_packet(gate, au(false, 5), now));
  EXPECT_TRUE(gate.blocked);
  EXPECT_FALSE(camera_frame_admitted(gate, 5, now));
  state(true, 5, 0);
  EXPECT_FALSE(camera_gate_packet(gate, au(false, 5), now));
  EXPECT_TRUE(camera_gate_packet(gate, au(true, 5), now));
  // A state from more than 1 s in the future is not fresh either.
  state(true, 5, -1'100'000'000);
  EXPECT_FALSE(camera_gate_packet(gate, au(true, 5), now));
  camera_gate_block(gate);
  EXPECT_TRUE(gate.blocked);
}

TEST(PicturePath, CameraPictureGoesIntoTheAuxBlockWhenAdmitted) {
  ReadyFeed rf;
  AVStream s = stream60();
  CameraGate& g = camera_gate();
  const auto now = static_cast<std::int64_t>(kvcore::mono_ns());
  {
    // The lock has to be released before camera_gate_packet, which takes it itself; a std::mutex
    // cannot be locked twice by one thread. The state time is the real clock's, because
    // camera_picture takes no time argument.
    std::lock_guard<std::mutex> lock(g.mutex);
    g.camera_on = true;
    g.expected_generation = 3;
    g.state_time_ns = now;
    g.blocked = true;
  }
  AccessUnitScan start;
  start.idr = start.sps = start.pps = start.has_generation = true;
  start.generation = 3;
  ASSERT_TRUE(camera_gate_packet(g, start, now));
  // Gives the picture with pts 0 its generation, 3. The second picture, at k_tick, gets no such
  // entry and is therefore refused.
  rf.feed.camera_cues.add(0, 3, 0);
  TestPicture p(1280, 720, 4, 0);
  camera_picture(rf.feed, &p.frame, &s);
  const kvbridge::RxBlock* ab = rf.blocks.aux;
  ASSERT_EQ(kvbridge::rx_load(ab->frame_counter), 1);
  EXPECT_EQ(ab->slot_camera_generation[1], 3u);
  EXPECT_EQ(std::memcmp(kvbridge::rx_picture_slot(ab, true, 1), p.packed().data(), kvbridge::kRxAuxSlotSize), 0);
  // A picture of no known generation stays out.
  TestPicture q(1280, 720, 5, k_tick);
  camera_picture(rf.feed, &q.frame, &s);
  EXPECT_EQ(kvbridge::rx_load(ab->frame_counter), 1);
  // The gate is one object for the whole process, so it is left blocked for whatever test runs
  // next.
  camera_gate_block(g);
}

}  // namespace
}  // namespace kvcapture
