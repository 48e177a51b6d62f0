#include "receiver/output/playback_mixer.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace kvoutput {
namespace {

// One ring as the receiver's decode loop keeps it: every frame's left sample is its index (scaled),
// the right one its negative, so a mixed frame tells which ring frame it came from.
struct Ring {
  explicit Ring(std::int64_t capacity = 96000) : frames(static_cast<std::size_t>(capacity) * 2), capacity(capacity) {}
  void fill(std::int64_t count, float value = -1) {
    for (std::int64_t i = 0; i < count; ++i) {
      const float v = value >= 0 ? value : static_cast<float>(i % 1000) / 2000.0f;
      frames[static_cast<std::size_t>(i % capacity) * 2] = v;
      frames[static_cast<std::size_t>(i % capacity) * 2 + 1] = -v;
    }
    write_count = count;
  }
  PlaybackSource source() { return {frames.data(), capacity, &write_count, &time_ns, &position}; }
  std::vector<float> frames;
  std::int64_t capacity;
  std::int64_t write_count = 0, time_ns = 0, position = 0;
};

// Ring frame `index` is due at timeline position `at`.
void tie(Ring& r, std::int64_t index, std::int64_t at) {
  r.position = index;
  r.time_ns = at * 1'000'000'000 / 48000;
}

std::vector<float> mix(PlaybackMixer& m, std::int64_t p, int frames = kPlaybackBlockFrames) {
  std::vector<float> out(static_cast<std::size_t>(frames) * 2, 99.0f);
  playback_mix_block(m, p, frames, out.data());
  return out;
}

float value_of(std::int64_t index) { return static_cast<float>(index % 1000) / 2000.0f; }

class Mixer : public ::testing::Test {
 protected:
  void SetUp() override {
    m.init();
    ring.fill(48000);
    tie(ring, 20000, 1'000'000);  // ring frame 20000 plays at position 1,000,000
    m.set_slot(0, ring.source());
  }
  PlaybackMixer m;
  Ring ring;
};

TEST_F(Mixer, PlacesTheRingOnTheTimelineByItsWords) {
  const std::vector<float> out = mix(m, 1'000'000 - 10);
  EXPECT_EQ(out[0], value_of(19990));
  EXPECT_EQ(out[1], -value_of(19990));
  EXPECT_EQ(out[2 * 255], value_of(20245));
  EXPECT_EQ(m.used_slots, 1);
  EXPECT_EQ(m.limited, 0u);
}

TEST_F(Mixer, FramesNotWrittenOrAboutToBeOverwrittenAddNothing) {
  // 48000 written: index 47999 is the newest; before 48000 - 96000 + 4800 nothing is too old yet.
  std::vector<float> out = mix(m, 1'000'000 + 47990 - 20000);
  EXPECT_EQ(out[2 * 9], value_of(47999));
  EXPECT_EQ(out[2 * 10], 0.0f);
  ring.fill(200000);
  // Oldest readable: 200000 - 96000 + 4800 = 108800.
  tie(ring, 120000, 1'000'000);
  m.reset_sources();
  out = mix(m, 1'000'000 - (120000 - 108800) - 5);
  EXPECT_EQ(out[2 * 4], 0.0f);
  EXPECT_EQ(out[2 * 5], value_of(108800));
}

TEST_F(Mixer, SourcesThatAreNotReadyAddSilence) {
  struct Row {
    const char* what;
    std::int64_t capacity, write_count, position, time_ns;
    bool enabled;
    float gain;
  } rows[] = {
      {"nothing written", 96000, 0, 0, 1000, true, 1},
      {"position at the count", 96000, 48000, 48000, 1000, true, 1},
      {"position beyond it", 96000, 48000, 50000, 1000, true, 1},
      {"a negative position", 96000, 48000, -1, 1000, true, 1},
      {"no time", 96000, 48000, 100, 0, true, 1},
      {"a ring of 9600 frames", 9600, 9000, 100, 1000, true, 1},
      {"the lane off", 96000, 48000, 100, 1000, false, 1},
      {"the lane at gain 0", 96000, 48000, 100, 1000, true, 0},
  };
  for (const Row& r : rows) {
    PlaybackMixer mm;
    mm.init();
    Ring ring2(r.capacity);
    ring2.fill(std::min<std::int64_t>(r.write_count ? r.write_count : 9000, r.capacity), 0.5f);
    ring2.write_count = r.write_count;
    ring2.position = r.position;
    ring2.time_ns = r.time_ns;
    mm.set_slot(3, ring2.source());
    mm.lanes[3] = {r.enabled, r.gain};
    const std::vector<float> out = mix(mm, 0);
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    EXPECT_EQ(peak, 0.0f) << r.what;
  }
}

TEST(MixerWords, AWriterThatMovesOnBetweenTheReadsIsReadAgainFourTimesAtMost) {
  std::int64_t count = 1000, time_ns = 5, position = 10;
  const PlaybackSource src{nullptr, 96000, &count, &time_ns, &position};
  struct Row {
    const char* what;
    int moves;  // how many of the attempts see the writer raise the count between their two reads
    bool agreed;
  } rows[] = {{"steady", 0, true}, {"moved once", 1, true}, {"moved three times", 3, true}, {"moved four times", 4, false}};
  for (const Row& r : rows) {
    int reads = 0, moved = 0;
    std::int64_t live = 1000;
    RingWords w;
    const bool agreed = read_ring_words(src, w, [&](const std::int64_t* word) {
      if (word != &count) return *word;
      // The second read of an attempt: the writer may have stored a new count meanwhile.
      if (++reads % 2 == 0 && moved < r.moves) {
        ++moved;
        live += 256;
      }
      return live;
    });
    EXPECT_EQ(agreed, r.agreed) << r.what;
    EXPECT_EQ(reads, r.agreed ? 2 * (r.moves + 1) : 8) << r.what;
    if (r.agreed) {
      EXPECT_EQ(w.count, 1000 + 256 * r.moves) << r.what;
    }
  }
}

TEST_F(Mixer, LanesScaleTheirSlotAndSlotsAboveSevenAreIgnored) {
  Ring mic;
  mic.fill(48000, 0.25f);
  tie(mic, 100, 1'000'000);
  m.set_slot(7, mic.source());
  m.set_slot(8, ring.source());
  EXPECT_EQ(m.used_slots, 8);
  m.lanes[0] = {false, 1.0f};
  m.lanes[7] = {true, 0.5f};
  const std::vector<float> out = mix(m, 1'000'000);
  EXPECT_FLOAT_EQ(out[0], 0.125f);
  EXPECT_FLOAT_EQ(out[1], -0.125f);
}

TEST_F(Mixer, TheAnchorMovesOnlyWhenTwoBlocksInARowSeeTheSameJump) {
  EXPECT_EQ(mix(m, 1'000'000)[0], value_of(20000));
  tie(ring, 20005, 1'000'000);  // the writer's timing jumps by 5 frames once
  EXPECT_EQ(mix(m, 1'000'256)[0], value_of(20256));
  tie(ring, 20000, 1'000'000);
  EXPECT_EQ(mix(m, 1'000'512)[0], value_of(20512));
  tie(ring, 20005, 1'000'000);  // and now twice
  EXPECT_EQ(mix(m, 1'000'768)[0], value_of(20768));
  EXPECT_EQ(mix(m, 1'001'024)[0], value_of(21029));
  // A step of one frame is no jump.
  tie(ring, 20006, 1'000'000);
  EXPECT_EQ(mix(m, 1'001'280)[0], value_of(21285));
}

TEST_F(Mixer, ARingThatStartsOverIsAnchoredAfreshAtOnce) {
  EXPECT_EQ(mix(m, 1'000'000)[0], value_of(20000));
  ring.fill(30000);
  tie(ring, 1000, 1'000'256);  // the feed restarted: fewer frames written, another tie
  EXPECT_EQ(mix(m, 1'000'256)[0], value_of(1000));
}

TEST_F(Mixer, TheTestTonePlaysTwoSecondsThenTheSourcesAgain) {
  m.tone_request.store(kToneFrames);
  std::int64_t p = 1'000'000, frame = 0;
  double worst = 0;
  for (int block = 0; block < 375; ++block, p += kPlaybackBlockFrames) {
    const std::vector<float> out = mix(m, p);
    for (int j = 0; j < kPlaybackBlockFrames; ++j, ++frame) {
      const double want = std::sin(static_cast<double>(frame) * 2 * std::numbers::pi * 1000 / 48000) * 0.25;
      worst = std::max(worst, std::fabs(out[2 * j] - want));
      ASSERT_EQ(out[2 * j], out[2 * j + 1]);
    }
  }
  EXPECT_LT(worst, 1e-6);
  EXPECT_EQ(m.tone_left, 0);
  EXPECT_EQ(m.tone_phase, 0);  // 96000 frames: whole periods
  EXPECT_EQ(mix(m, 1'000'001)[0], value_of(20001)) << "the sources again";
  // A tone that ends inside a block leaves the rest of that block silent.
  m.tone_request.store(100);
  const std::vector<float> out = mix(m, 1'000'000);
  EXPECT_NE(out[2 * 99], 0.0f);
  EXPECT_EQ(out[2 * 100], 0.0f);
  EXPECT_EQ(out[2 * 255], 0.0f);
}

TEST_F(Mixer, TheLimiterTakesPeaksAtOnceAndLetsGoSlowly) {
  Ring loud;
  loud.fill(48000, 1.0f);
  tie(loud, 0, 1'000'000);
  m.set_slot(0, loud.source());
  m.set_slot(1, loud.source());  // 2.0 in all
  std::vector<float> out = mix(m, 1'000'000);
  EXPECT_NEAR(out[0], 0.990f, 0.001f);
  EXPECT_NEAR(out[1], -0.990f, 0.001f);
  EXPECT_NEAR(m.limiter_gain, 0.495f, 0.001f);
  EXPECT_EQ(m.limited, 256u);
  const float held = m.limiter_gain;
  m.lanes[0].enabled = m.lanes[1].enabled = false;  // the peaks are gone
  out = mix(m, 1'000'256, 100);
  EXPECT_NEAR(m.limiter_gain, held + 100.0f / 2400.0f, 1e-5f);
  EXPECT_EQ(m.limited, 356u);
  m.reset_sources();
  EXPECT_EQ(m.limiter_gain, 1.0f);
}

}  // namespace
}  // namespace kvoutput
