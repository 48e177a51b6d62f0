// The playback output against a PulseAudio server the test starts itself: its null sinks are the
// outputs, and their monitors show what was played.
#include "platform/playback_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/sound_capture.h"
#include "platform/unicode.h"
#include "testing/pulse_host.h"
#include "testing/pulse_server.h"
#include "testing/temp_dir.h"

namespace kvvc::playback {
namespace {

const bool kServerSuite = kvtest::pulse_host::server_suite("PlaybackDeviceTest");

class PlaybackDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << server.why();
    env = std::make_unique<kvtest::ScopedEnv>("PULSE_SERVER", server.address());
  }
  // A null sink whose description is its name, which is how the outputs are told apart: an
  // output's id is the sink's name on Linux and an endpoint id the system makes up on Windows.
  bool add_sink(const std::string& name, const std::string& format, int channels, int rate, const std::string& map = "") {
    return server.add_null_sink(name, format, channels, rate, map, name);
  }
  // The id of the output called `name`; `name` itself when none is.
  std::u16string id_of(const std::u16string& name) {
    std::vector<AudioEndpoint> list;
    EXPECT_EQ(list_audio_endpoints(list), k_ok);
    for (const AudioEndpoint& e : list)
      if (e.name == name) return e.id;
    return name;
  }
  // The capture source that records what the output called `name` plays.
  std::unique_ptr<kvos::SoundCapture> monitor_of(const std::string& name) {
    auto system = kvos::sound_capture_system_at(server.address());
    for (const kvos::SoundSource& s : system->capture_sources())
      if (s.description == "Monitor of " + name) return system->open_capture(s.name);
    return nullptr;
  }
  kvtest::PulseServer server;
  std::unique_ptr<kvtest::ScopedEnv> env;
  // Wine's bridge offers every output as 32-bit float, converting for the sink itself.
  const bool bridge = kvtest::pulse_host::float_bridge();
};

TEST_F(PlaybackDeviceTest, OutputsOpenAtTheirOwnFormatOrAreRefused) {
  ASSERT_TRUE(add_sink("stereo", "float32le", 2, 48000));
  ASSERT_TRUE(add_sink("six", "s16le", 6, 44100));
  ASSERT_TRUE(add_sink("mono", "float32le", 1, 48000));
  ASSERT_TRUE(add_sink("eight", "u8", 2, 48000));
  ASSERT_TRUE(add_sink("wide", "float32le", 17, 48000));
  struct Row {
    const char16_t* name;
    HResult hr;
    std::uint32_t rate, channels, bits, mono;
  } rows[] = {
      {u"stereo", k_ok, 48000, 2, 32, 0},
      {u"six", k_ok, 44100, 6, bridge ? 32u : 16u, 0},
      {u"mono", k_ok, 48000, 1, 32, 1},
      // 8-bit samples are no format the output takes, unless a bridge converts them.
      {u"eight", bridge ? k_ok : k_unsupported_format, bridge ? 48000u : 0u, bridge ? 2u : 0u, bridge ? 32u : 0u, 0},
      {u"wide", k_unsupported_format, 0, 0, 0, 0},
      {u"no-such-sink", k_device_invalidated, 0, 0, 0, 0},
  };
  const DeviceFactory open = sound_server_factory();
  for (const Row& r : rows) {
    const std::string what = kvos::utf8_from_utf16(r.name);
    HResult hr = 1;
    std::unique_ptr<Device> d = open(id_of(r.name), &hr);
    EXPECT_EQ(hr, r.hr) << what;
    EXPECT_EQ(d != nullptr, r.hr == k_ok) << what;
    if (!d) continue;
    EXPECT_EQ(d->format().rate, r.rate) << what;
    EXPECT_EQ(d->format().channels, r.channels) << what;
    EXPECT_EQ(d->format().valid_bits, r.bits) << what;
    EXPECT_EQ(d->format().mono, r.mono) << what;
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
  ASSERT_TRUE(add_sink("one", "float32le", 2, 48000));
  ASSERT_TRUE(add_sink("two", "s16le", 2, 44100));
  std::vector<AudioEndpoint> list;
  ASSERT_EQ(list_audio_endpoints(list), k_ok);
  // The bridge's own endpoint for the server's default comes on top.
  ASSERT_EQ(list.size(), bridge ? 3u : 2u);
  int defaults = 0, sinks = 0;
  for (const AudioEndpoint& e : list) {
    EXPECT_FALSE(e.id.empty());
    if (e.name == u"one" || e.name == u"two") {
      ++sinks;
      if (!bridge) {
        EXPECT_EQ(e.id, e.name) << "a sink's name is its id";
      }
    } else {
      EXPECT_TRUE(bridge && e.name == u"PulseAudio") << kvos::utf8_from_utf16(e.name);
    }
    defaults += e.is_default ? 1 : 0;
  }
  EXPECT_EQ(sinks, 2);
  EXPECT_EQ(defaults, 1);
}

TEST_F(PlaybackDeviceTest, AStoppedServerListsNoOutputs) {
  ASSERT_TRUE(add_sink("one", "float32le", 2, 48000));
  std::vector<AudioEndpoint> list;
  ASSERT_EQ(list_audio_endpoints(list), k_ok);
  server.stop();
  list.push_back({});
  EXPECT_EQ(list_audio_endpoints(list), k_fail);
  EXPECT_TRUE(list.empty());
}

TEST_F(PlaybackDeviceTest, WrittenFramesPlayOnTheOutputAndAnUnloadedOneFails) {
  // The speakers in the order a 5.1 output usually has them.
  ASSERT_TRUE(add_sink("six", "s16le", 6, 44100, "front-left,front-right,front-center,lfe,rear-left,rear-right"));
  auto capture = monitor_of("six");
  ASSERT_NE(capture, nullptr);
  HResult hr = 1;
  std::unique_ptr<Device> d = sound_server_factory()(id_of(u"six"), &hr);
  ASSERT_NE(d, nullptr) << hr;
  std::vector<float> frames;
  for (int j = 0; j < 441; ++j) frames.insert(frames.end(), {0.5f, -0.25f});
  // The monitor is read beside the writes: what it hands over once the sound has ended is
  // silence, so a reader that starts afterwards on a busy machine would find little of it.
  // The monitor has left and right in channels 0 and 1, silence in the other four: 16-bit samples,
  // or the bridge's float ones.
  const kvos::SoundFormat recorded = capture->format();
  ASSERT_EQ(recorded.channels, 6);
  ASSERT_TRUE(recorded.is_float ? recorded.bits == 32 : recorded.bits == 16);
  const std::size_t step = 6u * static_cast<std::size_t>(recorded.bits) / 8;
  int seen = 0, read_failures = 0, wrong = 0;
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    kvos::SoundBlock b;
    // Until 2,000 sounding frames came, or a second of reads after the writes ended.
    for (int after = 0; seen < 2000 && after < 50;) {
      if (!writing.load()) ++after;
      if (capture->read(b, 20000) != kvos::kSoundOk) {
        ++read_failures;
        return;
      }
      for (std::size_t k = 0; k + step <= b.size; k += step) {
        double f[6];
        for (int c = 0; c < 6; ++c) f[c] = kvtest::captured_sample(recorded, b.data + k, c);
        if (f[0] == 0 && f[1] == 0) continue;
        // 16384 and -8192 in 16 bits
        if (f[0] != 0.5 || f[1] != -0.25 || f[2] != 0 || f[3] != 0 || f[4] != 0 || f[5] != 0) ++wrong;
        ++seen;
      }
    }
  });
  // A failed write below returns from the test: the reader ends a second later and is joined.
  struct Joined {
    std::thread& t;
    std::atomic<bool>& writing;
    ~Joined() {
      writing.store(false);
      if (t.joinable()) t.join();
    }
  } joined{reader, writing};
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
  writing.store(false);
  reader.join();
  double position = 0;
  std::uint64_t at = 0;
  ASSERT_EQ(d->position(position, at), k_ok);
  EXPECT_GT(position, 0.0);
  EXPECT_GT(at, 0u);
  EXPECT_EQ(read_failures, 0);
  EXPECT_EQ(wrong, 0) << "frames that are not the written left and right in channels 0 and 1";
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
