// The playback output against a PulseAudio server the test starts itself: its null sinks are the
// outputs, and their monitors show what was played.
#include "platform/playback_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/sound_capture.h"
#include "testing/pulse_server.h"
#include "testing/temp_dir.h"

namespace kvvc::playback {
namespace {

class PlaybackDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << server.why();
    env = std::make_unique<kvtest::ScopedEnv>("PULSE_SERVER", server.address());
  }
  kvtest::PulseServer server;
  std::unique_ptr<kvtest::ScopedEnv> env;
};

TEST_F(PlaybackDeviceTest, OutputsOpenAtTheirOwnFormatOrAreRefused) {
  ASSERT_TRUE(server.add_null_sink("stereo", "float32le", 2, 48000));
  ASSERT_TRUE(server.add_null_sink("six", "s16le", 6, 44100));
  ASSERT_TRUE(server.add_null_sink("mono", "float32le", 1, 48000));
  ASSERT_TRUE(server.add_null_sink("eight", "u8", 2, 48000));
  ASSERT_TRUE(server.add_null_sink("wide", "float32le", 17, 48000));
  struct Row {
    const char16_t* id;
    HResult hr;
    std::uint32_t rate, channels, bits, mono;
  } rows[] = {
      {u"stereo", k_ok, 48000, 2, 32, 0},  {u"six", k_ok, 44100, 6, 16, 0},
      {u"mono", k_ok, 48000, 1, 32, 1},    {u"eight", k_unsupported_format, 0, 0, 0, 0},
      {u"wide", k_unsupported_format, 0, 0, 0, 0}, {u"no-such-sink", k_device_invalidated, 0, 0, 0, 0},
  };
  const DeviceFactory open = sound_server_factory();
  for (const Row& r : rows) {
    HResult hr = 1;
    std::unique_ptr<Device> d = open(r.id, &hr);
    EXPECT_EQ(hr, r.hr);
    EXPECT_EQ(d != nullptr, r.hr == k_ok);
    if (!d) continue;
    EXPECT_EQ(d->format().rate, r.rate);
    EXPECT_EQ(d->format().channels, r.channels);
    EXPECT_EQ(d->format().valid_bits, r.bits);
    EXPECT_EQ(d->format().mono, r.mono);
    // About 20 ms of buffer.
    EXPECT_GE(d->buffer_frames(), r.rate / 100);
    EXPECT_LE(d->buffer_frames(), r.rate / 10);
  }
  // The default output: the server's default sink.
  HResult hr = 1;
  EXPECT_NE(open(u"", &hr), nullptr);
  EXPECT_EQ(hr, k_ok);
}

TEST_F(PlaybackDeviceTest, TheListNamesEveryOutputAndMarksTheDefault) {
  ASSERT_TRUE(server.add_null_sink("one", "float32le", 2, 48000));
  ASSERT_TRUE(server.add_null_sink("two", "s16le", 2, 44100));
  std::vector<AudioEndpoint> list;
  ASSERT_EQ(list_audio_endpoints(list), k_ok);
  ASSERT_EQ(list.size(), 2u);
  int defaults = 0;
  for (const AudioEndpoint& e : list) {
    EXPECT_TRUE(e.id == u"one" || e.id == u"two");
    EXPECT_FALSE(e.name.empty());
    defaults += e.is_default ? 1 : 0;
  }
  EXPECT_EQ(defaults, 1);
  server.stop();
  list.push_back({});
  EXPECT_EQ(list_audio_endpoints(list), k_fail);
  EXPECT_TRUE(list.empty());
}

TEST_F(PlaybackDeviceTest, WrittenFramesPlayOnTheOutputAndAnUnloadedOneFails) {
  // The speakers in the order a 5.1 output usually has them.
  ASSERT_TRUE(server.add_null_sink("six", "s16le", 6, 44100, "front-left,front-right,front-center,lfe,rear-left,rear-right"));
  auto capture = kvos::sound_capture_system_at(server.address())->open_capture("six.monitor");
  ASSERT_NE(capture, nullptr);
  HResult hr = 1;
  std::unique_ptr<Device> d = sound_server_factory()(u"six", &hr);
  ASSERT_NE(d, nullptr) << hr;
  std::vector<float> frames;
  for (int j = 0; j < 441; ++j) frames.insert(frames.end(), {0.5f, -0.25f});
  bool started = false;
  // Two seconds of steady sound, written as the output asks for it.
  for (int pass = 0; pass < 400; ++pass) {
    std::uint32_t padding = 0;
    ASSERT_EQ(d->padding(padding), k_ok);
    ASSERT_LE(padding, d->buffer_frames());
    const std::uint32_t n = std::min<std::uint32_t>(d->buffer_frames() - padding, 441);
    if (n > 0) {
      ASSERT_EQ(d->write(frames.data(), n), k_ok);
    }
    if (!started) {
      ASSERT_EQ(d->start(), k_ok);
      started = true;
    }
    d->wait(20);
  }
  double position = 0;
  std::uint64_t at = 0;
  ASSERT_EQ(d->position(position, at), k_ok);
  EXPECT_GT(position, 0.0);
  EXPECT_GT(at, 0u);
  // The monitor has left and right in channels 0 and 1, silence in the other four.
  int seen = 0;
  kvos::SoundBlock b;
  for (int reads = 0; reads < 2000 && seen < 2000; ++reads) {
    ASSERT_EQ(capture->read(b, 20000), kvos::kSoundOk);
    for (std::size_t k = 0; k + 12 <= b.size; k += 12) {
      std::int16_t f[6];
      std::memcpy(f, b.data + k, 12);
      if (f[0] == 0 && f[1] == 0) continue;
      EXPECT_EQ(f[0], 16384);
      EXPECT_EQ(f[1], -8192);
      for (int c = 2; c < 6; ++c) EXPECT_EQ(f[c], 0);
      ++seen;
    }
  }
  EXPECT_GE(seen, 2000);
  ASSERT_TRUE(server.remove_null_sink("six"));
  bool lost = false;
  for (int pass = 0; pass < 500 && !lost; ++pass) {
    std::uint32_t padding = 0;
    lost = failed(d->padding(padding)) || failed(d->write(frames.data(), 1));
    d->wait(20);
  }
  EXPECT_TRUE(lost) << "the unloaded output fails its stream";
}

}  // namespace
}  // namespace kvvc::playback
