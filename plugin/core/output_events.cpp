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

// What an event does to the tracked list of outputs: marks it stale (and counts the change), or
// only counts a change.
enum class ListChange { none, stale, counted };
ListChange list_change(enum obs_frontend_event e) {
  switch (e) {
    case OBS_FRONTEND_EVENT_STREAMING_STARTING:
    case OBS_FRONTEND_EVENT_STREAMING_STOPPED:
    case OBS_FRONTEND_EVENT_RECORDING_STARTING:
    case OBS_FRONTEND_EVENT_RECORDING_STOPPED:
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED:
    case OBS_FRONTEND_EVENT_PROFILE_CHANGED:
    case OBS_FRONTEND_EVENT_FINISHED_LOADING:
    case OBS_FRONTEND_EVENT_VIRTUALCAM_STARTED:
    case OBS_FRONTEND_EVENT_VIRTUALCAM_STOPPED:
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING:
    case OBS_FRONTEND_EVENT_PROFILE_CHANGING:
      return ListChange::stale;
    case OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTING:
    case OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTED:
    case OBS_FRONTEND_EVENT_REPLAY_BUFFER_STOPPED:
      return ListChange::counted;
    default:
      return ListChange::none;
  }
}

// A sync cue picture on screen or cue sound still inside OBS would go out with the starting
// output; wait for it briefly (it clears within a few frames), by the clock, not by sleeps counted.
void wait_for_cue_media(Module& m) {
  CueGuard& cue = cue_guard();
  const kvos::Clock& clock = clock_of(m);
  const std::uint64_t start = clock.mono_ns();
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(kCueClearWaitMs) * 1'000'000;
  bool slept = false;
  for (;;) {
    const std::uint32_t count = cue.cue_pictures_on_screen.load();
    const std::int64_t until = cue.cue_sound_end_ns.load();
    const std::uint64_t now = clock.mono_ns();
    if (now - start >= limit) break;
    if (until <= static_cast<std::int64_t>(now) && static_cast<std::int32_t>(count) <= 0) break;
    kvos::sleep_ms(1);
    slept = true;
  }
  if (slept)
    plugin_log_at(LOG_INFO, "sync cue: output starting, waited %lld ms for cue media already handed to OBS to clear",
                  static_cast<long long>((clock.mono_ns() - start) / 1'000'000));
}

}  // namespace

void scene_change_count(Module& m) {
  std::uint32_t seen = m.scene_change_counter.load();
  while (!m.scene_change_counter.compare_exchange_weak(seen, next_generation(seen))) {
  }
}

void output_event_tracker(Module& m, enum obs_frontend_event event) {
  // Step 1: what the event means for the starting bits, the changing word and the loaded flag.
  const BitChange classified = bit_change(event);
  RequestServices* services = request_services();
  OnAirGuard* guard = services ? services->guard.get() : nullptr;
  if (guard && (event == OBS_FRONTEND_EVENT_STREAMING_STARTED || event == OBS_FRONTEND_EVENT_STREAMING_STOPPED))
    guard->clear_go_live_window();
  switch (event) {
    case OBS_FRONTEND_EVENT_FINISHED_LOADING:
      if (!m.obs_closing.load()) m.eligible.store(true);
      m.changing_bits.store(0);
      break;
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING:
      m.changing_bits.fetch_or(kChangingCollection);
      scene_change_count(m);
      break;
    case OBS_FRONTEND_EVENT_PROFILE_CHANGING:
      m.changing_bits.fetch_or(kChangingProfile);
      scene_change_count(m);
      break;
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED:
      m.changing_bits.fetch_and(~kChangingCollection);
      scene_change_count(m);
      break;
    case OBS_FRONTEND_EVENT_PROFILE_CHANGED:
      m.changing_bits.fetch_and(~kChangingProfile);
      scene_change_count(m);
      break;
    case OBS_FRONTEND_EVENT_SCENE_CHANGED:
      scene_change_count(m);
      break;
    case OBS_FRONTEND_EVENT_EXIT:
    case OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN:
      m.eligible.store(false);
      break;
    default:
      break;
  }
  LiveState* live = m.live.get();
  const bool binding_event = event == OBS_FRONTEND_EVENT_SCENE_CHANGED ||
                             event == OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING ||
                             event == OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED ||
                             event == OBS_FRONTEND_EVENT_PROFILE_CHANGING || event == OBS_FRONTEND_EVENT_PROFILE_CHANGED;
  if (live && binding_event) live->raise_generation();

  // Step 2: the tracked output list.
  const ListChange list = list_change(event);
  if (guard && list != ListChange::none) {
    guard->raise_generation();
    if (list == ListChange::stale) guard->invalidate();
  }

  // Step 3: the Gaming PC source's reader resynchronises after any output change.
  const bool loaded = m.eligible.load();
  const bool bit_event = classified.set != 0 || classified.clear != 0;
  if (bit_event || event == OBS_FRONTEND_EVENT_VIRTUALCAM_STARTED || !loaded) {
    if (m.republish_flag.exchange(1) == 0) m.republish_epoch.fetch_add(1);
  }

  // Step 4: the starting bits; the music check's own stop and restart of the replay buffer are no
  // output change.
  BitChange change = classified;
  const MusicHooks* music = m.music.load();
  if (music && music->holds_replay() && (change.set | change.clear) == kStartingReplay) change = {};
  if (change.set || change.clear) {
    std::uint32_t bits = m.starting_bits.load();
    while (!m.starting_bits.compare_exchange_weak(bits, (bits | change.set) & ~change.clear)) {
    }
  }

  // Step 5: an output about to start waits for test cues already handed to OBS.
  if (event == OBS_FRONTEND_EVENT_STREAMING_STARTING || event == OBS_FRONTEND_EVENT_RECORDING_STARTING ||
      event == OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTING)
    wait_for_cue_media(m);

  // Step 6: the music check hears every event.
  if (music) music->event(m, event, change.set, change.clear);

  // Step 7: the live-state stamp, at once.
  const bool changing = m.changing_bits.load() != 0;
  const bool any_starting = m.starting_bits.load() != 0;
  const bool vcam_started = event == OBS_FRONTEND_EVENT_VIRTUALCAM_STARTED;
  CueGuard& cue = cue_guard();
  if (change.set || change.clear || vcam_started || !loaded || changing) {
    if (cue.output_active.exchange(1) == 0) cue.output_start_count.fetch_add(1);
  }
  if (live && (change.set || change.clear || vcam_started || !loaded || changing ||
               event == OBS_FRONTEND_EVENT_SCENE_CHANGED)) {
    std::uint32_t state = kvbridge::kObsStateNotEligible;
    if (change.set || any_starting)
      state = kvbridge::kObsStateStarting;
    else if (change.clear || vcam_started)
      state = kvbridge::kObsStateOnAir;
    live->write_state_words(state, 0);
  }
}

}  // namespace kvplugin
