// The capture threads and the supervisor over the V4L2 driver's code and the stand-in device.
#include "plugin/dongle/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "plugin/dongle/devices.h"
#include "plugin/dongle/dongle_util.h"
#include "testing/pulse_server.h"
#include "testing/video_capture_standin.h"

namespace kvdongle {
namespace {

// Guards both g_lines and the fixture's states, which the engine's threads fill while the test
// body waits on g_cv. The predicates below run with it held, so they read the vectors directly and
// must not call a helper that locks it again.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<std::string> g_lines;
void keep_line(const char* line) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.emplace_back(line);
  g_cv.notify_all();
}

class DongleEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    set_dongle_log_sink(keep_line);
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.clear();
  }
  void TearDown() override {
    // Stopping comes first because it joins the engine's threads. After that no callback can write
    // to states, which is destroyed before the engine since it is declared after it.
    engine.stop();
    set_dongle_log_sink(nullptr);
  }

  static const std::vector<std::string>& pictures(const std::string& pix_fmt) {
    static std::map<std::string, std::vector<std::string>> made;
    // The cache is shared by the tests of one process, so ffmpeg runs once for each key. An empty
    // result is tried again at the next call. References handed out stay valid because adding to a
    // std::map does not move its entries.
    auto& p = made[pix_fmt];
    const bool black = pix_fmt == "yuvj422p-black";
    // The key "yuvj422p-black" is not a pixel format: it is encoded as yuvj422p with the black
    // flag set, and kept apart from the normal yuvj422p pictures.
    if (p.empty()) p = kvtest::ffmpeg_jpegs(320, 180, 12, black ? "yuvj422p" : pix_fmt, black);
    return p;
  }
  // The port number makes up the whole identity: port 2 gives /dev/video2, the USB device usb1/1-2
  // and the interface 1-2/1-2:1.0. Card name and mode are the same for every port, so two of these
  // differ only by where they are plugged in.
  static kvtest::StandInDevice dongle(int port, kvtest::StandInScript script, const std::string& pix_fmt = "yuvj422p") {
    kvtest::StandInDevice d;
    d.path = "/dev/video" + std::to_string(port);
    d.usb_path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
    d.sysfs_path = d.usb_path + "/1-" + std::to_string(port) + ":1.0";
    d.card = "USB Video";
    // The mode says 1920x1080 although the pictures are encoded at 320x180. The first picture line
    // is expected to show the mode's size.
    d.modes = {{kvos::kFourccMjpeg, 1920, 1080, 60, 1}};
    d.pictures = pix_fmt == "black" ? pictures("yuvj422p-black") : pictures(pix_fmt);
    d.script = std::move(script);
    return d;
  }
  // Call this before start(): the engine's threads use both callbacks, and replacing a
  // std::function while another thread reads it is a data race.
  void use_standin() {
    engine.list_devices = [this] { return kvd_list_capture_devices(v4l2, false); };
    engine.on_state = [this](const std::string& s) {
      std::lock_guard<std::mutex> lock(g_mu);
      states.push_back(s);
      g_cv.notify_all();
    };
  }
  // Searches the lines kept so far as well as new ones, so a line logged before the call counts
  // too. rfind with position 0 matches only at the start of a line. False means the timeout
  // passed.
  bool wait_line(const std::string& prefix, int timeout_ms = 30000) {
    std::unique_lock<std::mutex> lock(g_mu);
    return g_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const auto& l : g_lines)
        if (l.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  // Gives the first match, not the latest, and an empty string when there is none; a test can
  // compare with "" to show that a line was never logged.
  std::string line_with(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(g_mu);
    for (const auto& l : g_lines)
      if (l.rfind(prefix, 0) == 0) return l;
    return {};
  }
  // Entries before index after are ignored, so a wait can ask for a state reported since a known
  // moment. Without it an earlier "ok" would end the wait at once.
  bool wait_state(const std::string& s, std::size_t after = 0, int timeout_ms = 30000) {
    std::unique_lock<std::mutex> lock(g_mu);
    return g_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (std::size_t i = after; i < states.size(); ++i)
        if (states[i] == s) return true;
      return false;
    });
  }
  std::size_t state_count() {
    std::lock_guard<std::mutex> lock(g_mu);
    return states.size();
  }
  KvdDeviceSpec spec(std::size_t i = 0) {
    auto list = kvd_list_capture_devices(v4l2, false);
    EXPECT_GT(list.size(), i);
    // EXPECT_GT does not leave the function, so a short list yields an empty spec here instead of
    // an index past the end.
    return list.size() > i ? list[i] : KvdDeviceSpec{};
  }

  // Starts on the first listed dongle and waits until it was lost and the supervisor has taken the
  // devices present at the loss (it does so before its first attempt to open the dongle again).
  KvdDeviceSpec start_and_lose() {
    use_standin();
    const KvdDeviceSpec first = spec(0);
    EXPECT_TRUE(engine.start(first));
    // Read after start() returned, so the opens made by the listing and by the start are already
    // in the number, and a higher one comes from later.
    const int tried = v4l2.open_attempts("/dev/video2");
    EXPECT_TRUE(wait_state("unplugged"));
    EXPECT_TRUE(v4l2.wait_for([&] { return v4l2.open_attempts("/dev/video2") > tried; }));
    return first;
  }
  // Pictures come on a 60 Hz grid, cycling through the 12 made ones, and the device is lost at
  // picture number at. With 40 that is 40 x 16,666,667 ns, about 667 ms after the script's start.
  static kvtest::StandInScript lost_at(std::int64_t at) {
    return [at](std::int64_t n, kvtest::StandInStep& s) {
      s.at_ns = n * 16'666'667;
      s.picture = static_cast<int>(n % 12);
      s.unplug = n == at;
      return true;
    };
  }

  // Declared before the engine so that it is destroyed after it: the engine's open device and
  // list_devices both lead back to this object.
  kvtest::StandInVideoCapture v4l2;
  KvdEngine engine;
  std::vector<std::string> states;
};

TEST_F(DongleEngine, FirstPictureLineWithItsChroma) {
  for (const auto& [pix_fmt, chroma] : {std::pair{"yuvj422p", "4:2:2"}, {"yuvj420p", "4:2:0"}}) {
    ASSERT_EQ(pictures(pix_fmt).size(), 12u) << "ffmpeg made no pictures";
    kvtest::StandInVideoCapture one;
    one.plug(dongle(2, kvtest::steady_script(60, 12), pix_fmt));
    {
      std::lock_guard<std::mutex> lock(g_mu);
      // The second pass would otherwise find the first pass's picture line at once and check the
      // wrong chroma.
      g_lines.clear();
    }
    ASSERT_TRUE(engine.start(kvd_list_capture_devices(one, false).at(0)));
    ASSERT_TRUE(wait_line("dongle first picture: "));
    const std::string line = line_with("dongle first picture: ");
    EXPECT_EQ(line.rfind(std::string("dongle first picture: 1920x1080, JPEG chroma ") + chroma +
                             ", timestamp - PC clock = ", 0), 0u) << line;
    EXPECT_EQ(line.find("NOT the PC clock"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 12), " (D-04/D-07)") << line;
    engine.stop();
  }
  EXPECT_TRUE(wait_line("dongle mode chosen: 1920x1080 MJPG 60/1 = 60.000 fps"));
}

TEST_F(DongleEngine, TimestampsFarOffTheClockUseArrivalTimes) {
  // The last argument shifts the timestamps 5 s away from the clock.
  v4l2.plug(dongle(2, kvtest::steady_script(60, 12, 5'000'000'000ll)));
  use_standin();
  ASSERT_TRUE(engine.start(spec()));
  ASSERT_TRUE(wait_line("dongle first picture: "));
  const std::string line = line_with("dongle first picture: ");
  EXPECT_NE(line.find(": NOT the PC clock, using arrival time (D-04/D-07)"), std::string::npos) << line;
  // Pictures shown and paced on arrival times.
  ASSERT_TRUE(v4l2.wait_for([&] {
    std::lock_guard<std::mutex> lock(engine.state_mutex);
    // lateness_ns starts at -1, so a value of 0 or more shows that the output step has measured
    // one.
    return engine.pacer.stats().shown >= 10 && engine.lateness_ns >= 0;
  }));
  std::lock_guard<std::mutex> lock(engine.state_mutex);
  // Pacing on the shifted timestamps would put the 5 s shift into this number; on arrival times it
  // stays under 1 s.
  EXPECT_LT(engine.lateness_ns, 1e9);
}

TEST_F(DongleEngine, UnplugReportsUnpluggedAndTheSamePortReopens) {
  v4l2.plug(dongle(2, lost_at(40)));
  use_standin();
  // The engine outlives this body (the fixture stops it), and its pacing thread calls on_frame, so
  // the count is shared rather than a local the thread could write after the body returned.
  auto frames = std::make_shared<std::atomic<int>>(0);
  engine.on_frame = [frames](std::int64_t, const std::uint8_t*, std::uint64_t) { ++*frames; };
  ASSERT_TRUE(engine.start(spec()));
  ASSERT_TRUE(wait_state("unplugged"));
  // Plugged back into the same port: reopened, and "ok" at the next watching pass.
  const std::size_t mark = state_count();
  v4l2.plug(dongle(2, kvtest::steady_script(60, 12)));
  // Only states from index mark on count. If "unplugged" was the single entry, mark is 1 and the
  // wait needs an "ok" reported after it.
  ASSERT_TRUE(wait_state("ok", mark));
  std::lock_guard<std::mutex> lock(engine.state_mutex);
  EXPECT_EQ(engine.reconnects, 1);
  EXPECT_FALSE(engine.moved_port);
  // Same port, same sysfs path, so the id is the one the engine started with.
  EXPECT_EQ(engine.device_id, kvd_device_id("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0"));
  EXPECT_GT(frames->load(), 0);  // the CPU path got its due pictures
}

// The dongle in port 3 looks the same but was there at the loss, so it can't be the lost one come
// back. Port 5 appears afterwards and is the single new candidate.
TEST_F(DongleEngine, AMoveToAnotherPortIsAdoptedOnlyAsTheOneNewCandidate) {
  v4l2.plug(dongle(2, lost_at(30)));
  v4l2.plug(dongle(3, kvtest::steady_script(60, 12)));  // an identical dongle already present
  const KvdDeviceSpec first = start_and_lose();
  engine.devices_changed = true;
  v4l2.plug(dongle(5, kvtest::steady_script(60, 12)));
  ASSERT_TRUE(wait_line("dongle back in another USB port ("));
  const std::string moved = kvd_device_id("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0");
  EXPECT_EQ(line_with("dongle back in another USB port ("),
            "dongle back in another USB port (" + first.id + " -> " + moved + "): opened with the same settings");
  // Skips the first reported state, so an "ok" at index 0, from before the loss, could not satisfy
  // the wait.
  ASSERT_TRUE(wait_state("ok", 1));
  std::lock_guard<std::mutex> lock(engine.state_mutex);
  EXPECT_TRUE(engine.moved_port);
  EXPECT_EQ(engine.device_id, moved);
  // Ports 3 and 5: the lost port 2 has to be gone from the engine's own list as well.
  EXPECT_EQ(engine.devices_copy().size(), 2u);
}

TEST_F(DongleEngine, TwoNewIdenticalDonglesAreNeitherAdopted) {
  v4l2.plug(dongle(2, lost_at(20)));
  const KvdDeviceSpec first = start_and_lose();
  // Taken before the two dongles are plugged in. With both nodes opened by each listing, six more
  // opens stand for about three looks.
  const int opens = v4l2.opens();
  v4l2.plug(dongle(5, kvtest::steady_script(60, 12)));
  v4l2.plug(dongle(6, kvtest::steady_script(60, 12)));
  engine.devices_changed = true;
  // Every fourth attempt looks for the dongle elsewhere; let it look a few times (the listing opens
  // each node, so the opens count shows the looks).
  ASSERT_TRUE(v4l2.wait_for([&] { return v4l2.opens() >= opens + 6; }));
  EXPECT_EQ(line_with("dongle back in another USB port"), "");
  std::lock_guard<std::mutex> lock(engine.state_mutex);
  EXPECT_EQ(engine.device_id, first.id);
  // Two equal candidates give no way to tell which one is the lost dongle, so the engine keeps the
  // old id and goes on waiting.
  EXPECT_EQ(engine.state, "unplugged");
}

TEST_F(DongleEngine, NoSignalWithoutCompletePictures) {
  auto d = dongle(2, kvtest::steady_script(60, 12));
  // d holds its own copy of the pictures, so cutting the last two bytes leaves the cached ones
  // whole for other tests.
  for (auto& p : d.pictures) p.resize(p.size() - 2);  // no FFD9
  v4l2.plug(d);
  use_standin();
  ASSERT_TRUE(engine.start(spec()));
  ASSERT_TRUE(wait_state("no_signal"));
  std::lock_guard<std::mutex> lock(engine.state_mutex);
  EXPECT_GT(engine.pacer.stats().incomplete, 0);
  // Incomplete pictures are counted but never shown, which is what separates "no_signal" from the
  // black picture case below.
  EXPECT_EQ(engine.pacer.stats().shown, 0);
}

TEST_F(DongleEngine, NoPictureAfterBlackAndSilence) {
  ASSERT_FALSE(pictures("yuvj422p-black").empty());
  v4l2.plug(dongle(2, kvtest::steady_script(60, 12), "black"));
  use_standin();
  ASSERT_TRUE(engine.start(spec()));
  ASSERT_TRUE(wait_state("no_picture"));
  EXPECT_TRUE(wait_line("dongle: no sound from the dongle (its sound device isn't giving any)"));
  std::lock_guard<std::mutex> lock(engine.state_mutex);
  EXPECT_GT(engine.pacer.stats().shown, 0);  // pictures keep coming: not "no_signal"
}

// Each round loses the device at picture 0 to 3, at most 3 ms in, and stops straight away, so that
// stop() lands at varying points of the loss and the reopen. Round 6 loses it at 2 ms and leaves
// it away; round 7 loses it at 3 ms and plugs it back, so a reopen can succeed while stopping.
TEST_F(DongleEngine, StopRacesAReopen) {
  use_standin();
  for (int round = 0; round < 1000; ++round) {
    kvtest::StandInVideoCapture local;
    local.plug(dongle(2, [round](std::int64_t n, kvtest::StandInStep& s) {
      s.at_ns = n * 1'000'000;
      s.unplug = n == round % 4;
      return true;
    }));
    auto list = kvd_list_capture_devices(local, false);
    ASSERT_EQ(list.size(), 1u);
    // Replaces the listing from use_standin(), because each round has its own set of devices.
    engine.list_devices = [&local] { return kvd_list_capture_devices(local, false); };
    ASSERT_TRUE(engine.start(list[0])) << round;
    if (round % 2) local.plug(dongle(2, kvtest::steady_script(1000, 12)));
    engine.stop();
    EXPECT_FALSE(engine.running.load());
  }
}

// A source's destroy (OBS's destroy thread) and the module's unload may stop the engine at once.
TEST_F(DongleEngine, TwoThreadsStopAtOnce) {
  v4l2.plug(dongle(2, kvtest::steady_script(60, 12)));
  use_standin();
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(engine.start(spec()));
    // Both calls must return and leave the engine stopped, whichever gets there first. The start()
    // of the next round shows that it can still be used afterwards.
    std::thread other([&] { engine.stop(); });
    engine.stop();
    other.join();
    EXPECT_FALSE(engine.running.load());
  }
}

}  // namespace
}  // namespace kvdongle

namespace kvdongle {
namespace {

// The sound half: the V4L2 driver's own picture operations, with sound blocks played from a script
// (the sound device's stand-in) through the same driver table.
struct SoundBlock {
  std::int64_t at_ns;     // when it arrives, from the open
  std::int64_t stamp_ns;  // its timestamp minus its arrival
  std::int32_t rate;
  // Fills every sample of the block, in both channels.
  std::int16_t value;
};

// The handle behind the scripted driver table. It is made at open, owns the real driver's handle
// in video, and is freed in sound_close(). mu guards interrupted and the position in the script.
struct ScriptedSound {
  void* video = nullptr;
  std::vector<SoundBlock> blocks;
  std::size_t next = 0;
  std::int64_t start_ns = 0;
  // Lent to the reader through kvd_sound, so a block's samples hold only until the next read
  // refills this buffer.
  std::vector<std::int16_t> samples;
  std::mutex mu;
  std::condition_variable cv;
  bool interrupted = false;
};

// h is the wrapper, so each picture operation has to pass on the inner video handle; the V4L2
// driver would misread a ScriptedSound.
int sound_info(void* h, kvd_info* out) { return kvd_capture_driver.info(static_cast<ScriptedSound*>(h)->video, out); }
int sound_list_modes(void* h, kvd_mode* out, int max) {
  return kvd_capture_driver.list_modes(static_cast<ScriptedSound*>(h)->video, out, max);
}
int sound_set_mode(void* h, const kvd_mode* m) { return kvd_capture_driver.set_mode(static_cast<ScriptedSound*>(h)->video, m); }
int sound_read_video(void* h, kvd_frame* f) { return kvd_capture_driver.read_video(static_cast<ScriptedSound*>(h)->video, f); }
int sound_read_sound(void* h, kvd_sound* out) {
  auto* s = static_cast<ScriptedSound*>(h);
  std::unique_lock<std::mutex> lock(s->mu);
  if (s->next >= s->blocks.size()) {
    // A finished script acts like a source gone silent: the read blocks until the interrupt and
    // then fails, so the sound thread stays in its read until stop() wakes it.
    s->cv.wait(lock, [&] { return s->interrupted; });
    return -1;
  }
  const SoundBlock b = s->blocks[s->next];
  // Puts the block's time back on steady_clock, which relies on now_ns() counting from that
  // clock's epoch.
  const auto due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(s->start_ns + b.at_ns));
  // True only when interrupted; reaching the due time gives false and the block is delivered.
  if (s->cv.wait_until(lock, due, [&] { return s->interrupted; })) return -1;
  ++s->next;
  // 48000 Hz gives 480 frames and 44100 Hz gives 441, the counts the first sound lines are checked
  // for.
  const int frames = b.rate / 100;  // 10 ms
  s->samples.assign(static_cast<std::size_t>(frames) * 2, b.value);
  out->samples = s->samples.data();
  out->frames = frames;
  out->channels = 2;
  out->rate = b.rate;
  // A stamp_ns of 0 claims the exact scheduled time, free of wake-up jitter; 5,000,000,000 claims
  // a time 5 s after the arrival.
  out->time_ns = s->start_ns + b.at_ns + b.stamp_ns;
  return 0;
}
void sound_close(void* h) {
  auto* s = static_cast<ScriptedSound*>(h);
  kvd_capture_driver.close(s->video);
  delete s;
}
void sound_interrupt(void* h) {
  auto* s = static_cast<ScriptedSound*>(h);
  kvd_capture_driver.interrupt(s->video);
  std::lock_guard<std::mutex> lock(s->mu);
  // Set under the lock, so a read between checking the flag and going to sleep can't miss the
  // wake-up. It is never cleared: a later read on this handle fails as well.
  s->interrupted = true;
  s->cv.notify_all();
}
// The entries are matched by position, so their order has to follow the fields of kvd_driver.
const kvd_driver kScriptedSoundDriver = {"v4l2+script", sound_info,  sound_list_modes, sound_set_mode, sound_read_video,
                                         sound_read_sound,       sound_close, sound_interrupt};

class DongleSoundThread : public DongleEngine {
 protected:
  // The listed dongle with its sound played from `blocks`.
  KvdDeviceSpec with_sound(std::vector<SoundBlock> blocks) {
    KvdDeviceSpec s = spec(0);
    auto inner = s.open_device;
    // Copies inner and blocks because the spec outlives this call. Every open makes a new
    // ScriptedSound, so a reopen would play the script from its first block.
    s.open_device = [inner, blocks](kvd_device& out) {
      kvd_device video;
      // Nothing has been allocated yet, so a failed open leaves nothing to free.
      if (inner(video) != 0) return -3;
      auto* h = new ScriptedSound;
      h->video = video.handle;
      h->blocks = blocks;
      h->start_ns = KvdEngine::now_ns();
      out = {&kScriptedSoundDriver, h};
      return 0;
    };
    return s;
  }
  void TearDown() override {
    // The engine stops first, because its sound thread could still set the rate. The rate is
    // global to the process and would otherwise carry 44100 into the next test.
    DongleEngine::TearDown();
    dongle_sound_rate() = 48000;
  }
  struct Out {
    std::int64_t t;
    std::int32_t frames;
    double lateness;
    std::int64_t shown;
  };
  std::mutex out_mu;
  std::vector<Out> outs;
  void keep_sound() {
    // Called under the engine's state mutex: the pacer and lateness can be read as they are.
    engine.on_sound = [this](std::int64_t t, const std::int16_t*, std::int32_t frames) {
      // Taken while the engine holds state_mutex, so the order is state_mutex, then out_mu. Code
      // holding out_mu must not lock state_mutex, or the two threads could deadlock.
      std::lock_guard<std::mutex> lock(out_mu);
      outs.push_back({t, frames, engine.lateness_ns, engine.pacer.stats().shown});
    };
  }
  std::size_t out_count() {
    std::lock_guard<std::mutex> lock(out_mu);
    return outs.size();
  }
};

// Block i arrives at from_ns + i x 10 ms: 30 blocks from 0 arrive at 0, 10 and so on up to 290 ms.
std::vector<SoundBlock> steady_sound(int count, std::int64_t from_ns, std::int32_t rate = 48000,
                                     std::int64_t stamp = 0) {
  std::vector<SoundBlock> v;
  for (int i = 0; i < count; ++i) v.push_back({from_ns + i * 10'000'000ll, stamp, rate, 8000});
  return v;
}

TEST_F(DongleSoundThread, HandedOnAfterTheFirstPictureLateByLatenessAndOffset) {
  v4l2.plug(dongle(2, kvtest::steady_script(60, 12)));
  use_standin();
  keep_sound();
  // Set before start(), while no engine thread is running to read it.
  engine.sound_offset_ms = 100;
  const std::vector<SoundBlock> blocks = steady_sound(150, 0);
  ASSERT_TRUE(engine.start(with_sound(blocks)));
  ASSERT_TRUE(v4l2.wait_for([&] { return out_count() >= 100; }));
  engine.stop();
  EXPECT_TRUE(wait_line("dongle first sound: 48000 Hz, 2 ch, 480 frames, timestamp - PC clock = "));
  std::lock_guard<std::mutex> lock(out_mu);
  // Block k's time is open + k x 10 ms (a straight line, so the fit gives it back exactly).
  const std::int64_t first_block = outs.front().t - std::llround(100e6 + outs.front().lateness);
  for (const Out& o : outs) {
    EXPECT_GT(o.shown, 0);
    EXPECT_GE(o.lateness, 0);
    // Takes off the 100 ms offset and the lateness seen in the same callback, which leaves the
    // block's own time. It is rounded as one sum, since the check below allows not even 1 ns of
    // difference.
    const std::int64_t block = o.t - std::llround(100e6 + o.lateness);
    EXPECT_EQ((block - first_block) % 10'000'000ll, 0) << block - first_block;
  }
}

TEST_F(DongleSoundThread, AGapRestartsTheFitAndARateChangeIsFollowed) {
  v4l2.plug(dongle(2, kvtest::steady_script(60, 12)));
  use_standin();
  keep_sound();
  std::vector<SoundBlock> blocks = steady_sound(30, 0);
  // The first batch ends with the block at 290 ms and this one begins at 700 ms, a step of 410 ms
  // where 10 ms is usual.
  for (const SoundBlock& b : steady_sound(30, 30 * 10'000'000ll + 400'000'000ll)) blocks.push_back(b);  // 400 ms gap
  // Begins at 1100 ms, after the block at 990 ms, and changes the rate to 44100 Hz.
  for (const SoundBlock& b : steady_sound(30, 70 * 10'000'000ll + 400'000'000ll, 44100)) blocks.push_back(b);
  ASSERT_TRUE(engine.start(with_sound(blocks)));
  ASSERT_TRUE(v4l2.wait_for([&] {
    std::lock_guard<std::mutex> lock(g_mu);
    int first = 0;
    for (const auto& l : g_lines) first += l.rfind("dongle first sound: ", 0) == 0;
    // One line for the start, one after the gap and one after the rate change.
    return first >= 3;
  }, 5000)) << [] {
    std::string all;
    for (const auto& l : g_lines) all += l + "\n";
    return all;
  }();
  EXPECT_TRUE(wait_line("dongle first sound: 44100 Hz, 2 ch, 441 frames, "));
  EXPECT_TRUE(v4l2.wait_for([] { return dongle_sound_rate().load() == 44100; }));
  std::lock_guard<std::mutex> lock(engine.state_mutex);
  EXPECT_EQ(engine.sound_clock.rate, 44100);
  // The samples are 8000 of a 16-bit full scale of 32768, about -12 dB, while the level's starting
  // value is -100.
  EXPECT_GT(engine.sound_level_db, -60);
}

TEST_F(DongleSoundThread, TimestampsFiveSecondsOffUseArrivalTimes) {
  v4l2.plug(dongle(2, kvtest::steady_script(60, 12)));
  use_standin();
  keep_sound();
  ASSERT_TRUE(engine.start(with_sound(steady_sound(100, 0, 48000, 5'000'000'000ll))));
  ASSERT_TRUE(wait_line("dongle first sound: "));
  EXPECT_NE(line_with("dongle first sound: ").find(": NOT the PC clock, using arrival time (D-02/D-04)"),
            std::string::npos)
      << line_with("dongle first sound: ");
  ASSERT_TRUE(v4l2.wait_for([&] { return out_count() >= 20; }));
  const std::int64_t now = KvdEngine::now_ns();
  std::lock_guard<std::mutex> lock(out_mu);
  // Arrival times: nowhere near the 5 s ahead the device claims.
  EXPECT_LT(outs.back().t, now + 1'000'000'000ll);
}

// The sound thread over the driver's own sound path: a PulseAudio server of the test's own whose
// null sink's monitor sits on the stand-in dongle's USB device.
class DongleSoundOverPulse : public DongleSoundThread {
 protected:
  void SetUp() override {
    DongleSoundThread::SetUp();
    ASSERT_TRUE(pulse.ready()) << pulse.why();
    sound = kvos::sound_capture_system_at(pulse.address());
    // The driver gets a plain pointer and the fixture keeps ownership, so this is set before any
    // start and taken back in TearDown().
    set_dongle_sound_system(sound.get());
    ASSERT_TRUE(pulse.add_null_sink("dg", "s16le", 2, 48000));
    auto d = dongle(2, kvtest::steady_script(60, 12));
    // substr(4) drops the leading "/sys", giving /devices/.../usb1/1-2/1-2:1.2/sound/card1. That
    // is another interface of the same USB device 1-2 as the video node's 1-2:1.0, which ties the
    // sound to this dongle.
    ASSERT_TRUE(pulse.set_source_properties("dg.monitor", {"sysfs.path=" + d.usb_path.substr(4) + "/1-2:1.2/sound/card1"}));
    v4l2.plug(d);
  }
  void TearDown() override {
    // Stops the engine before the sound system is taken away; the object itself is destroyed only
    // later, with the fixture's members.
    DongleSoundThread::TearDown();
    set_dongle_sound_system(nullptr);
  }
  int first_sound_lines() {
    std::lock_guard<std::mutex> lock(g_mu);
    int n = 0;
    for (const auto& l : g_lines) n += l.rfind("dongle first sound: ", 0) == 0;
    return n;
  }
  kvtest::PulseServer pulse;
  std::unique_ptr<kvos::SoundCaptureSystem> sound;
};

TEST_F(DongleSoundOverPulse, FirstSoundLineAndAGapThatRestartsIt) {
  use_standin();
  keep_sound();
  ASSERT_TRUE(engine.start(spec(0)));
  EXPECT_TRUE(wait_line("dongle sound format: 48000 Hz, 16 bit integer, 2 ch"));
  ASSERT_TRUE(wait_line("dongle first sound: 48000 Hz, 2 ch, "));
  // Sound reaches OBS once the first picture was shown, stamped near the PC clock.
  ASSERT_TRUE(v4l2.wait_for([&] { return out_count() >= 20; }));
  {
    std::lock_guard<std::mutex> lock(out_mu);
    for (const Out& o : outs) EXPECT_GT(o.shown, 0);
    EXPECT_EQ(line_with("dongle first sound: ").find("NOT the PC clock"), std::string::npos)
        << line_with("dongle first sound: ");
  }
  // Exactly one: steady sound must not restart the fit by itself.
  EXPECT_EQ(first_sound_lines(), 1);
  // The sink suspended for more than 400 ms: the next block comes that much later.
  ASSERT_TRUE(pulse.suspend_sink("dg", true));
  // Read after the suspend has returned, so the pause lasts at least 450 ms, beyond the 400 ms
  // that the gap needs.
  const std::int64_t paused = KvdEngine::now_ns();
  while (KvdEngine::now_ns() - paused < 450'000'000ll) kvos::sleep_ms(10);  // the gap itself
  ASSERT_TRUE(pulse.suspend_sink("dg", false));
  ASSERT_TRUE(v4l2.wait_for([&] { return first_sound_lines() >= 2; }));
  // One gap gives one restart, not a series of them while the sound settles again.
  EXPECT_EQ(first_sound_lines(), 2);
  // Stopping while the sound read waits on a silent source: the interrupt ends it and stop joins.
  ASSERT_TRUE(pulse.suspend_sink("dg", true));
  engine.stop();
  EXPECT_FALSE(engine.running.load());
}

}  // namespace
}  // namespace kvdongle
