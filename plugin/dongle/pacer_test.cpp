#include "plugin/dongle/pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "plugin/dongle/dongle_util.h"

// Counts allocations while a test asks, to show that pushing and choosing allocate nothing.
static std::atomic<bool> g_count_allocs{false};
static std::atomic<int> g_allocs{0};
void* operator new(std::size_t n) {
  if (g_count_allocs.load()) ++g_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow form too: a library of the test host (the GL driver's compiler) allocates with it and
// frees with the plain delete above, which must then match.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (g_count_allocs.load()) ++g_allocs;
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kvdongle {
namespace {

constexpr double kP60 = 1e9 / 60;
constexpr std::int64_t kBase = 1'000'000'000'000ll;

std::int64_t at(double ns) { return kBase + std::llround(ns); }
// A tick time at which slot s (at depth 1, on the 60 fps grid from kBase) is due, a little past
// the exact moment so that rounding cannot put it a slot early.
std::int64_t due(double s) { return at((s + 1.25 + 0.05) * kP60 + 1e6); }

// Pushes steady arrivals and ticks a 60 Hz grid `phase_ms` after them; gives the mean time from
// arrival to being shown, over the pictures shown.
double mean_delay_ms(int depth, double phase_ms) {
  KvdPacer p;
  p.setup(60, depth);
  std::vector<double> arrival(400);
  double sum = 0;
  int count = 0;
  int pushed = 0;
  for (int tick = 0; tick < 300; ++tick) {
    const double t = tick * kP60 + phase_ms * 1e6;
    while (pushed < 400 && pushed * kP60 <= t) {
      arrival[static_cast<std::size_t>(pushed)] = pushed * kP60;
      p.push(at(pushed * kP60), static_cast<std::uint64_t>(pushed) + 1, true, pushed);
      ++pushed;
    }
    std::int64_t id = -1;
    if (p.choose(at(t), id) == 1 && tick > 20) {
      sum += t - arrival[static_cast<std::size_t>(id)];
      ++count;
    }
  }
  return count ? sum / count / 1e6 : -1;
}

TEST(DonglePacer, DelayAtDepthOneAndTwo) {
  EXPECT_NEAR(mean_delay_ms(1, 5.3), 22.0, 0.5);
  EXPECT_NEAR(mean_delay_ms(2, 5.3), 38.6, 0.5);
}

TEST(DonglePacer, ThirtyFpsIsHeldEverySecondTick) {
  KvdPacer p;
  p.setup(30, 1);
  const double p30 = 1e9 / 30;
  int pushed = 0;
  std::vector<int> results;
  for (int tick = 0; tick < 240; ++tick) {
    const double t = tick * kP60 + 3e6;
    while (pushed * p30 <= t) {
      p.push(at(pushed * p30), static_cast<std::uint64_t>(pushed) + 1, true, pushed);
      ++pushed;
    }
    std::int64_t id;
    results.push_back(p.choose(at(t), id));
  }
  const auto before = p.stats();
  int shown = 0, held = 0;
  for (std::size_t i = 40; i < results.size(); ++i) {
    shown += results[i] == 1;
    held += results[i] == 0;
    if (i > 40) EXPECT_NE(results[i], results[i - 1]) << "tick " << i;  // new, same, new, same
  }
  EXPECT_EQ(shown, 100);
  EXPECT_EQ(held, 100);
  EXPECT_GE(before.held, 100);
  EXPECT_EQ(before.skipped, 0);
  EXPECT_EQ(before.missing, 0);
}

TEST(DonglePacer, RepeatsAreSkippedFirst) {
  KvdPacer p;
  p.setup(60, 1);
  // A dongle that doubles every picture: A A B B C C D D.
  const std::uint64_t hashes[] = {1, 1, 2, 2, 3, 3, 4, 4};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p.push(at(i * kP60), hashes[i], true, i), i);
  EXPECT_EQ(p.stats().repeats, 4);
  std::int64_t id;
  ASSERT_EQ(p.choose(due(0), id), 1);
  EXPECT_EQ(id, 0);
  // Late by a bit more than one slot: the repeat in slot 1 is passed over for slot 2.
  ASSERT_EQ(p.choose(due(2.1), id), 1);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(p.stats().skipped_repeats, 1);
  EXPECT_EQ(p.stats().skipped, 0);
  // From slot 2, b = 4.5: slot 3 is the repeat of 2 and slot 4 a new picture, so slot 4.
  ASSERT_EQ(p.choose(due(4.5), id), 1);
  EXPECT_EQ(id, 4);
  EXPECT_EQ(p.stats().skipped_repeats, 2);

  // A new picture in c+1 and a repeat in c+2 at b in [c+2.25, c+3): the new one is shown.
  KvdPacer q;
  q.setup(60, 1);
  const std::uint64_t h2[] = {1, 2, 2, 3};
  for (int i = 0; i < 4; ++i) q.push(at(i * kP60), h2[i], true, i);
  ASSERT_EQ(q.choose(due(0), id), 1);
  ASSERT_EQ(q.choose(due(2.5), id), 1);
  EXPECT_EQ(id, 1);
}

TEST(DonglePacer, TwoPicturesInOnePeriod) {
  std::int64_t id;
  // The slot below is free: the earlier picture moves down into it.
  KvdPacer p;
  p.setup(60, 1);
  EXPECT_EQ(p.push(at(0), 1, true, 0), 0);
  EXPECT_EQ(p.push(at(2 * kP60), 2, true, 1), 2);
  EXPECT_EQ(p.push(at(2 * kP60 + 3e6), 3, true, 2), 2);
  EXPECT_EQ(p.stats().late, 0);
  EXPECT_EQ(p.stats().dropped, 0);
  ASSERT_EQ(p.choose(due(0), id), 1);
  EXPECT_EQ(id, 0);
  ASSERT_EQ(p.choose(due(1), id), 1);
  EXPECT_EQ(id, 1);  // moved into slot 1
  ASSERT_EQ(p.choose(due(2), id), 1);
  EXPECT_EQ(id, 2);

  // No free slot: the older waiting picture is lost and counted late.
  KvdPacer q;
  q.setup(60, 1);
  q.push(at(0), 1, true, 0);
  q.push(at(kP60), 2, true, 1);
  EXPECT_EQ(q.push(at(kP60 + 3e6), 3, true, 2), 1);
  EXPECT_EQ(q.stats().late, 1);
  ASSERT_EQ(q.choose(due(0), id), 1);
  EXPECT_EQ(id, 1);  // slot 0 now holds what came first into slot 1
  ASSERT_EQ(q.choose(due(1), id), 1);
  EXPECT_EQ(id, 2);
  // With slot 0 already reached, a third picture on slot 1 has nowhere to go.
  EXPECT_EQ(q.push(at(kP60 + 4e6), 4, true, 3), -1);
  EXPECT_EQ(q.stats().late + q.stats().dropped, 2);

  // A picture for a slot older than the newest is dropped.
  EXPECT_EQ(q.push(at(0), 5, true, 4), -1);
}

TEST(DonglePacer, AStallRestartsTheTimeline) {
  KvdPacer p;
  p.setup(60, 1);
  for (int i = 0; i < 10; ++i) p.push(at(i * kP60), i + 1, true, i);
  std::int64_t id;
  ASSERT_EQ(p.choose(due(9), id), 1);
  const double later = 9 * kP60 + 600e6;
  EXPECT_EQ(p.push(at(later), 99, true, 10), 0);
  EXPECT_EQ(p.stats().resets, 1);
  EXPECT_EQ(p.t0(), at(later));
  EXPECT_EQ(p.current(), -1);
  EXPECT_EQ(p.shown_id(), 9);  // kept across the reset
  ASSERT_EQ(p.choose(at(later + 1.30 * kP60 + 1e6), id), 1);
  EXPECT_EQ(id, 10);
}

TEST(DonglePacer, JitterAndStability) {
  KvdPacer p;
  p.setup(60, 1);
  // Arrivals 2 ms either side of the grid.
  for (int i = 0; i < 200; ++i) p.push(at(i * kP60 + (i == 0 ? 0 : (i % 2 ? 2e6 : -2e6))), i + 1, true, i);
  KvdPacerStats s = p.snapshot();
  EXPECT_NEAR(s.jitter_p95, 2.0, 0.3);
  EXPECT_NEAR(s.measured_fps, 60.0, 0.1);
  EXPECT_NEAR(s.buffer_ms, (1.25 * kP60 + 1e6) / 1e6, 0.1);
  EXPECT_EQ(s.stability, 1);  // 0 becomes 1 at the first snapshot

  std::int64_t id;
  ASSERT_EQ(p.choose(due(199), id), 1);
  // The chooser runs ahead of the pictures: slots 200 and 201 are reached empty.
  EXPECT_EQ(p.choose(due(200), id), 0);
  EXPECT_EQ(p.choose(due(201), id), 0);
  EXPECT_EQ(p.stats().missing, 2);
  const std::int64_t now = at(200 * kP60);
  EXPECT_EQ(p.push(now, 1000, true, 1000), -1);  // for a slot already reached: late
  EXPECT_EQ(p.snapshot().stability, 1);
  EXPECT_EQ(p.push(at(201 * kP60), 1001, true, 1001), -1);  // a second late event within 30 s
  EXPECT_EQ(p.snapshot().stability, 2);
  EXPECT_EQ(p.stats().late, 2);
  // Pictures again past the 500 ms stall, more than 60 s after it became unstable: stable again.
  p.push(now + 61'000'000'000ll, 1002, true, 1002);
  EXPECT_EQ(p.snapshot().stability, 1);
}

TEST(DonglePacer, IncompleteAndMissingPictures) {
  KvdPacer p;
  p.setup(60, 1);
  std::int64_t id;
  EXPECT_EQ(p.choose(at(0), id), -1);  // nothing yet
  p.push(at(0), 1, true, 0);
  p.push(at(kP60), 2, false, 1);
  p.push(at(3 * kP60), 3, true, 2);
  EXPECT_EQ(p.stats().incomplete, 1);
  ASSERT_EQ(p.choose(due(0), id), 1);
  EXPECT_EQ(p.choose(due(1), id), 0);  // incomplete: the shown picture stays
  EXPECT_EQ(id, 0);
  EXPECT_EQ(p.choose(due(2), id), 0);  // slot 2 is empty
  EXPECT_EQ(p.stats().missing, 1);
  EXPECT_EQ(p.choose(due(3), id), 1);
  EXPECT_EQ(id, 2);
}

TEST(DonglePacer, PushAndChooseNeverAllocate) {
  KvdPacer p;
  p.setup(60, 2);
  g_allocs = 0;
  g_count_allocs = true;
  std::int64_t id;
  for (int i = 0; i < 2000; ++i) {
    p.push(at(i * kP60 + (i % 7) * 1e6), static_cast<std::uint64_t>(i / 2), i % 11 != 0, i);
    if (i % 3 == 0) p.push(at(i * kP60 + 2e6), 5, true, i);
    p.choose(at(i * kP60 + 5e6), id);
  }
  p.snapshot();
  g_count_allocs = false;
  EXPECT_EQ(g_allocs.load(), 0);
}

std::vector<std::string> g_lines;
void keep_line(const char* line) { g_lines.emplace_back(line); }

TEST(DonglePacer, SoundLeadIsLimitedOncePerProcess) {
  set_dongle_log_sink(keep_line);
  EXPECT_EQ(kvd_sound_lead(-300, 600), -300);  // the CPU path holds the picture back 300 ms
  EXPECT_EQ(kvd_sound_lead(-300, 150), -150);
  EXPECT_EQ(kvd_sound_lead(-300, 150), -150);
  EXPECT_EQ(kvd_sound_lead(40, 150), 40);
  set_dongle_log_sink(nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "sound is too late to line up fully");
}

}  // namespace
}  // namespace kvdongle
