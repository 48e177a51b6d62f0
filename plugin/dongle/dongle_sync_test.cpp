// The sync test's analysis on recordings built here, and its start, end and limits on the engine.
#include "plugin/dongle/dongle_sync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "plugin/card/onsets.h"
#include "plugin/dongle/dongle_commands.h"
#include "plugin/dongle/dongle_util.h"
#include "plugin/dongle/engine.h"
#include "testing/temp_dir.h"

namespace kvdongle {
namespace {

constexpr std::int64_t kMs = 1'000'000;
// Not a whole number of nanoseconds, so frame times are rounded from i * kFrameNs each time;
// adding up a rounded step would drift.
constexpr double kFrameNs = 1e9 / 60;

// Installs the detectors that the card plug-in's code provides, so the analysis tests run the real
// flash and beep detection too. The setting is global to the process and stays after a test.
void use_detectors() {
  KvdSyncDetectors d;
  d.flash_onsets = kvcard::detect_flash_onsets;
  d.beep_edges = kvcard::detect_beep_edges;
  set_dongle_sync_detectors(d);
}

// Flash times of the sync clip from `first`: gaps 900, 1300, 700, 1600 ms over and over, on the
// 60 Hz grid (each gap is a whole number of frames).
std::vector<std::int64_t> clip_flashes(std::int64_t first, std::int64_t until) {
  std::vector<std::int64_t> v;
  std::int64_t t = first;
  // `until` itself is excluded. From 1000 to 14,500 ms this gives twelve flashes, the last at
  // 12,900, because the next would fall exactly on 14,500.
  for (int i = 0; t < until; ++i) {
    v.push_back(t);
    t += static_cast<std::int64_t>(kBeepIntervalsMs[i % 4]) * kMs;
  }
  return v;
}

// A recording of `seconds` from t0: 60 Hz frames (luma 20, 230 for 100 ms from each flash) and 48 kHz
// stereo sound in 10 ms blocks with a 100 ms 1 kHz beep from each beep time.
SyncRecording recording(std::int64_t t0, double seconds, const std::vector<std::int64_t>& flashes,
                        const std::vector<std::int64_t>& beeps, int frames = -1, double jitter_ms = 0) {
  SyncRecording r;
  // A fixed seed gives the same jitter on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> jitter(-jitter_ms, jitter_ms);
  // A negative `frames` means as many as `seconds` needs; a given count shortens the picture trace
  // alone and leaves the sound at full length.
  const int frame_count = frames >= 0 ? frames : static_cast<int>(seconds * 60);
  for (int i = 0; i < frame_count; ++i) {
    const std::int64_t t = t0 + std::llround(i * kFrameNs);
    double luma = 20;
    for (std::int64_t f : flashes)
      if (t >= f && t < f + 100 * kMs) luma = 230;
    // The brightness was chosen by the frame's true time and only the stamp is jittered, like a
    // picture shown on time but stamped early or late.
    sync_append_frame(r, t + std::llround(jitter(rng) * 1e6), luma);
  }
  const int blocks = static_cast<int>(seconds * 100);
  std::vector<std::int16_t> block(480 * 2);
  for (int b = 0; b < blocks; ++b) {
    const std::int64_t block_ns = t0 + b * 10 * kMs;
    for (int k = 0; k < 480; ++k) {
      const std::int64_t t = block_ns + std::llround(k * 1e9 / 48000);
      double v = 0;
      // The sine starts at phase zero at each beep's own start, so beeps that don't fall on a
      // block boundary are still placed to the sample.
      for (std::int64_t s : beeps)
        if (t >= s && t < s + 100 * kMs) v = 0.5 * std::sin(2 * M_PI * 1000 * static_cast<double>(t - s) / 1e9);
      // Both channels carry the same value, so the mixdown in sync_append_sound gives back the 0.5
      // amplitude.
      block[k * 2] = block[k * 2 + 1] = static_cast<std::int16_t>(std::lround(v * 32767));
    }
    // Goes through the real append functions, so the block index that capture_time searches is
    // built as it is in a live test.
    sync_append_sound(r, block_ns, block.data(), 480, 2);
  }
  return r;
}

// A negative `ms` moves the times earlier. With the offsets used here, -200 to 300, the beeps run
// from 800 to 13,300 ms and stay whole within a 15 s recording.
std::vector<std::int64_t> shifted(const std::vector<std::int64_t>& v, double ms) {
  std::vector<std::int64_t> out;
  for (std::int64_t t : v) out.push_back(t + std::llround(ms * 1e6));
  return out;
}

class DongleSync : public ::testing::Test {
 protected:
  void SetUp() override { use_detectors(); }
  // Not zero, so that a result counted from the start of the recording instead of on the capture
  // clock would miss by 5 s.
  const std::int64_t t0 = 5'000'000'000ll;
};

TEST_F(DongleSync, EveryClipOffsetIsMeasuredWithinOneFrame) {
  const std::vector<std::int64_t> flashes = clip_flashes(t0 + 1000 * kMs, t0 + 14'500 * kMs);
  for (double offset : {-200.0, -100.0, 0.0, 40.0, 83.0, 150.0, 300.0}) {
    const std::vector<std::int64_t> beeps = shifted(flashes, offset);
    const SyncRecording r = recording(t0, 15, flashes, beeps);
    const std::vector<std::int64_t> heard = sync_beep_times(r);
    // Same count first: the loop below compares by index, and one missed or extra beep would shift
    // all later pairs.
    ASSERT_EQ(heard.size(), beeps.size()) << offset;
    for (std::size_t i = 0; i < heard.size(); ++i) EXPECT_NEAR(heard[i], beeps[i], 1 * kMs) << offset << " beep " << i;
    const SyncResult s = sync_analyse(r, 60);
    ASSERT_TRUE(s.ok) << offset << ": " << s.why;
    // One frame is the tolerance because the brightness trace can show a flash only at a frame's
    // time.
    EXPECT_NEAR(s.offset_ms, offset, 1000.0 / 60) << offset;
    // Holds for any successful result, since sync_match takes the spread only from pairs within
    // kAgreeMs of the median.
    EXPECT_LE(s.spread_ms, 4);
  }
}

TEST_F(DongleSync, EachFailureSaysWhatToCheck) {
  const std::vector<std::int64_t> flashes = clip_flashes(t0 + 1000 * kMs, t0 + 14'500 * kMs);
  std::vector<std::int64_t> even;  // four beeps 1000 ms apart
  // Eight beeps from 1000 to 8000 ms. A gap of 1000 is 100 ms from the closest interval, 900, so
  // no two beeps join and the best run is 1.
  for (int i = 0; i < 8; ++i) even.push_back(t0 + (1000 + i * 1000) * kMs);
  // Listed in the order of sync_analyse's checks, each case getting past the ones before its own.
  // The 0.9 s recording has 43,200 samples, below the 48,000 that one second needs.
  const struct {
    const char* name;
    SyncRecording r;
    const char* why;
  } cases[] = {
      {"59 frames", recording(t0, 15, flashes, flashes, 59), "Not enough picture or sound recorded."},
      {"under a second of sound", recording(t0, 0.9, flashes, flashes), "Not enough picture or sound recorded."},
      {"silence", recording(t0, 15, flashes, {}), "No beeps heard: is the sound coming through the dongle?"},
      {"beeps 1000 ms apart", recording(t0, 15, even, even),
       "Heard sound, but not the sync clip's beeps: is the sync clip playing?"},
      {"beeps only", recording(t0, 15, {}, flashes), "No flashes seen with the beeps: is the sync clip on screen, full screen?"},
  };
  for (const auto& c : cases) {
    const SyncResult s = sync_analyse(c.r, 60);
    EXPECT_FALSE(s.ok) << c.name;
    EXPECT_EQ(s.why, c.why) << c.name;
  }
}

TEST_F(DongleSync, TheRhythmAllowsTwentyFiveMilliseconds) {
  // Builds one beep more than there are gaps, the first at 1 s.
  const auto beeps = [](std::vector<double> gaps) {
    std::vector<std::int64_t> v{1'000'000'000};
    for (double g : gaps) v.push_back(v.back() + std::llround(g * 1e6));
    return v;
  };
  // For 926, 1300, 700 the first gap is 26 ms off, so the run from beep 0 stops at length 1; from
  // beep 1, 1300 and 700 match and give 3. In the last case beep 0 is cut off by the 500 gap, the
  // next four gaps use up the whole table, and the final 900 can't join because the table doesn't
  // wrap.
  const struct {
    std::vector<double> gaps;
    int run;
    int start;
  } cases[] = {
      {{900, 1300, 700}, 4, 0},         // phase 0
      {{1300, 700, 1600}, 4, 0},        // phase 1
      {{925, 1300, 700}, 4, 0},         // 25 ms off still matches
      {{926, 1300, 700}, 3, 1},         // 26 ms does not
      {{1000, 1000, 1000}, 1, 0},       // not the clip
      {{500, 900, 1300, 700, 1600, 900}, 5, 1},  // a run holds at most five beeps
  };
  for (const auto& c : cases) {
    // Starts at a value the function never returns, so a `start` that was left unset would show.
    int start = -1;
    EXPECT_EQ(sync_best_run(beeps(c.gaps), start), c.run) << c.gaps[0];
    EXPECT_EQ(start, c.start) << c.gaps[0];
  }
}

TEST_F(DongleSync, PairsNeedAFlashWithin500msAndFourAgreeing) {
  const std::vector<std::int64_t> beeps{1000 * kMs, 1900 * kMs, 3200 * kMs, 3900 * kMs, 5500 * kMs};
  // Each flash is placed d ms before its beep, so d is also the difference sync_match should find
  // for that pair; a negative d puts the flash after the beep.
  const auto flashes_at = [&](std::vector<double> d_ms) {
    std::vector<std::int64_t> f;
    for (std::size_t i = 0; i < d_ms.size(); ++i) f.push_back(beeps[i] - std::llround(d_ms[i] * 1e6));
    return f;
  };
  {
    // The fourth beep's only flash is 501 ms before it: three pairs.
    const auto f = flashes_at({0, 0, 0, 501});
    const SyncResult s = sync_match(beeps.data(), 4, f.data(), 4);
    EXPECT_EQ(s.why, "No flashes seen with the beeps: is the sync clip on screen, full screen?");
  }
  {
    const auto f = flashes_at({0, 0, 0, 499});  // a pair, but not agreeing
    // The median of 0, 0, 0 and 499 is 0, and only three pairs lie within 4 ms of it, one short of
    // kNeeded.
    EXPECT_EQ(sync_match(beeps.data(), 4, f.data(), 4).why,
              "The flashes and beeps don't line up the same way each time: try again.");
  }
  {
    // Five pairs, four within 4 ms of the median 1: the spread is the largest of those four.
    const auto f = flashes_at({-2, 0, 1, 3, 20});
    // The distances from the median are 3, 1, 0, 2 and 19. The stray 20 neither moves the median
    // nor counts in the spread, while a mean would have been 4.4.
    const SyncResult s = sync_match(beeps.data(), 5, f.data(), 5);
    ASSERT_TRUE(s.ok) << s.why;
    EXPECT_DOUBLE_EQ(s.offset_ms, 1);
    EXPECT_DOUBLE_EQ(s.spread_ms, 3);
  }
}

TEST_F(DongleSync, FrameTimesAreFittedToAnEvenGrid) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> jitter(-2e6, 2e6);
  std::vector<std::int64_t> t(900), o(900);
  // Two stamps can differ by up to 4 ms from their true distance, less than half a period (8.3
  // ms), so the first rounding already gives each frame its right index.
  for (int i = 0; i < 900; ++i) t[i] = t0 + std::llround(i * kFrameNs + jitter(rng));
  sync_fit_frame_times(t.data(), 900, 60, o.data());
  // 16.667 ms within 1 us, the same step everywhere (within the rounding to whole ns).
  const double period = static_cast<double>(o[899] - o[0]) / 899;
  EXPECT_NEAR(period, kFrameNs, 1000);
  // Each output is rounded to whole nanoseconds separately, so neighbouring steps may differ by
  // one.
  for (int i = 1; i < 900; ++i) EXPECT_NEAR(static_cast<double>(o[i] - o[i - 1]), period, 1) << i;

  // Under eight frames: the nominal period and no offset.
  std::vector<std::int64_t> few{t0, t0 + 18 * kMs, t0 + 31 * kMs, t0 + 52 * kMs, t0 + 66 * kMs};
  std::vector<std::int64_t> out(few.size());
  sync_fit_frame_times(few.data(), static_cast<int>(few.size()), 60, out.data());
  // 18, 31, 52 and 66 ms are 1.08, 1.86, 3.12 and 3.96 periods, which round to indexes 1 to 4.
  for (std::size_t i = 0; i < few.size(); ++i) EXPECT_EQ(out[i], t0 + std::llround(i * kFrameNs)) << i;
}

TEST_F(DongleSync, JitteryFramesStillGiveTheOffset) {
  const std::vector<std::int64_t> flashes = clip_flashes(t0 + 1000 * kMs, t0 + 14'500 * kMs);
  // Only the frame stamps are jittered, by up to 2 ms; -1 keeps the full 60 frames a second. The
  // fit has to even them out before the flashes are looked for.
  const SyncResult s = sync_analyse(recording(t0, 15, flashes, shifted(flashes, 83), -1, 2), 60);
  ASSERT_TRUE(s.ok) << s.why;
  EXPECT_NEAR(s.offset_ms, 83, 1000.0 / 60);
}

TEST_F(DongleSync, TracesStopGrowingAtTheirCaps) {
  SyncRecording r;
  for (std::size_t i = 0; i < kSyncMaxFrames + 100; ++i) sync_append_frame(r, static_cast<std::int64_t>(i), 1);
  EXPECT_EQ(r.frame_times.size(), kSyncMaxFrames);
  EXPECT_EQ(r.frame_luma.size(), kSyncMaxFrames);
  std::vector<std::int16_t> block(4800 * 2, 100);
  // 400 blocks of 4800 are 1,920,000 samples against a cap of 1,440,000. Exactly 300 blocks fit,
  // so the trace ends on the cap itself, and the block limit of 16,384 plays no part.
  for (int i = 0; i < 400; ++i) sync_append_sound(r, i, block.data(), 4800, 2);
  EXPECT_EQ(r.samples.size(), static_cast<std::size_t>(48000 * kSyncMaxSamplesPerSecond));
  // Refused blocks must leave no entry in either index, or positions and stamps would stop
  // matching.
  EXPECT_EQ(r.block_pos.size(), r.block_ns.size());
  sync_reset(r);
  EXPECT_TRUE(r.frame_times.empty() && r.samples.empty() && r.block_pos.empty());
  EXPECT_EQ(r.rate, 48000);
}

class DongleSyncEngine : public DongleSync {
 protected:
  std::string cmd(const std::string& line) { return dongle_command(engine, line, nullptr); }
  // Declared before the engine, so it is destroyed after it and the settings file's folder
  // outlasts the engine.
  kvtest::TempDir dir;
  // Never started in these tests, which write its fields directly and call the record and deadline
  // functions themselves.
  KvdEngine engine;
};

TEST_F(DongleSyncEngine, StartIsRefusedLiveAndWithoutADongle) {
  EXPECT_EQ(cmd(R"({"t":"dongle.sync"})"), dongle_error_reply("Pick a dongle first."));
  engine.device_id = "mf-0000000000000001";
  engine.live = true;
  EXPECT_EQ(cmd(R"({"t":"dongle.sync"})"),
            dongle_error_reply("Not while you're live: the sync clip's beeps would be on stream."));
  // A refused start must leave the state alone; "running" here would let sync_check_deadline end a
  // test that never began.
  EXPECT_EQ(engine.test_state, "idle");
  engine.live = false;
  EXPECT_EQ(cmd(R"({"t":"dongle.sync"})"), dongle_ok_reply(""));
  EXPECT_EQ(engine.test_state, "running");
}

TEST_F(DongleSyncEngine, ASecondStartKeepsTheDeadlineUntilItHasPassed) {
  engine.device_id = "mf-0000000000000001";
  ASSERT_EQ(cmd(R"({"t":"dongle.sync"})"), dongle_ok_reply(""));
  // 5 s into the test: the one that runs goes on, its recording too.
  const std::int64_t deadline = KvdEngine::now_ns() + 10'000'000'000ll;
  engine.test_deadline_ns = deadline;
  // A marker: if the second start reset the recording, this one frame would be gone.
  sync_record_frame(engine, 1, 2);
  EXPECT_EQ(cmd(R"({"t":"dongle.sync"})"), dongle_ok_reply(""));
  EXPECT_EQ(engine.test_deadline_ns, deadline);
  EXPECT_EQ(engine.sync.frame_times.size(), 1u);
  // Past its time and never ended (no sound came): a new test starts.
  engine.test_deadline_ns = KvdEngine::now_ns() - 1;
  const std::int64_t before = KvdEngine::now_ns();
  EXPECT_EQ(cmd(R"({"t":"dongle.sync"})"), dongle_ok_reply(""));
  EXPECT_EQ(engine.test_state, "running");
  // At least, not equal: the start reads the clock itself, some time after `before` was taken.
  EXPECT_GE(engine.test_deadline_ns, before + kSyncRecordNs);
  EXPECT_TRUE(engine.sync.frame_times.empty());
}

TEST_F(DongleSyncEngine, TheEndSetsTheSoundOffsetAndSavesIt) {
  engine.settings_path = dir.file("dongle.txt");
  engine.device_id = "mf-0000000000000001";
  engine.fps = 60;
  const std::vector<std::int64_t> flashes = clip_flashes(t0 + 1000 * kMs, t0 + 14'500 * kMs);
  engine.test_state = "running";
  // The deadline is compared only with the time passed to sync_check_deadline, so small made-up
  // numbers do and the test needn't wait 15 s.
  engine.test_deadline_ns = 100;
  engine.sync = recording(t0, 15, flashes, shifted(flashes, 83.4));
  sync_check_deadline(engine, 100);  // not later than the deadline: nothing
  EXPECT_EQ(engine.test_state, "running");
  sync_check_deadline(engine, 101);
  ASSERT_EQ(engine.test_state, "done") << engine.test_error;
  // Tighter than one frame, which works because the flashes lie on the 60 Hz grid and so begin
  // exactly at a frame.
  EXPECT_NEAR(engine.test_offset_ms, 83.4, 1);
  EXPECT_DOUBLE_EQ(engine.sound_offset_ms, -engine.test_offset_ms);
  EXPECT_TRUE(engine.sync.samples.empty());
  const std::string saved = kvtest::read_file(engine.settings_path);
  EXPECT_NE(saved.find("mf-0000000000000001\t{\"offset_ms\":" + kvd_fixed(-engine.test_offset_ms, 1)), std::string::npos)
      << saved;
  EXPECT_NE(saved.find("\"synced\":true"), std::string::npos) << saved;

  // A failed test leaves the offset alone.
  const double kept = engine.sound_offset_ms;
  engine.test_state = "running";
  // The deadline is still 100 from the first half, so the check at 101 ends this test as well.
  // Silence makes the analysis fail at its beep check.
  engine.sync = recording(t0, 15, flashes, {});
  sync_check_deadline(engine, 101);
  EXPECT_EQ(engine.test_state, "failed");
  EXPECT_EQ(engine.test_error, "No beeps heard: is the sound coming through the dongle?");
  // Exact equality is right here: only the success branch writes sound_offset_ms.
  EXPECT_EQ(engine.sound_offset_ms, kept);
}

TEST_F(DongleSyncEngine, NoSoundAtTheDeadlineFailsTheTest) {
  engine.device_id = "mf-0000000000000001";
  engine.test_state = "running";
  engine.test_deadline_ns = 100;
  // 900 frames are 15 s at 60 Hz, plenty of picture, so the missing sound alone decides.
  // sync_check_deadline gives this reason itself; sync_analyse would have answered with its
  // general message about too little picture or sound.
  for (int i = 0; i < 900; ++i) sync_record_frame(engine, i * 16'666'667ll, 20);
  sync_check_deadline(engine, 101);
  EXPECT_EQ(engine.test_state, "failed");
  EXPECT_EQ(engine.test_error, "No sound from the dongle.");
  // The picture trace is cleared after a failure too, so nothing of it is carried into the next
  // test.
  EXPECT_TRUE(engine.sync.frame_times.empty());
}

}  // namespace
}  // namespace kvdongle
