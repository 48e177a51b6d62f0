// What a report says about this PC is read from the system on every host.
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/clock.h"

namespace {

TEST(SystemInfo, ReleaseProcessorAndMemory) {
  const std::string release = kvos::system_release();
#ifdef _WIN32
  EXPECT_EQ(release.rfind("Windows ", 0), 0u) << release;
  // The report's line: the numbers RtlGetVersion gives (Wine answers as the Windows it plays, 10).
  const std::string line = kvos::windows_version_line();
  unsigned long major = 0, minor = 0, build = 0;
  char rest = 0;
  EXPECT_EQ(std::sscanf(line.c_str(), "Windows %lu.%lu build %lu%c", &major, &minor, &build, &rest), 3) << line;
  EXPECT_GE(major, 10u) << line;
  EXPECT_GT(build, 0u) << line;
#else
  EXPECT_EQ(release.rfind("Linux ", 0), 0u) << release;
  EXPECT_EQ(kvos::windows_version_line(), "");
#endif
  EXPECT_LE(kvos::cpu_model().size(), 128u);
  EXPECT_GE(kvos::cpu_threads(), 1u);
  // More than 64 MiB and less than 64 TiB: a wrong unit is off by a factor of 1024 or more.
  EXPECT_GT(kvos::total_memory_bytes(), 64ull << 20);
  EXPECT_LT(kvos::total_memory_bytes(), 64ull << 40);
}

TEST(SystemInfo, ProcessorTimesGrowAndBusyIsPartOfTotal) {
  kvos::CpuTimes a, b;
  ASSERT_TRUE(kvos::cpu_times(&a));
  EXPECT_LE(a.busy, a.total);
  // Spin until the counters move (they count in ticks of up to about 16 ms), with a deadline.
  const std::uint64_t until = kvos::tick_ms() + 30000;
  do {
    ASSERT_TRUE(kvos::cpu_times(&b));
  } while (b.total == a.total && kvos::tick_ms() < until);
  EXPECT_GT(b.total, a.total);
  EXPECT_GE(b.busy, a.busy);
  EXPECT_LE(b.busy - a.busy, b.total - a.total);
}

}  // namespace
