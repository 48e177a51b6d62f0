#pragma once
// The plug-in's side of the receiver's stream and music checks (request kind 14) on OBS's UI
// thread: the one run, the music check's start, phases, per-pass tick and replay-buffer hold, its
// report in the card block, and the fix and undo commands ("mc "). The module file plugs it in
// through `music_hooks`.
#include <obs-frontend-api.h>

#include "plugin/core/module_entry.h"
#include "plugin/music/check_requests.h"
#include "plugin/music/music_fix.h"
#include "plugin/music/music_state.h"

namespace kvmusic {

// One kind-14 request (the request handler hands it over before any check of its own).
void music_diagnosis(kvplugin::Module& m, kvplugin::RxRequestRecord& r);
// The live-state task's pass: the pending run checked again, then the check's tick.
void music_pass(kvplugin::Module& m);
// One OBS frontend event, from the output-event tracker (`set`, `cleared`: the starting bits
// this event set or cleared).
void music_event(kvplugin::Module& m, enum obs_frontend_event event, std::uint32_t set, std::uint32_t cleared);
void music_check_tick(kvplugin::Module& m);
// True while the check holds the replay buffer stopped or restarts it.
bool music_holds_replay();
void music_unload(kvplugin::Module& m);

// For tests: the run, the check and the fix as they stand.
const MusicRun& music_run_now();
const MusicCheckState& music_state_now();
MusicFix& music_fix_now();
// For tests: OBS's sound taken as not being 32-bit float planar.
void music_force_untapped(bool on);

const kvplugin::MusicHooks& music_hooks();

}  // namespace kvmusic
