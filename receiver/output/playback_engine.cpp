/*
 * A dedicated thread plays stereo audio from the mixer through an output device and keeps it
 * aligned with a clock. Each pass of that thread opens a device if there is none, fills its free
 * buffer space, and starts it after the first fill; a failure drops the device and schedules a
 * later retry. Rendering works out when the next written frame will be heard, turns that into a
 * position on a 48 kHz timeline, and resamples slightly fast or slow to stay there. Other threads
 * reach the loop through atomic flags and read a status copy guarded by the mutex.
 */
#include "receiver/output/playback_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/thread_name.h"

namespace kvoutput {

namespace pb = kvvc::playback;

const char* playback_state_name(std::uint32_t state) {
  switch (state) {
    case k_playback_opening: return "opening";
    case k_playback_playing: return "playing";
    case k_playback_device_lost: return "device_lost";
    case k_playback_error: return "error";
    default: return "off";
  }
}

PlaybackEngine::PlaybackEngine(pb::DeviceFactory factory, Clock clock) : factory_(std::move(factory)), clock_(std::move(clock)) {
  mixer_.init();
}

PlaybackEngine::~PlaybackEngine() { stop(); }

void PlaybackEngine::set_offset(double ms) {
  // NaN would pass through the clamp, and converting it to an integer is undefined, so it is
  // replaced first.
  if (!std::isfinite(ms)) ms = 0;
  ms = std::clamp(ms, 0.0, k_playback_offset_max_ms);
  offset_ns_.store(static_cast<std::int64_t>(ms * 1'000'000.0));
}

bool PlaybackEngine::start() {
  // A second call while the thread exists changes nothing; after stop() has joined it, a new one
  // can be started.
  if (thread_.joinable()) return true;
  stop_.store(false);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void PlaybackEngine::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

PlaybackStatus PlaybackEngine::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void PlaybackEngine::publish(std::uint32_t state, pb::HResult hr) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_.state = state;
  // The last failure code survives the "opening" state and is replaced only by a newer failure or
  // by successful playback.
  if (pb::failed(hr) || state == k_playback_playing) status_.hr = hr;
  status_.rate = device_ ? format_.rate : 0;
  status_.channels = device_ ? format_.channels : 0;
  status_.underruns = underruns_;
  status_.reconnects = reconnects_;
  status_.resyncs = resyncs_;
  status_.limited = mixer_.limited;
  status_.locked = locked_;
  status_.skew_ms = err_filtered_ * 1000.0;
  status_.adjust_ppm = adjust_ * 1e6;
}

void PlaybackEngine::run() {
  kvos::name_this_thread("kv-playback");
  while (!stop_.load()) {
    int pause = 50;
    try {
      pause = step();
    } catch (const std::exception&) {
      // No memory for the history: the device goes, and is opened again later.
      device_.reset();
      next_open_ns_ = clock_() + 500'000'000;
      publish(k_playback_device_lost, pb::k_fail);
    }
    if (device_)
      device_->wait(2 * pause);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  device_.reset();
  publish(k_playback_off, 0);
}

// Returns the pause for run(): 10 after a good pass, 50 while no device is open.
int PlaybackEngine::step() {
  const std::int64_t now = clock_();
  const std::int64_t offset = offset_ns_.load();
  if (offset != applied_offset_ns_) {
    applied_offset_ns_ = offset;
    // Rate adjustment is capped at 0.2 %, so a 4 ms change would take at least 2 s; a resync jumps
    // there at once.
    resync_request_ = true;
  }
  if (reset_request_.exchange(false)) {
    mixer_.reset_sources();
    locked_ = false;
  }
  if (!device_) {
    if (now < next_open_ns_) return 50;
    publish(k_playback_opening, 0);
    pb::HResult hr = pb::k_fail;
    device_ = factory_ ? factory_(endpoint_id_, &hr) : nullptr;
    if (!device_) {
      next_open_ns_ = now + 1'000'000'000;
      publish(had_device_ ? k_playback_device_lost : k_playback_error, pb::failed(hr) ? hr : pb::k_fail);
      return 50;
    }
    if (had_device_) ++reconnects_;
    had_device_ = true;
    format_ = device_->format();
    // The device position is compared with this count, so it restarts with each device.
    written_ = 0;
    started_ = locked_ = false;
    mixer_.reset_sources();
  }
  // Rendering comes before start() so that the device begins with audio already queued.
  pb::HResult hr = render();
  if (!pb::failed(hr) && !started_) {
    hr = device_->start();
    started_ = !pb::failed(hr);
  }
  if (!pb::failed(hr)) {
    publish(k_playback_playing, 0);
    return 10;
  }
  device_.reset();
  next_open_ns_ = now + 500'000'000;
  publish(k_playback_device_lost, hr);
  return 50;
}

// Keeps fetch_pos_ equal to history_base_ + history_frames_, so mixed blocks join without gaps.
void PlaybackEngine::fill_history(std::int64_t frames_needed) {
  while (history_frames_ < frames_needed) {
    history_.resize(static_cast<std::size_t>(history_frames_ + kPlaybackBlockFrames) * 2);
    playback_mix_block(mixer_, fetch_pos_, kPlaybackBlockFrames, history_.data() + history_frames_ * 2);
    fetch_pos_ += kPlaybackBlockFrames;
    history_frames_ += kPlaybackBlockFrames;
  }
}

pb::HResult PlaybackEngine::render() {
  std::uint32_t padding = 0;
  pb::HResult hr = device_->padding(padding);
  if (pb::failed(hr)) return hr;
  const std::uint32_t buffer = device_->buffer_frames();
  if (padding > buffer) return pb::k_unexpected;
  // An empty buffer is expected before the start and counts as an underrun only afterwards.
  if (started_ && padding == 0) ++underruns_;
  const std::uint32_t n = buffer - padding;
  if (n == 0) return pb::k_ok;
  double pos = 0;
  std::uint64_t qpc = 0;
  hr = device_->position(pos, qpc);
  if (pb::failed(hr)) return hr;
  const double rate = format_.rate ? static_cast<double>(format_.rate) : 48000.0;
  // With 4800 frames written, position 4320 and a rate of 48000, the next frame is due 10 ms after
  // qpc.
  const auto due_ns = static_cast<std::int64_t>(qpc) + static_cast<std::int64_t>((static_cast<double>(written_) - pos) * 1e9 / rate);
  const double target = static_cast<double>(due_ns - applied_offset_ns_) * 48000.0 / 1e9;
  const double error = target - (static_cast<double>(history_base_) + read_pos_);
  if (!locked_ || resync_request_ || std::fabs(error) * 1000.0 / 48000.0 > k_playback_resync_ms) {
    resync_request_ = false;
    const double whole = std::floor(target);
    // One frame before the target is kept because the interpolation reads i - 1; read_pos_
    // therefore starts in [1, 2).
    history_base_ = static_cast<std::int64_t>(whole) - 1;
    read_pos_ = target - whole + 1;
    history_.clear();
    history_frames_ = 0;
    fetch_pos_ = history_base_;
    err_filtered_ = integral_ = 0;
    if (locked_) ++resyncs_;
    locked_ = true;
  } else {
    // A positive error means reading lags the target, which raises the step. An error of 48 frames
    // is 1 ms and moves the filter from zero to 0.05 ms.
    err_filtered_ += 0.05 * (error / 48000.0 - err_filtered_);
    // The limit of 0.3 divided by 150 equals the 0.002 cap, so the integral cannot wind up beyond
    // the usable correction.
    integral_ = std::clamp(integral_ + n / rate * err_filtered_, -0.3, 0.3);
    adjust_ = std::clamp(integral_ / 150.0 + 0.2 * err_filtered_, -0.002, 0.002);
  }
  const double step = (1.0 + adjust_) * 48000.0 / rate;
  out_.resize(static_cast<std::size_t>(n) * 2);
  for (std::uint32_t j = 0; j < n; ++j) {
    const auto i = static_cast<std::int64_t>(std::floor(read_pos_));
    // The cubic reads up to frame i + 2, hence i + 3 frames.
    fill_history(i + 3);
    const float t = static_cast<float>(read_pos_ - static_cast<double>(i));
    for (int c = 0; c < 2; ++c) {
      const float y0 = history_[static_cast<std::size_t>(i - 1) * 2 + c], y1 = history_[static_cast<std::size_t>(i) * 2 + c];
      const float y2 = history_[static_cast<std::size_t>(i + 1) * 2 + c], y3 = history_[static_cast<std::size_t>(i + 2) * 2 + c];
      // Cubic through y1 at t = 0 towards y2 at t = 1. It can overshoot: 0, 1, 1, 0 at t = 0.5
      // gives 1.125.
      out_[2 * j + c] = y1 + t * (0.5f * (y2 - y0) + t * ((y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3) +
                                                          t * (1.5f * (y1 - y2) + 0.5f * (y3 - y0))));
    }
    read_pos_ += step;
  }
  // Frames before i - 1 are finished with. A read_pos_ of 481.25 drops 480 frames and becomes
  // 1.25, leaving the absolute position unchanged.
  const auto k = static_cast<std::int64_t>(std::floor(read_pos_)) - 1;
  if (k > 0) {
    const std::int64_t drop = std::min(k, history_frames_);
    history_.erase(history_.begin(), history_.begin() + drop * 2);
    history_frames_ -= drop;
    history_base_ += drop;
    read_pos_ -= static_cast<double>(drop);
  }
  hr = device_->write(out_.data(), n);
  if (pb::failed(hr)) return hr;
  written_ += n;
  std::lock_guard<std::mutex> lock(mutex_);
  status_.skew_ms = err_filtered_ * 1000.0;
  status_.adjust_ppm = adjust_ * 1e6;
  return pb::k_ok;
}

}  // namespace kvoutput
