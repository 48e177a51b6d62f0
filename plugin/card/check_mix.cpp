/*
 * Swaps which of two OBS sources carries the game's sound while a sync check runs, and gives the
 * user's setup back afterwards. A record of mutes and mixers is taken and saved at the start,
 * edited by the mute handlers if the user steps in, then used up by the restore or, after a crash,
 * by the next load. Mutes that can't be done yet become owed uuids in the shared state, which a
 * later check folds into its own record. State is read and written under the card mutex, while
 * mutes and mixers are changed with it released.
 */
#include "plugin/card/check_mix.h"

#include <util/platform.h>

#include <cstring>
#include <string>

#include "plugin/card/card_mode.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/plugin_log.h"

namespace kvcard {
namespace {

// OBS runs the mute handlers inside obs_source_set_muted on the calling thread, so a mark per
// thread is enough, and a user's change on another thread at the same moment still counts as the
// user's.
thread_local bool t_own_change = false;

constexpr std::int64_t kLostMixMaxAgeS = 2'592'000;  // 30 days

std::string str_of(const char* s) { return s ? s : ""; }

std::int64_t audio_now_ms() { return static_cast<std::int64_t>(os_gettime_ns() / 1'000'000); }

// The source a uuid names now (a new reference), or null.
obs_source_t* by_uuid(const std::string& uuid) { return uuid.empty() ? nullptr : kvcompat::source_by_uuid(uuid.c_str()); }

}  // namespace

bool own_mute_change() { return t_own_change; }

// The mark must cover the whole call, since the signal is sent before obs_source_set_muted
// returns. A null source is let through because a check may have no card sound.
void set_muted_quietly(obs_source_t* source, bool muted) {
  if (source == nullptr) return;
  t_own_change = true;
  obs_source_set_muted(source, muted);
  t_own_change = false;
}

bool source_live_locked(const CardMode& mode, int index, std::int64_t now_ms) {
  const LevelEnvelope& e = mode.envelopes[index];
  const double quiet = index == 0 ? mode.state.game.kv_quiet_s : mode.state.game.card_quiet_s;
  // Both limits are strict: sound last written 2,999 ms ago and quiet for 4.9 s counts as live;
  // 3,000 ms or 5 s does not.
  return e.filling && now_ms - e.last_ms < 3000 && quiet < 5;
}

void card_envelope_capture(CardMode& mode, int index, int rate, const audio_data* data, bool muted) {
  if (index < 0 || index > 1) return;
  std::lock_guard<std::mutex> lock(mode.mutex);
  LevelEnvelope& e = mode.envelopes[index];
  // Stored before the data check, so a callback without samples still keeps the mute state
  // current.
  e.muted = muted;
  if (data == nullptr || data->data[0] == nullptr) return;
  level_envelope_add(e, rate, static_cast<std::int64_t>(data->timestamp), reinterpret_cast<const float*>(data->data[0]),
                     data->frames);
}

void card_check_mix_begin(CardMode& mode) {
  obs_source_t* kv = dorezo_source_get();
  obs_source_t* card = mode.card_audio_source_get();
  if (card == kv) {  // the card's sound named as the Gaming PC source itself: nothing to swap
    obs_source_release(card);
    card = nullptr;
  }
  const bool kv_now = kv && obs_source_muted(kv);
  const bool card_now = card && obs_source_muted(card);
  const std::int64_t mixers = kv ? static_cast<std::int64_t>(obs_source_get_audio_mixers(kv)) : 0;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    CardModeState& s = mode.state;
    if (s.mix_in_place) {  // a check started again over a running one keeps the first record
      obs_source_release(kv);
      obs_source_release(card);
      return;
    }
    // A mute still owed from an earlier check is what the user had: it counts as muted before.
    const bool kv_owed = !s.mix_kv_mute_owed_uuid.empty(), card_owed = !s.mix_card_mute_owed_uuid.empty();
    const bool both = s.mix_both_mute_owed;
    MixRecord& m = s.check_mix;
    m = MixRecord{};
    // An owed mute counts only if the other source is not muted now or both were owed. With the
    // Gaming PC mute owed alone and the card muted by now, kv_muted stays false, or the restore
    // would leave both silent.
    m.kv_muted = kv && (kv_now || (kv_owed && (both || !card_now)));
    m.card_muted = card && (card_now || (card_owed && (both || !kv_now)));
    s.mix_kv_mute_owed_uuid.clear();
    s.mix_card_mute_owed_uuid.clear();
    s.mix_both_mute_owed = false;
    m.kv_mixers = mixers;
    if (kv) m.kv_uuid = kvcompat::source_uuid(kv).substr(0, 63);
    if (card) m.card_uuid = kvcompat::source_uuid(card).substr(0, 63);
    s.mix_in_place = true;
    s.mix_restoring = false;
  }
  // On disk before anything changes: a crash mid-check leaves what to put back.
  mode.save();
  if (kv) {
    set_muted_quietly(kv, false);
    // Bit 0 is track 1 and the other tracks stay as they were: 0x6 becomes 0x7.
    obs_source_set_audio_mixers(kv, static_cast<std::uint32_t>(mixers) | 1u);
  }
  // Muted after the other source is unmuted, so the swap itself leaves no silent gap. A null card
  // is ignored.
  set_muted_quietly(card, true);
  obs_source_release(kv);
  obs_source_release(card);
}

// Works in two locked steps: the first claims the record, the second decides each mute and clears
// the check's state. Between them the sources are looked up and the on-air state is asked for
// without the lock, and OBS is changed only after the second.
void card_sound_restore(CardMode& mode, int sound_mode) {
  MixRecord m;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    if (!mode.state.mix_in_place || mode.state.mix_restoring) return;
    // Turns away a second restore that arrives while this one is between its two locks.
    mode.state.mix_restoring = true;
    m = mode.state.check_mix;
  }
  obs_source_t* kv = by_uuid(m.kv_uuid);
  obs_source_t* card = by_uuid(m.card_uuid);
  // Stays true for modes 1 and -1, where an owed mute is the cautious answer; modes 0 and 2 ask
  // for the real state. Mode 2 with another output already on air is handled as on air, not as
  // starting.
  bool on_air = true, starting = false;
  if (sound_mode == 0) {
    on_air = mode.on_air_now().any();
  } else if (sound_mode == 2) {
    on_air = mode.on_air_now().any();
    starting = !on_air;
  }
  bool kv_owed = false, card_owed = false;
  const std::int64_t now_ms = audio_now_ms();
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    CardModeState& s = mode.state;
    // The user may have changed a mute during the check: the record holds the latest wish.
    m.kv_muted = s.check_mix.kv_muted;
    m.card_muted = s.check_mix.card_muted;
    const bool card_live = card && !m.card_muted && source_live_locked(mode, 1, now_ms);
    const bool pc_live = kv && !m.kv_muted && source_live_locked(mode, 0, now_ms);
    const bool both_muted = kv && card && m.kv_muted && m.card_muted;
    // Muting on air could take the game's sound from the audience; an output starting with the
    // other sound silent likewise.
    kv_owed = kv && m.kv_muted && (on_air || (starting && !card_live && !both_muted));
    // With an output starting and the Gaming PC source sounding, pc_live is true and the card is
    // muted at once; with it silent, the mute is owed. If the user had both muted, silence was
    // their choice and a starting output doesn't delay it.
    card_owed = card && m.card_muted && (on_air || (starting && !pc_live && !both_muted));
    s.mix_kv_mute_owed_uuid = kv_owed ? m.kv_uuid : "";
    s.mix_card_mute_owed_uuid = card_owed ? m.card_uuid : "";
    s.mix_both_mute_owed = both_muted && kv_owed && card_owed;
    if (mode.closing.load()) {
      s.lost_mix = m;
      s.lost_mix.no_mutes = false;
      s.lost_mix.at = mode.now_s();
    }
    // Cleared under the same lock that sets the owed mutes, so a mute handler sees either the
    // check's record or what is owed, not a mix of both.
    s.check_mix = MixRecord{};
    s.mix_in_place = s.mix_restoring = false;
  }
  mode.dirty.store(1);
  // A source whose mute is owed is left sounding, the check's own mute of it undone too: until
  // the owed mute is done off air, the audience hears the game twice rather than not at all.
  if (kv && (!m.kv_muted || kv_owed)) set_muted_quietly(kv, false);
  if (card && (!m.card_muted || card_owed)) set_muted_quietly(card, false);
  if (kv) obs_source_set_audio_mixers(kv, static_cast<std::uint32_t>(m.kv_mixers));
  // Mutes come after both unmutes, so the source that takes over is already sounding.
  if (kv && m.kv_muted && !kv_owed) set_muted_quietly(kv, true);
  if (card && m.card_muted && !card_owed) set_muted_quietly(card, true);
  obs_source_release(kv);
  obs_source_release(card);
  if (kv_owed || card_owed)
    kvplugin::plugin_log_at(
        LOG_INFO,
        "card sync: the check ended %s: its sound was put back without muting %s; %s%s%s muted again once you are off "
        "air",
        starting ? "as an output started" : "while OBS was on air", starting ? "what would leave no game sound" : "anything",
        kv_owed ? "Korvanel's sound" : "", kv_owed && card_owed ? " and " : "", card_owed ? "the card's sound" : "");
  // The record on disk is done with (OBS's window thread; a stalled window leaves it to the next save).
  if (sound_mode != -1 && mode.dirty.exchange(0)) mode.save();
}

// Makes no on-air test of its own, so a mute from before the check is only marked as owed here,
// while unmutes and mixers are put back directly. no_mutes holds back just the owed mutes.
void card_lost_mix_restore(CardMode& mode) {
  MixRecord m;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    if (mode.state.mix_in_place || !mode.state.lost_mix.set()) return;
    m = mode.state.lost_mix;
  }
  // A record without a time is kept whatever its age. One of 31 days is 2,678,400 s old, over the
  // limit of 2,592,000, and goes.
  if (m.at > 0 && mode.now_s() - m.at > kLostMixMaxAgeS) {
    {
      std::lock_guard<std::mutex> lock(mode.mutex);
      mode.state.lost_mix = MixRecord{};
    }
    mode.save();
    kvplugin::plugin_log_at(LOG_INFO, "card sync: a sound setup left by a Check sync over 30 days ago was dropped");
    return;
  }
  obs_source_t* kv = by_uuid(m.kv_uuid);
  obs_source_t* card = by_uuid(m.card_uuid);
  if (!kv && !card) return;  // kept for a later collection that has them
  const bool both_muted = kv && card && m.kv_muted && m.card_muted;
  // A source muted already needs no owed mute, unless both were muted before: then both are owed,
  // so that they survive as a pair.
  const bool kv_owed = !m.no_mutes && kv && m.kv_muted && (both_muted || !obs_source_muted(kv));
  const bool card_owed = !m.no_mutes && card && m.card_muted && (both_muted || !obs_source_muted(card));
  if (kv && !m.kv_muted) set_muted_quietly(kv, false);
  if (card && !m.card_muted) set_muted_quietly(card, false);
  if (kv) obs_source_set_audio_mixers(kv, static_cast<std::uint32_t>(m.kv_mixers));
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    CardModeState& s = mode.state;
    if (kv_owed || card_owed) {
      s.mix_kv_mute_owed_uuid = kv_owed ? m.kv_uuid : "";
      s.mix_card_mute_owed_uuid = card_owed ? m.card_uuid : "";
      s.mix_both_mute_owed = both_muted && kv_owed && card_owed;
    }
    // Each source found is crossed off by itself, so the other half of the record can wait for a
    // collection that has it.
    if (kv) s.lost_mix.kv_uuid.clear();
    if (card) s.lost_mix.card_uuid.clear();
    if (!s.lost_mix.set()) s.lost_mix = MixRecord{};
  }
  obs_source_release(kv);
  obs_source_release(card);
  kvplugin::plugin_log_at(LOG_INFO,
                          "card sync: the last Check sync did not end before OBS closed: your sound setup from before it "
                          "is put back");
  mode.save();
}

bool card_lost_mix_flag_locked(CardModeState& s) {
  if (!s.lost_mix.set() || s.lost_mix.no_mutes) return false;
  s.lost_mix.no_mutes = true;
  return true;
}

namespace {

// A mute change by the user: owed mutes are dropped (the user decides now) and a lost record's old
// mutes are not brought back. True when something card.json holds changed.
bool user_sound_change_locked(CardModeState& s) {
  bool changed = card_lost_mix_flag_locked(s);
  if (!s.mix_kv_mute_owed_uuid.empty() || !s.mix_card_mute_owed_uuid.empty() || s.mix_both_mute_owed) changed = true;
  s.mix_kv_mute_owed_uuid.clear();
  s.mix_card_mute_owed_uuid.clear();
  s.mix_both_mute_owed = false;
  return changed;
}

}  // namespace

void card_mute_signal(void* param, calldata_t* cd) {
  kvplugin::from_obs("the capture card's mute signal", [&] {
    if (t_own_change) return;
    auto& mode = *static_cast<CardMode*>(param);
    const bool muted = calldata_bool(cd, "muted");
    bool dirty = false;
    {
      std::lock_guard<std::mutex> lock(mode.mutex);
      CardModeState& s = mode.state;
      s.sound_chosen = false;
      s.live_ok = false;
      dirty = user_sound_change_locked(s);
      if (s.card_muted_by_user != muted || s.card_unmuted_by_user != !muted) dirty = true;
      s.card_muted_by_user = muted;
      s.card_unmuted_by_user = !muted;
      // The check has muted the card itself, so the user's change becomes the state to put back at
      // the end.
      if (s.mix_in_place) {
        s.check_mix.card_muted = muted;
        dirty = true;
      }
    }
    if (dirty) mode.dirty.store(1);
  });
}

void dorezo_mute_signal(void* param, calldata_t* cd) {
  kvplugin::from_obs("the Gaming PC source's mute signal", [&] {
    if (t_own_change) return;
    auto& mode = *static_cast<CardMode*>(param);
    const bool muted = calldata_bool(cd, "muted");
    bool dirty = false;
    {
      std::lock_guard<std::mutex> lock(mode.mutex);
      CardModeState& s = mode.state;
      if (s.mix_in_place && s.check_mix.kv_muted != muted) {
        s.check_mix.kv_muted = muted;
        dirty = true;
      }
      // The call comes first because || would skip it, and with it the clearing of owed mutes,
      // when dirty is already true.
      dirty = user_sound_change_locked(s) || dirty;
      if (s.kv_unmuted_by_user != !muted) dirty = true;
      s.kv_unmuted_by_user = !muted;
      s.game.kv_muted_by_card_uuid.clear();
      s.user_chose = s.live_ok = s.game.chose_now = false;
      if (s.unmute_owed) dirty = true;
      s.unmute_owed = false;
      if (s.auto_card) {
        s.use = 0;
        s.auto_card = false;
        dirty = true;
      }
    }
    if (dirty) mode.dirty.store(1);
  });
}

namespace {

struct EchoCount {
  int desktop = 0, monitored = 0, mics = 0, pc_mics = 0;
  obs_source_t* monitored_list[32] = {};
  int listed = 0;
};

bool live_sound(obs_source_t* s) { return obs_source_active(s) && !obs_source_muted(s) && obs_source_get_volume(s) > 0; }

bool is_pc_sound(const char* id) {
  return std::strcmp(id, "korvanel_dorezo") == 0 || std::strcmp(id, "korvanel_dorezo_mic") == 0 ||
         std::strcmp(id, "korvanel_dorezo_app") == 0;
}

}  // namespace

bool card_echo_fix(bool fix, bool* mic_doubling) {
  EchoCount c;
  // The callback only counts and takes references; monitoring is changed once the enumeration is
  // over.
  obs_enum_sources(
      [](void* p, obs_source_t* s) {
        return kvplugin::from_obs_or<bool>(false, "listing the sources", [&]() -> bool {
          auto& c = *static_cast<EchoCount*>(p);
          const char* id = obs_source_get_unversioned_id(s);
          if (id == nullptr) return true;
          if (std::strcmp(id, "wasapi_input_capture") == 0 && live_sound(s)) ++c.mics;
          if (std::strcmp(id, "korvanel_dorezo_mic") == 0 && live_sound(s)) ++c.pc_mics;
          if (std::strcmp(id, "wasapi_output_capture") == 0 && obs_source_active(s) && !obs_source_muted(s)) {
            obs_data_t* settings = obs_source_get_settings(s);
            const std::string device = str_of(obs_data_get_string(settings, "device_id"));
            obs_data_release(settings);
            if (device.empty() || device == "default") ++c.desktop;
          }
          if (is_pc_sound(id) && obs_source_get_monitoring_type(s) != OBS_MONITORING_TYPE_NONE) {
            ++c.monitored;
            if (c.listed < 32) c.monitored_list[c.listed++] = obs_source_get_ref(s);
          }
          return true;
        });
      },
      &c);
  const char* name = nullptr;
  const char* device = nullptr;
  obs_get_audio_monitoring_device(&name, &device);
  const std::string monitor = str_of(device);
  // An echo needs all three: a desktop capture of the default device, monitored Gaming PC sound,
  // and monitoring played on that same default device. With monitoring on "headphones-1" risk is
  // false.
  const bool risk = c.desktop > 0 && c.monitored > 0 && (monitor.empty() || monitor == "default");
  if (mic_doubling) *mic_doubling = c.mics > 0 && c.pc_mics > 0;
  if (fix && risk) {
    for (int i = 0; i < c.listed; ++i) obs_source_set_monitoring_type(c.monitored_list[i], OBS_MONITORING_TYPE_NONE);
    kvplugin::plugin_log_at(LOG_INFO, "card mode: echo fixed (Korvanel monitoring set to off)");
  }
  for (int i = 0; i < c.listed; ++i) obs_source_release(c.monitored_list[i]);
  // What was found before any fix, so it is true even when the echo has just been removed.
  return risk;
}

}  // namespace kvcard
