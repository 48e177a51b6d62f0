// Sound capture against a PulseAudio server the test starts itself (null sinks' monitors as the
// sources), so nothing depends on the machine's own sound.
#include "platform/sound_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/clock.h"
#include "testing/pulse_host.h"
#include "testing/pulse_server.h"

namespace kvos {
namespace {

const bool kServerSuite = kvtest::pulse_host::server_suite("SoundCaptureTest");

// GoogleTest builds a new fixture object for each test, so the server and system members are never
// carried over from one test to the next.
class SoundCaptureTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, which is why the tests use the
  // system without checking it for null.
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << server.why();
    system = sound_capture_system_at(server.address());
  }
  // The result points into the caller's list, so it is valid only while that list lives unchanged;
  // null when no source has the name.
  const SoundSource* find(const std::vector<SoundSource>& list, const std::string& name) {
    for (const auto& s : list)
      if (s.name == name) return &s;
    return nullptr;
  }
  // The source that records the null sink `name` (made with its name as its description).
  const SoundSource* monitor_of(const std::vector<SoundSource>& list, const std::string& name) {
    for (const auto& s : list)
      if (s.description == "Monitor of " + name) return &s;
    return nullptr;
  }
  // The source's name is taken from the listing, found by its description, so callers need not
  // know how the server names a monitor. A missing monitor is recorded as a failure with the
  // descriptions that were seen, and null is returned because fatal assertions cannot be used in a
  // function that returns a value. Callers must check for null, which also covers a failed open.
  std::unique_ptr<SoundCapture> open_monitor(const std::string& name) {
    const auto list = system->capture_sources();
    const SoundSource* s = monitor_of(list, name);
    if (!s) {
      std::string seen;
      for (const auto& each : list) seen += " '" + each.description + "'";
      ADD_FAILURE() << "no monitor of " << name << " among:" << seen;
      return nullptr;
    }
    return system->open_capture(s->name);
  }
  // Reads and drops blocks until a read waits `ms` without one (bounded).
  void drain(SoundCapture& c, int ms) {
    SoundBlock b;
    // Any result but kSoundOk ends the loop, failure and interruption included; the cap of 2000
    // reads stops a source that never falls quiet from holding the test forever.
    for (int i = 0; i < 2000 && c.read(b, ms) == kSoundOk; ++i) {
    }
  }
  kvtest::PulseServer server;
  // Declared after the server so that it is destroyed first, while the server object still exists.
  std::unique_ptr<SoundCaptureSystem> system;
};

TEST_F(SoundCaptureTest, ListsEverySourceWithItsFormat) {
  ASSERT_TRUE(server.add_null_sink("flt", "float32le", 2, 48000, "", "flt"));
  ASSERT_TRUE(server.add_null_sink("six", "s16le", 6, 44100, "", "six"));
  const auto list = system->capture_sources();
  struct Want {
    const char* name;
    int bits, channels, rate;
  } want[] = {{"flt", 32, 2, 48000}, {"six", kvtest::pulse_host::float_bridge() ? 32 : 16, 6, 44100}};
  for (const Want& w : want) {
    const SoundSource* s = monitor_of(list, w.name);
    ASSERT_NE(s, nullptr) << w.name;
    EXPECT_FALSE(s->name.empty());
    EXPECT_EQ(s->format.bits, w.bits) << w.name;
    // Among the formats expected here only the float ones are 32 bits wide, so the width alone
    // decides this flag.
    EXPECT_EQ(s->format.is_float, w.bits == 32) << w.name;
    EXPECT_TRUE(s->format.packed_le) << w.name;
    EXPECT_EQ(s->format.channels, w.channels) << w.name;
    EXPECT_EQ(s->format.rate, w.rate) << w.name;
    EXPECT_NE(system->open_capture(s->name), nullptr) << w.name;
  }
  EXPECT_EQ(system->open_capture("no.such.source"), nullptr);
  // An empty name must be refused like an unknown one, not taken as a request for some default
  // source.
  EXPECT_EQ(system->open_capture(""), nullptr);
}

TEST_F(SoundCaptureTest, ListsSourcesWithTheirDevicesAndFormats) {
  ASSERT_TRUE(server.add_null_sink("six", "s24le", 6, 44100));
  ASSERT_TRUE(server.add_null_sink("flt", "float32le", 2, 48000));
  ASSERT_TRUE(server.add_null_sink("eight", "u8", 1, 8000));
  ASSERT_TRUE(server.set_source_properties(
      "six.monitor", {"sysfs.path=/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.2/sound/card1",
                      "device.bus_path=pci-0000:00:14.0-usb-0:2:1.2"}));
  const auto list = system->capture_sources();
  // The count is exact, so a source beyond the three monitors made above fails the test.
  ASSERT_EQ(list.size(), 3u);
  struct Want {
    const char* name;
    bool is_float;
    int bits;
    bool packed_le;
    int channels, rate;
  } want[] = {{"six.monitor", false, 24, true, 6, 44100},
              {"flt.monitor", true, 32, true, 2, 48000},
              {"eight.monitor", false, 8, true, 1, 8000}};
  for (const Want& w : want) {
    const SoundSource* s = find(list, w.name);
    ASSERT_NE(s, nullptr) << w.name;
    EXPECT_TRUE(s->monitor);
    EXPECT_EQ(s->format.is_float, w.is_float) << w.name;
    EXPECT_EQ(s->format.bits, w.bits) << w.name;
    EXPECT_EQ(s->format.packed_le, w.packed_le) << w.name;
    EXPECT_EQ(s->format.channels, w.channels) << w.name;
    EXPECT_EQ(s->format.rate, w.rate) << w.name;
  }
  // The lookup cannot give null here, since the loop above has already asserted that each of these
  // names is listed.
  EXPECT_EQ(find(list, "six.monitor")->sysfs_path, "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.2/sound/card1");
  EXPECT_EQ(find(list, "six.monitor")->bus_path, "pci-0000:00:14.0-usb-0:2:1.2");
  EXPECT_EQ(find(list, "flt.monitor")->sysfs_path, "");

  EXPECT_EQ(system->open_capture("no.such.source"), nullptr);
  // A server that isn't there: nothing listed, nothing opened, no wait beyond the refused connection.
  auto none = sound_capture_system_at("unix:" + server.address().substr(5) + ".gone");
  EXPECT_TRUE(none->capture_sources().empty());
  EXPECT_EQ(none->open_capture("six.monitor"), nullptr);
}

TEST_F(SoundCaptureTest, RecordsTheSourceInItsOwnFormatOnTheMonotonicClock) {
  ASSERT_TRUE(server.add_null_sink("dg", "s16le", 2, 48000, "", "dg"));
  auto c = open_monitor("dg");
  ASSERT_NE(c, nullptr);
  // The sink's 16-bit samples, or the bridge's float ones.
  EXPECT_EQ(c->format().bits, kvtest::pulse_host::float_bridge() ? 32 : 16);
  EXPECT_EQ(c->format().channels, 2);
  // Bytes in one stereo frame: 2 * 16 / 8 = 4 for 16-bit samples, 2 * 32 / 8 = 8 for float ones.
  const std::size_t step = 2u * static_cast<std::size_t>(c->format().bits) / 8;
  std::string frames;
  // Three seconds of one constant frame. The channels differ in size and sign, so swapped channels
  // or a read that starts mid-frame would show up in the comparisons below.
  for (int i = 0; i < 48000 * 3; ++i) {
    const std::int16_t f[2] = {1234, -4321};
    frames.append(reinterpret_cast<const char*>(f), sizeof f);
  }
  ASSERT_TRUE(server.play("dg", "s16le", 2, 48000, frames));
  int seen = 0;
  std::int64_t prev = 0;
  SoundBlock b;
  // Ends after 4800 matching frames, a tenth of a second at 48000 Hz; the limit on reads bounds
  // the wait if the sound never arrives.
  for (int reads = 0; reads < 3000 && seen < 4800; ++reads) {
    ASSERT_EQ(c->read(b, 20000), kSoundOk);
    // Blocks must hold whole frames, or the walk below would read past the end of the last one.
    ASSERT_EQ(b.size % step, 0u);
    // Taken after the read returns, so a block's first sample cannot be later than this; the
    // checks also allow it at most five seconds of age and no step backwards.
    const auto now = static_cast<std::int64_t>(system_clock().mono_ns());
    EXPECT_LE(b.time_ns, now);
    EXPECT_GT(b.time_ns, now - 5'000'000'000ll);
    EXPECT_GE(b.time_ns, prev);
    prev = b.time_ns;
    for (std::size_t k = 0; k < b.size; k += step) {
      const double f[2] = {kvtest::captured_sample(c->format(), b.data + k, 0),
                           kvtest::captured_sample(c->format(), b.data + k, 1)};
      if (f[0] == 0 && f[1] == 0) continue;  // the silence around the played sound
      // Exact comparison holds because dividing by 32768, a power of two, leaves a value that both
      // float and double represent without rounding.
      ASSERT_EQ(f[0], 1234 / 32768.0);
      ASSERT_EQ(f[1], -4321 / 32768.0);
      ++seen;
    }
  }
  EXPECT_GE(seen, 4800);
}

TEST_F(SoundCaptureTest, InterruptEndsABlockedRead) {
  ASSERT_TRUE(server.add_null_sink("dg", "s16le", 2, 48000, "", "dg"));
  auto c = open_monitor("dg");
  ASSERT_NE(c, nullptr);
  SoundBlock b;
  // Shows that the stream delivers before the sink is suspended, so the later timeout comes from
  // the suspension.
  ASSERT_EQ(c->read(b, 20000), kSoundOk);
  // A suspended sink's monitor gives nothing: reads wait.
  ASSERT_TRUE(server.suspend_sink("dg", true));
  // Blocks captured before the suspension may still be queued, and would otherwise satisfy the
  // reads that are meant to wait.
  drain(*c, 300);
  EXPECT_EQ(c->read(b, 100), kSoundTimeout);
  // 99 is none of the read results, so it cannot be mistaken for one.
  std::atomic<int> result{99};
  std::thread reader([&] { result = c->read(b, 600000); });
  // This may run before the reader has entered its read or while it waits; the result must be the
  // same, because an interrupt also holds for later reads.
  c->interrupt();
  reader.join();
  EXPECT_EQ(result.load(), kSoundInterrupted);
  EXPECT_EQ(c->read(b, 600000), kSoundInterrupted);  // and every later read
}

TEST_F(SoundCaptureTest, AStoppedServerEndsTheStream) {
  ASSERT_TRUE(server.add_null_sink("dg", "s16le", 2, 48000, "", "dg"));
  auto d = open_monitor("dg");
  ASSERT_NE(d, nullptr);
  SoundBlock b;
  ASSERT_EQ(d->read(b, 20000), kSoundOk);
  server.stop();
  int r = kSoundOk;
  // Blocks already on their way may still be read after the stop, so reading goes on until the
  // first other result. A timeout ends the loop too, and then fails the check below.
  for (int i = 0; i < 5000 && r == kSoundOk; ++i) r = d->read(b, 20000);
  EXPECT_EQ(r, kSoundFailed);
}

}  // namespace
}  // namespace kvos
