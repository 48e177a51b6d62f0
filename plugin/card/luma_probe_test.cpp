#include "plugin/card/luma_probe.h"

#include <gtest/gtest.h>
#include <util/platform.h>

#include <limits>
#include <vector>

#include "testing/obs/flash_source.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"

namespace kvcard {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// An owner of a probe: its lock, a recording flag and the series the probe fills.
struct Recording {
  std::mutex mutex;
  bool on = false;
  std::vector<std::int64_t> times = std::vector<std::int64_t>(kLumaCapacity);
  std::vector<double> values = std::vector<double>(kLumaCapacity);
  LumaSeries series{times.data(), values.data(), 0};
  obs_source_t* source = nullptr;

  LumaProbe::Owner owner(LumaProbe::LockHold hold) {
    LumaProbe::Owner o;
    o.lock = &mutex;
    o.hold = hold;
    o.recording = [this] { return on ? &series : nullptr; };
    o.source = [this] { return source ? obs_source_get_ref(source) : nullptr; };
    return o;
  }
  int count() {
    std::lock_guard lock(mutex);
    return series.count;
  }
  void start() {
    std::lock_guard lock(mutex);
    series.count = 0;
    on = true;
  }
};

class LumaProbeTest : public kvtest::ObsHostTest, public ::testing::WithParamInterface<LumaProbe::LockHold> {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    if (IsSkipped()) return;
    kvtest::register_flash_source();
    rec_.source = made_.make(kvtest::kTestFlashKind, "probe flash");
  }
  // Records until `n` samples are in; false when they did not come.
  bool record(int n) {
    rec_.start();
    return host_->pump_until([&] { return rec_.count() >= n; }, 30000);
  }
  kvtest::MadeSources made_;
  Recording rec_;
};

TEST_P(LumaProbeTest, WhiteReadsFullBlackReadsNothing) {
  if (IsSkipped()) return;
  LumaProbe probe(rec_.owner(GetParam()));
  probe.attach();
  kvtest::flash_source_set(rec_.source, {{0, std::numeric_limits<std::int64_t>::max()}});
  ASSERT_TRUE(record(6));
  {
    std::lock_guard lock(rec_.mutex);
    rec_.on = false;
    for (int i = 1; i < rec_.series.count; ++i) EXPECT_NEAR(rec_.values[i], 255, 1.5) << "sample " << i;
  }
  kvtest::flash_source_set(rec_.source, {});
  ASSERT_TRUE(record(8));
  {
    std::lock_guard lock(rec_.mutex);
    rec_.on = false;
    // The first sample may still be a white frame drawn before the change.
    for (int i = 2; i < rec_.series.count; ++i) EXPECT_NEAR(rec_.values[i], 0, 1.5) << "sample " << i;
  }
  probe.detach();
}

TEST_P(LumaProbeTest, EachSampleCarriesTheTimeOfTheFrameItWasDrawnIn) {
  if (IsSkipped()) return;
  LumaProbe probe(rec_.owner(GetParam()));
  probe.attach();
  // Frames are being drawn (a fresh host may not have drawn one yet); the flash is timed from
  // OBS's clock, which the frame times come from.
  ASSERT_TRUE(record(2));
  const auto now = static_cast<std::int64_t>(os_gettime_ns());
  const std::int64_t from = now + 400 * kMs, until = from + 300 * kMs;
  kvtest::flash_source_set(rec_.source, {{from, until}});
  rec_.start();
  ASSERT_TRUE(host_->pump_until(
      [&] {
        std::lock_guard lock(rec_.mutex);
        return rec_.series.count > 0 && rec_.times[rec_.series.count - 1] > until + 200 * kMs;
      },
      30000));
  std::lock_guard lock(rec_.mutex);
  rec_.on = false;
  int first_white = -1, whites = 0;
  for (int i = 0; i < rec_.series.count; ++i) {
    const bool white = rec_.values[i] > 128;
    const bool inside = rec_.times[i] >= from && rec_.times[i] < until;
    EXPECT_EQ(white, inside) << "sample " << i << " at " << (rec_.times[i] - from) / 1e6 << " ms after the flash";
    if (white && first_white < 0) first_white = i;
    whites += white;
    if (i > 0) {
      EXPECT_GE(rec_.times[i], rec_.times[i - 1]);
    }
  }
  ASSERT_GT(first_white, 0);
  EXPECT_GE(whites, 3);
  probe.detach();
}

TEST_P(LumaProbeTest, AHeldOwnerLockSkipsTheFrame) {
  if (IsSkipped()) return;
  LumaProbe probe(rec_.owner(GetParam()));
  probe.attach();
  ASSERT_TRUE(record(2));
  int held_count;
  {
    std::unique_lock lock(rec_.mutex);
    held_count = rec_.series.count;
    const std::uint64_t skipped = probe.skipped();
    // The UI tasks are pumped by this thread while it holds the lock; the render thread skips.
    ASSERT_TRUE(host_->pump_until([&] { return probe.skipped() >= skipped + 3; }, 30000));
    EXPECT_EQ(rec_.series.count, held_count) << "nothing is appended while the owner holds its lock";
  }
  ASSERT_TRUE(host_->pump_until([&] { return rec_.count() >= held_count + 3; }, 30000));
  probe.detach();
  probe.detach();  // a second detach does nothing
}

TEST(LumaProbeSum, MeanLumaOfAMappedSurface) {
  // Rows padded to 300 bytes: only the 64 pixels of each row count.
  std::vector<std::uint8_t> data(300 * LumaProbe::kHeight, 77);
  for (std::uint32_t y = 0; y < LumaProbe::kHeight; ++y)
    for (std::uint32_t x = 0; x < LumaProbe::kWidth; ++x) {
      std::uint8_t* p = &data[y * 300 + x * 4];
      p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 255;  // pure blue
    }
  EXPECT_NEAR(LumaProbe::mean_luma(data.data(), 300), 0.0722 * 255, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Holds, LumaProbeTest,
                         ::testing::Values(LumaProbe::LockHold::kWholeCallback, LumaProbe::LockHold::kAppendOnly));

}  // namespace
}  // namespace kvcard
