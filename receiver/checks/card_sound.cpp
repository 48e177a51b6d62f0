/*
 * Turns the receiver's state and the plug-in's card text into the small JSON line about game
 * sound. Each step copies what it needs under the state's mutex, merges in the card text, lets
 * card_fallback_text choose a text, then adjusts that choice before storing the line. The step's
 * own state has no lock, so steps must stay on one thread; line() may be called from another
 * because the stored line has its own lock.
 */
#include "receiver/checks/card_sound.h"

#include <cstdlib>

#include "receiver/core/json.h"
#include "receiver/core/json_flat.h"

namespace kvchecks {

namespace {

// The number after the first "name": of the text; `fallback` when the key is absent.
double number_of(const std::string& text, const char* name, double fallback) {
  // The quotes and colon belong to the key, so a name can't match inside a longer one; a space
  // before the colon would not match.
  const std::string key = std::string("\"") + name + "\":";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return fallback;
  return std::strtod(text.c_str() + at + key.size(), nullptr);
}

}  // namespace

CardSoundDecision card_fallback_text(CardSoundState& s, const CardSoundSample& sample, double seconds) {
  // Written as a negation so that NaN also becomes 0. The run so far is kept: steps of 1, 6 and 1
  // seconds count as 2.
  if (!(seconds > 0 && seconds <= 5)) seconds = 0;  // a long pause adds no matching time
  // The sample's defaults of -100 and 0 fail here, so a step without card text never matches.
  const bool matching = sample.linked && sample.kv_db > -50 && sample.card_db > -50 && sample.peak >= 0.6;
  if (matching) {
    s.matched_seconds += seconds;
    if (s.matched_seconds >= 3) s.matched = true;
  } else {
    // Only the running count is lost; `matched` stays set, which lets a match outlive the
    // disconnect.
    s.matched_seconds = 0;
  }
  CardSoundDecision d;
  if (sample.linked) {
    if (s.using_card) {
      d.text = "Sound is back from your Gaming PC. Tap to switch back.";
      d.offer_back = true;
    } else {
      d.text = "Picture from your capture card. Sound from your Gaming PC.";
    }
  } else if (s.using_card) {
    d.text = "Using your capture card's sound. Your Gaming PC is disconnected.";
  } else if (s.matched && !sample.app_tracks) {
    s.using_card = true;
    d.switch_now = true;
    d.text = "Your Gaming PC is disconnected. Using your capture card's sound for now.";
  } else {
    d.text = "Your capture card still shows the picture. Korvanel sound from your Gaming PC is disconnected.";
  }
  return d;
}

void CardSoundWatch::watch(double seconds) {
  CardSoundSample sample;
  bool card_mode = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> l(state_.mutex);
    card_mode = state_.card_mode;
    generation = state_.pairing_generation;
    sample.linked = state_.feed_state == 1;
    sample.app_tracks = state_.app_track_count > 0;
  }
  if (!card_mode) {
    std::lock_guard<std::mutex> l(line_lock_);
    line_.clear();
    // Makes the next step in card mode begin with a fresh state.
    s_.started = false;
    return;
  }
  if (!s_.started || s_.pairing_generation != generation) {
    s_ = CardSoundState{};
    s_.started = true;
    s_.pairing_generation = generation;
  }
  const std::string text = card_state_ ? card_state_() : std::string();
  if (!text.empty()) {
    const std::string source = kvcore::json_scan_string(text, "source_uuid");
    // An earlier match says nothing about another source.
    if (source != s_.card_source) {
      s_.matched = false;
      s_.matched_seconds = 0;
      s_.card_source = source;
    }
    sample.kv_db = number_of(text, "kv_db", sample.kv_db);
    sample.card_db = number_of(text, "card_db", sample.card_db);
    sample.peak = number_of(text, "peak", sample.peak);
    // Without card text the previous choice stands.
    s_.using_card = kvcore::json_scan_string(text, "use") == "card";
  }
  CardSoundDecision d = card_fallback_text(s_, sample, seconds);
  bool can_switch = false;
  if (d.switch_now) {
    // Switching is the user's choice: the line offers it instead.
    s_.using_card = false;
    d.text = "Your Gaming PC is disconnected. Your capture card's sound matched it earlier: you can pick it under "
             "Game sound.";
    can_switch = true;
  }
  // Once set, this survives the link's return and lasts until the card's sound is no longer in
  // use.
  if (s_.using_card && !sample.linked) s_.card_since_disconnect = true;
  else if (!s_.using_card) s_.card_since_disconnect = false;
  bool offer_back = d.offer_back;
  if (offer_back && !s_.card_since_disconnect) {
    offer_back = false;
    d.text = "Using your capture card's sound.";
  }
  std::string out = "{\"line\":\"" + kvobsimport::json_escape_drop_controls(d.text) + "\",\"source\":\"" +
                    (s_.using_card ? "card" : "dorezo") + "\",\"lan_ok\":" + (sample.linked ? "1" : "0") +
                    ",\"can_switch\":" + (can_switch ? "1" : "0") + ",\"offer_back\":" + (offer_back ? "1" : "0") +
                    "}";
  std::lock_guard<std::mutex> l(line_lock_);
  line_ = std::move(out);
}

std::string CardSoundWatch::line() {
  std::lock_guard<std::mutex> l(line_lock_);
  return line_;
}

CardSoundWatch*& card_sound() {
  static CardSoundWatch* w = nullptr;
  return w;
}

void card_sound_watch(double seconds) {
  if (CardSoundWatch* w = card_sound()) w->watch(seconds);
}

}  // namespace kvchecks
