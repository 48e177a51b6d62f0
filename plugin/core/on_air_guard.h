#pragma once
// Whether anything is going out of OBS now or is about to: OBS's own outputs, every other output
// (tracked through weak references taken while OBS was idle), the projector, outputs that are
// starting or stopping and the 20 s after a go-live request. The on-air generation changes
// whenever that picture may have changed, so a feature can tell its check still holds.
// OBS's UI thread only, apart from the starting bits (atomic) and `decimal_text_w`.
#include <obs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "plugin/core/frontend.h"

namespace kvplugin {

inline constexpr std::size_t kTrackedOutputsMax = 64;
inline constexpr std::int64_t kGoLiveWindowNs = 20'000'000'000ll;
inline constexpr std::uint32_t kStartingStream = 1, kStartingRecording = 2, kStartingReplay = 4;

struct OnAirSnapshot {
  std::uint8_t streaming = 0;
  std::uint8_t recording = 0;
  std::uint8_t virtualcam = 0;
  std::uint8_t replay = 0;
  std::uint8_t platform_output = 0;
  std::uint8_t projector = 0;
  std::uint8_t other_output = 0;
  std::uint8_t starting = 0;
  std::uint8_t reconnecting = 0;
  bool any() const {
    return streaming || recording || virtualcam || replay || platform_output || projector || other_output ||
           starting || reconnecting;
  }
};
static_assert(sizeof(OnAirSnapshot) == 9);

// What the projector reports about itself.
struct ProjectorStatus {
  bool active = false;
  std::int64_t request_done = 0;
};

class OnAirGuard {
 public:
  OnAirGuard(Frontend& frontend, const kvos::Clock& clock, const std::atomic<std::uint32_t>& starting_bits)
      : frontend_(frontend), clock_(clock), starting_bits_(starting_bits) {}
  ~OnAirGuard() { release(); }
  OnAirGuard(const OnAirGuard&) = delete;
  OnAirGuard& operator=(const OnAirGuard&) = delete;

  OnAirSnapshot snapshot() { return snapshot_of(false); }
  // As `snapshot`, but the replay buffer is never on air.
  OnAirSnapshot snapshot_full() { return snapshot_of(true); }
  bool with_projector();
  // 1 when an output other than OBS's frontend outputs could be going out, else 0.
  int outputs_state();
  std::int32_t generation() const { return generation_; }
  void raise_generation() { generation_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(generation_) + 1); }

  // Rebuilds the tracked list when nothing is on air.
  void outputs_refresh(bool leave_out_replay);
  void any_refresh() { outputs_refresh(false); }
  bool request_pending(const std::optional<ProjectorStatus>& status);
  void tracked_outputs_scan(obs_output_t* left_out, bool* active, bool* reconnecting);

  // Go-live window: opened by a go-live request, closed when the stream started or stopped.
  void open_go_live_window() { go_live_end_ns_ = static_cast<std::int64_t>(clock_.mono_ns()) + kGoLiveWindowNs; }
  void clear_go_live_window() { go_live_end_ns_ = 0; }
  bool go_live_window_open() const;
  // A projector start was accepted under this request number.
  void set_pending_projector_request(std::int64_t number) { pending_projector_ = number; }
  // The projector's status, when the projector exists.
  std::function<std::optional<ProjectorStatus>()> projector_status;
  // Whether one of the further platform outputs is active, when that list exists.
  std::function<bool()> platform_output_active;

  bool tracked_valid() const { return tracked_valid_; }
  // OBS's outputs may have changed: the list is rebuilt at the next refresh.
  void invalidate() { tracked_valid_ = false; }
  std::size_t tracked_count() const { return tracked_.size(); }
  bool tracked_overflow() const { return tracked_overflow_; }
  // At unload: every tracked reference let go, the list not valid.
  void release();

 private:
  // One pass over OBS's outputs (the live-state publish takes one every tick).
  OnAirSnapshot snapshot_of(bool leave_out_replay);
  void video_edge();
  bool platform_active() const { return platform_output_active && platform_output_active(); }
  // Clears a finished projector start; true while a start is still pending.
  bool projector_pending(const std::optional<ProjectorStatus>& status);

  Frontend& frontend_;
  const kvos::Clock& clock_;
  const std::atomic<std::uint32_t>& starting_bits_;
  std::vector<obs_weak_output_t*> tracked_;
  bool tracked_valid_ = false;
  bool tracked_overflow_ = false;
  bool video_was_active_ = false;
  bool video_became_active_ = false;  // since the last rebuild
  std::int32_t generation_ = 0;
  std::int64_t go_live_end_ns_ = 0;
  std::int64_t pending_projector_ = 0;
};

// The number's decimal digits, taken as unsigned 32-bit, as UTF-16.
std::u16string decimal_text_w(std::uint32_t number);

}  // namespace kvplugin
