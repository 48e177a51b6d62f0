#pragma once
// The dongle engine: one shared object that captures from the chosen dongle. Its video thread
// reads MJPEG pictures into the pacer, its sound thread smooths the sound's timestamps and hands
// the sound on, its pacing thread shows the due picture on a 60 Hz grid, and its supervisor reports
// the signal state and reopens the dongle after an unplug (also when it comes back in another port).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/dongle/dongle_range.h"
#include "plugin/dongle/dongle_sync.h"
#include "plugin/dongle/dongle_types.h"
#include "plugin/dongle/pacer.h"

namespace kvdongle {

// A least-squares line through the last 512 (samples, time) points of the sound.
struct KvdClockFit {
  static constexpr int kPoints = 512;
  std::int32_t count = 0;
  std::int32_t next = 0;
  double x[kPoints] = {};
  double y[kPoints] = {};
  double intercept = 0;
  double slope = 0;
  void add(double px, double py);
};

// The frame check: the test pattern's frame codes seen by the video thread and the output step.
struct KvdFrameCheck {
  bool on = false;
  std::int64_t frames = 0;
  std::int64_t readable = 0;
  std::int64_t repeats = 0;
  std::int64_t skips = 0;
  std::int64_t unreadable = 0;
  std::int32_t last_code = -1;
  struct Slot {
    std::int64_t frame_id = -1;
    std::int32_t code = 0;
  };
  Slot slots[64];
  // Switched on or off: every count starts again.
  void restart(bool switch_on);
};

struct KvdSoundClock {
  std::int32_t resyncs = 0;
  std::int32_t packets = 0;  // since the origin
  std::int64_t origin_samples = 0;
  std::int64_t origin_ns = 0;
  KvdClockFit short_fit;
  KvdClockFit long_fit;
  std::int32_t rate = 48000;
  void clear(std::int32_t new_rate);
};

class KvdEngine {
 public:
  KvdEngine();
  ~KvdEngine();
  KvdEngine(const KvdEngine&) = delete;
  KvdEngine& operator=(const KvdEngine&) = delete;

  std::function<void(std::int64_t, const std::uint8_t*, std::uint64_t)> on_frame;
  std::function<void(std::int64_t, const std::int16_t*, std::int32_t)> on_sound;
  std::function<void(const std::string&)> on_state;
  std::function<void(std::int64_t, const std::uint8_t*, std::uint64_t)> on_jpeg;
  std::function<void(std::int64_t, std::int64_t)> on_frame_due;
  std::function<std::string()> add_to_scene;
  std::string decode_text = "CPU (Windows Imaging)";
  std::function<std::vector<KvdDeviceSpec>()> list_devices;

  void set_devices(std::vector<KvdDeviceSpec> devices);
  std::vector<KvdDeviceSpec> devices_copy() const;
  std::atomic<bool> devices_changed{false};

  // Opens the device and starts the four threads; false (and stopped) when it cannot be opened.
  bool start(const KvdDeviceSpec& spec);
  // Stops and joins every thread and closes the device; never from one of the engine's threads.
  // Start and stop may come from several threads at once (a source's destroy runs on OBS's
  // destroy thread while the module unloads): they take turns.
  void stop();
  void interrupt_device();
  // The pacer's output step for tick time t (the pacing thread, or a source's video tick).
  void output_step(std::int64_t t_ns);
  // The sound offset honoured now (ms).
  double sound_lead() const;

  // Guarded by state_mutex.
  mutable std::mutex state_mutex;
  std::int64_t live_picture_ns = 0;
  std::int64_t sound_ns = 0;
  std::uint64_t picture_hash = 0;
  std::string device_id;
  std::string settings_path;
  std::vector<std::uint8_t> preview_jpeg;
  std::int64_t preview_ns = 0;
  double lateness_ns = -1;
  struct FrameSlot {
    std::int64_t frame_id = -1;
    std::vector<std::uint8_t> bytes;
  };
  FrameSlot frame_slots[48];
  std::atomic<bool> live{false};
  // dongle.set lines run on this engine, from the gaming PC and the sources alike.
  std::atomic<std::int64_t> set_lines{0};
  // The gaming PC finished setting up the dongle; the source was put into a scene through it.
  bool done = false;
  bool in_scene = false;
  KvdRangeRecord range;
  KvdFrameCheck check;
  std::atomic<bool> running{false};
  std::atomic<bool> tick_driven{false};
  std::atomic<bool> capture_on{false};
  std::atomic<bool> reopen_needed{false};
  KvdDeviceSpec current;
  std::string state = "ok";
  std::int32_t reconnects = 0;
  bool moved_port = false;
  std::int64_t change_ns = 0;
  double fps = 0;
  std::int32_t buffer_frames = 1;
  std::atomic<bool> sound_flowing{true};
  std::int32_t no_sound_reads = 0;
  double max_sound_lead_ms = 600;
  KvdPacer pacer;
  KvdSoundClock sound_clock;
  std::vector<std::uint8_t> last_jpeg;
  double sound_level_db = -100;
  double sound_offset_ms = 0;
  std::int64_t frame_ns = 0;
  std::string test_state = "idle";
  double test_offset_ms = 0;
  double test_spread_ms = 0;
  std::string test_error;
  std::int64_t test_deadline_ns = 0;
  SyncRecording sync;

  // The engine's clock (monotonic ns).
  static std::int64_t now_ns();

 private:
  void stop_locked();
  void video_thread();
  void sound_thread();
  void pacing_thread();
  void supervisor_thread();
  void set_state(const std::string& s);
  bool reopen();
  void fresh_capture_locked(double chosen_fps);
  void start_capture_threads();
  void join_capture_threads();
  // Waits up to ms, cut short by stop(); false when the engine is stopping.
  bool nap(int ms);

  std::mutex control_mutex_;
  mutable std::mutex devices_mutex_;
  std::vector<KvdDeviceSpec> devices_;
  std::mutex device_mutex_;
  kvd_device device_;
  std::thread video_, sound_, pacing_, supervisor_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool video_clock_ = false;
  bool sound_clock_flag_ = false;
};

// The dongle's sound sample rate given to OBS (48000 until the dongle says otherwise).
std::atomic<std::int32_t>& dongle_sound_rate();

// The picture scaled to 64x36 8-bit gray by area averaging; false when it cannot be decoded.
bool kvd_thumbnail(const std::uint8_t* jpeg, std::size_t n, std::uint8_t out[64 * 36]);

}  // namespace kvdongle
