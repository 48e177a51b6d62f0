#include "plugin/core/output_events.h"

#include "platform/clock.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/request_handler.h"

namespace kvplugin {
namespace {

const kvos::Clock& clock_of(const Module& m) { return m.options.clock ? *m.options.clock : kvos::system_clock(); }

// The starting bit an event sets or clears (0 for other events).
struct BitChange {
  std::uint32_t set = 0, clear = 0;
};
BitChange bit_change(enum obs_frontend_event e) {
  struct Output {
    enum obs_frontend_event starting, stopping, started, stopped;
    std::uint32_t bit;
  };
  static const Output outputs[] = {
      {OBS_FRONTEND_EVENT_STREAMING_STARTING, OBS_FRONTEND_EVENT_STREAMING_STOPPING,
       OBS_FRONTEND_EVENT_STREAMING_STARTED, OBS_FRONTEND_EVENT_STREAMING_STOPPED, kStartingStream},
      {OBS_FRONTEND_EVENT_RECORDING_STARTING, OBS_FRONTEND_EVENT_RECORDING_STOPPING,
       OBS_FRONTEND_EVENT_RECORDING_STARTED, OBS_FRONTEND_EVENT_RECORDING_STOPPED, kStartingRecording},
      {OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTING, OBS_FRONTEND_EVENT_REPLAY_BUFFER_STOPPING,
       OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTED, OBS_FRONTEND_EVENT_REPLAY_BUFFER_STOPPED, kStartingReplay},
  };
  for (const Output& o : outputs) {
    if (e == o.starting || e == o.stopping) return {o.bit, 0};
    if (e == o.started || e == o.stopped) return {0, o.bit};
  }
  return {};
}

bool output_or_switch_event(enum obs_frontend_event e) {
  switch (e) {
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING:
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED:
    case OBS_FRONTEND_EVENT_PROFILE_CHANGING:
    case OBS_FRONTEND_EVENT_PROFILE_CHANGED:
    case OBS_FRONTEND_EVENT_VIRTUALCAM_STARTED:
    case OBS_FRONTEND_EVENT_VIRTUALCAM_STOPPED:
    case OBS_FRONTEND_EVENT_FINISHED_LOADING:
      return true;
    default:
      return bit_change(e).set != 0 || bit_change(e).clear != 0;
  }
}

// A sync cue picture on screen or cue sound still inside OBS would go out with the starting
// output; wait for it briefly (it clears within a few frames).
void wait_for_cue_media(Module& m) {
  CueGuard& cue = cue_guard();
  const kvos::Clock& clock = clock_of(m);
  const std::uint64_t start = clock.mono_ns();
  int waited = 0;
  while (waited < kCueClearWaitMs && (cue.cue_pictures_on_screen.load() >= 1 ||
                                      static_cast<std::int64_t>(clock.mono_ns()) < cue.cue_sound_end_ns.load())) {
    kvos::sleep_ms(1);
    ++waited;
  }
  if (waited > 0)
    plugin_log_at(LOG_INFO, "sync cue: output starting, waited %lld ms for cue media already handed to OBS to clear",
               static_cast<long long>((clock.mono_ns() - start) / 1'000'000));
}

}  // namespace

void output_event_tracker(Module& m, enum obs_frontend_event event) {
  BitChange change = bit_change(event);
  const MusicHooks* music = m.music.load();
  // The music check's own stop and restart of the replay buffer are no output change.
  if (music && music->holds_replay() && (change.set | change.clear) == kStartingReplay) change = {};
  if (change.set) m.starting_bits.fetch_or(change.set);
  if (change.clear) m.starting_bits.fetch_and(~change.clear);

  RequestServices* services = request_services();
  OnAirGuard* guard = services ? services->guard.get() : nullptr;
  if (guard && (event == OBS_FRONTEND_EVENT_STREAMING_STARTED || event == OBS_FRONTEND_EVENT_STREAMING_STOPPED))
    guard->clear_go_live_window();
  if (event == OBS_FRONTEND_EVENT_FINISHED_LOADING && !m.obs_closing.load()) m.eligible.store(true);
  if (event == OBS_FRONTEND_EVENT_EXIT || event == OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN) m.eligible.store(false);

  LiveState* live = m.live.get();
  const bool binding_event = event == OBS_FRONTEND_EVENT_SCENE_CHANGED ||
                             event == OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING ||
                             event == OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED ||
                             event == OBS_FRONTEND_EVENT_PROFILE_CHANGING || event == OBS_FRONTEND_EVENT_PROFILE_CHANGED;
  if (live && binding_event) live->raise_generation();
  if (guard && output_or_switch_event(event)) {
    guard->raise_generation();
    guard->invalidate();
  }
  if (event == OBS_FRONTEND_EVENT_STREAMING_STARTING || event == OBS_FRONTEND_EVENT_RECORDING_STARTING ||
      event == OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTING)
    wait_for_cue_media(m);

  if (event == OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING) m.changing_bits.fetch_or(kChangingCollection);
  if (event == OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED) m.changing_bits.fetch_and(~kChangingCollection);
  if (event == OBS_FRONTEND_EVENT_PROFILE_CHANGING) m.changing_bits.fetch_or(kChangingProfile);
  if (event == OBS_FRONTEND_EVENT_PROFILE_CHANGED) m.changing_bits.fetch_and(~kChangingProfile);
  const bool ineligible = !m.eligible.load() || m.changing_bits.load() != 0;
  const bool any_starting = m.starting_bits.load() != 0;
  std::uint32_t state = 0;
  if (change.set) {
    state = kvbridge::kObsStateStarting;
  } else if (change.clear || event == OBS_FRONTEND_EVENT_VIRTUALCAM_STARTED) {
    state = any_starting ? kvbridge::kObsStateStarting : kvbridge::kObsStateOnAir;
  } else if (ineligible || event == OBS_FRONTEND_EVENT_SCENE_CHANGED) {
    state = any_starting ? kvbridge::kObsStateStarting : kvbridge::kObsStateNotEligible;
  }
  CueGuard& cue = cue_guard();
  if (change.set || change.clear || event == OBS_FRONTEND_EVENT_VIRTUALCAM_STARTED || ineligible) {
    if (cue.output_active.exchange(1) == 0) cue.output_start_count.fetch_add(1);
  }
  if (music) music->event(m, event, change.set, change.clear);
  if (live && state != 0) live->write_state_words(state, 0);
}

}  // namespace kvplugin
