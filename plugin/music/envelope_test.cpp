/*
 * Checks the envelope rings on their own, then the capture without OBS, then real source taps
 * inside a running OBS host. The ring tests feed made-up packets and compare stored levels, gaps
 * and restarts. The capture test also shows that feeding allocates nothing, using the per-thread
 * counter set up ahead of the tests. The last test plays a tone through OBS and reads it back at
 * the current time.
 */
#include "plugin/music/envelope.h"

#include <gtest/gtest.h>
#include <util/platform.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <new>
#include <algorithm>
#include <string>
#include <vector>

#include "plugin/core/obs_compat.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/obs/tone_source.h"
#include "testing/sanitizer.h"

// Counts the allocations of the thread that has counting switched on, so that the taps can be
// shown to allocate nothing: through the sanitizer's allocation hook where it runs, else through
// the program's own operator new.
namespace {
// Per thread, so allocations by other threads while a test is counting are left out.
thread_local bool counting = false;
std::atomic<int> allocations{0};
}  // namespace
#if defined(KV_ADDRESS_SANITIZER)
// The sanitizer runtime's hook (its header is not installed everywhere).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
// Runs inside the allocator, so it must not allocate anything itself.
void on_alloc(const volatile void*, std::size_t) {
  if (counting) allocations++;
}
void on_free(const volatile void*) {}
// Installed while the program's globals are set up, before a test can run. The variable exists
// just to make that call happen.
[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_alloc, on_free);
}  // namespace
#else
// malloc may return null for zero bytes, which would look like running out of memory, so at least
// one byte is requested.
void* operator new(std::size_t n) {
  if (counting) allocations++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the form above, so an array allocation is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
// Memory now comes from malloc, so each replaced delete has to hand it back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace kvmusic {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kMs = 1'000'000ull;

// A ring fed with packets of 48 frames (1 ms) of two channels at a level.
class Ring : public ::testing::Test {
 protected:
  // Also called by hand inside a test to get an empty ring for each table row.
  void SetUp() override { ring = std::make_unique<EnvelopeRing>(); std::memset(static_cast<void*>(ring.get()), 0, sizeof *ring); }
  // The right channel is the left one negated. The mean of absolute values is then the level
  // itself, while a signed mean would be 0.
  void packet(std::uint64_t ms, float level, std::uint32_t frames = 48) {
    left.assign(frames, level);
    right.assign(frames, -level);
    const float* planes[2] = {left.data(), right.data()};
    envelope_ring_add(*ring, planes, 2, frames, ms * kMs, kRate, false);
  }
  // to_ms is exclusive, so run(5000, 7000) ends with the packet at 6999, which stays the
  // unfinished millisecond.
  void run(std::uint64_t from_ms, std::uint64_t to_ms, float level) {
    for (std::uint64_t m = from_ms; m < to_ms; ++m) packet(m, level);
  }
  std::unique_ptr<EnvelopeRing> ring;
  std::vector<float> left, right;
  float window[kWindowMs] = {};
};

TEST_F(Ring, KeepsOneMeanPerMillisecond) {
  run(5000, 7000, 0.25f);
  EXPECT_EQ(ring->current_ms, 6999);
  EXPECT_EQ(ring->oldest_ms, 5000);
  ASSERT_TRUE(envelope_ring_window(*ring, 6999, kWindowMs, window));
  for (float v : window) EXPECT_FLOAT_EQ(v, 0.25f);
  EXPECT_FALSE(envelope_ring_window(*ring, 7000, kWindowMs, window));  // the ring lags
  EXPECT_FALSE(envelope_ring_window(*ring, 6000, kWindowMs, window));  // starts before the oldest
  EXPECT_FALSE(envelope_ring_window(*ring, 6999, 0, window));
  EXPECT_FALSE(envelope_ring_window(*ring, 6999, kRingWindowMax + 1, window));
  EXPECT_EQ(ring->frames, 2000u * 48u);
  EXPECT_FLOAT_EQ(ring->peak, 0.25f);
}

// Jumps are measured from 11999, the last millisecond fed. The rows sit on both sides of the
// limits: 3000 and -100 restart, 10 marks a gap, while 2 and -40 are taken as ordinary sound.
TEST_F(Ring, JumpsRestartHolesMarkGaps) {
  struct Case {
    std::int64_t jump_ms;
    bool restart, gap;
  } cases[] = {{3000, true, false}, {-100, true, false}, {10, false, true}, {2, false, false}, {-40, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jump_ms);
    SetUp();
    run(10000, 12000, 0.5f);
    packet(static_cast<std::uint64_t>(11999 + c.jump_ms), 0.5f);
    EXPECT_EQ(ring->restarts, c.restart ? 1u : 0u);
    EXPECT_EQ(ring->gap_ms != 0, c.gap);
    if (c.restart) {
      // After a restart the history begins at the jumping packet itself, with nothing kept from
      // before it.
      EXPECT_EQ(ring->oldest_ms, 11999 + c.jump_ms);
    }
  }
}

TEST_F(Ring, WindowsAfterAGapWaitUntilItIsOlder) {
  run(10000, 12000, 0.5f);
  run(12010, 12100, 0.5f);  // a 10 ms hole
  EXPECT_EQ(ring->gap_ms, 12010);
  EXPECT_FALSE(envelope_ring_window(*ring, 12050, 100, window));    // starts before the gap
  EXPECT_TRUE(envelope_ring_window(*ring, 12099, 88, window));      // starts after it
  run(12100, 13500, 0.5f);
  // 13410 less 1400 is 12010, the gap itself, which is still refused; one millisecond later the
  // window starts at 12011 and passes.
  EXPECT_FALSE(envelope_ring_window(*ring, 13410, kWindowMs, window));  // starts at the gap
  ASSERT_TRUE(envelope_ring_window(*ring, 13411, kWindowMs, window));
  std::vector<float> longer(1500);
  ASSERT_TRUE(envelope_ring_window(*ring, 12011, 11, longer.data()) == false);
  // The hole itself holds silence.
  ring->gap_ms = 0;
  // With the gap mark cleared by hand the hole becomes readable. The window covers 11999, the last
  // level before it, and then 12000 to 12009, which were filled with zeros.
  ASSERT_TRUE(envelope_ring_window(*ring, 12010, 11, longer.data()));
  EXPECT_FLOAT_EQ(longer[0], 0.5f);
  for (int i = 1; i < 11; ++i) EXPECT_FLOAT_EQ(longer[i], 0.0f) << i;
}

TEST_F(Ring, NonFiniteSamplesAreSilenceAndCounted) {
  run(1000, 1100, std::numeric_limits<float>::quiet_NaN());
  packet(1100, std::numeric_limits<float>::infinity());
  packet(1101, 0.5f);
  // 100 NaN packets and one of infinity, with 48 frames on two channels each, make 9,696 samples.
  EXPECT_EQ(ring->non_finite, 101u * 48u * 2u);
  ASSERT_TRUE(envelope_ring_window(*ring, 1101, 101, window));
  for (int i = 0; i < 101; ++i) EXPECT_EQ(window[i], 0.0f);
  EXPECT_FLOAT_EQ(ring->peak, 0.5f);  // only the finite packet counts
}

// Each call breaks one condition: null planes, no frames, a zero rate, no channels. They must
// return before touching the ring, so even the frame total stays 0.
TEST_F(Ring, IgnoresEmptyOrBrokenPackets) {
  const float* planes[2] = {nullptr, nullptr};
  envelope_ring_add(*ring, planes, 2, 48, 1000 * kMs, kRate, false);
  float sample = 0.5f;
  const float* one[1] = {&sample};
  envelope_ring_add(*ring, one, 1, 0, 1000 * kMs, kRate, false);
  envelope_ring_add(*ring, one, 1, 1, 1000 * kMs, 0, false);
  envelope_ring_add(*ring, one, 0, 1, 1000 * kMs, kRate, false);
  EXPECT_EQ(ring->current_ms, 0);
  EXPECT_EQ(ring->frames, 0u);
}

TEST(MusicCaptureRings, LifeRecentWindowsAndNoAllocationInTheTaps) {
  MusicCapture& c = music_capture();
  // 0 and 500 lie outside the allowed range and fall back to 120 s, while 120 and 5 are kept. The
  // life is then probed 1 ms before and 1 ms after its end.
  for (int seconds : {0, 500, 120, 5}) {
    SCOPED_TRACE(seconds);
    const std::uint64_t now = os_gettime_ns();
    c.start_detached(kRate, 2, seconds, now);
    const std::uint64_t life = (seconds == 5 ? 5 : 120) * 1'000'000'000ull;
    EXPECT_FALSE(c.life_over(now + life - 1'000'000ull));
    EXPECT_TRUE(c.life_over(now + life + 1'000'000ull));
    EXPECT_FALSE(c.running());
  }
  const std::uint64_t now = os_gettime_ns();
  // feed compares the real clock with the end time, so 30 s leaves room for a slow run of the
  // test.
  c.start_detached(kRate, 2, 30, now);
  std::vector<float> l(48, 0.5f), r(48, 0.5f);
  const float* planes[2] = {l.data(), r.data()};
  const std::uint64_t base_ms = now / kMs - 3000;
  float window[kWindowMs];
  EXPECT_FALSE(c.recent_window(3, static_cast<std::int64_t>(base_ms + 1500), window));  // nothing seen
  // The counter sees an allocation at all.
  counting = true;
  // Without this probe, a counter that was not hooked up would also read 0 and the check below
  // would pass for nothing.
  auto* probe = new std::vector<int>(8);
  counting = false;
  // exchange also sets the count back to 0 for the measurement that follows.
  EXPECT_GE(allocations.exchange(0), 1);
  delete probe;
  counting = true;
  for (std::uint64_t m = base_ms; m < base_ms + 2000; ++m) {
    c.feed(3, planes, 48, m * kMs, false);
    // Every second packet is marked muted, which makes 1,000 of the 2,000. Muting is counted but
    // does not change the level stored.
    c.feed(7, planes, 48, m * kMs, m % 2 == 0);
  }
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
  EXPECT_EQ(c.ring_for_test(7)->muted_frames, 1000u * 48u);
  // The last millisecond fed. A window may end there or up to 300 ms earlier, which the next three
  // checks test at both edges.
  const std::int64_t current = static_cast<std::int64_t>(base_ms + 1999);
  EXPECT_TRUE(c.recent_window(3, current - 300, window));
  EXPECT_FALSE(c.recent_window(3, current - 301, window));  // the ring has moved on
  EXPECT_FALSE(c.recent_window(3, current + 1, window));    // the ring lags
  EXPECT_FALSE(c.recent_window(12, current, window));
  c.stop();
  EXPECT_FALSE(c.recent_window(3, current, window));
  c.feed(3, planes, 48, base_ms * kMs, false);  // after the stop: nothing, no crash
}

// The source taps hear a source on OBS's clock whatever clock it stamps its sound on: a media
// file's timeline of its own, looping or not, lands where the check reads its windows.
class CaptureInObs : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    // The base set-up may skip the test; nothing of OBS may be touched then, here or in TearDown.
    if (IsSkipped()) return;
    kvtest::register_tone_source();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // The taps go first, while their source still exists; then the output channel lets go of it,
    // and the test's own references go last.
    music_capture().stop();
    obs_set_output_source(2, nullptr);
    made_.clear();
  }
  kvtest::MadeSources made_;
};

TEST_F(CaptureInObs, EverySourceIsHeardOnObsClock) {
  // The settings differ in own_loop_ms alone: absent, 600000 and 1500. Each must be heard through
  // the same reading code.
  const char* kinds[] = {R"({"amp":0.5})", R"({"amp":0.5,"own_loop_ms":600000})", R"({"amp":0.5,"own_loop_ms":1500})"};
  for (const char* settings : kinds) {
    SCOPED_TRACE(settings);
    made_.clear();
    obs_source_t* tone = made_.make(kvtest::kToneKind, "kv music tone", settings);
    // Puts the tone on an OBS output channel, so that it is active while the capture listens.
    obs_set_output_source(2, tone);
    const std::string uuid = kvcompat::source_uuid(tone);
    MusicCapture& c = music_capture();
    ASSERT_EQ(c.start(&uuid, 1, 0, 60), 1);
    float window[kWindowMs] = {};
    const bool heard = host_->pump_until(
        [&] {
          const auto now_ms = static_cast<std::int64_t>(os_gettime_ns() / kMs);
          // Reading 150 ms behind the present lets the ring lag or lead the clock by up to 150 ms,
          // as recent_window allows 300 ms past the end. The level is checked too, because a
          // window full of silence can also be read.
          return c.recent_window(0, now_ms - 150, window) && *std::max_element(window, window + kWindowMs) > 0.2f;
        },
        30000);
    EXPECT_TRUE(heard) << "the tone's last 1.4 s, read on OBS's clock";
    c.stop();
    obs_set_output_source(2, nullptr);
  }
}

}  // namespace
}  // namespace kvmusic
