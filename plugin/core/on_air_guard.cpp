/*
 * Decides whether anything may be going out of OBS by combining frontend states, starting bits,
 * the go-live window, the projector and a list of weak output references. The list is rebuilt only
 * while nothing is on air; until it is valid, or when it overflows, the answer is the cautious
 * one, busy. Queries are not pure reads: they can notice video starting or a projector request
 * finishing, and then raise the generation. References taken from libobs are released here, the
 * listed ones at a rebuild or in release().
 */
#include "plugin/core/obs_boundary.h"
#include "plugin/core/on_air_guard.h"

namespace kvplugin {

// The end time is exclusive and 0 means closed: opened at 5 s, the window is open until just
// before 25 s.
bool OnAirGuard::go_live_window_open() const {
  return go_live_end_ns_ != 0 && static_cast<std::int64_t>(clock_.mono_ns()) < go_live_end_ns_;
}

// Only the change from inactive to active counts. It makes the list invalid, and the remembered
// flag makes the next rebuild raise the generation even if the list comes out the same.
void OnAirGuard::video_edge() {
  const bool active = obs_video_active();
  if (active && !video_was_active_) {
    raise_generation();
    tracked_valid_ = false;
    video_became_active_ = true;
  }
  video_was_active_ = active;
}

// Starts from the overflow flag, so outputs beyond the limit count as active. Either result
// pointer may be null.
void OnAirGuard::tracked_outputs_scan(obs_output_t* left_out, bool* active, bool* reconnecting) {
  bool a = tracked_overflow_, r = false;
  for (obs_weak_output_t* weak : tracked_) {
    obs_output_t* output = obs_weak_output_get_output(weak);
    // A weak reference gives null once its output is destroyed; such entries are skipped until the
    // next rebuild.
    if (!output) continue;
    if (output != left_out) {
      a = a || obs_output_active(output);
      r = r || obs_output_reconnecting(output);
    }
    obs_output_release(output);
  }
  if (active) *active = a;
  if (reconnecting) *reconnecting = r;
}

bool OnAirGuard::projector_pending(const std::optional<ProjectorStatus>& status) {
  // With request 7 pending, a report of 6 keeps it pending; 7 or more clears it and raises the
  // generation once.
  if (pending_projector_ != 0 && status && status->request_done >= pending_projector_) {
    raise_generation();
    pending_projector_ = 0;
  }
  return pending_projector_ != 0;
}

OnAirSnapshot OnAirGuard::snapshot_of(bool leave_out_replay) {
  OnAirSnapshot s;
  s.streaming = frontend_.streaming_active();
  s.recording = frontend_.recording_active();
  s.virtualcam = frontend_.virtualcam_active();
  s.replay = leave_out_replay ? 0 : frontend_.replay_buffer_active();
  // Bits 5 (stream and replay) become 1 when the replay buffer is left out.
  const std::uint32_t bits = starting_bits_.load() & (leave_out_replay ? ~kStartingReplay : ~0u);
  s.starting = bits != 0 || go_live_window_open();
  // Must come before tracked_valid_ is read below, because it may clear it.
  video_edge();
  obs_output_t* replay = leave_out_replay ? frontend_.replay_buffer_output() : nullptr;
  bool active = false, reconnecting = false;
  tracked_outputs_scan(replay, &active, &reconnecting);
  obs_output_release(replay);
  s.other_output = active || !tracked_valid_;
  s.reconnecting = reconnecting;
  s.platform_output = platform_active();
  std::optional<ProjectorStatus> status = projector_status ? projector_status() : std::nullopt;
  // Evaluated on its own line because the call has a side effect that a short-circuited || would
  // skip while the projector is active.
  const bool pending = projector_pending(status);
  s.projector = (status && status->active) || pending;
  return s;
}

bool OnAirGuard::with_projector() {
  std::optional<ProjectorStatus> status = projector_status ? projector_status() : std::nullopt;
  const bool pending = projector_pending(status);
  return (status && status->active) || pending;
}

bool OnAirGuard::request_pending(const std::optional<ProjectorStatus>& status) {
  if (pending_projector_ == 0) return false;
  // Without a status nothing can confirm the request, so it stays pending.
  if (!status) return true;
  if (status->request_done < pending_projector_) return true;
  raise_generation();
  pending_projector_ = 0;
  return false;
}

int OnAirGuard::outputs_state() {
  video_edge();
  bool active = false, reconnecting = false;
  tracked_outputs_scan(nullptr, &active, &reconnecting);
  const bool busy = active || reconnecting || tracked_overflow_ || !tracked_valid_ || go_live_window_open() ||
                    platform_active() || starting_bits_.load() != 0;
  return busy ? 1 : 0;
}

void OnAirGuard::outputs_refresh(bool leave_out_replay) {
  if (frontend_.streaming_active() || frontend_.recording_active() || frontend_.virtualcam_active() ||
      (!leave_out_replay && frontend_.replay_buffer_active()))
    return;
  const std::uint32_t bits = starting_bits_.load() & (leave_out_replay ? ~kStartingReplay : ~0u);
  if (bits != 0 || go_live_window_open()) return;
  if (platform_active()) return;
  obs_output_t* replay = leave_out_replay ? frontend_.replay_buffer_output() : nullptr;
  bool active = false, reconnecting = false;
  // Only the tracked outputs themselves decide here: counting an overflowed list as active would
  // keep it from ever being rebuilt, and OBS would stay "on air" until the plug-in is reloaded.
  const bool overflow = tracked_overflow_;
  // The scan reads this member, so it is set aside for the call and put back afterwards; the early
  // return below must leave it as it was.
  tracked_overflow_ = false;
  tracked_outputs_scan(replay, &active, &reconnecting);
  tracked_overflow_ = overflow;
  obs_output_release(replay);
  if (active || reconnecting) return;

  std::vector<obs_weak_output_t*> old;
  // The old references are held until the comparison is done, so that libobs cannot free one and
  // reuse its address for a different output.
  old.swap(tracked_);
  tracked_overflow_ = false;
  obs_enum_outputs(
      [](void* param, obs_output_t* output) {
        return kvplugin::from_obs_or<bool>(false, "listing the outputs", [&]() -> bool {
          auto* self = static_cast<OnAirGuard*>(param);
          if (self->tracked_.size() < kTrackedOutputsMax)
            self->tracked_.push_back(obs_output_get_weak_output(output));
          else
            self->tracked_overflow_ = true;
          return true;
        });
      },
      this);
  bool changed = video_became_active_ || !tracked_valid_ || old.size() != tracked_.size();
  // An output hands out the same weak pointer each time, so comparing addresses and order is
  // enough. The size test above keeps the index within both lists.
  for (std::size_t i = 0; !changed && i < old.size(); ++i) changed = old[i] != tracked_[i];
  for (obs_weak_output_t* weak : old) obs_weak_output_release(weak);
  video_became_active_ = false;
  if (changed) raise_generation();
  tracked_valid_ = true;
}

// Can run repeatedly, as at unload and again in the destructor: the cleared list leaves nothing to
// release twice.
void OnAirGuard::release() {
  for (obs_weak_output_t* weak : tracked_) obs_weak_output_release(weak);
  tracked_.clear();
  tracked_valid_ = false;
  tracked_overflow_ = false;
}

std::u16string decimal_text_w(std::uint32_t number) {
  std::u16string digits;
  // The body runs once even for 0, which gives "0". For 1020 the digits 0, 2, 0, 1 are each put in
  // front.
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + number % 10));
    number /= 10;
  } while (number != 0);
  return digits;
}

}  // namespace kvplugin
