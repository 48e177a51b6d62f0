/*
 * Pins the number formatting, the warning limit, the meter rounding and the folder climb of the
 * disk space helpers. The first three compare exact strings; the last runs against a real
 * temporary folder, so its measured figures are checked by range.
 */
#include "receiver/capture/disk_space.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kvcapture {
namespace {

TEST(GbText, TenthsOfDecimalGigabytes) {
  struct Case {
    std::uint64_t bytes;
    bool up;
    const char* text;
  } cases[] = {
      {999'999'999, true, "1.0 GB"},  {999'999'999, false, "0.9 GB"}, {0, true, "0.0 GB"},
      {100'000'000, true, "0.1 GB"},  {1'073'741'824, true, "1.1 GB"}, {2'147'483'648, true, "2.2 GB"},
      {2'147'483'648, false, "2.1 GB"}, {123'456'789'012, false, "123.4 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(gb_text(c.bytes, c.up), c.text) << c.bytes << " " << c.up;
}

TEST(LowDiskTexts, ThresholdsAndWords) {
  EXPECT_EQ(low_disk_text(5'368'709'120), "");
  // One byte under 5 GiB is 53.68 tenths of a decimal gigabyte, cut to 5.3 so the text does not
  // overstate the free space.
  EXPECT_EQ(low_disk_text(5'368'709'119), "Low disk space: about 5.3 GB free on the recording drive");
  EXPECT_EQ(low_disk_text(k_free_unknown), "");
  EXPECT_EQ(low_disk_refusal(), "Not enough free disk space to record (under 2.2 GB free on the recording drive)");
}

TEST(LevelMeter, CellsFilledByLevel) {
  const std::string on = "\xE2\x96\xAE", off = "\xE2\x96\xAF";
  auto cells = [&](int filled) {
    std::string s;
    for (int i = 0; i < 6; ++i) s += i < filled ? on : off;
    return s;
  };
  // -35 dB sits halfway between two cells and rounds up; -36 dB falls just short of the third.
  EXPECT_EQ(level_meter_text(-35.0f), cells(3));
  EXPECT_EQ(level_meter_text(-36.0f), cells(2));
  EXPECT_EQ(level_meter_text(-60.0f), cells(0));
  EXPECT_EQ(level_meter_text(-90.0f), cells(0));
  EXPECT_EQ(level_meter_text(-0.1f), cells(6));
  EXPECT_EQ(level_meter_text(3.0f), cells(6));
}

TEST(DiskFreeBytes, WalksUpToAnExistingFolder) {
  kvtest::TempDir dir;
  const std::uint64_t here = disk_free_bytes(dir.path());
  ASSERT_NE(here, k_free_unknown);
  ASSERT_GT(here, 0u);
  // A capture folder that does not exist yet is measured where its nearest parent lives; the
  // figure may move a little between two calls on a busy disk.
  const std::uint64_t deeper = disk_free_bytes(dir.path() + "/Capture/not/yet");
  ASSERT_NE(deeper, k_free_unknown);
  // The values are unsigned, so the smaller is taken from the larger to keep the difference from
  // wrapping.
  const std::uint64_t diff = deeper > here ? deeper - here : here - deeper;
  EXPECT_LT(diff, 64u * 1024 * 1024);
  // Nothing to measure at all: unknown, which passes every limit.
  EXPECT_EQ(disk_free_bytes(""), k_free_unknown);
  // A bare name has no slash, so the climb ends at an empty parent without trying the working
  // folder.
  EXPECT_EQ(disk_free_bytes("relative-name-that-is-missing"), k_free_unknown);
}

}  // namespace
}  // namespace kvcapture
