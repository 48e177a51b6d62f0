/*
 * Decides whether the game is heard from Korvanel or from the capture card, and mutes the other
 * one so it is not doubled. card_sound_tick measures levels, compares the two sounds and stores a
 * decision, then queues work on OBS's UI thread. There card_mix_apply_task decides again from the
 * real mute states and sets them, while card_mix_task saves changes and finishes work held back
 * while on air. The shared state lives in CardMode under its mutex, which is released before mutes
 * are changed or state is saved. Queued tasks check `closing` before doing any work.
 */
#include "plugin/card/game_sound.h"

#include <obs.h>
#include <util/platform.h>

#include <cmath>
#include <string>
#include <vector>

#include "plugin/card/card_check.h"
#include "plugin/card/card_mode.h"
#include "plugin/card/card_sync.h"
#include "plugin/card/check_mix.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/plugin_log.h"

namespace kvcard {
namespace {

constexpr char kFromKvChoice[] = "Game sound: from Korvanel (your choice) · capture card sound muted";
constexpr char kFromCardChoice[] = "Game sound: from the capture card (your choice) · Korvanel game sound muted";
constexpr char kFromKvDoubling[] = "Game sound: from Korvanel · capture card sound muted (it was doubling the game)";
constexpr char kFromKvCardMuted[] = "Game sound: from Korvanel · capture card sound muted";
constexpr char kFromKv[] = "Game sound: from Korvanel";
constexpr char kFromCardAuto[] = "Game sound: from the capture card (Korvanel sends no game sound)";
constexpr char kNoPcSound[] =
    "No game sound from your Gaming PC. Pick the capture card under Game sound to use its sound.";
constexpr char kChecking[] = "Checking the game sound...";
constexpr char kNoSound[] = "No game sound from either: is the gaming PC's volume up?";
constexpr char kKvMutedByUser[] = "Game sound: Korvanel Play PC muted in OBS (your choice)";
constexpr char kCardMutedByUser[] = "Game sound: capture card sound muted in OBS (your choice)";
constexpr char kCardOnByUser[] =
    "Game sound: capture card sound on in OBS (your choice). Pick one under Game sound to change it.";
constexpr char kKvOnByUser[] =
    "Game sound: Korvanel game sound on in OBS (your choice). Pick one under Game sound to change it.";
constexpr char kAutoCard[] =
    "Game sound: from the capture card (your Gaming PC's sound stopped). Pick Gaming PC under Game sound to switch "
    "back.";
constexpr char kDoubledOff[] =
    "The game sound is doubled: Korvanel and the capture card are both on. Pick one under Game sound.";
constexpr char kNothingOff[] = "Game sound: nothing changed (Korvanel card sync is off). Pick one under Game sound.";
constexpr char kFinishesOffAir[] =
    "Your Game sound pick finishes when you are off air: stop streaming, recording, the Virtual Camera, Replay Buffer "
    "and the Korvanel projector.";
constexpr char kCardNotMuted[] =
    "The capture card's sound was not muted: your Gaming PC's sound is muted or silent, so viewers would hear no game.";

// Milliseconds, and also sample counts, as the envelopes hold one value per millisecond.
// envelope_compare needs a window of at least four times the lag: 6000 against 1600.
constexpr int kLevelWindow = 2000, kWatchWindow = 6000, kWatchLag = 400;

// card_sound_tick subtracts an envelope's last_ms from this, so both have to come from the same
// clock.
std::int64_t audio_now_ms() { return static_cast<std::int64_t>(os_gettime_ns() / 1'000'000); }

// Queues `task` on OBS's UI thread unless it is already queued; the task clears `queued` first.
void queue_once(std::atomic<std::uint32_t>& queued, void (*task)(void*)) {
  std::uint32_t idle = 0;
  // Only the caller that turns 0 into 1 queues the task. Since the task resets the flag before its
  // work, a request made while it runs queues another pass instead of being lost. The call does
  // not wait for the task.
  if (queued.compare_exchange_strong(idle, 1)) obs_queue_task(OBS_TASK_UI, task, nullptr, false);
}

// The decision with the user's own mutes respected, under the card mutex.
GameSoundDecision decide_locked(const CardModeState& s, bool kv_muted, bool card_muted, const std::string& kv_uuid) {
  const GameSound& g = s.game;
  GameSoundInput in;
  in.kv_db = g.kv_db;
  in.card_db = g.card_db;
  // A peak counts only when the last comparison found a match.
  in.peak = g.found ? g.peak : 0;
  in.kv_muted = kv_muted;
  in.card_muted = card_muted;
  in.kv_quiet_s = g.kv_quiet_s;
  in.use = s.use;
  // Falling back to the card on its own needs proof that it carries the same game sound, and a
  // Gaming PC that is not sending any.
  in.auto_allowed = g.confirmed != 0 && !g.pc_sends;
  GameSoundDecision d = game_sound_decide(in);
  UserMuteMarks marks;
  marks.kv_muted = kv_muted;
  marks.card_muted = card_muted;
  // The mute is card mode's own only if it was recorded for this very source; the empty test keeps
  // two empty ids from counting as a match.
  marks.kv_muted_by_card_mode = !g.kv_muted_by_card_uuid.empty() && g.kv_muted_by_card_uuid == kv_uuid;
  marks.user_chose = s.user_chose;
  marks.card_muted_by_user = s.card_muted_by_user;
  marks.card_unmuted_by_user = s.card_unmuted_by_user;
  marks.kv_unmuted_by_user = s.kv_unmuted_by_user;
  user_mute_rules(marks, &d);
  // Here use 2 was set by the automatic fallback, so the text for a user's choice would be untrue.
  if (s.auto_card && s.use == 2) d.line = kAutoCard;
  return d;
}

bool mute_owed_locked(const CardModeState& s) {
  return !s.mix_kv_mute_owed_uuid.empty() || !s.mix_card_mute_owed_uuid.empty();
}

}  // namespace

// use 1 picks Korvanel, use 2 picks the card, and any other value decides by level, where above
// -50 dB counts as heard. Korvanel wins when both are heard.
GameSoundDecision game_sound_decide(const GameSoundInput& in) {
  GameSoundDecision d;
  // Starts from the present mutes, so a branch that sets neither leaves them as they are.
  d.card_mute = in.card_muted;
  d.kv_mute = in.kv_muted;
  // Both must be audible and unmuted, and their envelopes must agree; two different sounds playing
  // together are not doubling.
  d.doubled = in.kv_db > -50 && in.card_db > -50 && !in.kv_muted && !in.card_muted && in.peak >= 0.6;
  if (in.use == 1) {
    d.card_mute = true;
    d.kv_mute = false;
    d.line = kFromKvChoice;
  } else if (in.use == 2) {
    d.card_mute = false;
    d.kv_mute = true;
    d.line = kFromCardChoice;
  } else if (in.kv_db > -50) {
    d.kv_mute = false;
    if (in.card_db > -50) {
      d.card_mute = true;
      d.line = d.doubled ? kFromKvDoubling : kFromKvCardMuted;
    } else {
      d.line = kFromKv;
    }
  } else if (in.card_db > -50) {
    // Five seconds of quiet keep a short pause from switching sources. A level between -70 and -50
    // dB is not heard but resets the quiet time as well, so the text stays at checking.
    if (in.kv_quiet_s >= 5) {
      if (in.auto_allowed) {
        d.card_mute = false;
        d.kv_mute = true;
        d.line = kFromCardAuto;
      } else {
        d.line = kNoPcSound;
      }
    } else {
      d.line = kChecking;
    }
  } else {
    d.line = kNoSound;
  }
  return d;
}

// Runs after game_sound_decide and takes back changes that would undo what the user set in OBS. A
// mark counts only while the present mute state still matches it. The last three rules also put
// the other source back to its present state, so nothing moves; where several rules apply, the
// later one sets the line.
void user_mute_rules(const UserMuteMarks& m, GameSoundDecision* d) {
  // A fresh pick under Game sound beats an older mute, and a mute card mode made itself may be
  // lifted.
  if (m.kv_muted && !d->kv_mute && !m.kv_muted_by_card_mode && !m.user_chose) {
    d->kv_mute = true;
    d->line = kKvMutedByUser;
  }
  if (m.card_muted_by_user && m.card_muted && !d->card_mute) {
    d->card_mute = true;
    d->kv_mute = m.kv_muted;
    d->line = kCardMutedByUser;
  }
  if (m.card_unmuted_by_user && !m.card_muted && d->card_mute) {
    d->card_mute = false;
    d->kv_mute = m.kv_muted;
    d->line = kCardOnByUser;
  }
  if (m.kv_unmuted_by_user && !m.kv_muted && d->kv_mute) {
    d->kv_mute = false;
    d->card_mute = m.card_muted;
    d->line = kKvOnByUser;
  }
}

// Adds up how long both sounds have been heard and matched without a break. At 2 s a tick the
// second matching tick reaches 4 and confirms. A step of zero or less, or over 5 s, adds nothing,
// and `confirmed` is not taken back here when the match ends.
void card_sound_match_track(GameSound& g, double kv_db, double card_db, double step_s) {
  const double step = step_s > 0 && step_s <= 5 ? step_s : 0;
  if (kv_db > -50 && card_db > -50 && (g.found ? g.peak : 0) >= 0.6) {
    g.match_s += step;
    if (g.match_s >= 3) g.confirmed = 1;
  } else {
    g.match_s = 0;
  }
}

// Normalised correlation of two envelopes over lags of -max_lag to max_lag. A positive lag means b
// runs behind a: the same event is at a[i] and b[i + lag]. The three outputs must not be null;
// they are zeroed first, so an early false leaves zeros.
bool envelope_compare(const float* a, const float* b, int n, int max_lag, double* lag_ms, double* peak,
                      double* clarity) {
  *lag_ms = *peak = *clarity = 0;
  // At the largest lag three quarters of the window still overlap, so a peak cannot rest on a few
  // samples.
  if (a == nullptr || b == nullptr || max_lag < 1 || n < 4 * max_lag) return false;
  double ma = 0, mb = 0;
  // The means are removed, or two steady levels would correlate at every lag.
  for (int i = 0; i < n; ++i) ma += a[i], mb += b[i];
  ma /= n;
  mb /= n;
  double va = 0, vb = 0;
  for (int i = 0; i < n; ++i) va += (a[i] - ma) * (a[i] - ma), vb += (b[i] - mb) * (b[i] - mb);
  // A flat envelope has no shape to compare and would divide by zero; written this way the test
  // also catches NaN.
  if (!(va > 0) || !(vb > 0)) return false;
  // Lower than any correlation, so the first lag always replaces it.
  double best = -2, second = -2;
  int best_lag = 0;
  // Each lag's value is kept, because clarity needs the values away from the best lag, which is
  // known only after the loop.
  std::vector<double> at(static_cast<std::size_t>(2 * max_lag + 1));
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double sum = 0;
    // Keeps both i and i + lag inside the arrays: lag -3 starts at i = 3, lag 3 stops at n - 3.
    const int from = lag < 0 ? -lag : 0, to = lag > 0 ? n - lag : n;
    for (int i = from; i < to; ++i) sum += (a[i] - ma) * (b[i + lag] - mb);
    const double r = sum / std::sqrt(va * vb);
    at[static_cast<std::size_t>(lag + max_lag)] = r;
    if (r > best) best = r, best_lag = lag;
  }
  // Clarity: how far the peak stands above the best value 50 ms or more away from it.
  for (int lag = -max_lag; lag <= max_lag; ++lag)
    if (std::abs(lag - best_lag) >= 50) second = std::fmax(second, at[static_cast<std::size_t>(lag + max_lag)]);
  *lag_ms = best_lag;
  *peak = best;
  *clarity = second > -2 ? best - second : best;
  return best > 0;
}

// One pass of the sound watch; the fixed steps of 2 s below assume that it is called every 2
// seconds. The mutex is taken in short sections, and the source is checked again in each, because
// the card can be removed in between.
void card_sound_tick(CardMode& mode, std::uint64_t tick) {
  if (mode.closing.load()) return;
  bool no_card = false, renew = true, task = false;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    const CardModeState& s = mode.state;
    no_card = s.source.empty();
    // Without a card the taps are renewed only while an unmute is still owed.
    renew = !no_card || s.unmute_owed;
    task = (no_card && (s.sound_ms > 0 || s.unmute_owed)) || mute_owed_locked(s) || mode.dirty.load() != 0;
  }
  if (renew)
    queue_once(mode.taps_queued, [](void*) {
      // A lambda passed as a plain function pointer cannot capture, so it reaches the state
      // through card_mode(). Closing is checked again because it may have begun after the task was
      // queued.
      kvplugin::from_obs("renewing the capture card's sound taps", [] {
        card_mode().taps_queued.store(0);
        if (!card_mode().closing.load()) card_taps_renew(card_mode());
      });
    });
  if (task)
    queue_once(mode.mix_task_queued,
               [](void*) { kvplugin::from_obs("the game sound mix check", [] { card_mix_task(card_mode()); }); });
  // Without a card only the clean-up queued above is left to do.
  if (no_card) return;
  const SoundDelaySnapshot snapshot = mode.sound_delay();
  std::vector<float> kv(kWatchWindow), card(kWatchWindow);
  bool watch = false;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    CardModeState& s = mode.state;
    if (s.source.empty()) return;
    GameSound& g = s.game;
    const std::int64_t now_ms = audio_now_ms();
    double* db[2] = {&g.kv_db, &g.card_db};
    bool* fresh[2] = {&g.kv_fresh, &g.card_fresh};
    double* quiet[2] = {&g.kv_quiet_s, &g.card_quiet_s};
    float* buf[2] = {kv.data(), card.data()};
    for (int i = 0; i < 2; ++i) {
      const LevelEnvelope& e = mode.envelopes[i];
      // The window ends 20 ms before the newest sample. An unreadable window, or one 3 s old,
      // counts as -120 dB below, so a stopped source builds up quiet time like a silent one.
      const bool read = level_envelope_read(e, e.last_ms - 20, kLevelWindow, buf[i]);
      *fresh[i] = read && now_ms - e.last_ms < 3000;
      *db[i] = *fresh[i] ? level_db(buf[i], kLevelWindow) : -120.0;
      *quiet[i] = *db[i] < -70 ? *quiet[i] + 2 : 0;
    }
    // Every fifth tick, about 10 seconds. The results stay in use until the next comparison.
    if (tick % 5 == 0) {
      // Both windows end at the same moment, 50 ms before the older of the two newest samples.
      // With different ends the lag would include the difference between them.
      const std::int64_t end = std::min(mode.envelopes[0].last_ms, mode.envelopes[1].last_ms) - 50;
      watch = level_envelope_read(mode.envelopes[0], end, kWatchWindow, kv.data()) &&
              level_envelope_read(mode.envelopes[1], end, kWatchWindow, card.data());
      if (!watch) g.found = false, g.est_ms = g.peak = g.clarity = 0;
    }
  }
  // The comparison runs unlocked: the audio threads keep filling the envelopes meanwhile.
  double lag = 0, peak = 0, clarity = 0;
  const bool found = watch && envelope_compare(kv.data(), card.data(), kWatchWindow, kWatchLag, &lag, &peak, &clarity);
  bool apply = false;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    CardModeState& s = mode.state;
    if (s.source.empty()) return;
    GameSound& g = s.game;
    if (watch) {
      g.found = found;
      g.est_ms = lag;
      g.peak = peak;
      g.clarity = clarity;
      // The first lag found after a sync becomes the baseline. drift_ms is the change since then,
      // and `moved` counts comparisons in a row that are over 15 ms off.
      if (s.synced && found) {
        if (!g.baseline_set) g.baseline_set = true, g.baseline = lag;
        g.drift_ms = g.baseline - lag;
        g.moved = std::fabs(g.drift_ms) > 15 ? g.moved + 1 : 0;
      }
    }
    card_sound_match_track(g, g.kv_db, g.card_db, 2.0);
    // One tick with a track is enough to say the PC sends sound. Taking that back needs five ticks
    // without a track during which the two sounds matched; a tick with a track starts the count
    // again.
    if (snapshot.track_count > 0) {
      g.pc_sends = true;
      g.no_sound_ticks = 0;
    } else if (g.pc_sends && g.match_s > 0 && ++g.no_sound_ticks >= 5) {
      g.pc_sends = false;
    }
    const bool kv_muted = mode.envelopes[0].muted, card_muted = mode.envelopes[1].muted;
    // The recorded id is passed as the source's own, so any recorded mute counts as card mode's
    // here. card_mix_apply_task repeats the decision with the real id.
    GameSoundDecision d = decide_locked(s, kv_muted, card_muted, g.kv_muted_by_card_uuid);
    const bool differs = d.card_mute != card_muted || d.kv_mute != kv_muted;
    // With card sync off, only an explicit pick may change mutes; a difference is just reported in
    // the line.
    const bool need = s.enabled ? s.user_chose || differs : s.user_chose;
    if (!s.enabled && differs) d.line = d.doubled ? kDoubledOff : kNothingOff;
    g.card_mute = d.card_mute;
    g.kv_mute = d.kv_mute;
    g.doubled = d.doubled;
    g.line = d.line;
    g.any_fresh = g.kv_fresh || g.card_fresh;
    // If neither side has recent audio the levels say nothing, so mutes stay. They also stay
    // during a check or while its mix is in place.
    apply = need && g.any_fresh && !s.check_running && !s.mix_in_place;
  }
  if (apply)
    queue_once(mode.mix_apply_queued, [](void*) {
      kvplugin::from_obs("applying the game sound mix", [] { card_mix_apply_task(card_mode()); });
    });
}

// Makes the decision real, on the UI thread. Off air it may set both mutes. On air it is limited
// to two cases, a live switch and a restore, neither of which takes away the game sound viewers
// hear.
void card_mix_apply_task(CardMode& mode) {
  mode.mix_apply_queued.store(0);
  if (mode.closing.load()) return;
  obs_source_t* card = mode.card_audio_source_get();
  obs_source_t* kv = dorezo_source_get();
  // One source filling both roles must not be muted as the card's copy. Both lookups returned a
  // reference, so the extra one is released here.
  if (card == kv) {
    obs_source_release(card);
    card = nullptr;
  }
  const bool K = kv && obs_source_muted(kv), C = card && obs_source_muted(card);
  const std::string kv_uuid = kv ? kvcompat::source_uuid(kv) : "";
  const kvplugin::OnAirSnapshot air = mode.on_air_now();
  const bool on_air = air.any();
  bool set_card = false, set_kv = false;
  GameSoundDecision d;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    CardModeState& s = mode.state;
    if (s.source.empty()) {
      obs_source_release(card);
      obs_source_release(kv);
      return;
    }
    GameSound& g = s.game;
    // Once Korvanel's source is unmuted, a later mute on it is the user's and must not be taken
    // for card mode's.
    if (!K) g.kv_muted_by_card_uuid.clear();
    const bool idle = !s.check_running && !s.mix_in_place;
    if (idle) {
      bool dropped = false;
      // A mark ends when the mute no longer matches it, meaning somebody has changed it since.
      // dirty makes card_mix_task save that later.
      if (s.card_muted_by_user && !C) s.card_muted_by_user = false, dropped = true;
      if (s.card_unmuted_by_user && C) s.card_unmuted_by_user = false, dropped = true;
      if (s.kv_unmuted_by_user && K) s.kv_unmuted_by_user = false, dropped = true;
      if (dropped) mode.dirty.store(1);
    }
    d = decide_locked(s, K, C, kv_uuid);
    const std::int64_t now = mode.now_s();
    // A pick may act on air only within 10 seconds, so an old one cannot change the sound in the
    // middle of a stream.
    const bool window = now - s.use_chosen_at <= 10;
    if (!window) s.live_ok = false;
    // Muting the card while on air is allowed only when Korvanel's sound is unmuted, stays so and
    // is sounding right now.
    const bool live_switch = window && s.live_ok && s.use == 1 && d.card_mute && !C && d.kv_mute == K && !K &&
                             g.kv_quiet_s == 0;
    bool restore = false;
    if (g.chose_now && window && on_air && idle && g.any_fresh) {
      // A restore is for a pick that is muted while the other source is muted or has been quiet
      // for 5 seconds, when viewers hear no game. It only unmutes.
      if (s.use == 2) restore = !d.card_mute && C && (K || g.kv_quiet_s >= 5);
      if (s.use == 1) restore = !d.kv_mute && K && (C || g.card_quiet_s >= 5);
    }
    g.chose_now = false;
    const bool apply = restore || (!air.projector && (!on_air || live_switch) && idle && g.any_fresh &&
                                   (s.enabled || s.user_chose));
    if (apply) {
      set_card = card && d.card_mute != C && !(restore && d.card_mute);
      set_kv = kv && d.kv_mute != K && !(restore && d.kv_mute);
      if (restore) {
        // user_chose stays set after a restore, so the rest of the pick is carried out once off
        // air.
        s.live_ok = false;
      } else {
        s.user_chose = s.live_ok = false;
      }
    }
    const char* line = nullptr;
    if (on_air && s.user_chose && (!apply || restore)) line = kFinishesOffAir;
    if (on_air && window && !live_switch && d.card_mute && !C && s.use == 1 && !set_card) line = kCardNotMuted;
    if (line) d.line = line;
    if (s.enabled || apply || line) {
      g.card_mute = d.card_mute;
      g.kv_mute = d.kv_mute;
      g.doubled = d.doubled;
      g.line = d.line;
    }
  }
  // OBS runs signal handlers on the calling thread, so the mutex is released first; a handler that
  // took it would otherwise block.
  if (set_card) set_muted_quietly(card, d.card_mute);
  if (set_kv) set_muted_quietly(kv, d.kv_mute);
  if (set_card || set_kv) {
    bool save = false;
    {
      std::lock_guard<std::mutex> lock(mode.mutex);
      CardModeState& s = mode.state;
      if (set_kv) s.game.kv_muted_by_card_uuid = d.kv_mute ? kv_uuid : "";
      s.use_applied = true;
      // An automatic switch to the card is stored as use 2, so it holds when the PC's sound
      // returns, and auto_card records that the user did not pick it.
      if (set_kv && d.kv_mute && !d.card_mute && s.use == 0) {
        s.use = 2;
        s.auto_card = true;
        save = true;
      }
    }
    if (save) mode.save();
    kvplugin::plugin_log_at(LOG_INFO, "card mode: %s", d.line);
  }
  // obs_source_release accepts null, so a missing source needs no test.
  obs_source_release(card);
  obs_source_release(kv);
}

namespace {

// Owed mutes carried out once off air, only where the other game sound is on and sounding.
void card_owed_mutes(CardMode& mode) {
  // Copied under the lock, because the on-air query and the source lookups below run without it.
  std::string kv_owed, card_owed;
  bool both = false, in_place = false;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    kv_owed = mode.state.mix_kv_mute_owed_uuid;
    card_owed = mode.state.mix_card_mute_owed_uuid;
    both = mode.state.mix_both_mute_owed && !kv_owed.empty() && !card_owed.empty();
    in_place = mode.state.mix_in_place;
  }
  if ((kv_owed.empty() && card_owed.empty()) || in_place || mode.on_air_now().any()) return;
  obs_source_t* kv = dorezo_source_get();
  obs_source_t* card = mode.card_audio_source_get();
  if (card == kv) {
    obs_source_release(card);
    card = nullptr;
  }
  // An owed mute belongs to one source; another source now in that role must not receive it.
  const bool e = kv && !kv_owed.empty() && kvcompat::source_uuid(kv) == kv_owed;
  const bool d = card && !card_owed.empty() && kvcompat::source_uuid(card) == card_owed;
  // When both are owed they are carried out together, so with one source missing both stay owed.
  if (both && (!kv || !card)) {
    obs_source_release(kv);
    obs_source_release(card);
    return;
  }
  const bool pc_on = kv && !obs_source_muted(kv), card_on = card && !obs_source_muted(card);
  bool mute_kv = false, mute_card = false, dropped = false;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    CardModeState& s = mode.state;
    const GameSound& g = s.game;
    // Muting one side needs the other to be unmuted, fresh and sounding. The exception is when
    // both were muted before the check, as both are then put back.
    mute_kv = e && ((both && d) || (card_on && g.card_fresh && g.card_quiet_s <= 0));
    // !mute_kv keeps the two single cases from muting both sources in one pass.
    mute_card = d && ((both && e) || (pc_on && g.kv_fresh && g.kv_quiet_s <= 0 && !mute_kv));
    // The mute stays owed while the other side is on but has not been quiet for 5 seconds, as it
    // may only be pausing. Otherwise it is carried out or dropped.
    const bool keep_kv = e && !mute_kv && card_on && !(g.card_fresh && g.card_quiet_s >= 5);
    const bool keep_card = d && !mute_card && pc_on && !mute_kv && !(g.kv_fresh && g.kv_quiet_s >= 5);
    // Owed mutes whose source is gone or changed are dropped too.
    if (!keep_kv && !s.mix_kv_mute_owed_uuid.empty()) {
      dropped = dropped || !mute_kv;
      s.mix_kv_mute_owed_uuid.clear();
    }
    if (!keep_card && !s.mix_card_mute_owed_uuid.empty()) {
      dropped = dropped || !mute_card;
      s.mix_card_mute_owed_uuid.clear();
    }
    if (s.mix_kv_mute_owed_uuid.empty() || s.mix_card_mute_owed_uuid.empty()) s.mix_both_mute_owed = false;
  }
  // card_mix_task has already consumed the flag before this call, so the next tick sees it and
  // queues the save.
  mode.dirty.store(1);
  if (mute_kv) set_muted_quietly(kv, true);
  if (mute_card) set_muted_quietly(card, true);
  if (mute_kv || mute_card)
    kvplugin::plugin_log_at(LOG_INFO, "card sync: off air now, the check's sound mix is fully back (%s%s%s muted again)",
                            mute_kv ? "Korvanel's sound" : "", mute_kv && mute_card ? " and " : "",
                            mute_card ? "the card's sound" : "");
  if (dropped)
    kvplugin::plugin_log_at(LOG_INFO,
                            "card sync: a mute owed from a check was dropped: the other game sound is muted, silent or "
                            "not the same source, so it would leave no game sound");
  obs_source_release(kv);
  obs_source_release(card);
}

// After card mode was turned off on air: the Gaming PC source it muted comes back once off air,
// and a sound offset it set goes back to 0.
void card_mode_off_cleanup(CardMode& mode) {
  // Copied so that the OBS calls run unlocked. Both jobs apply only while no card is chosen.
  bool no_card = false, unmute = false, offset = false;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    no_card = mode.state.source.empty();
    unmute = no_card && mode.state.unmute_owed;
    offset = no_card && mode.state.sound_ms > 0;
  }
  if (!no_card) return;
  if (unmute && !mode.on_air_now().any()) {
    if (obs_source_t* kv = dorezo_source_get()) {
      set_muted_quietly(kv, false);
      obs_source_release(kv);
      {
        // Cleared only after a source was really unmuted; with no source present the unmute stays
        // owed and later ticks try again.
        std::lock_guard<std::mutex> lock(mode.mutex);
        mode.state.unmute_owed = false;
      }
      mode.save();
      kvplugin::plugin_log_at(LOG_INFO, "card mode: off-air now, Korvanel sound unmuted (Other PC)");
    }
  }
  if (offset) {
    obs_source_t* kv = dorezo_source_get();
    if (!kv) return;
    obs_source_release(kv);
    bool ok = false;
    const int code = card_sync_write(mode, nullptr, 0, 0, kCheckSyncWrite, "Other PC: sound offset back to 0", nullptr, &ok);
    // A write that was held back or failed leaves sound_ms above 0, which makes card_sound_tick
    // queue this task again.
    if (code != kHeldOnAir && code != kHeldByLimit && ok) {
      {
        std::lock_guard<std::mutex> lock(mode.mutex);
        // A card chosen during the write has its own offset, which must not be zeroed.
        if (mode.state.source.empty()) mode.state.sound_ms = 0;
      }
      mode.save();
    }
  }
}

}  // namespace

void card_mix_task(CardMode& mode) {
  mode.mix_task_queued.store(0);
  if (mode.closing.load()) return;
  // The flag is taken before saving, so a change made during the save sets it again and is not
  // lost.
  if (mode.dirty.exchange(0)) mode.save();
  card_owed_mutes(mode);
  card_mode_off_cleanup(mode);
}

}  // namespace kvcard
