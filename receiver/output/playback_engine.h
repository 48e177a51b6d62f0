#pragma once
// The sound playback engine of the streaming PC without OBS: the mixer's blocks of the feed's
// rings, played on an output device at the device's own rate and format, locked to the rings'
// timeline by a slow speed correction and a Catmull-Rom resampler, delayed by the A/V offset, and
// reopened when the device goes away. One engine thread; the status is read under its mutex.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/playback_device.h"
#include "receiver/output/playback_mixer.h"

namespace kvoutput {

enum PlaybackState : std::uint32_t { k_playback_off = 0, k_playback_opening, k_playback_playing, k_playback_device_lost, k_playback_error };
// "off", "opening", "playing", "device_lost", "error".
const char* playback_state_name(std::uint32_t state);

struct PlaybackStatus {
  std::uint32_t state = k_playback_off;
  kvvc::playback::HResult hr = 0;
  std::uint32_t rate = 0, channels = 0;  // 0 without a device
  std::uint64_t underruns = 0, reconnects = 0, resyncs = 0, limited = 0;
  double skew_ms = 0;
  bool locked = false;
  double adjust_ppm = 0;  // the speed correction, millionths
};

inline constexpr double k_playback_offset_max_ms = 2000;
// Past this distance from the timeline the output jumps back onto it; inside it the slow speed
// correction closes the gap, by at most 2 ms a second.
inline constexpr double k_playback_resync_ms = 40;

class PlaybackEngine {
 public:
  using Clock = std::function<std::int64_t()>;
  PlaybackEngine(kvvc::playback::DeviceFactory factory, Clock clock);
  ~PlaybackEngine();
  PlaybackEngine(const PlaybackEngine&) = delete;
  PlaybackEngine& operator=(const PlaybackEngine&) = delete;

  // The slots and lanes are set before start.
  PlaybackMixer& mixer() { return mixer_; }
  void set_endpoint(const std::u16string& id) { endpoint_id_ = id; }
  // The sound delay, 0 to 2000 ms (other values are clamped); may change while playing.
  void set_offset(double ms);
  bool start();
  void stop();
  PlaybackStatus snapshot() const;
  // Any thread: every source anchors afresh and the output re-locks.
  void request_reset() { reset_request_.store(true); }
  // The panel's test tone: 2 s of 1 kHz at a quarter of full scale.
  void request_tone() { mixer_.tone_request.store(kToneFrames); }

  // One pass of the engine thread: the pause in ms before the next.
  int step();
  // The timeline position of the next output frame (for tests).
  double timeline_position() const { return static_cast<double>(history_base_) + read_pos_; }
  bool has_device() const { return device_ != nullptr; }
  kvvc::playback::Device* device() const { return device_.get(); }

 private:
  kvvc::playback::HResult render();
  void fill_history(std::int64_t frames_needed);
  void publish(std::uint32_t state, kvvc::playback::HResult hr);
  void run();

  PlaybackMixer mixer_;
  kvvc::playback::DeviceFactory factory_;
  Clock clock_;
  std::unique_ptr<kvvc::playback::Device> device_;
  kvvc::playback::DeviceFormat format_;
  std::u16string endpoint_id_;
  std::atomic<bool> reset_request_{false};
  std::atomic<std::int64_t> offset_ns_{0};  // set by other threads while the engine reads it
  std::int64_t applied_offset_ns_ = 0;
  bool resync_request_ = false;
  std::int64_t next_open_ns_ = 0;
  std::int64_t written_ = 0;
  std::uint64_t underruns_ = 0, reconnects_ = 0, resyncs_ = 0;
  bool started_ = false, locked_ = false, had_device_ = false;
  std::vector<float> history_;
  std::int64_t history_frames_ = 0, history_base_ = 0, fetch_pos_ = 0;
  double read_pos_ = 0;
  std::vector<float> out_;
  double err_filtered_ = 0, integral_ = 0, adjust_ = 0;
  mutable std::mutex mutex_;
  PlaybackStatus status_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kvoutput
