/*
 * Runs one capture device on four threads. The video thread stamps pictures and pushes them to the
 * pacer, the sound thread smooths its block times with line fits, the pacing thread gives out the
 * picture due at each tick, and the supervisor derives the state and reopens a lost device.
 * state_mutex guards the shared capture state, device_mutex_ the open handle and control_mutex_
 * start and stop; where two are held, control_mutex_ comes first, then state_mutex, then
 * device_mutex_. Capture threads must be joined before the device is closed.
 */
#include "plugin/dongle/engine.h"


#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/clock.h"
#include "plugin/dongle/dongle_commands.h"
#include "plugin/dongle/dongle_util.h"
#include "receiver/core/jpeg.h"

namespace kvdongle {

// One rate for the whole process, 48000 until the sound thread meets a block with another one.
std::atomic<std::int32_t>& dongle_sound_rate() {
  static std::atomic<std::int32_t> rate{48000};
  return rate;
}

std::int64_t KvdEngine::now_ns() { return static_cast<std::int64_t>(kvos::system_clock().mono_ns()); }

// Fits y = slope * x + intercept by least squares over a ring of the last kPoints points. The sums
// use distances from the oldest point, because squares of large counts and nanoseconds would lose
// precision. For (100, 1000) and (200, 3000) the slope is 20 and the intercept 1000 - 20 * 100 =
// -1000.
void KvdClockFit::add(double px, double py) {
  x[next] = px;
  y[next] = py;
  next = (next + 1) % kPoints;
  if (count < kPoints) ++count;
  // Once the ring is full, next has already moved on to the slot written longest ago.
  const int oldest = count < kPoints ? 0 : next;
  const double x0 = x[oldest], y0 = y[oldest];
  double sdx = 0, sdy = 0, sdxdx = 0, sdxdy = 0;
  for (int i = 0; i < count; ++i) {
    const double dx = x[i] - x0, dy = y[i] - y0;
    sdx += dx;
    sdy += dy;
    sdxdx += dx * dx;
    sdxdy += dx * dy;
  }
  const double n = count;
  const double d = n * sdxdx - sdx * sdx;
  // A single point, or points that share one x, give no line; the earlier slope and intercept
  // stay.
  if (d <= 0) return;
  slope = (n * sdxdy - sdy * sdx) / d;
  intercept = (sdy - slope * sdx) / n + y0 - slope * x0;
}

void KvdSoundClock::clear(std::int32_t new_rate) {
  *this = KvdSoundClock{};
  rate = new_rate;
}

namespace {

// The whole picture's shares of near-black and near-white pixels (the colour range's full-picture
// check); false when the picture cannot be decoded.
bool full_shares(const std::uint8_t* jpeg, std::size_t n, double& low_pct, double& high_pct) {
  static const std::uint8_t kBlack[3] = {0, 0, 0};
  kvcore::DecodedImage img;
  std::uint32_t w = 0, h = 0;
  if (!kvcore::wic_decode_image(jpeg, n, 8192, 8192, false, kBlack, img, w, h) || w == 0 || h == 0) return false;
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(w) * h);
  for (std::size_t i = 0; i < grey.size(); ++i) {
    const std::uint8_t* p = img.pixels.data() + i * 4;  // BGRA
    // The weights add up to 256, so the shift by 8 brings white back to 255 exactly.
    grey[i] = static_cast<std::uint8_t>((29u * p[0] + 150u * p[1] + 77u * p[2]) >> 8);
  }
  return range_full_shares(grey.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w), low_pct,
                           high_pct);
}

}  // namespace

bool kvd_thumbnail(const std::uint8_t* jpeg, std::size_t n, std::uint8_t out[64 * 36]) {
  static const std::uint8_t kBlack[3] = {0, 0, 0};
  kvcore::DecodedImage img;
  std::uint32_t w = 0, h = 0;
  if (!kvcore::wic_decode_image(jpeg, n, 8192, 8192, false, kBlack, img, w, h)) return false;
  // Area average: every source pixel counts once, in the cell its position falls in.
  for (int oy = 0; oy < 36; ++oy) {
    // A 1080-line picture gives cells of 30 lines. The max keeps a cell at least one line high
    // when the picture has fewer than 36 lines, so some lines then count in more than one cell.
    const std::uint32_t y0 = oy * h / 36, y1 = std::max(y0 + 1, (oy + 1) * h / 36);
    for (int ox = 0; ox < 64; ++ox) {
      const std::uint32_t x0 = ox * w / 64, x1 = std::max(x0 + 1, (ox + 1) * w / 64);
      std::uint64_t sum = 0, count = 0;
      for (std::uint32_t y = y0; y < y1 && y < h; ++y) {
        const std::uint8_t* row = img.pixels.data() + static_cast<std::size_t>(y) * w * 4;
        for (std::uint32_t x = x0; x < x1 && x < w; ++x) {
          const std::uint8_t* p = row + x * 4;  // BGRA
          sum += (29u * p[0] + 150u * p[1] + 77u * p[2]) >> 8;
          ++count;
        }
      }
      // An empty picture leaves count at 0, and the test avoids dividing by it.
      out[oy * 64 + ox] = static_cast<std::uint8_t>(count ? sum / count : 0);
    }
  }
  return true;
}

KvdEngine::KvdEngine() = default;
KvdEngine::~KvdEngine() { stop(); }

void KvdEngine::set_devices(std::vector<KvdDeviceSpec> devices) {
  std::lock_guard<std::mutex> lock(devices_mutex_);
  devices_ = std::move(devices);
}

// Hands out a copy, so the caller can walk the list without holding the lock while set_devices
// replaces it.
std::vector<KvdDeviceSpec> KvdEngine::devices_copy() const {
  std::lock_guard<std::mutex> lock(devices_mutex_);
  return devices_;
}

// Holding device_mutex_ through the call keeps the handle from being closed meanwhile, as closing
// takes the same lock. This is what ends a blocked read so that its thread can be joined.
void KvdEngine::interrupt_device() {
  std::lock_guard<std::mutex> lock(device_mutex_);
  if (!device_.empty()) device_.driver->interrupt(device_.handle);
}

// A positive lead delays the sound in sound_thread; a negative one holds the pictures back in
// output_step.
double KvdEngine::sound_lead() const { return kvd_sound_lead(sound_offset_ms, max_sound_lead_ms); }

// The caller holds state_mutex, and no capture thread may be running. Picture numbers start at 0
// again, so the slots are marked empty to keep an old picture from passing for a new one. A
// lateness of -1 means not measured yet. Setting the time stamps to now gives the new run its full
// grace time before the supervisor reports a missing signal.
void KvdEngine::fresh_capture_locked(double chosen_fps) {
  fps = chosen_fps;
  pacer.setup(fps, buffer_frames);
  sound_clock.clear(48000);
  lateness_ns = -1;
  for (FrameSlot& s : frame_slots) s.frame_id = -1;
  live_picture_ns = sound_ns = frame_ns = now_ns();
}

// The earlier threads must have been joined: assigning to a std::thread that is still joinable
// ends the program.
void KvdEngine::start_capture_threads() {
  video_ = std::thread([this] { video_thread(); });
  sound_ = std::thread([this] { sound_thread(); });
}

void KvdEngine::join_capture_threads() {
  if (video_.joinable()) video_.join();
  if (sound_.joinable()) sound_.join();
}

// Replaces a running capture. When the device doesn't open, the engine is left stopped and the
// method gives false.
bool KvdEngine::start(const KvdDeviceSpec& spec) {
  std::lock_guard<std::mutex> control(control_mutex_);
  stop_locked();
  kvd_device dev;
  double chosen = 0;
  if (!spec.open(dev, chosen)) return false;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    {
      std::lock_guard<std::mutex> dlock(device_mutex_);
      device_ = dev;
    }
    device_id = spec.id;
    current = spec;
    // The device's saved settings come before the pacer is set up: its depth is one of them.
    kvd_settings_load(*this, spec.id);
    state = "ok";
    reconnects = 0;
    moved_port = false;
    fresh_capture_locked(chosen);
    last_jpeg.clear();
    preview_jpeg.clear();
    test_state = "idle";
    sync_reset(sync);
  }
  reopen_needed = false;
  // Both flags are set before the threads start, because their loops test them at once and would
  // otherwise end.
  running = true;
  capture_on = true;
  try {
    start_capture_threads();
    pacing_ = std::thread([this] { pacing_thread(); });
    supervisor_ = std::thread([this] { supervisor_thread(); });
  } catch (...) {
    dongle_log("dongle: couldn't start the capture threads");
    // Some threads may already run; stop_locked joins those that exist and closes the device.
    stop_locked();
    return false;
  }
  return true;
}

// Waits up to ms but wakes at once on a stop. False means the engine is stopping and the caller
// should leave its loop.
bool KvdEngine::nap(int ms) {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running.load(); });
  return running.load();
}

void KvdEngine::stop() {
  std::lock_guard<std::mutex> control(control_mutex_);
  stop_locked();
}

// The caller holds control_mutex_. The supervisor is joined first, because reopen could otherwise
// start new capture threads after the join below.
void KvdEngine::stop_locked() {
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    // Changed under wake_mutex_, so a nap that has just tested running can't miss the
    // notification.
    running = false;
  }
  wake_.notify_all();
  interrupt_device();
  if (supervisor_.joinable()) supervisor_.join();
  capture_on = false;
  // The supervisor may have opened another device since the first interrupt, and its new threads
  // may be blocked in a read.
  interrupt_device();
  join_capture_threads();
  if (pacing_.joinable()) pacing_.join();
  std::lock_guard<std::mutex> lock(device_mutex_);
  if (!device_.empty()) device_.driver->close(device_.handle);
  device_ = {};
}

void KvdEngine::set_state(const std::string& s) {
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (state == s) return;
    state = s;
  }
  // Called after the lock is released, so the handler may take state_mutex itself; a state that
  // hasn't changed returns above without a call.
  if (on_state) on_state(s);
}

// Works on a copy of the device record, so no lock is held while a read blocks. The copy stays
// usable because stop_locked and reopen join this thread before they close the handle.
void KvdEngine::video_thread() try {
  kvd_device dev;
  {
    std::lock_guard<std::mutex> lock(device_mutex_);
    dev = device_;
  }
  if (dev.empty()) return;
  std::uint8_t thumb[64 * 36];
  for (std::int64_t i = 0; running && capture_on;) {
    kvd_frame f;
    const int r = dev.driver->read_video(dev.handle, &f);
    if (r == -1) {
      // Only -1 asks the supervisor to reopen; any other failure ends the thread without that
      // request.
      reopen_needed = true;
      return;
    }
    if (r != 0) return;
    const std::int64_t now = now_ns();
    if (i == 0) {
      const std::int64_t offset = f.time_ns - now;
      // Decided once per run from the first picture: a stamp 20 ms off the PC clock is used as it
      // is, one 5 s off makes the whole run use arrival times.
      video_clock_ = std::llabs(offset) > 1'000'000'000ll;
      dongle_log("dongle first picture: %dx%d, JPEG chroma %s, timestamp - PC clock = %.1f ms%s (D-04/D-07)", f.width,
                 f.height, kvd_jpeg_chroma(f.bytes, f.size), static_cast<double>(offset) / 1e6,
                 video_clock_ ? ": NOT the PC clock, using arrival time" : "");
    }
    const std::int64_t t = video_clock_ ? now : f.time_ns;
    const bool complete = kvd_jpeg_complete(f.bytes, f.size);
    const std::uint64_t hash = kvd_hash(f.bytes, f.size);
    bool testing = false;
    bool by_hand = false;
    {
      std::lock_guard<std::mutex> lock(state_mutex);
      testing = test_state == "running";
      by_hand = range.by_hand != 0;
      pacer.push(t, hash, complete, i);
      if (complete) {
        last_jpeg.assign(f.bytes, f.bytes + f.size);
        frame_ns = now;
        // change_ns moves only when the bytes differ, so a frozen picture ages although frames
        // keep coming.
        if (hash != picture_hash) {
          picture_hash = hash;
          change_ns = now;
        }
        if (on_frame) {
          // The driver's bytes are good only until the next read, hence the copy. Picture 50 lands
          // in slot 2 over picture 2, and the stored id lets output_step notice that.
          FrameSlot& s = frame_slots[i % 48];
          s.frame_id = i;
          s.bytes.assign(f.bytes, f.bytes + f.size);
        }
      }
    }
    if (complete && on_jpeg) on_jpeg(i, f.bytes, f.size);
    // Decoding is slow and runs without the lock. While a test runs each complete picture is
    // measured, otherwise every tenth by number.
    if (complete && (testing || i % 10 == 0) && kvd_thumbnail(f.bytes, f.size, thumb)) {
      double low = 0, high = 0;
      const bool shares = i % 30 == 0 && !by_hand && full_shares(f.bytes, f.size, low, high);
      const std::uint8_t brightest = *std::max_element(thumb, thumb + sizeof thumb);
      std::uint64_t sum = 0;
      for (std::uint8_t v : thumb) sum += v;
      std::lock_guard<std::mutex> lock(state_mutex);
      // The range may have been set by hand while the lock was free for decoding, so it is tested
      // again.
      if (shares && !range.by_hand) range_add_full_check(range, low, high);
      if (i % 10 == 0) {
        range_update(range, thumb, 64, 36, t);
        // A picture counts as live only with some bright spot and a change within the last second;
        // a black or still one lets live_picture_ns grow old.
        if (brightest > 40 && now - change_ns < 1'000'000'000ll) live_picture_ns = now;
      }
      if (test_state == "running") sync_record_frame(*this, t, static_cast<double>(sum) / sizeof thumb);
    }
    ++i;
  }
} catch (...) {
  // A failure here is a lost device as far as the supervisor is concerned: it reopens.
  reopen_needed = true;
}

// Takes a block, settles its start time, smooths that time through the line fits and hands the
// block on. samples counts the frames since the last restart, and 0 marks the next block as a
// first one.
void KvdEngine::sound_thread() try {
  kvd_device dev;
  {
    std::lock_guard<std::mutex> lock(device_mutex_);
    dev = device_;
  }
  if (dev.empty()) return;
  std::int64_t samples = 0;
  std::int64_t prev_ns = 0;
  while (running && capture_on) {
    kvd_sound s;
    const int r = dev.driver->read_sound(dev.handle, &s);
    if (r == -1) {
      if (reopen_needed) return;
      sound_flowing = false;
      // The equality makes this one line per silent stretch, since a good read sets the counter
      // back to 0.
      if (++no_sound_reads == 10) dongle_log("dongle: no sound from the dongle (its sound device isn't giving any)");
      // The pause of 100 ms is cut into steps so that a stop or a reopen is noticed within about
      // 10 ms.
      for (int k = 0; k < 10 && running && capture_on && !reopen_needed; ++k) kvos::sleep_ms(10);
      samples = 0;
      continue;
    }
    if (r != 0) return;
    no_sound_reads = 0;
    sound_flowing = true;
    const std::int64_t now = now_ns();
    const std::int32_t rate = s.rate > 0 ? s.rate : 48000;
    std::int64_t t = s.time_ns;
    // The first sound of a run, also after a gap or a rate change: the clock is judged afresh and
    // the line written again (for a restart, at the block that caused it).
    bool judged = false;
    auto first_sound = [&] {
      const std::int64_t offset = s.time_ns - now;
      sound_clock_flag_ = std::llabs(offset) > 1'000'000'000ll;
      dongle_log("dongle first sound: %d Hz, %d ch, %d frames, timestamp - PC clock = %.1f ms%s (D-02/D-04)", s.rate,
                 s.channels, s.frames, static_cast<double>(offset) / 1e6,
                 sound_clock_flag_ ? ": NOT the PC clock, using arrival time" : "");
      // A block arrives after its last sample, so its start is the arrival time less its length:
      // 480 frames at 48000 Hz take off 10 ms.
      t = sound_clock_flag_ ? now - std::llround(static_cast<double>(s.frames) * 1e9 / rate) : s.time_ns;
      judged = true;
    };
    if (samples == 0) first_sound();
    if (sound_clock_flag_) t = now - std::llround(static_cast<double>(s.frames) * 1e9 / rate);
    // After a gap the frame count no longer matches elapsed time, so the fits start again. prev_ns
    // has a meaning only when samples isn't 0.
    if (samples != 0 && t - prev_ns > 300'000'000ll) {
      std::lock_guard<std::mutex> lock(state_mutex);
      sound_clock.clear(rate);
      samples = 0;
    }
    if (s.rate > 0 && s.rate != dongle_sound_rate().load()) {
      std::lock_guard<std::mutex> lock(state_mutex);
      dongle_sound_rate().store(s.rate);
      sound_clock.clear(s.rate);
      samples = 0;
    }
    // Reached after a gap or a rate change in this very block; judged keeps the first block from
    // being logged twice.
    if (samples == 0 && !judged) first_sound();
    prev_ns = t;
    double sq = 0;
    for (std::int32_t k = 0; k < s.frames * 2; ++k) sq += static_cast<double>(s.samples[k]) * s.samples[k];
    const double mean = s.frames > 0 ? sq / (s.frames * 2.0) : 0;
    // The mean square is set against 32768 squared, so full scale is near 0 dB. The small addend
    // keeps the logarithm finite and puts pure silence at -120 dB.
    const double level = 10 * std::log10(mean / 1073741824.0 + 1e-12);

    std::lock_guard<std::mutex> lock(state_mutex);
    KvdSoundClock& c = sound_clock;
    if (c.packets == 0) {
      c.origin_samples = samples;
      c.origin_ns = t;
    }
    double x = static_cast<double>(samples - c.origin_samples);
    double y = static_cast<double>(t - c.origin_ns);
    // The long fit is preferred once it has 64 points, then the short one from 16; before that no
    // block can be judged as out of line.
    const KvdClockFit* check = c.long_fit.count >= 64 ? &c.long_fit : c.short_fit.count >= 16 ? &c.short_fit : nullptr;
    // More than 50 ms off the line is taken as a jump, not jitter: both fits are dropped and this
    // block becomes the new origin.
    if (check && std::fabs(y - (x * check->slope + check->intercept)) > 50'000'000.0) {
      ++c.resyncs;
      c.short_fit = {};
      c.long_fit = {};
      c.packets = 0;
      c.origin_samples = samples;
      c.origin_ns = t;
      x = y = 0;
    }
    c.short_fit.add(x, y);
    // Packets 0, 32, 64 and so on enter the long fit, so the same number of points spans 32 times
    // the time and the slope is steadier.
    if (c.packets % 32 == 0) c.long_fit.add(x, y);
    ++c.packets;
    const KvdClockFit& use = c.long_fit.count >= 32 ? c.long_fit : c.short_fit;
    // The time comes from the line instead of the block's own stamp, which takes out the jitter of
    // single blocks.
    if (use.count >= 16) t = c.origin_ns + std::llround(x * use.slope + use.intercept);
    if (test_state == "running") {
      sync_record_sound(*this, t, s.samples, s.frames, 2);
      sync_check_deadline(*this, now);
    }
    samples += s.frames;
    // Rises at once and falls slowly: from -10 dB a block at -20 gives 0.9 * -10 + 0.1 * -20 =
    // -11.
    sound_level_db = level > sound_level_db ? level : 0.9 * sound_level_db + 0.1 * level;
    if (level > -60) sound_ns = now;
    // No sound goes out until output_step has measured how late pictures are, since that delay is
    // added to the sound as well. The handler runs with state_mutex held and must not lock it
    // again.
    if (on_sound && lateness_ns >= 0) {
      const double lead = sound_lead();
      on_sound(t + std::llround(std::max(lead, 0.0) * 1e6 + lateness_ns), s.samples, s.frames);
    }
  }
} catch (...) {
  // The picture goes on without sound.
}

// Asks the pacer for the picture due at t. With a lead of -40 ms it asks for the time 40 ms
// earlier, which shows pictures later against the sound. The callbacks run under state_mutex and
// must not take it.
void KvdEngine::output_step(std::int64_t t) {
  std::lock_guard<std::mutex> lock(state_mutex);
  const double lead = sound_lead();
  const std::int64_t target = lead < 0 ? t - std::llround(-lead * 1e6) : t;
  std::int64_t id = -1;
  const int r = pacer.choose(target, id);
  if (r != 1) return;
  const double e = static_cast<double>(target) - pacer.current_expected_ns();
  // The first value is taken whole, later ones by a twentieth: 10 ms followed by 20 ms gives 10.5
  // ms, so the sound delay drifts instead of jumping.
  lateness_ns = lateness_ns < 0 ? e : 0.95 * lateness_ns + 0.05 * e;
  if (on_frame_due) on_frame_due(t, id);
  if (on_frame) {
    const FrameSlot& s = frame_slots[id % 48];
    // When the slot already holds a later picture, nothing is given out rather than the wrong
    // bytes.
    if (s.frame_id == id) on_frame(t, s.bytes.data(), s.bytes.size());
  }
}

void KvdEngine::pacing_thread() try {
  constexpr double kTick = 1e9 / 60;
  std::int64_t base = now_ns();
  std::int64_t n = 1;
  while (running) {
    // Each tick is worked out from base, so rounding errors don't add up over time.
    const std::int64_t target = base + std::llround(n * kTick);
    const std::int64_t now = now_ns();
    if (now < target) {
      const std::int64_t left = target - now;
      if (left >= 2'000'000) {
        // Sleeps to about 1 ms short of the tick and yields for the rest, as a sleep may overrun:
        // 10 ms left means a sleep of 9.
        kvos::sleep_ms(static_cast<std::uint32_t>(left / 1'000'000 - 1));
      } else {
        std::this_thread::yield();
      }
      continue;
    }
    // While tick_driven is set no ticks are made here. Moving base along means that no backlog of
    // ticks is due when it is cleared.
    if (tick_driven) {
      kvos::sleep_ms(5);
      base = now_ns();
      n = 1;
      continue;
    }
    output_step(target);
    ++n;
    // After a stall of over 100 ms the schedule starts again from now, instead of sending the
    // missed ticks in a burst.
    if (now - target > 100'000'000ll) {
      base = now_ns();
      n = 1;
    }
  }
} catch (...) {
}

// Runs on the supervisor thread. It closes the lost device, then tries the same one about every
// half second and now and then looks for it under a new id, until one opens or the engine stops.
bool KvdEngine::reopen() {
  set_state("unplugged");
  capture_on = false;
  interrupt_device();
  join_capture_threads();
  {
    std::lock_guard<std::mutex> lock(device_mutex_);
    if (!device_.empty()) device_.driver->close(device_.handle);
    device_ = {};
  }
  // Ids that are still listed at the time of the loss belong to other devices, so they can't be
  // the dongle in its new port.
  std::vector<std::string> remembered;
  if (list_devices)
    for (const KvdDeviceSpec& d : list_devices()) remembered.push_back(d.id);
  kvd_device dev;
  double chosen = 0;
  KvdDeviceSpec spec;
  std::string id;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    spec = current;
    id = device_id;
  }
  bool opened = false;
  for (int n = 0; running && !opened; ++n) {
    if (spec.open(dev, chosen)) {
      opened = true;
      break;
    }
    // The exchange reads and clears the flag, so one change brings one extra listing. Without a
    // change the list is read on every fourth failed try, about every 2 s.
    const bool changed = devices_changed.exchange(false);
    if ((n % 4 == 3 || changed) && list_devices && spec.info) {
      const kvd_info info = spec.info();
      std::vector<KvdDeviceSpec> listed = list_devices();
      const KvdDeviceSpec* candidate = nullptr;
      int candidates = 0;
      for (const KvdDeviceSpec& d : listed) {
        if (d.id == id || std::find(remembered.begin(), remembered.end(), d.id) != remembered.end() || !d.info) continue;
        const kvd_info di = d.info();
        if (di.vid != info.vid || di.pid != info.pid) continue;
        // The part from " #" on is left out of the comparison, so "Cam" and "Cam #2" count as the
        // same model.
        if (kvd_base_name(d.display_name) != kvd_base_name(spec.display_name)) continue;
        candidate = &d;
        ++candidates;
      }
      // Two or more matches can't be told apart, so only a single one is opened.
      if (candidates == 1 && candidate->open(dev, chosen)) {
        {
          std::lock_guard<std::mutex> lock(state_mutex);
          device_id = candidate->id;
          current = *candidate;
          moved_port = true;
          kvd_settings_save(*this);  // the settings follow the dongle to its new id
        }
        dongle_log("dongle back in another USB port (%s -> %s): opened with the same settings", id.c_str(),
                   candidate->id.c_str());
        set_devices(list_devices());
        opened = true;
        break;
      }
    }
    {
      // A test that runs while the dongle is gone still ends at its time.
      std::lock_guard<std::mutex> lock(state_mutex);
      sync_check_deadline(*this, now_ns());
    }
    // The nap ends early on a stop, which keeps stop_locked from waiting out the half second.
    if (!nap(500)) break;
  }
  // Reached only when the engine is stopping, so no device is set and no threads are started.
  if (!opened) return false;
  {
    // The old capture threads are joined by now, as fresh_capture_locked needs. If a stop has
    // begun, its second interrupt and its close act on the device stored here.
    std::lock_guard<std::mutex> lock(state_mutex);
    std::lock_guard<std::mutex> dlock(device_mutex_);
    device_ = dev;
    fresh_capture_locked(chosen);
    ++reconnects;
    // Another dongle, or the same one after a replug, may send another range: detect it afresh.
    if (!range.by_hand && range.how != 2) range_clear_keep_limited(range);
  }
  reopen_needed = false;
  capture_on = true;
  try {
    start_capture_threads();
  } catch (...) {
    // Without its threads the capture counts as lost again; the next pass tries once more.
    capture_on = false;
    reopen_needed = true;
    return false;
  }
  return true;
}

// Every 100 ms it either judges the state from the time stamps or, after a loss, reopens.
void KvdEngine::supervisor_thread() try {
  while (running) {
    if (!nap(100)) break;
    if (!reopen_needed) {
      std::int64_t fr, live_ns, snd;
      const std::int64_t now = now_ns();
      {
        std::lock_guard<std::mutex> lock(state_mutex);
        fr = frame_ns;
        live_ns = live_picture_ns;
        snd = sound_ns;
        // A dongle without sound would otherwise leave its test running for ever.
        sync_check_deadline(*this, now);
        // After 10 s without pictures the next picture may come from another source: start over.
        if (range.decided && !range.by_hand && range.how != 2 && now - fr > 10'000'000'000ll)
          range_clear_keep_limited(range);
      }
      // The order matters: no complete picture for 1 s outranks the rest. "no_picture" needs both
      // picture and sound dead for 3 s, so a still or black picture with audible sound stays "ok".
      const char* s = now - fr > 1'000'000'000ll                                              ? "no_signal"
                      : (now - live_ns > 3'000'000'000ll && now - snd > 3'000'000'000ll) ? "no_picture"
                                                                                         : "ok";
      // Outside the block above, because set_state locks state_mutex itself.
      set_state(s);
    } else {
      // The result isn't needed: a failed thread start sets reopen_needed again, so the next pass
      // retries, and a stop ends the loop.
      reopen();
    }
  }
} catch (...) {
}

}  // namespace kvdongle
