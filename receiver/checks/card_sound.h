#pragma once
// The capture-card sound watch: while the gaming PC sends in capture-card mode, follows the
// plug-in's comparison of the card's sound with the gaming PC's, remembers whether they matched
// long enough for the card's sound to stand in, and keeps the one line the panel's capture-card
// page shows about the game sound ("sound" of GET /api/card).
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "receiver/link/rx_state.h"

namespace kvchecks {

struct CardSoundState {
  bool started = false;
  std::uint64_t pairing_generation = 0;
  bool using_card = false;
  bool matched = false;
  double matched_seconds = 0;
  bool card_since_disconnect = false;
  std::string card_source;
};

struct CardSoundSample {
  bool linked = false;
  double kv_db = -100, card_db = -100, peak = 0;
  bool app_tracks = false;
};

struct CardSoundDecision {
  std::string text;
  bool switch_now = false;
  bool offer_back = false;
};

// Counts the sample's matching time and chooses the line; may set `using_card`.
CardSoundDecision card_fallback_text(CardSoundState& s, const CardSoundSample& sample, double seconds);

class CardSoundWatch {
 public:
  // `card_state` gives slot A's text when fresh (after asking the plug-in to keep it fresh), else "".
  CardSoundWatch(kvrx::State& state, std::function<std::string()> card_state)
      : state_(state), card_state_(std::move(card_state)) {}
  // One step, at least 1 s after the previous one.
  void watch(double seconds);
  // The line as a JSON object, or "" outside capture-card mode.
  std::string line();
  CardSoundState snapshot() const { return s_; }  // the status monitor's thread only

 private:
  kvrx::State& state_;
  std::function<std::string()> card_state_;
  CardSoundState s_;  // the status monitor's thread only
  std::mutex line_lock_;
  std::string line_;
};

// The process's watch, set by the receiver's start-up; null until then.
CardSoundWatch*& card_sound();
// The status monitor's call: a step of the process's watch (nothing before start-up set it).
void card_sound_watch(double seconds);

}  // namespace kvchecks
