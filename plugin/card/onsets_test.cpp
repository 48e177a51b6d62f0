#include "plugin/card/onsets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvcard {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// A luma series at a steady frame interval, starting at time 0.
struct Series {
  std::vector<std::int64_t> t;
  std::vector<double> v;
  void add(std::int64_t at_ns, double value) {
    t.push_back(at_ns);
    v.push_back(value);
  }
  static Series steady(int frames, double frame_ms, double (*luma)(int, double)) {
    Series s;
    for (int i = 0; i < frames; ++i) s.add(std::llround(i * frame_ms * kMs), luma(i, i * frame_ms));
    return s;
  }
  std::vector<std::int64_t> onsets(int out_max = kOnsetMax) const {
    std::vector<std::int64_t> out(std::max(out_max, 1));
    const int n = detect_flash_onsets(t.data(), v.data(), static_cast<int>(t.size()), out.data(), out_max);
    out.resize(n);
    return out;
  }
};

TEST(FlashOnsets, EdgeCasesOfTheDetector) {
  // 60 fps, dark at 16 with a white step at 500 ms.
  auto step_at_500 = [](int, double ms) { return ms >= 500 ? 235.0 : 16.0; };
  Series s = Series::steady(60, 1000.0 / 60, step_at_500);
  EXPECT_EQ(s.onsets(), (std::vector<std::int64_t>{s.t[30]}));
  EXPECT_TRUE(s.onsets(0).empty()) << "out_max 0";

  Series one;
  one.add(0, 16);
  EXPECT_TRUE(one.onsets().empty()) << "one sample";
  EXPECT_EQ(detect_flash_onsets(nullptr, nullptr, 0, nullptr, 64), 0);

  // A second, larger step 500 ms after the first onset is inside 600 ms; one 700 ms after is not.
  Series twice;
  for (int i = 0; i < 120; ++i) {
    const double ms = i * 10.0;
    twice.add(i * 10 * kMs, ms >= 1000 ? 250 : (ms >= 300 ? 100 : 16));
  }
  EXPECT_EQ(twice.onsets(), (std::vector<std::int64_t>{300 * kMs, 1000 * kMs}));
  Series close_again;
  for (int i = 0; i < 100; ++i) {
    const double ms = i * 10.0;
    close_again.add(i * 10 * kMs, ms >= 800 ? 250 : (ms >= 300 ? 100 : 16));
  }
  EXPECT_EQ(close_again.onsets(), (std::vector<std::int64_t>{300 * kMs})) << "step 500 ms after the onset";
}

TEST(FlashOnsets, BaselineNeedsFourSamplesAndSixLevelsOrFiveDeviations) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, double>> samples;  // (ms, luma)
    std::vector<std::int64_t> want_ms;
  };
  // A baseline every 20 ms from 0 to 280 ms: flat at 10, or alternating 0 and 20 (mean 10, sd 10).
  auto with = [](bool noisy, std::vector<std::pair<int, double>> rest) {
    std::vector<std::pair<int, double>> v;
    for (int ms = 0; ms <= 280; ms += 20) v.push_back({ms, noisy ? (ms % 40 ? 20.0 : 0.0) : 10.0});
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };
  const Case cases[] = {
      // Only 3 samples lie 50..300 ms before the bright one.
      {"three baseline samples", {{0, 10}, {100, 10}, {200, 10}, {250, 10}, {290, 10}, {320, 255}}, {}},
      {"four baseline samples", {{0, 10}, {40, 10}, {100, 10}, {200, 10}, {250, 10}, {290, 10}, {320, 255}}, {320}},
      {"flat baseline, rise of 6", with(false, {{300, 16}}), {300}},
      {"flat baseline, rise of 5.9", with(false, {{300, 15.9}}), {}},
      {"noisy baseline, 5 sd", with(true, {{300, 60}}), {300}},
      {"noisy baseline, under 5 sd", with(true, {{300, 59.9}}), {}},
      // A slow ramp on a noisy baseline: the trigger at 340 walks back to the earliest sample within
      // 100 ms that is 30 % of the way to the peak (level 10 + 0.3 * 140 = 52).
      {"ramp walk-back", with(true, {{300, 40}, {320, 55}, {340, 100}, {360, 150}}), {320}},
      // The trigger sits below the level of a far higher peak: the walk goes forward.
      {"walk forward to the level", with(false, {{300, 30}, {320, 50}, {340, 80}, {360, 150}, {380, 210}}), {340}},
      {"NaN and infinite luma", {{0, NAN}, {60, 10}, {100, INFINITY}, {200, 10}, {290, 10}, {320, NAN}}, {}},
      {"no flashes", with(false, {{300, 10}, {320, 12}}), {}},
  };
  for (const Case& c : cases) {
    Series s;
    for (auto [ms, v] : c.samples) s.add(ms * kMs, v);
    std::vector<std::int64_t> want;
    for (std::int64_t ms : c.want_ms) want.push_back(ms * kMs);
    EXPECT_EQ(s.onsets(), want) << c.what;
  }
}

// A mono recording with 1 kHz beeps of `ms` length planted at sample positions of their own.
std::vector<float> beeps_at(int rate, double seconds, const std::vector<double>& starts_s, double beep_ms = 60,
                            double amplitude = 0.5, double noise = 0) {
  std::vector<float> s(static_cast<std::size_t>(seconds * rate));
  std::uint32_t lcg = 12345;
  for (std::size_t i = 0; i < s.size(); ++i) {
    lcg = lcg * 1664525u + 1013904223u;
    s[i] = static_cast<float>(noise * ((lcg >> 8) / 8388608.0 - 1.0));
  }
  for (double start : starts_s) {
    const double first = start * rate;
    for (std::int64_t i = static_cast<std::int64_t>(std::ceil(first)); i < first + beep_ms * rate / 1000; ++i) {
      if (i < 0 || i >= static_cast<std::int64_t>(s.size())) continue;
      const double t = (i - first) / rate;
      s[i] += static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 1000 * t));
    }
  }
  return s;
}

using Detector = int (*)(const float*, std::int64_t, int, std::int64_t, std::int64_t*, int);

std::vector<std::int64_t> run(Detector detector, const std::vector<float>& s, int rate, std::int64_t start = 0,
                              int out_max = kOnsetMax) {
  std::vector<std::int64_t> out(std::max(out_max, 1));
  const int n = detector(s.data(), static_cast<std::int64_t>(s.size()), rate, start, out.data(), out_max);
  out.resize(std::max(n, 0));
  return out;
}

void expect_near_ms(const std::vector<std::int64_t>& got, const std::vector<double>& want_s, std::int64_t start,
                    const std::string& what) {
  ASSERT_EQ(got.size(), want_s.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(static_cast<double>(got[i] - start) / 1e6, want_s[i] * 1000, 1.0) << what << " beep " << i;
}

TEST(BeepOnsets, PlantedBeepsAreFoundWithinAMillisecondByBothDetectors) {
  const std::vector<double> starts = {0.5, 1.5043, 2.7587, 4.2633};
  const struct {
    const char* name;
    Detector detector;
  } detectors[] = {{"beep_onsets", beep_onsets}, {"detect_beep_edges", detect_beep_edges}};
  for (int rate : {48000, 44100}) {
    for (double noise : {0.0, 0.01}) {
      const auto s = beeps_at(rate, 5, starts, 60, 0.5, noise);
      for (const auto& d : detectors) {
        const std::int64_t start = 7'000'000'000'123ll;
        expect_near_ms(run(d.detector, s, rate, start), starts, start,
                       std::string(d.name) + " at " + std::to_string(rate) + " noise " + std::to_string(noise));
      }
    }
  }
}

TEST(BeepOnsets, BadAndEdgeInput) {
  const int rate = 48000;
  for (Detector d : {beep_onsets, detect_beep_edges}) {
    // Shorter than four windows (4 x 20 ms for the one, 4 x 2 ms for the other): nothing.
    const auto tiny = beeps_at(rate, 0.007, {0.0});
    EXPECT_TRUE(run(d, tiny, rate).empty());
    const auto silent = std::vector<float>(rate, 0.0f);
    EXPECT_TRUE(run(d, silent, rate).empty()) << "silence";
    const auto s = beeps_at(rate, 2, {0.5});
    EXPECT_TRUE(run(d, s, 0).empty()) << "rate 0";
    EXPECT_TRUE(run(d, s, rate, 0, 0).empty()) << "out_max 0";
    EXPECT_EQ(d(nullptr, 100, rate, 0, nullptr, 64), 0);
    // Beeps 100 ms apart give one onset: the second has no 300 ms of quiet before it.
    expect_near_ms(run(d, beeps_at(rate, 2, {0.5, 0.6}), rate), {0.5}, 0, "100 ms apart");
    // Clipped beeps (a square-ish tone at full scale) are still found.
    auto clipped = beeps_at(rate, 2, {0.5}, 60, 3.0);
    for (float& x : clipped) x = std::clamp(x, -1.0f, 1.0f);
    expect_near_ms(run(d, clipped, rate), {0.5}, 0, "clipped");
  }
  // Only the first out_max beeps are written.
  EXPECT_EQ(run(beep_onsets, beeps_at(rate, 3, {0.5, 1.5, 2.5}), rate, 0, 2).size(), 2u);
  EXPECT_EQ(run(detect_beep_edges, beeps_at(rate, 3, {0.5, 1.5, 2.5}), rate, 0, 2).size(), 2u);
}

TEST(BeepOnsets, EdgeDetectorWantsQuietBeforeAndSkipsAHundredMsAfter) {
  const int rate = 48000;
  // A beep 250 ms after the end of a loud stretch is not a start; one 750 ms after is.
  auto s = beeps_at(rate, 3, {0.4, 0.95, 2.0}, 300);
  const auto got = run(detect_beep_edges, s, rate);
  expect_near_ms(got, {0.4, 2.0}, 0, "quiet before");
}

// A 16-bit or float WAV read back to mono floats (first channel).
std::vector<float> read_wav(const std::string& path, int* rate) {
  const std::string b = kvtest::read_file(path);
  std::vector<float> out;
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0) return out;
  int channels = 1, bits = 16, format = 1;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    std::uint32_t size;
    std::memcpy(&size, b.data() + at + 4, 4);
    const std::string id = b.substr(at, 4);
    const char* body = b.data() + at + 8;
    if (id == "fmt ") {
      std::uint16_t f, ch, bps;
      std::uint32_t r;
      std::memcpy(&f, body, 2);
      std::memcpy(&ch, body + 2, 2);
      std::memcpy(&r, body + 4, 4);
      std::memcpy(&bps, body + 14, 2);
      format = f, channels = ch, bits = bps, *rate = static_cast<int>(r);
    } else if (id == "data") {
      const std::size_t frame = static_cast<std::size_t>(channels) * bits / 8;
      const std::size_t n = std::min<std::size_t>(size, b.size() - at - 8) / frame;
      for (std::size_t i = 0; i < n; ++i) {
        const char* p = body + i * frame;
        if (bits == 32 && (format == 3 || format == 0xFFFE)) {  // float, plain or extensible
          float x;
          std::memcpy(&x, p, 4);
          out.push_back(x);
        } else {
          std::int16_t x;
          std::memcpy(&x, p, 2);
          out.push_back(x / 32768.0f);
        }
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

TEST(BeepOnsets, FfmpegMadeWavsAt48And44k) {
  kvtest::TempDir dir;
  // Beeps of 50 ms at 0.3, 1.3043 and 2.5587 s, written as 16-bit and float WAVs.
  const std::string expr =
      "0.4*sin(2*PI*1000*t)*(between(t,0.3,0.35)+between(t,1.3043,1.3543)+between(t,2.5587,2.6087))";
  const struct {
    int rate;
    const char* codec;
  } cases[] = {{48000, "pcm_s16le"}, {44100, "pcm_f32le"}, {44100, "pcm_s16le"}};
  for (const auto& c : cases) {
    const std::string wav = dir.file(std::to_string(c.rate) + c.codec + ".wav");
    const int rc = kvtest::run_program({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                        "-i", "aevalsrc='" + expr + "':s=" + std::to_string(c.rate) + ":d=3.2", "-c:a",
                                        c.codec, wav});
    ASSERT_EQ(rc, 0) << "ffmpeg could not write " << wav;
    int rate = 0;
    const auto s = read_wav(wav, &rate);
    ASSERT_EQ(rate, c.rate);
    ASSERT_GT(s.size(), 3u * c.rate);
    for (Detector d : {beep_onsets, detect_beep_edges})
      expect_near_ms(run(d, s, rate), {0.3, 1.3043, 2.5587}, 0, wav);
  }
}

TEST(BeepFlashMatching, PairsMedianAndFailures) {
  auto ns = [](std::vector<double> ms) {
    std::vector<std::int64_t> v;
    for (double x : ms) v.push_back(std::llround(x * kMs));
    return v;
  };
  const auto flashes = ns({1000, 2000, 3000, 4000});
  // Sound 40 ms after the picture, one outlier.
  const auto beeps = ns({1040, 2041, 3039, 4090});
  BeepFlashMatch m = match_beeps_to_flashes(beeps.data(), 4, flashes.data(), 4, -8, 15, 3);
  EXPECT_EQ(m.ok, 1);
  EXPECT_EQ(m.pairs, 4);
  EXPECT_EQ(m.used, 3);
  EXPECT_NEAR(m.offset_ms, 40 - 8, 1e-9);
  EXPECT_NEAR(m.spread_ms, 1.5, 1e-9);  // median 40.5

  m = match_beeps_to_flashes(beeps.data(), 4, nullptr, 0, 0, 15, 3);
  EXPECT_EQ(m.ok, 0);
  EXPECT_STREQ(m.why, "only 0 of 4 flashes matched a beep (camera too dark, or the light did not react)");

  // Exactly min_pairs agreeing pairs pass; a negative mean plus the extra gives exactly 0.
  const auto early = ns({990, 1990, 2990});
  m = match_beeps_to_flashes(early.data(), 3, flashes.data(), 4, -8, 15, 3);
  EXPECT_EQ(m.ok, 1);
  EXPECT_EQ(m.offset_ms, 0.0);

  // Equally close flashes: the later one in the list wins; a beep 600 ms from a flash still pairs.
  const auto two = ns({1000, 1200});
  const auto mid = ns({1100, 1800});
  m = match_beeps_to_flashes(mid.data(), 2, two.data(), 2, 0, 1000, 2);
  EXPECT_EQ(m.ok, 1);
  EXPECT_NEAR(m.offset_ms, (-100 + 600) / 2.0, 1e-9);

  const auto spread = ns({1000, 2100, 3200});
  m = match_beeps_to_flashes(spread.data(), 3, flashes.data(), 4, 0, 15, 3);
  EXPECT_EQ(m.ok, 0);
  EXPECT_STREQ(m.why, "the flashes disagree (1 of 3 within 15 ms)");
}

TEST(Median, ValuesAndComparator) {
  const double four[] = {4, 1, 3, 2};
  EXPECT_EQ(median_of(four, 4), 2.5);
  EXPECT_EQ(four[0], 4) << "the caller's array is left as it was";
  const double three[] = {9, -1, 5};
  EXPECT_EQ(median_of(three, 3), 5);
  EXPECT_EQ(median_of(nullptr, 0), 0);
  EXPECT_EQ(median_of(three, -2), 0);
  EXPECT_EQ(compare_double(1, 2), -1);
  EXPECT_EQ(compare_double(2, 1), 1);
  EXPECT_EQ(compare_double(NAN, 1), 0);
  EXPECT_EQ(compare_double(1, 1), 0);
}

}  // namespace
}  // namespace kvcard
