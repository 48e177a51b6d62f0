#pragma once
// Decoded sound of a feed into the feed blocks' rings: scheduled on the stream clock, resampled to
// 48 kHz stereo, silenced during a restart mute, with the game sound's cue handling and levels.
#include "receiver/capture/media_feed.h"

namespace kvcapture {

// Which ring a sound stream goes to.
inline constexpr int k_sound_game = -1;
inline constexpr int k_sound_mic = -2;
// 0..5: app-sound track t.

void sound_frame(Feed& f, int target, const AVFrame* frame, const AVStream* stream);
// Re-makes every active slot at its rate (timeline restart); frees them all (feed end).
void sound_slots_remake(Feed& f);
void sound_slots_free(Feed& f);

}  // namespace kvcapture
