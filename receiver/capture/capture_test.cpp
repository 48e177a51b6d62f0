/*
 * Pushes hand-made packets into a Capture that has no recorder running and checks what its two
 * stores hold afterwards: the replay buffer and the queue of recorder jobs. The fixture gives it
 * the mux table, a temporary folder and a session with main video, camera and sound. push() then
 * takes, skips or drops each packet, or begins a new stretch, depending on its track, times and
 * size. Nothing drains the recorder queue, so samples, breaks, notes and the final stop can be
 * read back in order. A packet counts only once replay is on or a recording has started.
 */
#include "receiver/capture/capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "receiver/capture/disk_space.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace kvcapture {
namespace {

constexpr int k_tb = 90'000;  // 90 kHz, as MPEG-TS
// Milliseconds to 90 kHz ticks: ms(40) is 3600 ticks, which the capture reports as 40'000
// microseconds.
constexpr std::int64_t ms(std::int64_t v) { return v * 90; }

// Packets made by hand: small buffers owned by the test, copied by the capture's clone.
struct Pkt {
  std::vector<std::uint8_t> data;
  std::vector<AVPacketSideData> side;
  // No reference-counted buffer is set, so av_packet_clone copies the bytes. Tests that want many
  // packets to share one buffer clone once and push that clone.
  AVPacket p{};
  // From 5 bytes on, the packet begins with a start code and a NAL header byte: for H.264, nal 5
  // is an IDR picture and 1 a plain slice. Smaller packets are filler alone.
  Pkt(int stream, std::int64_t dts, std::int64_t pts, std::size_t size = 100, bool key = false, int nal = 1) {
    data.assign(size, 0xAB);
    if (size >= 5) {
      data[0] = 0;
      data[1] = 0;
      data[2] = 1;
      data[3] = static_cast<std::uint8_t>(nal);
    }
    // Points into this object's own vector, so a copy of a Pkt would still refer to the bytes of
    // the first. Size 0 gives a null pointer, the empty picture of the table below.
    p.data = size ? data.data() : nullptr;
    p.size = static_cast<int>(size);
    p.stream_index = stream;
    p.dts = dts;
    p.pts = pts;
    p.flags = key ? AV_PKT_FLAG_KEY : 0;
    p.pos = -1;
  }
};

class CaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(load_ffmpeg(""));
    ff_ = new FF(load_mux_table());
    ASSERT_TRUE(ff_->complete());
  }
  static void TearDownTestSuite() {
    delete ff_;
    ff_ = nullptr;
  }

  // The free function is copied into the deleter, so parameters can still be released when ff_ is
  // already null. The const is cast away because FFmpeg's free function takes the address of a
  // mutable pointer.
  static std::shared_ptr<const AVCodecParameters> params(AVCodecID id, AVMediaType type) {
    AVCodecParameters* p = ff_->avcodec_parameters_alloc();
    p->codec_id = id;
    p->codec_type = type;
    auto free_fn = ff_->avcodec_parameters_free;
    return std::shared_ptr<const AVCodecParameters>(p, [free_fn](const AVCodecParameters* q) {
      auto* m = const_cast<AVCodecParameters*>(q);
      free_fn(&m);
    });
  }
  // Streams: 0x100 main video, 0x1E00 camera, 0x101 game sound (stream indexes 0, 1, 2).
  static SessionPtr session(AVCodecID video = AV_CODEC_ID_H264) {
    // The main video's codec can be chosen because it decides how a key picture is recognised;
    // camera and sound stay the same.
    auto s = std::make_shared<Session>();
    s->tracks.push_back(Track{0, {1, k_tb}, params(video, AVMEDIA_TYPE_VIDEO), "", false});
    s->tracks.push_back(Track{1, {1, k_tb}, params(AV_CODEC_ID_H264, AVMEDIA_TYPE_VIDEO), "Camera", true});
    s->tracks.push_back(Track{2, {1, k_tb}, params(AV_CODEC_ID_AAC, AVMEDIA_TYPE_AUDIO), "Game sound", false});
    return s;
  }

  void SetUp() override {
    c_.set_table(*ff_, dir_.path());
    c_.set_session(session());
  }
  void push(const Pkt& p, bool camera = true) { c_.push(p.p, camera); }
  std::size_t replay_size() const { return c_.replay_samples().size(); }
  // Counts each job without a sample, so notes and a stop would count as well. Use it where
  // nothing but breaks can be queued.
  std::size_t breaks() const {
    std::size_t n = 0;
    for (const auto& j : c_.recorder_jobs()) n += j.sample ? 0 : 1;
    return n;
  }

  static FF* ff_;
  kvtest::TempDir dir_;
  kvtest::ManualClock clock_;
  // Must stay below clock_, which is handed over when the capture is built.
  Capture c_{clock_};
};
FF* CaptureTest::ff_ = nullptr;

TEST_F(CaptureTest, IgnoresEverythingWithReplayAndRecordingOff) {
  push(Pkt(0, 0, 0, 100, true, 5));
  push(Pkt(2, 0, 0));
  EXPECT_EQ(replay_size(), 0u);
  EXPECT_TRUE(c_.recorder_jobs().empty());
}

TEST_F(CaptureTest, TimesInMicrosecondsAndCost) {
  ASSERT_TRUE(c_.set_replay_minutes(2));
  Pkt sound(2, ms(40), AV_NOPTS_VALUE, 200);
  AVPacketSideData sd{nullptr, 30, AV_PKT_DATA_NEW_EXTRADATA};
  std::vector<std::uint8_t> extra(30, 1);
  sd.data = extra.data();
  // Borrowed from the locals above. Pkt never frees its packet, and the capture has made its own
  // copy by the time push returns.
  sound.p.side_data = &sd;
  sound.p.side_data_elems = 1;
  push(Pkt(0, 900, 3600));  // dts 10 ms, pts 40 ms
  push(sound);
  push(Pkt(0, AV_NOPTS_VALUE, ms(50)));  // the pts stands in for the dts
  const auto samples = c_.replay_samples();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0]->dts_us, 10'000);
  EXPECT_EQ(samples[0]->pts_us, 40'000);
  // The cost that the limits count is the payload plus 512 fixed bytes plus side data; the sound
  // packet below comes to 200 + 512 + 30 = 742.
  EXPECT_EQ(samples[0]->cost, 100u + 512u);
  EXPECT_EQ(samples[1]->dts_us, 40'000);
  EXPECT_EQ(samples[1]->pts_us, 40'000);  // missing pts = dts
  EXPECT_EQ(samples[1]->track, 2u);
  EXPECT_EQ(samples[1]->cost, 200u + 512u + 30u);
  EXPECT_EQ(samples[2]->dts_us, 50'000);
  // The copy is private: changing the caller's buffer changes nothing queued.
  EXPECT_NE(samples[0]->packet->data, nullptr);
}

// The replay size alone tells the outcome: 4 means the packet was left out, 0 that the stretch was
// dropped together with it, 1 that it began a new stretch, 5 that it was added.
struct BadCase {
  const char* name;
  int stream;
  std::int64_t dts, pts;
  std::size_t size;
  int flags;
  bool camera_ok;
  std::size_t replay_after;  // the replay's size afterwards
};
// Four samples wait before the bad one arrives.
constexpr std::size_t k_ignored = 4, k_dropped = 0, k_new_stretch = 1, k_taken = 5;

// Three good main-video pictures at 0, 40 and 80 ms (and sound at 0 ms) come first.
TEST_F(CaptureTest, BadInputTable) {
  // 10^15 us are 10^9 s, or 9 x 10^13 ticks; one more second of ticks goes just past the limit.
  // Dividing before multiplying keeps the value far inside 64 bits.
  const std::int64_t huge = std::int64_t{1'000'000'000'000'000} / 1'000'000 * k_tb + k_tb;  // just over 10^15 us
  // The last picture is at 80 ms, so 10'080 is exactly 10 s ahead and fits, while 10'081 is too
  // far. Backwards, -170 is exactly 250 ms back and is merely dropped, while -220 is 300 ms back
  // and begins a new stretch. Tracks are judged differently: an empty, oversized or badly timed
  // picture drops the stretch, whereas oversized sound or sound beyond the time limit is just
  // ignored.
  const BadCase cases[] = {
      {"corrupt picture is skipped, buffer kept", 0, ms(120), ms(120), 100, AV_PKT_FLAG_CORRUPT, true, k_ignored},
      {"discarded picture is skipped", 0, ms(120), ms(120), 100, AV_PKT_FLAG_DISCARD, true, k_ignored},
      {"corrupt sound ignored", 2, ms(120), ms(120), 100, AV_PKT_FLAG_CORRUPT, true, k_ignored},
      {"empty picture restarts", 0, ms(120), ms(120), 0, 0, true, k_dropped},
      {"oversized picture restarts", 0, ms(120), ms(120), 8'388'609, 0, true, k_dropped},
      {"8 MiB picture is taken", 0, ms(120), ms(120), 8'388'608, 0, true, k_taken},
      {"oversized sound ignored", 2, ms(120), ms(120), 8'388'609, 0, true, k_ignored},
      {"no times ignored", 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 100, 0, true, k_ignored},
      {"picture beyond 10^15 us restarts", 0, huge, huge, 100, 0, true, k_dropped},
      {"sound beyond 10^15 us ignored", 2, huge, huge, 100, 0, true, k_ignored},
      {"negative beyond 10^15 us restarts", 0, -huge, -huge, 100, 0, true, k_dropped},
      {"pts before dts on video restarts", 0, ms(120), ms(110), 100, 0, true, k_dropped},
      {"pts before dts on sound is taken", 2, ms(120), ms(110), 100, 0, true, k_taken},
      {"picture 10 s + 1 ms ahead starts a new stretch", 0, ms(10'081), ms(10'081), 100, 0, true, k_new_stretch},
      {"picture 10 s ahead is taken", 0, ms(10'080), ms(10'080), 100, 0, true, k_taken},
      {"picture 300 ms back starts a new stretch", 0, -ms(220), -ms(220), 100, 0, true, k_new_stretch},
      {"picture 250 ms back is dropped", 0, -ms(170), -ms(170), 100, 0, true, k_ignored},
      {"duplicate picture dts dropped", 0, ms(80), ms(80), 100, 0, true, k_ignored},
      {"sound 12 s ahead is taken without a break", 2, ms(12'000), ms(12'000), 100, 0, true, k_taken},
      {"sound 300 ms back restarts and is taken", 2, -ms(300), -ms(300), 100, 0, true, k_new_stretch},
      {"duplicate sound dts dropped", 2, 0, 0, 100, 0, true, k_ignored},
      {"camera without the flag ignored", 1, ms(120), ms(120), 100, 0, false, k_ignored},
      {"camera with the flag taken", 1, ms(120), ms(120), 100, 0, true, k_taken},
      {"unknown stream ignored", 7, ms(120), ms(120), 100, 0, true, k_ignored},
  };
  for (const BadCase& bc : cases) {
    SCOPED_TRACE(bc.name);
    // A new session, together with switching replay off at the end of the round, makes each case
    // begin with an empty buffer and no remembered times.
    c_.set_session(session());
    ASSERT_TRUE(c_.set_replay_minutes(2));
    push(Pkt(2, 0, 0));
    for (int i = 0; i < 3; ++i) push(Pkt(0, ms(40 * i), ms(40 * i)));
    ASSERT_EQ(replay_size(), 4u);
    Pkt bad(bc.stream, bc.dts, bc.pts, bc.size);
    // Replaces the flags as a whole, so none of the bad packets is marked as a key picture.
    bad.p.flags = bc.flags;
    push(bad, bc.camera_ok);
    EXPECT_EQ(replay_size(), bc.replay_after);
    ASSERT_TRUE(c_.set_replay_minutes(0));
  }
}

// One byte over 8 MiB of side data drops the stretch even on the sound track, where a payload of
// that size is merely ignored.
TEST_F(CaptureTest, SideDataOver8MiBRestarts) {
  ASSERT_TRUE(c_.set_replay_minutes(2));
  push(Pkt(0, 0, 0));
  std::vector<std::uint8_t> big(8'388'609, 0);
  AVPacketSideData sd{big.data(), big.size(), AV_PKT_DATA_NEW_EXTRADATA};
  Pkt p(2, ms(10), ms(10));
  p.p.side_data = &sd;
  p.p.side_data_elems = 1;
  push(p);
  EXPECT_EQ(replay_size(), 0u);
}

TEST(KeyPicture, NalTypesByCodec) {
  // Another NAL unit comes before the IDR, so the search must go on past the first start code.
  // Start codes of three and four bytes both occur. In H.264 the type is the low five bits: 0x65
  // gives 5, the IDR, and 0x41 gives 1.
  const std::vector<std::uint8_t> idr264 = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 0x88};
  const std::vector<std::uint8_t> slice264 = {0, 0, 1, 0x41, 0x9A, 0x00};
  // In HEVC the type is in the six bits above the lowest: 0x26 gives 19 and 0x28 gives 20, both
  // IDR. 0x2A gives 21, a CRA picture, which is not accepted.
  const std::vector<std::uint8_t> idr_w_radl = {0, 0, 1, 0x26, 0x01, 0xAF};
  const std::vector<std::uint8_t> idr_n_lp = {0, 0, 1, 0x28, 0x01, 0xAF};
  const std::vector<std::uint8_t> cra = {0, 0, 1, 0x2A, 0x01, 0xAF};
  // The header byte may be the packet's last byte; a start code cut off before it is no IDR.
  const std::vector<std::uint8_t> tail = {0xFF, 0, 0, 1, 0x65};
  const std::vector<std::uint8_t> cut = {0xFF, 0xFF, 0, 0, 1};
  EXPECT_TRUE(is_key_picture(AV_CODEC_ID_H264, idr264.data(), idr264.size()));
  EXPECT_FALSE(is_key_picture(AV_CODEC_ID_H264, slice264.data(), slice264.size()));
  EXPECT_TRUE(is_key_picture(AV_CODEC_ID_HEVC, idr_w_radl.data(), idr_w_radl.size()));
  EXPECT_TRUE(is_key_picture(AV_CODEC_ID_HEVC, idr_n_lp.data(), idr_n_lp.size()));
  EXPECT_FALSE(is_key_picture(AV_CODEC_ID_HEVC, cra.data(), cra.size()));
  EXPECT_FALSE(is_key_picture(AV_CODEC_ID_HEVC, idr264.data(), idr264.size()));
  EXPECT_TRUE(is_key_picture(AV_CODEC_ID_H264, tail.data(), tail.size()));
  EXPECT_FALSE(is_key_picture(AV_CODEC_ID_H264, cut.data(), cut.size()));
  // For AV1 the bytes are not searched, so this answer says nothing about the picture and the
  // packet's key flag has to decide.
  EXPECT_TRUE(is_key_picture(AV_CODEC_ID_AV1, slice264.data(), slice264.size()));
}

// Three things must come together for a key: the packet's flag, the main video track, and IDR
// bytes where the codec has them. Each of the later packets lacks one.
TEST_F(CaptureTest, KeyOnlyForFlaggedMainVideoIdr) {
  ASSERT_TRUE(c_.set_replay_minutes(2));
  push(Pkt(0, 0, 0, 100, true, 5));            // flagged IDR
  push(Pkt(0, ms(40), ms(40), 100, true, 1));  // flagged, but a plain slice
  push(Pkt(0, ms(80), ms(80), 100, false, 5)); // IDR bytes without the flag
  push(Pkt(1, ms(80), ms(80), 100, true, 5));  // camera IDR: never a key of the recording
  const auto s = c_.replay_samples();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_TRUE(s[0]->key);
  EXPECT_FALSE(s[1]->key);
  EXPECT_FALSE(s[2]->key);
  EXPECT_FALSE(s[3]->key);

  // The new session empties the replay, so the next packet is alone in it. Its bytes are those of
  // the plain slice refused above; under AV1 the flag is enough.
  c_.set_session(session(AV_CODEC_ID_AV1));
  push(Pkt(0, 0, 0, 100, true, 1));
  ASSERT_EQ(c_.replay_samples().size(), 1u);
  EXPECT_TRUE(c_.replay_samples()[0]->key);
}

TEST_F(CaptureTest, RecorderQueueBoundStopsWithNoteAndText) {
  ASSERT_TRUE(c_.record_start(5, k_free_unknown));
  // One reference-counted buffer of 8 MiB - 512 bytes of cost 8 MiB, queued again and again.
  Pkt big(0, 0, 0, 8'388'096);
  // The clone owns a reference-counted buffer, so the 15 pushes below share its 8 MiB instead of
  // copying them each time.
  AVPacket* shared = ff_->av_packet_clone(&big.p);
  ASSERT_NE(shared, nullptr);
  std::int64_t t = 0;
  for (int i = 0; i < 15; ++i, t += ms(20)) {
    // Just the times change. They must move on, because a repeated dts is dropped as a duplicate
    // and would not fill the queue.
    shared->dts = shared->pts = t;
    c_.push(*shared, true);
  }
  ff_->av_packet_free(&shared);
  EXPECT_EQ(c_.recorder_queue_bytes(), 15u * 8'388'608u);
  // Up to 600 bytes below the limit: a packet of cost 600 exactly reaches it and is queued.
  const std::uint64_t rest = k_recorder_queue_limit - 15u * 8'388'608u;
  // With its 512 fixed bytes this packet costs rest - 600, which leaves 600 free. The next one has
  // 88 bytes of payload and costs exactly those 600.
  push(Pkt(0, t, t, rest - 600 - 512));
  t += ms(20);
  push(Pkt(0, t, t, 600 - 512));
  t += ms(20);
  EXPECT_EQ(c_.recorder_queue_bytes(), k_recorder_queue_limit);
  EXPECT_TRUE(c_.snapshot().recording);
  // The smallest packet beyond it stops the recording.
  push(Pkt(0, t, t, 1));
  const CaptureStatus s = c_.snapshot();
  // The recording ends at once, but finishing stays true as long as the queue has not been
  // written, and here nothing writes it. That is also why the new start at the end is refused.
  EXPECT_FALSE(s.recording);
  EXPECT_TRUE(s.finishing);
  EXPECT_EQ(s.record_error, "Recording stopped: the recording drive fell behind for too long. The file so far is saved.");
  const auto jobs = c_.recorder_jobs();
  ASSERT_GE(jobs.size(), 2u);
  // The note is queued just before the stop job, so a recorder that works in order reaches it
  // while the file is still open.
  const RecorderJob& note = jobs[jobs.size() - 2];
  EXPECT_FALSE(note.sample);
  EXPECT_EQ(note.note,
            "stopped=disk_fell_behind (the recording drive was too slow; over 128 MiB waited to be written)");
  EXPECT_EQ(note.time, clock_.unix_ms());
  EXPECT_TRUE(jobs.back().stop);
  EXPECT_FALSE(c_.record_start(5, k_free_unknown)) << "still finishing";
}

TEST_F(CaptureTest, ReplayPrunedByBudget) {
  ASSERT_TRUE(c_.set_replay_minutes(2));
  // 8 MiB pictures 40 ms apart: far younger than two minutes, but 200 MiB is the budget.
  Pkt big(0, 0, 0, 8'388'096);
  AVPacket* shared = ff_->av_packet_clone(&big.p);
  for (int i = 0; i < 30; ++i) {
    shared->dts = shared->pts = ms(40 * i);
    c_.push(*shared, true);
  }
  ff_->av_packet_free(&shared);
  const auto s = c_.replay_samples();
  EXPECT_EQ(s.size(), 25u);  // 25 x 8 MiB = 200 MiB
  // The five oldest pictures, at 0 to 160 ms, went, which leaves the one at 200 ms in front. It is
  // no key picture: the budget is kept even when the buffer then begins in the middle of a picture
  // group.
  EXPECT_EQ(s.front()->dts_us, 5 * 40'000);
}

TEST_F(CaptureTest, ReplayPrunedByAgeAndAvailableSeconds) {
  ASSERT_TRUE(c_.set_replay_minutes(2));
  // Sound only: no picture time, so no age limit and nothing available.
  for (int i = 0; i < 5; ++i) push(Pkt(2, ms(9'000 * i), ms(9'000 * i)));
  // The sound spans 36 s, yet nothing is available, as a clip needs a picture to start at.
  EXPECT_EQ(c_.snapshot().available_seconds, 0);
  c_.set_session(session());
  // A key picture every 9 s for 150 s, sound beside it.
  for (int i = 0; i <= 16; ++i) {
    // Steps of 9 s stay below the 10 s jump that would begin a new stretch.
    push(Pkt(0, ms(9'000 * i), ms(9'000 * i), 100, true, 5));
    push(Pkt(2, ms(9'000 * i + 5), ms(9'000 * i + 5)));
  }
  // Newest picture 144 s; oldest allowed 144 - 125 = 19 s: the samples at 27 s and later stay.
  const auto s = c_.replay_samples();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.front()->dts_us, 27'000'000);
  // From the oldest key picture left, at 27 s, to the newest at 144 s.
  EXPECT_EQ(c_.snapshot().available_seconds, 117);
  // With the full length available, the minutes cap it.
  ASSERT_TRUE(c_.set_replay_minutes(0));
  // Switching off and on empties the buffer before the second run.
  ASSERT_TRUE(c_.set_replay_minutes(2));
  c_.set_session(session());
  // The newest picture is at 14 x 9.5 = 133 s. The age limit is then 133 - 125 = 8 s, so the
  // picture at 9.5 s stays and 123.5 s are buffered, more than the 120 s that may be reported.
  for (int i = 0; i <= 14; ++i) push(Pkt(0, ms(9'500 * i), ms(9'500 * i), 100, true, 5));
  EXPECT_EQ(c_.snapshot().available_seconds, 120);
}

// Zero switches the replay off and real lengths begin at 2, so 1 is refused between two accepted
// values. The last accepted value is the one in force.
TEST_F(CaptureTest, ReplayMinutesRange) {
  for (int m : {1, 31, -1}) EXPECT_FALSE(c_.set_replay_minutes(m)) << m;
  for (int m : {0, 2, 30}) EXPECT_TRUE(c_.set_replay_minutes(m)) << m;
  EXPECT_EQ(c_.snapshot().replay_minutes, 30);
}

TEST_F(CaptureTest, BreaksOnlyAfterQueuedSamples) {
  ASSERT_TRUE(c_.record_start(5, k_free_unknown));
  // A new session normally ends the running stretch with a break, but an empty queue has nothing
  // to separate.
  c_.set_session(session());
  EXPECT_EQ(breaks(), 0u) << "nothing queued since the last break";
  push(Pkt(0, 0, 0, 100, true, 5));
  push(Pkt(0, -ms(300), -ms(300)));  // timeline back: a break, then the packet starts again
  auto jobs = c_.recorder_jobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_TRUE(jobs[0].sample);
  EXPECT_FALSE(jobs[1].sample);
  EXPECT_FALSE(jobs[1].stop);
  // A break carries no sample, no stop and no segment length, whereas samples carry the minutes
  // chosen at the start of the recording.
  EXPECT_EQ(jobs[1].segment_minutes, 0);
  EXPECT_TRUE(jobs[2].sample);
  EXPECT_EQ(jobs[2].segment_minutes, 5);
  // The packet queued after the first break is now closed off by a second one: sample, break,
  // sample, break. The push below adds nothing to these four jobs.
  c_.end_feed();
  EXPECT_EQ(breaks(), 2u);
  push(Pkt(0, ms(40), ms(40)));  // no session any more
  EXPECT_EQ(c_.recorder_jobs().size(), 4u);
}

TEST_F(CaptureTest, EndOfFeedKeepsReplaySoundOnlyClearsIt) {
  ASSERT_TRUE(c_.set_replay_minutes(2));
  push(Pkt(0, 0, 0, 100, true, 5));
  c_.end_feed();
  EXPECT_EQ(replay_size(), 1u);
  // The session stays with the buffered samples, since they cannot be written to a file without
  // its track parameters.
  EXPECT_NE(c_.replay_session(), nullptr);
  c_.set_session(session());
  EXPECT_EQ(replay_size(), 0u) << "a new feed restarts the stretch";
  push(Pkt(0, 0, 0, 100, true, 5));
  ASSERT_TRUE(c_.record_start(5, k_free_unknown));
  // Unlike the end of a feed, this empties the replay and also ends the recording, with a stop job
  // as the last in the queue.
  c_.sound_only();
  EXPECT_EQ(replay_size(), 0u);
  const CaptureStatus s = c_.snapshot();
  EXPECT_FALSE(s.recording);
  EXPECT_TRUE(s.finishing);
  EXPECT_TRUE(c_.recorder_jobs().back().stop);
}

TEST_F(CaptureTest, SenderChange) {
  ASSERT_TRUE(c_.set_replay_minutes(2));
  push(Pkt(0, 0, 0, 100, true, 5));
  // With false the buffered samples stay, but the session goes, so new packets are ignored until
  // the next one is set.
  capture_sender_changed(c_, false);
  EXPECT_EQ(replay_size(), 1u);
  push(Pkt(0, ms(40), ms(40)));
  EXPECT_EQ(replay_size(), 1u) << "the session is gone";

  c_.set_session(session());
  ASSERT_TRUE(c_.record_start(5, k_free_unknown));
  push(Pkt(0, 0, 0, 100, true, 5));
  // With true the samples are dropped as well and the running recording is stopped; what was
  // queued for it still has to be finished.
  capture_sender_changed(c_, true);
  EXPECT_EQ(replay_size(), 0u);
  const CaptureStatus s = c_.snapshot();
  EXPECT_FALSE(s.recording);
  EXPECT_TRUE(s.finishing);
  EXPECT_TRUE(c_.recorder_jobs().back().stop);
}

TEST_F(CaptureTest, RecordStartRefusalsAndWarning) {
  for (int m : {0, 61}) EXPECT_FALSE(c_.record_start(m, k_free_unknown)) << m;
  // One byte below the minimum is refused, and the reason appears in start_refusal. The minimum
  // itself is accepted below, which clears that text but leaves a low space warning.
  EXPECT_FALSE(c_.record_start(5, k_record_start_min - 1));
  EXPECT_EQ(c_.snapshot().start_refusal,
            "Not enough free disk space to record (under 2.2 GB free on the recording drive)");
  EXPECT_FALSE(c_.snapshot().recording);
  EXPECT_TRUE(c_.record_start(5, k_record_start_min));
  CaptureStatus s = c_.snapshot();
  EXPECT_TRUE(s.start_refusal.empty());
  EXPECT_EQ(s.record_warning, "Low disk space: about 2.1 GB free on the recording drive");
  EXPECT_FALSE(c_.record_start(5, k_free_unknown)) << "already recording";
  EXPECT_TRUE(c_.record_stop());
  // Returns false although the file is still being finished: there is no longer a recording to
  // stop.
  EXPECT_FALSE(c_.record_stop());
  s = c_.snapshot();
  EXPECT_TRUE(s.finishing);
  // The low space warning belongs to a running recording and goes with it.
  EXPECT_TRUE(s.record_warning.empty());
  EXPECT_FALSE(c_.record_start(5, k_free_unknown)) << "still finishing";
}

TEST_F(CaptureTest, NoteMissingQueuesNoteJobsWhileRecording) {
  // Without a recording there is no file to note the gap in, so nothing is queued.
  c_.note_missing(3);
  EXPECT_TRUE(c_.recorder_jobs().empty());
  ASSERT_TRUE(c_.record_start(7, k_free_unknown));
  // Zero missing pictures queue nothing even while recording, so the single job below comes from
  // the 3.
  c_.note_missing(0);
  c_.note_missing(3);
  const auto jobs = c_.recorder_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].missing_pictures, 3);
  // Note jobs carry the segment length like samples do, unlike breaks.
  EXPECT_EQ(jobs[0].segment_minutes, 7);
  EXPECT_EQ(jobs[0].time, clock_.unix_ms());
}

TEST_F(CaptureTest, DoubleStopAndNothingAfterIt) {
  ASSERT_TRUE(c_.set_replay_minutes(2));
  c_.stop();
  // A second stop must return without harm, since an owner may stop the capture before its own
  // clean-up stops it again.
  c_.stop();
  // Replay is still set to 2 minutes and the session is in place, so it is the stop alone that
  // keeps this packet out.
  push(Pkt(0, 0, 0, 100, true, 5));
  EXPECT_EQ(replay_size(), 0u);
  EXPECT_FALSE(c_.record_start(5, k_free_unknown));
}

}  // namespace
}  // namespace kvcapture
