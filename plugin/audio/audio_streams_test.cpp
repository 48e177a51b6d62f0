// The control path's two sound streams and the monitoring device in a real libobs, each stream run
// on one end of a connected socket pair as the session hands it over: "listen" carries OBS's mix of
// a tone of known frequency and level, "return" the flagged sources mixed on OBS's clock.
#include <util/platform.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net.h"
#include "plugin/audio/audio_items.h"
#include "plugin/audio/audio_streams.h"
#include "plugin/audio/audio_test_support.h"
#include "plugin/core/ctl_pairing.h"
#include "plugin/core/obs_compat.h"
#include "receiver/core/json.h"
#include "testing/live_receiver.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/obs/tone_source.h"
#include "testing/temp_dir.h"

namespace {

// One stream: the plug-in's end runs `run` on its own thread, the test reads the other end.
class Stream {
 public:
  template <typename Run>
  explicit Stream(Run run) {
    EXPECT_TRUE(kvos::TcpSocket::pair(&mine_, &theirs_));
    theirs_.set_recv_timeout(10000);
    conn_.socket = &mine_;
    {
      kvplugin::CtlPairing& p = kvplugin::ctl_pairing();
      std::lock_guard<std::mutex> lock(p.mutex);
      conn_.login_generation = p.generation;
    }
    thread_ = std::thread([this, run] {
      run(conn_);
      done_.store(true);
    });
  }
  ~Stream() { end(); }
  // The peer goes away: the stream ends at its next send.
  void end() {
    theirs_.shutdown_both();
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string line() {
    std::string out;
    char c;
    while (theirs_.recv(&c, 1) == 1 && c != '\n') out += c;
    return out;
  }
  bool read(void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      const std::int64_t got = theirs_.recv(p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  kvos::TcpSocket mine_, theirs_;
  kvplugin::CtlConn conn_;
  std::thread thread_;
  std::atomic<bool> done_{false};
};

kvtest::ToneHeard measure(const std::vector<std::int16_t>& lr, int channel, int rate) {
  return kvtest::hear_tone(lr, channel, rate);
}

class AudioStreams : public kvtest::SoundHostTest {
 protected:
  obs_source_t* tone(const char* name, double hz, double amp) {
    const std::string settings = "{\"freq\":" + std::to_string(hz) + ",\"amp\":" + std::to_string(amp) + "}";
    return made_.make(kvtest::kToneKind, name, settings.c_str());
  }
  static void flag(obs_source_t* s, bool on) {
    obs_data_t* ps = obs_source_get_private_settings(s);
    obs_data_set_bool(ps, "kv_return", on);
    obs_data_release(ps);
  }
};

TEST_F(AudioStreams, ListenCarriesTheMixAndTwoListenersShareTheCallback) {
  obs_set_output_source(1, tone("tone 440", 440, 0.5));
  Stream one([](kvplugin::CtlConn& c) { kvaudio::listen_start(c); });
  EXPECT_EQ(one.line(), R"({"t":"listen","rate":48000,"ch":2,"fmt":"s16"})");
  std::vector<std::int16_t> sound(48000 * 2);  // 1 s
  ASSERT_TRUE(one.read(sound.data(), sound.size() * 2));
  // The first rounds may start in silence while the mix fills: measure the second half.
  std::vector<std::int16_t> tail(sound.begin() + 48000, sound.end());
  for (int ch = 0; ch < 2; ++ch) {
    const kvtest::ToneHeard m = measure(tail, ch, 48000);
    EXPECT_NEAR(m.hz, 440, 5) << ch;
    EXPECT_NEAR(m.peak, 0.5 * 32767, 0.05 * 32767) << ch;
  }
  {
    Stream two([](kvplugin::CtlConn& c) { kvaudio::listen_start(c); });
    EXPECT_EQ(two.line(), R"({"t":"listen","rate":48000,"ch":2,"fmt":"s16"})");
    std::vector<std::int16_t> more(4800 * 2);
    ASSERT_TRUE(two.read(more.data(), more.size() * 2));
    EXPECT_EQ(kvaudio::listen_count(), 2);
    EXPECT_TRUE(kvaudio::listen_callback_registered());
    one.end();
    EXPECT_EQ(kvaudio::listen_count(), 1);
    EXPECT_TRUE(kvaudio::listen_callback_registered());
    ASSERT_TRUE(two.read(more.data(), more.size() * 2));
  }
  EXPECT_EQ(kvaudio::listen_count(), 0);
  EXPECT_FALSE(kvaudio::listen_callback_registered());
  EXPECT_GE(host_->find_log("panel: listening to the stream mix"), 0);
  EXPECT_GE(host_->find_log("panel: stopped listening"), 0);
}

// The stream's length is the limit listen_start is given: the control path gives it none, so the
// minute; a run here under a limit of its own (a minute of real time would only wait).
TEST_F(AudioStreams, ListenEndsByItselfAfterSixtySeconds) {
  EXPECT_EQ(kvaudio::kListenMaxNs, 60'000'000'000ll);
  constexpr std::int64_t kLimitNs = 2'000'000'000ll;
  obs_set_output_source(1, tone("tone", 1000, 0.25));
  const std::uint64_t start = os_gettime_ns();
  Stream s([](kvplugin::CtlConn& c) { kvaudio::listen_start(c, kLimitNs); });
  s.line();
  std::vector<char> buffer(65536);
  std::size_t total = 0;
  while (s.read(buffer.data(), 4096)) total += 4096;  // until the stream's end
  s.join();
  const std::int64_t took = static_cast<std::int64_t>(os_gettime_ns() - start);
  EXPECT_GE(took, kLimitNs);
  EXPECT_GT(total, 192000u * kLimitNs / 2'000'000'000ll);  // it kept sending while the peer read
  EXPECT_EQ(kvaudio::listen_count(), 0);
}

// Reads return packets until `frames` sound frames came (keep-alives counted apart).
struct ReturnRead {
  std::vector<std::int16_t> sound;
  std::vector<std::int64_t> times;
  int keep_alives = 0;
};
bool read_return(Stream& s, std::size_t frames, ReturnRead* out, int max_packets = 100000) {
  while (out->sound.size() < frames * 2 && max_packets-- > 0) {
    std::uint8_t h[16];
    if (!s.read(h, 16) || std::memcmp(h, "KVRA", 4) != 0) return false;
    std::int64_t t = 0;
    std::uint32_t n = 0;
    std::memcpy(&t, h + 4, 8);
    std::memcpy(&n, h + 12, 4);
    if (n == 0) {
      ++out->keep_alives;
      continue;
    }
    if (n > 480) return false;
    std::vector<std::int16_t> lr(n * 2);
    if (!s.read(lr.data(), n * 4)) return false;
    out->sound.insert(out->sound.end(), lr.begin(), lr.end());
    out->times.push_back(t);
  }
  return out->sound.size() >= frames * 2;
}

TEST_F(AudioStreams, ReturnSendsFlaggedSoundsAtTheirVolumeOnObsClock) {
  obs_source_t* half = tone("half", 500, 0.5);
  obs_source_t* muted = tone("muted", 2000, 0.9);
  tone("not flagged", 3000, 0.9);
  obs_source_set_volume(half, 0.5f);
  obs_source_set_muted(muted, true);
  flag(muted, true);
  const int log_from = static_cast<int>(host_->log_lines().size());

  Stream s([](kvplugin::CtlConn& c) { kvaudio::return_audio(c); });
  EXPECT_EQ(s.line(), R"({"t":"return","rate":48000,"ch":2,"fmt":"s16","v":1})");
  ASSERT_TRUE(host_->pump_until_log("panel: return audio connected", 10000));
  // Only a muted source flagged: nothing to mix, one keep-alive a second.
  ReturnRead idle;
  std::uint8_t h[16];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(s.read(h, 16));
    EXPECT_EQ(std::memcmp(h, "KVRA\0", 4), 0);
    std::uint32_t n = 1;
    std::memcpy(&n, h + 12, 4);
    EXPECT_EQ(n, 0u);
  }
  // Flagged through the panel's line: the next sync picks it up and says so.
  const std::string id = kvcompat::source_uuid(half);
  kvaudio::audio_set(R"({"t":"audio.set","uuid":")" + id + R"(","ret":true})");
  ASSERT_TRUE(host_->pump_until_log("panel: return audio: 2 sound(s) sent back", 5000));
  EXPECT_GE(host_->find_log("panel: return audio: 1 sound(s) sent back", log_from), 0);
  ReturnRead got;
  ASSERT_TRUE(read_return(s, 48000, &got));
  // Packets of 10 ms at most, each time the one before plus its length on OBS's clock.
  for (std::size_t i = 1; i < got.times.size(); ++i) {
    EXPECT_GT(got.times[i], got.times[i - 1]);
    EXPECT_LE(got.times[i] - got.times[i - 1], 10'000'001);
  }
  EXPECT_LT(std::llabs(got.times.back() - static_cast<std::int64_t>(os_gettime_ns())), 2'000'000'000ll);
  std::vector<std::int16_t> tail(got.sound.end() - 24000 * 2, got.sound.end());
  const kvtest::ToneHeard m = measure(tail, 0, 48000);
  EXPECT_NEAR(m.hz, 500, 5);
  EXPECT_NEAR(m.peak, 0.25 * 32767, 0.03 * 32767);  // half of 0.5; the muted 0.9 adds nothing
  EXPECT_EQ(kvaudio::return_captures(), 2);

  // A second return ends the first within a round and keeps its captures.
  Stream second([](kvplugin::CtlConn& c) { kvaudio::return_audio(c); });
  EXPECT_EQ(second.line(), R"({"t":"return","rate":48000,"ch":2,"fmt":"s16","v":1})");
  s.join();
  EXPECT_TRUE(s.done());
  ReturnRead more;
  ASSERT_TRUE(read_return(second, 4800, &more));
  EXPECT_EQ(kvaudio::return_captures(), 2);
  second.end();
  EXPECT_EQ(kvaudio::return_captures(), 0);
  EXPECT_GE(host_->find_log("panel: return audio disconnected", log_from), 0);
}

// Return sound runs at real time whatever clock a source stamps its sound on: OBS's (a microphone,
// the tone), a timeline of its own that loops (as a media file's), and OBS's own media source
// playing a looping file.
TEST_F(AudioStreams, ReturnRunsAtRealTimeForEverySourceKind) {
  kvtest::TempDir dir;
  const std::string file = dir.file("loop.wav");
  const bool have_file = std::filesystem::exists("/usr/bin/ffmpeg") &&
                         kvtest::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=48000", "-t", "1.5",
                                             "-ac", "2", "-af", "volume=-6dB", file}) == 0;
  static const std::string media_error =
      host_->load_module("/usr/lib/x86_64-linux-gnu/obs-plugins/obs-ffmpeg.so");
  struct Kind {
    const char* what;
    const char* id;
    std::string settings;
  } kinds[] = {
      {"a tone on OBS's clock", kvtest::kToneKind, R"({"freq":500,"amp":0.5})"},
      {"a tone on a looping timeline of its own", kvtest::kToneKind, R"({"freq":500,"amp":0.5,"own_loop_ms":1500})"},
      {"OBS's media source looping a file", "ffmpeg_source",
       R"({"is_local_file":true,"looping":true,"local_file":")" + file + R"("})"},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    if (std::string(k.id) == "ffmpeg_source" && (!have_file || !media_error.empty())) {
      std::fprintf(stderr, "note: no media source row (%s)\n", have_file ? media_error.c_str() : "no ffmpeg");
      continue;
    }
    obs_source_t* source = made_.make(k.id, k.what, k.settings.c_str());
    ASSERT_NE(source, nullptr);
    obs_set_output_source(2, source);
    flag(source, true);
    const int log_from = static_cast<int>(host_->log_lines().size());
    Stream s([](kvplugin::CtlConn& c) { kvaudio::return_audio(c); });
    EXPECT_EQ(s.line(), R"({"t":"return","rate":48000,"ch":2,"fmt":"s16","v":1})");
    ASSERT_TRUE(host_->pump_until(
        [&] { return host_->find_log("panel: return audio: 1 sound(s) sent back", log_from) >= 0; }, 30000));
    ReturnRead start;
    ASSERT_TRUE(read_return(s, 4800, &start)) << "the first 100 ms";
    // From here on the sound that comes is the sound of the time that passes.
    const auto from = std::chrono::steady_clock::now();
    ReturnRead got;
    double seconds = 0;
    while (seconds < 8) {
      ASSERT_TRUE(read_return(s, got.sound.size() / 2 + 480, &got, 1000));
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    }
    const double frames = static_cast<double>(got.sound.size() / 2);
    EXPECT_NEAR(frames / (seconds * 48000), 1.0, 0.01) << frames << " frames in " << seconds << " s";
    std::vector<std::int16_t> tail(got.sound.end() - 24000 * 2, got.sound.end());
    EXPECT_NEAR(measure(tail, 0, 48000).hz, 500, 10);
    s.end();
    flag(source, false);
    obs_set_output_source(2, nullptr);
  }
}

TEST_F(AudioStreams, ReturnToAPeerThatStopsReadingEndsAfterItsSendTimeOut) {
  obs_source_t* loud = tone("loud", 1000, 0.5);
  flag(loud, true);
  Stream s([](kvplugin::CtlConn& c) { kvaudio::return_audio(c); });
  s.line();
  // The peer never reads again: the socket buffers fill, a send waits 2 s and the session ends.
  ASSERT_TRUE(host_->pump_until([&] { return s.done(); }, 120000));
  EXPECT_EQ(kvaudio::return_captures(), 0);
}

TEST_F(AudioStreams, MonitorGetNamesTheDefaultDevice) {
  const kvobsimport::Json reply = kvobsimport::json_parse(kvaudio::monitor_get());
  EXPECT_EQ(reply.member("t").as_string(), "monitor");
  EXPECT_FALSE(reply.member("id").as_string().empty());
  EXPECT_EQ(reply.member("devices").kind, kvobsimport::Json::k_array);
  EXPECT_EQ(kvaudio::monitor_set(R"({"t":"monitor.set","name":"x"})"), R"({"t":"error","why":"which device?"})");
  EXPECT_EQ(kvaudio::monitor_set(R"({"t":"monitor.set","id":""})"), R"({"t":"error","why":"which device?"})");
  EXPECT_EQ(kvaudio::monitor_set(R"({"t":"monitor.set","id":"abc)"), R"({"t":"error","why":"which device?"})");
}

}  // namespace
