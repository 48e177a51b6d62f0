// The system clocks agree with each other on every host: the wall-clock forms are one instant in two
// units, the monotonic ones never go back and count real time.
#include "platform/clock.h"
#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr std::int64_t k_epoch_gap_100ns = 116444736000000000ll;  // 1601-01-01 to 1970-01-01

TEST(SystemClock, WallClockFormsAreOneInstant) {
  const std::int64_t before = kvos::system_clock().unix_ms();
  const std::int64_t stamp = kvos::system_time_100ns();
  const std::int64_t after = kvos::system_clock().unix_ms();
  const std::int64_t stamp_ms = (stamp - k_epoch_gap_100ns) / 10000;
  EXPECT_GE(stamp_ms, before - 1);
  EXPECT_LE(stamp_ms, after + 1);
  // Any date after 2020-01-01: a wrong epoch is off by centuries.
  EXPECT_GT(before, 1577836800000ll);
}

TEST(SystemClock, MonotonicFormsMoveTogetherAndCountRealTime) {
  // The tick count and the counter are read inside the nanosecond clock's interval, so none of the
  // bounds below depends on how long the thread waits for the processor.
  auto& clock = kvos::system_clock();
  const std::uint64_t ns0 = clock.mono_ns();
  const std::uint64_t ms0 = clock.tick_ms();
  const std::uint64_t pc0 = kvos::perf_counter();
  kvos::sleep_ms(50);
  const std::uint64_t pc1 = kvos::perf_counter();
  const std::uint64_t ms1 = clock.tick_ms();
  const std::uint64_t ns1 = clock.mono_ns();
  const double outer_s = static_cast<double>(ns1 - ns0) / 1e9;
  EXPECT_GE(ns1 - ns0, 49'000'000u);  // at least the sleep
  ASSERT_GT(kvos::perf_frequency(), 0u);
  const double counter_s = static_cast<double>(pc1 - pc0) / static_cast<double>(kvos::perf_frequency());
  EXPECT_GE(counter_s, 0.049);
  EXPECT_LE(counter_s, outer_s + 0.001);
  // The tick count may be coarse (about 16 ms steps on Windows), but not more.
  EXPECT_GE(ms1 - ms0 + 17, 49u);
  EXPECT_LE(static_cast<double>(ms1 - ms0), outer_s * 1000 + 17);
}

TEST(SystemClock, MonotonicNeverGoesBack) {
  auto& clock = kvos::system_clock();
  std::uint64_t last = clock.mono_ns();
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t now = clock.mono_ns();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(LocalTime, OffsetIsAWholeZoneOffset) {
  // Zones lie between -12 and +14 hours and in steps of 15 minutes.
  for (const std::int64_t t : {1700000000ll, 1720000000ll}) {
    const std::int64_t off = kvos::local_utc_offset_s(t);
    EXPECT_LE(std::llabs(off), 14 * 3600) << t;
    EXPECT_EQ(off % 900, 0) << t;
  }
}

}  // namespace
