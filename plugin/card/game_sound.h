#pragma once
// Game sound choice: in card mode the game's sound can reach OBS twice, through the Gaming PC
// source and through the capture card's own sound. Every 2 s the tick measures both from their
// level envelopes and decides which to mute; OBS's UI thread makes the change only where it can
// never take the game's sound away from an audience.
#include <cstdint>

namespace kvcard {

class CardMode;
struct GameSound;

struct GameSoundInput {
  double kv_db = -120, card_db = -120;
  double peak = 0;  // the envelopes' correlation peak (0 when not found)
  bool kv_muted = false, card_muted = false;
  double kv_quiet_s = 0;
  int use = 0;  // 0 auto, 1 Gaming PC, 2 card
  bool auto_allowed = false;  // the card carries the same game sound and the Gaming PC sends none
};

struct GameSoundDecision {
  bool card_mute = false, kv_mute = false, doubled = false;
  const char* line = "";
};

// What the user set by hand, which the decision never overrides.
struct UserMuteMarks {
  bool kv_muted = false, card_muted = false;  // now, in OBS
  bool kv_muted_by_card_mode = false;         // card mode itself muted the Gaming PC source
  bool user_chose = false;
  bool card_muted_by_user = false, card_unmuted_by_user = false, kv_unmuted_by_user = false;
};

GameSoundDecision game_sound_decide(const GameSoundInput& in);
void user_mute_rules(const UserMuteMarks& marks, GameSoundDecision* d);
// The card-sound match: both sounding and alike for 3 s confirms it (it then stays confirmed).
void card_sound_match_track(GameSound& g, double kv_db, double card_db, double step_s);

// The card watchdog's 2 s work (its thread): levels, the drift watch, the decision, and the UI
// tasks queued when something is due.
void card_sound_tick(CardMode& mode, std::uint64_t tick);
// OBS's UI thread: applies the decision.
void card_mix_apply_task(CardMode& mode);
// OBS's UI thread: saves card.json when dirty, then the owed mutes, the off-air unmute and the
// sound offset reset after card mode is off.
void card_mix_task(CardMode& mode);

// Normalised cross-correlation of two envelopes over -max_lag..max_lag: how far b lags a, the peak
// and how clearly it stands out. False when either is flat or too short.
bool envelope_compare(const float* a, const float* b, int n, int max_lag, double* lag_ms, double* peak,
                      double* clarity);

}  // namespace kvcard
