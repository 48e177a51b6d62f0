/*
 * Runs the playback engine without hardware or real time: a fake output device and the engine's
 * clock read one shared struct, which the tests move by hand. A pass makes one engine step, then
 * advances time and the device's playing together, so frame counts and deadlines come out exact.
 * Failures are injected as result codes that the fake device or the open callback returns. The
 * tests compare the published status, the frames written and the timeline position with the
 * expected effect of the steps. Only the last test starts the engine's own thread.
 */
#include "receiver/output/playback_engine.h"

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace kvoutput {
namespace {

namespace pb = kvvc::playback;

// An output that plays in virtual time: the test moves `now_ns` and `played` together; padding is
// what was written and not yet played.
struct Virtual {
  std::int64_t now_ns = 1'000'000'000'000;
  double played = 0;
  std::int64_t written = 0;
  std::int64_t shift = 0;  // frames the position report is off by
  pb::HResult padding_hr = 0, write_hr = 0;
  bool started = false;
  std::vector<float> out;
};

// Holds the Virtual by reference, so the test goes on steering a device that the engine owns.
class FakeDevice final : public pb::Device {
 public:
  FakeDevice(Virtual& v, pb::DeviceFormat f) : v_(v), f_(f) {}
  const pb::DeviceFormat& format() const override { return f_; }
  std::uint32_t buffer_frames() const override { return f_.rate / 50; }  // 20 ms
  pb::HResult padding(std::uint32_t& frames) override {
    // A test may set `played` below zero to fake too much padding: 1440 written and -1000 played
    // report 2440 queued frames.
    frames = static_cast<std::uint32_t>(std::max<double>(0, static_cast<double>(v_.written) - v_.played));
    return v_.padding_hr;
  }
  pb::HResult write(const float* stereo, std::uint32_t frames) override {
    if (pb::failed(v_.write_hr)) return v_.write_hr;
    v_.out.insert(v_.out.end(), stereo, stereo + 2 * frames);
    v_.written += frames;
    return 0;
  }
  pb::HResult position(double& frames, std::uint64_t& time_ns) override {
    // A positive shift reports fewer frames than were played, so the engine sees its output
    // lagging behind the timeline.
    frames = v_.played - static_cast<double>(v_.shift);
    time_ns = static_cast<std::uint64_t>(v_.now_ns);
    return 0;
  }
  pb::HResult start() override {
    v_.started = true;
    return 0;
  }
  int wait(int) override { return 0; }

 private:
  Virtual& v_;
  pb::DeviceFormat f_;
};

// The engine's callbacks capture the fixture, so an engine must not outlive it; each test keeps
// its own in a local.
class Engine : public ::testing::Test {
 protected:
  std::unique_ptr<PlaybackEngine> make(std::uint32_t rate = 48000) {
    format.rate = rate;
    auto e = std::make_unique<PlaybackEngine>(
        [this](const std::u16string& id, pb::HResult* hr) -> std::unique_ptr<pb::Device> {
          ++opens;
          last_id = id;
          if (pb::failed(open_hr)) {
            *hr = open_hr;
            return nullptr;
          }
          *hr = 0;
          // A new device starts with no frames, error or shift left from the one before. The clock
          // is carried over because the reopen deadlines are measured on it. Assigning in place
          // keeps the device's reference valid.
          const std::int64_t now = v.now_ns;
          v = Virtual();
          v.now_ns = now;
          return std::make_unique<FakeDevice>(v, format);
        },
        [this] { return v.now_ns; });
    return e;
  }
  // One pass, then `ms` of playing.
  int pass(PlaybackEngine& e, int ms = 10) {
    const int pause = e.step();
    v.now_ns += ms * 1'000'000LL;
    // Playing stops at `written`, so a step that writes nothing drains the queue to zero at most.
    // 10 ms at 48000 Hz play 480 frames, which the next step can refill.
    if (v.started) v.played = std::min<double>(static_cast<double>(v.written), v.played + ms * format.rate / 1000.0);
    return pause;
  }
  Virtual v;
  pb::DeviceFormat format;
  pb::HResult open_hr = 0;
  int opens = 0;
  std::u16string last_id;
};

TEST_F(Engine, OpensPlaysAndLocksToTheTimeline) {
  auto e = make();
  e->set_endpoint(u"sink.one");
  EXPECT_EQ(e->snapshot().state, k_playback_off);
  EXPECT_EQ(pass(*e), 10);
  EXPECT_EQ(last_id, u"sink.one");
  PlaybackStatus s = e->snapshot();
  EXPECT_EQ(s.state, k_playback_playing);
  EXPECT_STREQ(playback_state_name(s.state), "playing");
  EXPECT_EQ(s.rate, 48000u);
  EXPECT_EQ(s.channels, 2u);
  EXPECT_TRUE(s.locked);
  EXPECT_TRUE(v.started);
  EXPECT_EQ(v.written, 960);  // the whole 20 ms buffer first
  for (int k = 0; k < 100; ++k) pass(*e);
  s = e->snapshot();
  EXPECT_EQ(v.written, 960 + 100 * 480);
  EXPECT_EQ(s.resyncs, 0u);
  EXPECT_EQ(s.underruns, 0u);
  EXPECT_NEAR(s.skew_ms, 0, 0.01);
}

TEST_F(Engine, TimingErrorsUpTo40MsArePulledInAndLargerOnesRelock) {
  struct Row {
    // The 40 ms limit is 1920 frames at 48000 Hz: 1900 (39.6 ms) stays inside it, 1968 (41 ms)
    // lies beyond.
    std::int64_t shift;  // frames
    bool relock;
  } rows[] = {{1900, false}, {-1900, false}, {1968, true}, {-1968, true}};
  for (const Row& r : rows) {
    auto e = make();
    for (int k = 0; k < 10; ++k) pass(*e);
    // Set only after the first pass, whose open clears the Virtual and would wipe the shift.
    v.shift = r.shift;
    pass(*e);
    PlaybackStatus s = e->snapshot();
    EXPECT_EQ(s.resyncs, r.relock ? 1u : 0u) << r.shift;
    if (r.relock) continue;
    EXPECT_NE(s.adjust_ppm, 0) << r.shift;
    EXPECT_EQ(s.adjust_ppm > 0, r.shift > 0) << "faster when behind";
    double worst = 0;
    // 3000 passes are 30 s. At 2 ms a second, bringing 39.6 ms below 10 ms takes about 15 s.
    for (int k = 0; k < 3000; ++k) {
      pass(*e);
      worst = std::max(worst, std::fabs(e->snapshot().adjust_ppm));
    }
    s = e->snapshot();
    EXPECT_EQ(s.resyncs, 0u) << r.shift;
    EXPECT_LE(worst, 2000.0) << "at most 0.2 %";
    EXPECT_LT(std::fabs(s.skew_ms), 10.0) << r.shift << ": pulled in";
  }
}

TEST_F(Engine, AnOffsetChangeOrAResetRelocks) {
  auto e = make();
  for (int k = 0; k < 5; ++k) pass(*e);
  const double before = e->timeline_position();
  e->set_offset(300);
  pass(*e);
  EXPECT_EQ(e->snapshot().resyncs, 1u);
  // 300 ms of sound delay: the output plays the timeline 14400 frames further back.
  EXPECT_NEAR(e->timeline_position(), before + 480 - 14400, 2);
  // These clamp to 0 and 2000 ms. Each differs from the offset in force before it, so each adds
  // one resync.
  for (double ms : {-5000.0, 5000.0}) {
    e->set_offset(ms);
    pass(*e);
  }
  EXPECT_EQ(e->snapshot().resyncs, 3u) << "offsets clamped to 0..2000 ms, each a change";
  e->request_reset();
  pass(*e);
  EXPECT_EQ(e->snapshot().resyncs, 3u) << "a reset re-locks without a resync";
  EXPECT_TRUE(e->snapshot().locked);
}

TEST_F(Engine, AFailedOpenWaitsASecondAFailureWhilePlayingHalfOne) {
  open_hr = pb::k_device_invalidated;
  auto e = make();
  // The open fails at the start of this pass, which ends 999 ms later: the next step is still 1 ms
  // too early to open.
  EXPECT_EQ(pass(*e, 999), 50);
  PlaybackStatus s = e->snapshot();
  EXPECT_EQ(s.state, k_playback_error);
  EXPECT_EQ(s.hr, pb::k_device_invalidated);
  EXPECT_EQ(s.rate, 0u);
  pass(*e, 1);
  EXPECT_EQ(opens, 1) << "not before a second";
  open_hr = 0;
  pass(*e);
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(e->snapshot().state, k_playback_playing);
  EXPECT_EQ(e->snapshot().hr, 0);
  for (int k = 0; k < 5; ++k) pass(*e);
  // The output goes away while playing.
  v.write_hr = pb::k_device_invalidated;
  pass(*e, 499);
  s = e->snapshot();
  EXPECT_EQ(s.state, k_playback_device_lost);
  EXPECT_STREQ(playback_state_name(s.state), "device_lost");
  EXPECT_EQ(s.hr, pb::k_device_invalidated);
  EXPECT_FALSE(e->has_device());
  pass(*e, 1);
  EXPECT_EQ(opens, 2) << "not before half a second";
  open_hr = pb::k_device_invalidated;
  // This open, due after the half second, fails, so a full second passes before the next one.
  pass(*e, 1000);
  EXPECT_EQ(opens, 3);
  EXPECT_EQ(e->snapshot().state, k_playback_device_lost) << "an earlier device was open";
  open_hr = 0;
  pass(*e);
  s = e->snapshot();
  EXPECT_EQ(opens, 4);
  EXPECT_EQ(s.state, k_playback_playing);
  // Opens 1 and 3 failed and open 2 gave the first device, so only open 4 counts as a reconnect.
  EXPECT_EQ(s.reconnects, 1u);
  EXPECT_EQ(s.resyncs, 0u) << "a reopen starts afresh";
}

TEST_F(Engine, PaddingBeyondTheBufferOrAnEmptyDeviceAreCounted) {
  auto e = make();
  pass(*e);
  // Nothing queued while started: an underrun.
  v.played = static_cast<double>(v.written);
  // A bare step instead of a pass, so `played` stays where the test put it.
  e->step();
  EXPECT_EQ(e->snapshot().underruns, 1u);
  v.played = -1000;  // more queued than the buffer holds
  EXPECT_EQ(e->step(), 50);
  EXPECT_EQ(e->snapshot().state, k_playback_device_lost);
  EXPECT_EQ(e->snapshot().hr, pb::k_unexpected);
}

TEST_F(Engine, AtFortyFourPointOneKilohertzEachFrameStepsTheTimelineBy48000Over44100) {
  auto e = make(44100);
  pass(*e);
  EXPECT_EQ(v.written, 882);
  const double before = e->timeline_position();
  // 10 ms are 441 device frames here, which cover 480 timeline frames.
  pass(*e);
  EXPECT_EQ(v.written, 882 + 441);
  EXPECT_NEAR(e->timeline_position() - before, 441.0 * 48000 / 44100, 1e-6);
}

TEST_F(Engine, TheToneReachesTheOutputAndTheThreadEndsOff) {
  auto e = make();
  e->request_tone();
  pass(*e);
  pass(*e);
  float peak = 0;
  for (float x : v.out) peak = std::max(peak, std::fabs(x));
  EXPECT_NEAR(peak, 0.25f, 0.002f);
  // The real thread on the same engine: it runs, and ends with the state off.
  ASSERT_TRUE(e->start());
  // Starting a running engine must report success too. Until stop returns the test leaves `v`
  // alone, since the engine thread works on it.
  EXPECT_TRUE(e->start());
  e->stop();
  EXPECT_EQ(e->snapshot().state, k_playback_off);
}

}  // namespace
}  // namespace kvoutput
