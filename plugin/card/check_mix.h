#pragma once
// Check sync's sound mix: for a check the beeps must reach OBS's track-1 mix through the Gaming
// PC source, not through the card's own sound, so the check unmutes one and mutes the other and
// puts both back after. A mute that would silence the game on air is owed instead and done later,
// off air. What OBS closing or dying mid-check left changed is put back at the next start.
#include <obs.h>

#include <cstdint>

namespace kvcard {

class CardMode;
struct CardModeState;

// Start of a check, after its recording buffers exist: saves the two sources' mutes and the Gaming
// PC source's mixers (card.json at once), then unmutes it onto track 1 and mutes the card's sound.
void card_check_mix_begin(CardMode& mode);
// Puts the check's mix back. sound_mode: 0 the check ended normally, 1 an output started, 2 an
// output is starting, -1 OBS's window did not answer. Nothing when no check mix is in place.
void card_sound_restore(CardMode& mode, int sound_mode);
// The sound setup of a check that did not end before OBS closed, put back (a scene collection
// load, card.json's load). A record older than 30 days is dropped.
void card_lost_mix_restore(CardMode& mode);
// Under the card mutex: the user changed the sound, so a lost record's old mutes are not brought
// back. True when the record changed (card.json is to be written).
bool card_lost_mix_flag_locked(CardModeState& s);

// Mutes or unmutes with the own-change mark set, so the mute handlers know it was the plug-in.
void set_muted_quietly(obs_source_t* source, bool muted);
// True while the plug-in itself is changing a mute on this thread.
bool own_mute_change();

// "mute" handlers on the card's sound source and on the Gaming PC source (`param` the CardMode).
void card_mute_signal(void* param, calldata_t* cd);
void dorezo_mute_signal(void* param, calldata_t* cd);

// Level envelope upkeep from an audio capture callback: index 0 the Gaming PC source, 1 the card's
// sound source. Takes the card mutex; allocates nothing.
void card_envelope_capture(CardMode& mode, int index, int rate, const audio_data* data, bool muted);
// Under the card mutex: whether that source sounds now (written within 3 s, quiet for under 5 s).
bool source_live_locked(const CardMode& mode, int index, std::int64_t now_ms);

// Whether monitored Gaming PC sound would echo through a desktop capture of the default device;
// with `fix`, turns that monitoring off. `mic_doubling`: a live microphone and a live Gaming PC mic.
bool card_echo_fix(bool fix, bool* mic_doubling);

}  // namespace kvcard
