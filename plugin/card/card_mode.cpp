/*
 * Answers the dock's card.* commands and keeps the chosen capture card's state, which save() and
 * load() carry across restarts in card.json. A command enters through command(), changes the
 * shared state under its mutex, and usually replies with a full state_report(). Calls that look
 * up, query or change OBS sources are made before or after the locked blocks, and the results are
 * copied in or out. The card is found again through card_source_get(), and its measured lag
 * through a key built from device, mode and picture size. watchdog_tick() drives the work no
 * command asks for: it queues follow-ups on OBS's UI thread and ends a check that overruns its
 * deadline.
 */
#include "plugin/card/card_mode.h"

#include <obs.h>
#include <util/platform.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "plugin/card/card_follow.h"
#include "plugin/card/check_mix.h"
#include "plugin/card/json_text.h"
#include "plugin/card/local_ops.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/program_scan.h"

namespace kvcard {
namespace {

// The kinds card mode keys on, by role. Capture cards as card.list names them; the only kind with a
// "buffering" setting is the Windows DirectShow device, which Linux has no counterpart for.
constexpr const char* kCardKinds[] = {"dshow_input", "av_capture_input", "v4l2_input", "decklink-input",
                                      kvplugin::kDongleKind};
constexpr char kBufferingKind[] = "dshow_input";
// Unversioned ids of OBS's Render Delay and Video Delay (Async) filters. is_delay_filter() accepts
// either, so both kinds count as a delay on the card.
constexpr char kCardSyncFilterKind[] = "gpu_delay";
constexpr char kAsyncDelayKind[] = "async_delay_filter";

// Building a std::string from a null pointer is undefined, and OBS getters can return null, so
// their results pass through here first.
std::string str_of(const char* s) { return s ? s : ""; }
// The limit counts bytes, not characters; a string of n bytes or fewer comes back unchanged.
std::string cut(std::string s, std::size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}
const char* tf(bool b) { return b ? "true" : "false"; }

// A string member of a request ("" when absent): a backslash keeps the next character; \uXXXX,
// which the dispatcher writes for control bytes, becomes that byte.
std::string request_string(const std::string& json, const char* name, std::size_t max) {
  // The match is on the exact bytes "name":" with no space after the colon, so a member written
  // with a space there reads as absent.
  const std::string pattern = std::string("\"") + name + "\":\"";
  std::size_t at = json.find(pattern);
  if (at == std::string::npos) return "";
  std::string out;
  // Ends at the first quote that has no backslash before it; an escaped quote is consumed inside
  // the loop and never reaches this test.
  for (std::size_t i = at + pattern.size(); i < json.size() && json[i] != '"'; ++i) {
    char c = json[i];
    if (c == '\\' && i + 1 < json.size()) {
      c = json[++i];
      if (c == 'u' && i + 4 < json.size()) {
        c = static_cast<char>(std::strtol(json.substr(i + 1, 4).c_str(), nullptr, 16));
        i += 4;
      }
    }
    // Bytes beyond max are dropped, but the scan still runs on to the closing quote.
    if (out.size() < max) out.push_back(c);
  }
  return out;
}

// `code` goes into the reply unescaped, so it must be a plain word; `why` is quoted and may hold
// any text. command() recognises a failed command by the "card.error" written here.
std::string error(const char* code, const char* why) {
  std::string out = std::string("{\"t\":\"card.error\",\"code\":\"") + code + "\",\"why\":";
  json_quote(&out, why);
  return out + "}";
}

// A null id counts as no delay filter, so callers can pass what OBS returned without a test of
// their own.
bool is_delay_filter(const char* id) {
  return id && (std::strcmp(id, kCardSyncFilterKind) == 0 || std::strcmp(id, kAsyncDelayKind) == 0);
}

}  // namespace

// The single instance, built on first use. Tasks queued for the UI thread are plain function
// pointers without captures, so they reach the object through this call.
CardMode& card_mode() {
  static CardMode mode;
  return mode;
}

// True for an exact match in kCardKinds, or for an id that starts with the six-letter prefix
// below, whatever follows it. list() uses this to mark likely cards; set() accepts other kinds
// too.
bool card_kind(const char* id) {
  if (!id) return false;
  for (const char* kind : kCardKinds)
    if (std::strcmp(id, kind) == 0) return true;
  return std::strncmp(id, "elgato", 6) == 0;
}

// Returns the first source of the Gaming PC kind with a reference added, or null when there is
// none. The caller must release it; OBS accepts a null release, so callers do that without a test.
obs_source_t* dorezo_source_get() {
  obs_source_t* found = nullptr;
  obs_enum_sources(
      [](void* param, obs_source_t* source) {
        return kvplugin::from_obs_or<bool>(false, "listing the sources", [&]() -> bool {
          const char* id = obs_source_get_unversioned_id(source);
          if (!id || std::strcmp(id, kvplugin::kGamingPcKind) != 0) return true;
          *static_cast<obs_source_t**>(param) = obs_source_get_ref(source);
          // Returning false ends OBS's enumeration, so a second source of the same kind is never
          // looked at and no second reference can leak.
          return false;
        });
      },
      &found);
  return found;
}

// Builds the text under which a measured lag is saved. Source, device, requested mode, buffering
// and actual size are all in it, so a card switched from 1920x1080 to 1280x720 gets a different
// key and its old lag isn't reused. On false the key is empty.
bool card_identity_key(obs_source_t* source, std::string* key) {
  key->clear();
  if (!source) return false;
  const std::uint32_t w = obs_source_get_width(source), h = obs_source_get_height(source);
  // A zero size means there is no picture yet. Callers that get false mark the identity as pending
  // instead of saving a key that ends in 0x0.
  if (w == 0 || h == 0) return false;
  obs_data_t* s = obs_source_get_settings(source);
  const std::string uuid = kvcompat::source_uuid(source);
  char buf[kIdentityKeyMax + 2];
  const int n = std::snprintf(buf, sizeof buf, "%s|%s|%s|%lld|%lld|%lld|%lld|%ux%u", uuid.c_str(),
                              str_of(obs_data_get_string(s, "video_device_id")).c_str(),
                              str_of(obs_data_get_string(s, "resolution")).c_str(),
                              static_cast<long long>(obs_data_get_int(s, "frame_interval")),
                              static_cast<long long>(obs_data_get_int(s, "res_type")),
                              static_cast<long long>(obs_data_get_int(s, "video_format")),
                              static_cast<long long>(obs_data_get_int(s, "buffering")), w, h);
  obs_data_release(s);
  // snprintf returns the length the whole text needed, even when it was cut to fit. A key that is
  // too long is therefore refused, since two cut keys could look equal while their modes differ.
  if (n < 0 || static_cast<std::size_t>(n) > kIdentityKeyMax) return false;
  *key = buf;
  return true;
}

// Finds a delay filter on the source that isn't the card sync filter. `found` is separate from the
// returned name because a filter's name can be empty; a null source gives false and "".
std::string foreign_delay_filter(obs_source_t* source, bool* found) {
  struct Find {
    bool found = false;
    std::string name;
  } f;
  if (source)
    obs_source_enum_filters(
        source,
        [](obs_source_t*, obs_source_t* filter, void* param) {
          kvplugin::from_obs("listing the filters", [&] {
            auto& f = *static_cast<Find*>(param);
            const char* name = obs_source_get_name(filter);
            // The filter callback has no way to stop the enumeration, so f.found makes the later
            // calls do nothing and the first match stands.
            if (f.found || !is_delay_filter(obs_source_get_unversioned_id(filter))) return;
            // The card sync filter is told apart by its name alone, so a delay filter of either
            // kind with that name is passed over.
            if (name && std::strcmp(name, kCardSyncFilterName) == 0) return;
            f.found = true;
            f.name = str_of(name);
          });
        },
        &f);
  *found = f.found;
  return f.name;
}

// Wall-clock seconds, for times that go into card.json and must still mean something after a
// restart. Check deadlines use the monotonic clock instead, which a changed system time doesn't
// move.
std::int64_t CardMode::now_s() const {
  return clock().unix_ms() / 1000;
}

std::string CardMode::json_path() const { return env.config_dir + "/card.json"; }

// Puts the in-memory state back to its defaults; card.json isn't touched. The state mutex and the
// write gate's mutex are taken one after the other, never together, so no lock order arises
// between them here.
void CardMode::reset() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    state = CardModeState{};
    for (LevelEnvelope& e : envelopes) e.reset();
  }
  std::lock_guard<std::mutex> lock(write_gate.mutex);
  write_gate.counter = write_gate.held_on_air = write_gate.held_by_limit = write_gate.no_change = 0;
  write_gate.last_write_ns = 0;
  write_gate.held_code = -1;
  write_gate.held_picture = write_gate.held_sound = 0;
  write_gate.picture_changed = false;
}

// env.sleep_ms replaces the real sleep when it is set, so waiting code can run without real time
// passing.
void CardMode::sleep_ms(std::uint32_t ms) const {
  if (env.sleep_ms) env.sleep_ms(ms);
  else kvos::sleep_ms(ms);
}

// Returns the chosen card with a reference the caller must release, or null. The uuid is tried
// first because it survives a rename; the name is the fallback. It takes the mutex itself, so it
// must not be called with the mutex held.
obs_source_t* CardMode::card_source_get() {
  std::string name, uuid;
  {
    std::lock_guard<std::mutex> lock(mutex);
    name = state.source;
    uuid = state.source_uuid;
  }
  if (name.empty()) return nullptr;
  if (!uuid.empty()) {
    if (obs_source_t* s = kvcompat::source_by_uuid(uuid.c_str())) {
      const std::string now_name = str_of(obs_source_get_name(s));
      if (now_name != name) {
        // A card renamed in OBS stays the card.
        std::lock_guard<std::mutex> lock(mutex);
        // The lock was dropped while OBS was asked, so another thread may have picked a different
        // card by now. The new name is stored only if the uuid is still the one looked up.
        if (state.source_uuid == uuid) state.source = cut(now_name, 127);
      }
      return s;
    }
  }
  obs_source_t* s = obs_get_source_by_name(name.c_str());
  // With no uuid stored yet, the one found by name is adopted, so the next rename can be followed.
  // A uuid that is already stored isn't overwritten here.
  if (s && uuid.empty()) {
    const std::string found_uuid = kvcompat::source_uuid(s);
    std::lock_guard<std::mutex> lock(mutex);
    if (state.source == name) state.source_uuid = cut(found_uuid, 63);
  }
  return s;
}

// The source whose sound counts as the card's: the separately chosen audio source, or the card
// itself when none was chosen. The lookup is by name, so a renamed card is found once
// card_source_get() has updated state.source. The caller releases the result.
obs_source_t* CardMode::card_audio_source_get() {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex);
    name = state.audio_source.empty() ? state.source : state.audio_source;
  }
  return name.empty() ? nullptr : obs_get_source_by_name(name.c_str());
}

// Loads the saved lag for `key` into the state and returns whether there was one. The caller holds
// the mutex. On a miss, or with an empty key, lag, lag_key and both flags are cleared, so the lag
// of the card picked before can't linger. The change history starts again either way.
bool CardMode::lag_lookup_locked(const std::string& key) {
  const Calibration* found = nullptr;
  if (!key.empty())
    for (const Calibration& c : state.calibrations)
      if (c.key == key) found = &c;
  state.reapply_pending = state.lag_known = found != nullptr;
  state.lag = found ? found->latency_ms : 0;
  state.lag_key = found ? key : "";
  state.history = ChangeHistory{};
  return found != nullptr;
}

// The caller holds the mutex. A known key is updated where it stands and uses up no slot; only a
// new key advances keys_added.
void CardMode::lag_store_locked(const std::string& key, double lag) {
  for (Calibration& c : state.calibrations)
    if (c.key == key) {
      c.latency_ms = lag;
      return;
    }
  // A new key takes the next slot in turn: the 17th replaces the first.
  state.calibrations[state.keys_added++ % kCalibrationSlots] = Calibration{cut(key, kIdentityKeyMax), lag};
}

// Files a finished measurement under a new ticket and returns that ticket, or 0 when the card
// can't be found. The card's uuid and identity key are recorded with it, so the result stays tied
// to the card and mode it was measured on.
std::int64_t CardMode::check_result_store(CardCheckResult result) {
  obs_source_t* card = card_source_get();
  if (!card) return 0;
  result.card_uuid = cut(kvcompat::source_uuid(card), 63);
  card_identity_key(card, &result.identity_key);
  obs_source_release(card);
  result.at_ns = static_cast<std::int64_t>(clock().mono_ns());
  std::lock_guard<std::mutex> lock(mutex);
  // A newer result replaces one still waiting, and the raised counter gives it a different ticket.
  // state_report() sends the ticket to the dock as "apply_ticket".
  state.pending = result;
  state.pending_ticket = ++state.ticket_counter;
  state.synced = false;
  return state.pending_ticket;
}

SoundDelaySnapshot CardMode::sound_delay() const {
  return rx_sound_delay_snapshot(env.rx_block_name, static_cast<std::int64_t>(clock().mono_ns()));
}

namespace {

// Queues `task` on OBS's UI thread unless it is already queued; the task clears `queued` first.
void queue_once(std::atomic<std::uint32_t>& queued, void (*task)(void*)) {
  // A failed compare-exchange writes the current value into its first argument, so that argument
  // has to be a local variable and not a constant.
  std::uint32_t idle = 0;
  // The last argument, false, means the caller doesn't wait for the task, so a busy UI thread
  // can't hold up the watchdog.
  if (queued.compare_exchange_strong(idle, 1)) obs_queue_task(OBS_TASK_UI, task, nullptr, false);
}

}  // namespace

// Decides under the lock what is due, then acts once the lock is released. `follow` and `running`
// exclude each other, so no follow-up is queued while a check runs.
void CardMode::watchdog_tick(std::uint64_t tick) {
  check.game_sound_tick(*this, tick);
  bool follow = false, running = false, timeout = false, late = false;
  const std::int64_t now = static_cast<std::int64_t>(clock().mono_ns());
  {
    std::lock_guard<std::mutex> lock(mutex);
    const CardModeState& s = state;
    running = s.check_running;
    follow = !running && (s.lag_known || s.identity_pending || s.filter_restore_pending || s.async_convert_pending);
    // A deadline of 0 means no limit. The limit works in two stages. With a deadline at 60 s, the
    // first tick from 60 s on queues a cancel on the UI thread; ticks before 70 s then do nothing
    // more; a later tick from 70 s on cancels from this thread.
    if (running && s.check_deadline_ns != 0 && now >= s.check_deadline_ns) {
      if (!s.cancel_sent) {
        state.cancel_sent = timeout = true;
      } else if (now >= s.check_deadline_ns + 10'000'000'000ll) {
        // Clearing the flag starts the two stages over, so a check that still runs after the
        // direct cancel is timed out again on the next tick.
        state.cancel_sent = false;
        late = true;
      }
    }
  }
  if (follow)
    queue_once(follow_queued, [](void*) {
      kvplugin::from_obs("the capture card's follow-up", [] { card_sync_follow(card_mode()); });
    });
  if (running)
    queue_once(onair_cancel_queued, [](void*) {
      kvplugin::from_obs("cancelling the capture card check on air", [] { card_onair_cancel(card_mode()); });
    });
  if (timeout) {
    kvplugin::plugin_log_at(LOG_INFO, "card sync: nobody finished the check in time: cancelling it");
    queue_once(timeout_queued, [](void*) {
      kvplugin::from_obs("the capture card check's time limit", [] { card_watchdog_timeout(card_mode()); });
    });
  }
  // Runs on the watchdog's own thread, because the UI thread was given ten seconds and the check
  // is still marked as running.
  if (late) card_check_cancel(*this, "the OBS window didn't answer in time: the sound mix is back as it was", false, -1);
}

// --- card.json ---

namespace {

// Writes all of a picture record but its ms, which save() writes itself. The prefix makes the
// member names: "check_pic" gives "check_pic_enabled" and so on.
void put_pic(obs_data_t* d, const char* prefix, const PictureRecord& p) {
  const std::string pre(prefix);
  obs_data_set_bool(d, (pre + "_enabled").c_str(), p.enabled);
  obs_data_set_int(d, (pre + "_index").c_str(), p.index);
  obs_data_set_string(d, (pre + "_source").c_str(), p.source.c_str());
  obs_data_set_string(d, (pre + "_uuid").c_str(), p.uuid.c_str());
}

void put_mix(obs_data_t* d, const char* prefix, const MixRecord& m, bool lost) {
  const std::string pre(prefix);
  obs_data_set_string(d, (pre + "_kv_uuid").c_str(), m.kv_uuid.c_str());
  obs_data_set_string(d, (pre + "_card_uuid").c_str(), m.card_uuid.c_str());
  obs_data_set_bool(d, (pre + "_kv_muted").c_str(), m.kv_muted);
  obs_data_set_bool(d, (pre + "_card_muted").c_str(), m.card_muted);
  obs_data_set_int(d, (pre + "_kv_mixers").c_str(), m.kv_mixers);
  // A running check's mix is saved without these two members. load() fills them in when it turns
  // that record into a lost mix.
  if (!lost) return;
  obs_data_set_bool(d, (pre + "_no_mutes").c_str(), m.no_mutes);
  obs_data_set_int(d, (pre + "_at").c_str(), m.at);
}

// Reads back either kind of record. Members that put_mix() left out come back as false or 0, the
// defaults obs_data gives for absent names.
MixRecord get_mix(obs_data_t* d, const char* prefix) {
  const std::string pre(prefix);
  MixRecord m;
  m.kv_uuid = cut(str_of(obs_data_get_string(d, (pre + "_kv_uuid").c_str())), 63);
  m.card_uuid = cut(str_of(obs_data_get_string(d, (pre + "_card_uuid").c_str())), 63);
  m.kv_muted = obs_data_get_bool(d, (pre + "_kv_muted").c_str());
  m.card_muted = obs_data_get_bool(d, (pre + "_card_muted").c_str());
  m.kv_mixers = obs_data_get_int(d, (pre + "_kv_mixers").c_str());
  m.no_mutes = obs_data_get_bool(d, (pre + "_no_mutes").c_str());
  m.at = obs_data_get_int(d, (pre + "_at").c_str());
  return m;
}

// The words for `use`: 1 is "dorezo", 2 is "card", anything else "auto". load() and audio() map
// them back, and there an unknown word becomes 0.
const char* use_word(int use) { return use == 1 ? "dorezo" : use == 2 ? "card" : "auto"; }

}  // namespace

// Copies the state into an obs_data object under the lock and writes the file after releasing it,
// so slow disk access doesn't block other users of the state.
bool CardMode::save() {
  os_mkdirs(env.config_dir.c_str());
  obs_data_t* d = obs_data_create();
  {
    std::lock_guard<std::mutex> lock(mutex);
    const CardModeState& s = state;
    // load() honours c11_enabled only when this number is at least its own kCardSchema, so the two
    // have to be written together.
    obs_data_set_int(d, "c11_schema", kCardSchema);
    obs_data_set_int(d, "c11_enabled", s.enabled ? 1 : 0);
    obs_data_set_int(d, "c11_applied", s.applied ? 1 : 0);
    obs_data_set_string(d, "source", s.source.c_str());
    obs_data_set_string(d, "source_uuid", s.source_uuid.c_str());
    obs_data_set_string(d, "audio_source", s.audio_source.c_str());
    obs_data_set_string(d, "use", use_word(s.use));
    obs_data_set_bool(d, "auto_card", s.auto_card);
    obs_data_set_bool(d, "synced", s.synced);
    obs_data_set_double(d, "d_ms", s.d_ms);
    obs_data_set_double(d, "picture_ms", s.picture_ms);
    obs_data_set_double(d, "sound_ms", s.sound_ms);
    obs_data_set_bool(d, "unmute_owed", s.unmute_owed);
    obs_data_set_bool(d, "card_muted_by_user", s.card_muted_by_user);
    obs_data_set_bool(d, "card_unmuted_by_user", s.card_unmuted_by_user);
    obs_data_set_bool(d, "kv_unmuted_by_user", s.kv_unmuted_by_user);
    obs_data_set_string(d, "mix_kv_mute_owed_uuid", s.mix_kv_mute_owed_uuid.c_str());
    obs_data_set_string(d, "mix_card_mute_owed_uuid", s.mix_card_mute_owed_uuid.c_str());
    // The combined flag is saved as true only while both uuids are known, since it speaks of the
    // two sources as a pair.
    obs_data_set_bool(d, "mix_both_mute_owed", s.mix_both_mute_owed && !s.mix_kv_mute_owed_uuid.empty() &&
                                                   !s.mix_card_mute_owed_uuid.empty());
    obs_data_set_double(d, "spread_ms", s.spread_ms);
    obs_data_set_int(d, "at", s.at);
    obs_data_set_bool(d, "have_lat", s.have_lat);
    obs_data_set_double(d, "lat_ms", s.lat_ms);
    obs_data_set_double(d, "lat_delay_ms", s.lat_delay_ms);
    obs_data_set_string(d, "lat_mode", cut(s.lat_mode, kIdentityKeyMax).c_str());
    // The picture delay a check has taken off. It goes into the file so that, if OBS closes before
    // the check ends, load() can put it back.
    obs_data_set_int(d, "check_pic_ms", s.check_pic.ms);
    if (s.check_pic.ms != 0) put_pic(d, "check_pic", s.check_pic);
    if (s.check_mix.set()) put_mix(d, "check_mix", s.check_mix, false);
    if (s.lost_mix.set()) put_mix(d, "lost_mix", s.lost_mix, true);
    if (s.lost_pic.ms > 0) {
      obs_data_set_int(d, "lost_pic_ms", s.lost_pic.ms);
      put_pic(d, "lost_pic", s.lost_pic);
    }
    obs_data_array_t* cals = obs_data_array_create();
    // Empty slots are skipped, so the file holds the entries without gaps, in slot order.
    for (const Calibration& c : s.calibrations) {
      if (c.key.empty()) continue;
      obs_data_t* item = obs_data_create();
      obs_data_set_string(item, "key", c.key.c_str());
      obs_data_set_double(item, "latency_ms", c.latency_ms);
      obs_data_array_push_back(cals, item);
      // The array keeps its own reference to the item, so this one is released straight away.
      obs_data_release(item);
    }
    obs_data_set_array(d, "calibrations", cals);
    obs_data_array_release(cals);
  }
  // Writes a "tmp" file first and then swaps it in, keeping the previous file as "bak". A write
  // cut short leaves the old content, and load() names the same "bak" as its fallback.
  const bool ok = obs_data_save_json_safe(d, json_path().c_str(), "tmp", "bak");
  obs_data_release(d);
  if (!ok) kvplugin::plugin_log_at(LOG_WARNING, "card mode: could not save card.json");
  return ok;
}

// Restores the state from card.json; without a readable file the state stays as it is. Saved lags,
// owed repairs and the on/off switch are read even when the card is gone from OBS, while the
// card's own choices need the source to exist.
void CardMode::load() {
  obs_data_t* d = obs_data_create_from_json_file_safe(json_path().c_str(), "bak");
  if (!d) return;
  const std::string name = cut(str_of(obs_data_get_string(d, "source")), 127);
  obs_source_t* source = name.empty() ? nullptr : obs_get_source_by_name(name.c_str());
  const std::int64_t now = now_s();
  std::string key;
  const bool have_key = source && card_identity_key(source, &key);
  const std::string uuid = source ? kvcompat::source_uuid(source) : "";
  bool synced = false;
  PictureRecord lost, checked;
  // Picture members missing from the file get defaults: enabled is taken as true, index as -1, and
  // source and uuid as those of the card itself.
  checked.ms = obs_data_get_int(d, "check_pic_ms");
  if (checked.ms > 0) {
    checked.enabled = !obs_data_has_user_value(d, "check_pic_enabled") || obs_data_get_bool(d, "check_pic_enabled");
    checked.index = obs_data_has_user_value(d, "check_pic_index") ? obs_data_get_int(d, "check_pic_index") : -1;
    checked.source = cut(str_of(obs_data_has_user_value(d, "check_pic_source") ? obs_data_get_string(d, "check_pic_source")
                                                                                : obs_data_get_string(d, "source")),
                         127);
    checked.uuid = cut(str_of(obs_data_has_user_value(d, "check_pic_uuid") ? obs_data_get_string(d, "check_pic_uuid")
                                                                            : obs_data_get_string(d, "source_uuid")),
                       63);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    CardModeState& s = state;
    // Turned on only if the value was really saved, under a schema at least as new as this one.
    // Otherwise both `enabled` and `applied` start as off.
    const bool on = obs_data_has_user_value(d, "c11_enabled") && obs_data_get_int(d, "c11_schema") >= kCardSchema &&
                    obs_data_get_int(d, "c11_enabled") == 1;
    s.enabled = on;
    s.applied = on && obs_data_get_int(d, "c11_applied") == 1;

    for (Calibration& c : s.calibrations) c = Calibration{};
    obs_data_array_t* cals = obs_data_get_array(d, "calibrations");
    const std::size_t count = cals ? obs_data_array_count(cals) : 0;
    std::size_t slot = 0;
    for (std::size_t i = 0; i < count && i < kCalibrationSlots; ++i) {
      obs_data_t* item = obs_data_array_item(cals, i);
      const std::string k = str_of(obs_data_get_string(item, "key"));
      const double lat = obs_data_get_double(item, "latency_ms");
      obs_data_release(item);
      // Entries with an empty or overlong key, or a lag that isn't finite or lies out of range,
      // are dropped. `slot` moves only for kept entries: if the second of three is bad, the others
      // land in slots 0 and 1.
      if (k.empty() || k.size() >= kIdentityKeyMax + 1 || !std::isfinite(lat) || std::fabs(lat) > kLatencyMaxMs)
        continue;
      s.calibrations[slot++] = Calibration{k, lat};
    }
    // The next new key goes after the loaded ones: with 3 loaded it takes slot 3, and with a full
    // table the count wraps round to slot 0.
    s.keys_added = slot;
    obs_data_array_release(cals);

    const MixRecord check_mix = get_mix(d, "check_mix");
    if (check_mix.set()) {
      // OBS closed during a check: its sound mix is still to be put back.
      s.lost_mix = check_mix;
      s.lost_mix.no_mutes = false;
      s.lost_mix.at = now;
    } else {
      s.lost_mix = get_mix(d, "lost_mix");
      // A lost mix needs a time; one saved without a usable time counts from now.
      if (s.lost_mix.set() && s.lost_mix.at <= 0) s.lost_mix.at = now;
      if (!s.lost_mix.set()) s.lost_mix = MixRecord{};
    }
    s.lost_pic = PictureRecord{};
    if (obs_data_get_int(d, "lost_pic_ms") > 0) {
      s.lost_pic.ms = obs_data_get_int(d, "lost_pic_ms");
      s.lost_pic.enabled = obs_data_get_bool(d, "lost_pic_enabled");
      s.lost_pic.index = obs_data_get_int(d, "lost_pic_index");
      s.lost_pic.source = cut(str_of(obs_data_get_string(d, "lost_pic_source")), 127);
      s.lost_pic.uuid = cut(str_of(obs_data_get_string(d, "lost_pic_uuid")), 63);
    }
    // Copied out because the restore further down runs after the lock is released.
    lost = s.lost_pic;
    if (name.empty()) s.sound_ms = obs_data_get_double(d, "sound_ms");
    // Read without regard to the card: clear() sets this after forgetting the source, so the owed
    // unmute has to survive a restart with no card chosen.
    s.unmute_owed = obs_data_get_bool(d, "unmute_owed");

    if (source) {
      s.source = name;
      s.source_uuid = cut(uuid, 63);
      s.audio_source = cut(str_of(obs_data_get_string(d, "audio_source")), 127);
      const std::string use = str_of(obs_data_get_string(d, "use"));
      s.use = use == "dorezo" ? 1 : use == "card" ? 2 : 0;
      // An automatic choice makes sense only together with "card"; with any other word the flag is
      // dropped.
      s.auto_card = s.use == 2 && obs_data_get_bool(d, "auto_card");
      s.card_muted_by_user = obs_data_get_bool(d, "card_muted_by_user");
      s.card_unmuted_by_user = obs_data_get_bool(d, "card_unmuted_by_user");
      s.kv_unmuted_by_user = obs_data_get_bool(d, "kv_unmuted_by_user");
      s.mix_kv_mute_owed_uuid = cut(str_of(obs_data_get_string(d, "mix_kv_mute_owed_uuid")), 63);
      s.mix_card_mute_owed_uuid = cut(str_of(obs_data_get_string(d, "mix_card_mute_owed_uuid")), 63);
      s.mix_both_mute_owed = obs_data_get_bool(d, "mix_both_mute_owed");
      s.synced = obs_data_get_bool(d, "synced");
      s.d_ms = obs_data_get_double(d, "d_ms");
      s.picture_ms = obs_data_get_double(d, "picture_ms");
      s.sound_ms = obs_data_get_double(d, "sound_ms");
      s.spread_ms = obs_data_get_double(d, "spread_ms");
      s.at = obs_data_get_int(d, "at");
      // At startup the card often has no picture yet, so no key can be built. The pending flag
      // makes watchdog_tick() queue the follow-up.
      s.identity_pending = !have_key;
      const bool found = lag_lookup_locked(key);
      // "synced" survives a restart only if the key could be read, has no saved lag and the file
      // has no have_lat. In the other cases the sync counts as not done.
      if (s.identity_pending || found || obs_data_get_bool(d, "have_lat")) s.synced = false;
      synced = s.synced;
    }
  }
  if (source)
    kvplugin::plugin_log_at(LOG_INFO, "card mode: capture card \"%s\" restored (%s)", name.c_str(),
                            synced ? "synced before" : "sync not checked yet");
  obs_data_release(d);
  // What a check left taken off is put back, then an old Video Delay (Async) card sync filter
  // becomes Render Delay and the card's delay filters are logged.
  card_lost_picture_restore(*this, lost);
  card_lost_picture_restore(*this, checked);
  check.lost_mix_restore(*this);
  card_async_convert(*this);
  if (source) card_filter_audit_log(source);
  obs_source_release(source);
}

// --- card.state ---

std::string CardMode::state_report() {
  // All questions to OBS come before the lock below. card_source_get() and card_audio_source_get()
  // lock the same mutex themselves, and std::mutex isn't recursive, so calling them later would
  // deadlock.
  obs_source_t* card = card_source_get();
  const std::uint32_t w = card ? obs_source_get_width(card) : 0, h = card ? obs_source_get_height(card) : 0;
  const bool active = card && obs_source_active(card);
  std::string buffering = "n/a";
  const char* card_id = card ? obs_source_get_unversioned_id(card) : nullptr;
  if (card_id && std::strcmp(card_id, kBufferingKind) == 0) {
    obs_data_t* s = obs_source_get_settings(card);
    const long long b = obs_data_get_int(s, "buffering");
    obs_data_release(s);
    // In this setting 2 is off, 1 is on and the rest is auto; other kinds of card keep "n/a".
    // buffering() writes the same 2.
    buffering = b == 2 ? "off" : b == 1 ? "on" : "auto";
  }
  bool foreign = false;
  std::string foreign_name = foreign_delay_filter(card, &foreign);
  const FilterAudit audit = card_filter_audit(card);
  // When the audit counts foreign delay filters, the name it ranks strongest replaces the first
  // one found above.
  if (audit.foreign > 0) foreign_name = audit.strongest_name;
  obs_source_release(card);
  const bool live = on_air().any();
  obs_source_t* kv = dorezo_source_get();
  const bool kv_muted = kv && obs_source_muted(kv);
  obs_source_release(kv);
  obs_source_t* card_audio = card_audio_source_get();
  const bool card_muted = card_audio && obs_source_muted(card_audio);
  obs_source_release(card_audio);
  bool two_mics = false;
  const bool echo = card_echo_fix(false, &two_mics);

  std::lock_guard<std::mutex> lock(mutex);
  const CardModeState& s = state;
  const GameSound& g = s.game;
  // Holds pieces made of numbers and fixed words, plus one sentence with a filter's name. Names of
  // no fixed length are otherwise appended to `out` by json_quote(), which has no such size limit.
  char buf[512];
  std::string out = "{\"t\":\"card.state\"";
  std::snprintf(buf, sizeof buf, ",\"enabled\":%s,\"applied_once\":%s,\"apply_ticket\":%lld", tf(s.enabled),
                tf(s.applied), static_cast<long long>(s.pending_ticket));
  out += buf;
  std::snprintf(buf, sizeof buf, ",\"audit\":{\"async\":%d,\"legacy_ours\":%s,\"foreign\":%d,\"line\":",
                audit.async_count, tf(audit.legacy_ours), audit.foreign);
  out += buf;
  json_quote(&out, audit.text.c_str());
  // Closes the "audit" object opened above. The pieces nest across several calls, so moving or
  // removing one means checking its braces against its neighbours.
  out += "},\"foreign_delay\":";
  json_quote(&out, foreign_name.c_str());
  out += ",\"foreign_delay_why\":";
  std::string why;
  if (foreign) {
    std::snprintf(buf, sizeof buf,
                  s.enabled ? "This capture card already has a delay filter (%s). Remove it or let Korvanel manage the delay."
                            : "This capture card already has a delay filter (%s). Korvanel measures through it and never changes it.",
                  foreign_name.empty() ? "no name" : foreign_name.c_str());
    why = buf;
  }
  json_quote(&out, why.c_str());
  out += ",\"source\":";
  json_quote(&out, s.source.c_str());
  out += ",\"source_uuid\":";
  json_quote(&out, s.source_uuid.c_str());
  out += ",\"audio_source\":";
  json_quote(&out, s.audio_source.c_str());
  std::snprintf(buf, sizeof buf, ",\"card_w\":%u,\"card_h\":%u,\"card_active\":%s,\"use\":\"%s\",\"testing\":%s", w, h,
                tf(active), use_word(s.use), tf(s.check_running));
  out += buf;
  std::snprintf(buf, sizeof buf,
                ",\"audio\":{\"kv_db\":%.1f,\"card_db\":%.1f,\"kv_muted\":%s,\"card_muted\":%s,\"doubled\":%s,"
                "\"applied\":%s,\"line\":",
                g.kv_db, g.card_db, tf(kv_muted), tf(card_muted), tf(g.doubled), tf(s.use_applied));
  out += buf;
  // g.line can be null, which is reported as an empty string.
  json_quote(&out, g.line ? g.line : "");
  out += ",\"silent\":false,\"silent_fix\":\"\"";
  std::snprintf(buf, sizeof buf,
                "},\"sync\":{\"done\":%s,\"d_ms\":%.1f,\"picture_ms\":%.0f,\"sound_ms\":%.0f,\"spread_ms\":%.1f,"
                "\"at\":%lld}",
                tf(s.synced), s.d_ms, s.picture_ms, s.sound_ms, s.spread_ms, static_cast<long long>(s.at));
  out += buf;
  std::snprintf(buf, sizeof buf, ",\"live\":%s,\"echo\":%s,\"two_mics\":%s,\"buffering\":\"%s\"", tf(live),
                tf(echo), tf(two_mics), buffering.c_str());
  out += buf;
  // The last two braces close "watch" and the whole reply, so new members have to go in before
  // this piece.
  std::snprintf(buf, sizeof buf,
                ",\"watch\":{\"state\":\"%s\",\"est_ms\":%.1f,\"peak\":%.2f,\"clarity\":%.2f,\"drift_ms\":%.1f}}",
                s.synced ? "no reference" : "not synced", g.est_ms, g.peak, g.clarity, g.drift_ms);
  out += buf;
  return out;
}

// --- commands ---

std::string CardMode::list() {
  std::string sel;
  {
    obs_source_t* card = card_source_get();  // follows a rename before "sel" is written
    obs_source_release(card);
    // Taken only after card_source_get() has returned, because that call locks the same mutex.
    std::lock_guard<std::mutex> lock(mutex);
    sel = state.source;
  }
  std::string out = "{\"t\":\"card.list\",\"sources\":[";
  struct Ctx {
    std::string* out;
    bool first = true;
  } ctx{&out};
  obs_enum_sources(
      [](void* param, obs_source_t* source) {
        return kvplugin::from_obs_or<bool>(false, "listing the sources", [&]() -> bool {
          auto& c = *static_cast<Ctx*>(param);
          const std::uint32_t flags = obs_source_get_output_flags(source);
          const char* id = obs_source_get_unversioned_id(source);
          // Lists sources with video, whether or not they look like capture cards. Only the first
          // 15 characters of the kind are compared, so kinds that share that beginning with the
          // Gaming PC source are left out as well.
          if (!(flags & OBS_SOURCE_VIDEO) || !id || std::strncmp(id, kvplugin::kGamingPcKind, 15) == 0) return true;
          std::string& o = *c.out;
          // The comma goes in front of each entry but the first, so an empty list is still valid
          // JSON.
          if (!c.first) o += ",";
          c.first = false;
          o += "{\"name\":";
          json_quote(&o, obs_source_get_name(source));
          o += ",\"kind\":";
          json_quote(&o, id);
          o += std::string(",\"card\":") + tf(card_kind(id)) + ",\"showing\":" + tf(obs_source_showing(source)) +
               ",\"async\":" + tf(flags & OBS_SOURCE_ASYNC) + ",\"audio\":" + tf(flags & OBS_SOURCE_AUDIO) + "}";
          return true;
        });
      },
      &ctx);
  out += "],\"sel\":";
  json_quote(&out, sel.c_str());
  return out + "}";
}

// Makes a source the card. Everything that can refuse the request is tested first, so a refused
// pick changes no state and leaves a running check alone. A lag saved for the same card and mode
// is taken up again.
std::string CardMode::set(const std::string& request) {
  const std::string name = request_string(request, "source", 127);
  const std::string audio_name = request_string(request, "audio_source", 127);
  obs_source_t* source = name.empty() ? nullptr : obs_get_source_by_name(name.c_str());
  if (!source) return error("nosource", "That source isn't in OBS.");
  std::string key;
  const bool have_key = card_identity_key(source, &key);
  const std::string uuid = kvcompat::source_uuid(source);
  // A camera that carries the local camera delay cannot become the card.
  LocalDelayRecord local;
  const bool local_read = local_delay().store.get(&local);
  // Refused also when the record of the local delay can't be read, since then nobody can tell
  // whether this source carries that delay.
  const bool local_here = local_read && local.have && local.source_uuid == uuid && source_has_local_delay(local, source);
  obs_source_release(source);
  if (!local_read || local_here) return error("local_delay", "Undo Korvanel's camera delay on this source first.");
  // Comes before the new name is stored, so the check is ended while the state still describes the
  // card it was started on.
  card_check_cancel(*this, "the card was changed", true, 0);
  bool relapply = false;
  double lag = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    CardModeState& s = state;
    // What is remembered about the user's mutes belongs to one pair of card and audio source.
    // Picking the same pair again keeps it.
    if (s.source != name || s.audio_source != audio_name) {
      s.mix_card_mute_owed_uuid.clear();
      s.card_muted_by_user = s.card_unmuted_by_user = false;
    }
    s.source = name;
    s.source_uuid = cut(uuid, 63);
    s.audio_source = audio_name;
    // An automatic sound choice was made for the old pick and goes back to auto; one made by the
    // user stays.
    if (s.auto_card) {
      s.use = 0;
      s.auto_card = false;
    }
    s.identity_pending = !have_key;
    relapply = lag_lookup_locked(key);
    lag = s.lag;
    // Even with a saved lag the sync isn't reported as done here; the follow-up queued below deals
    // with the lag.
    s.synced = false;
    if (relapply && s.enabled && s.applied)
      kvplugin::plugin_log_at(LOG_INFO,
                              "card sync: \"%s\" picked again in the same mode: its saved card lag (%.0f ms) is "
                              "re-applied for today's sound delay",
                              name.c_str(), lag);
  }
  // Queued at once instead of on the next watchdog tick. Both use follow_queued, so they can't
  // queue it twice at the same time.
  if (relapply)
    queue_once(follow_queued, [](void*) {
      kvplugin::from_obs("the capture card's follow-up", [] { card_sync_follow(card_mode()); });
    });
  return state_report();
}

// Forgets the card and goes back to the other PC's picture and sound. The saved lags stay, so
// picking the same card in the same mode later finds its lag again.
std::string CardMode::clear() {
  card_check_cancel(*this, "the card was changed", true, 0);
  const bool live = on_air().any();
  obs_source_t* kv = dorezo_source_get();
  bool muted_by_card = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    CardModeState& s = state;
    // Has to be read before `use` and `unmute_owed` are overwritten further down, or the mute
    // would look as if it had nothing to do with the card.
    muted_by_card = s.unmute_owed || s.use == 2;
    s.user_chose = s.live_ok = false;
    s.card_muted_by_user = s.card_unmuted_by_user = s.kv_unmuted_by_user = false;
    s.mix_kv_mute_owed_uuid.clear();
    s.mix_card_mute_owed_uuid.clear();
    s.mix_both_mute_owed = false;
    s.source.clear();
    s.audio_source.clear();
    s.source_uuid.clear();
    s.synced = false;
    s.reapply_pending = s.identity_pending = s.lag_known = false;
    s.history = ChangeHistory{};
    s.use = 0;
    s.auto_card = false;
    // On air the unmute is only noted, since sound coming in suddenly would be heard. Example:
    // with use 2 and a stream running this becomes true and the source stays muted; off air it is
    // false and the source is unmuted below.
    s.unmute_owed = kv && muted_by_card && live;
  }
  if (kv && muted_by_card) {
    if (live)
      kvplugin::plugin_log_at(
          LOG_INFO,
          "card mode: off; Korvanel sound stays muted until you are off air (unmute it in the OBS mixer to switch now)");
    else
      obs_source_set_muted(kv, false);
  }
  obs_source_release(kv);
  kvplugin::plugin_log_at(LOG_INFO, "card mode: off (picture from the other PC again)");
  return state_report();
}

std::string CardMode::enable(const std::string& request) {
  const bool on = json_text_int(request.c_str(), "on", 0) == 1;
  bool change = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    change = state.enabled != on;
  }
  // Asking for the setting already in force returns here, so it neither cancels a running check
  // nor clears `applied`.
  if (!change) return state_report();
  card_check_cancel(*this, "Korvanel card sync was turned on or off", true, 0);
  {
    std::lock_guard<std::mutex> lock(mutex);
    state.enabled = on;
    // The switch starts afresh in either direction: no delay counts as applied, and a result still
    // waiting loses its ticket.
    state.applied = false;
    state.pending_ticket = 0;
    state.history = ChangeHistory{};
  }
  kvplugin::plugin_log_at(LOG_INFO, "card sync: turned %s by the user", on ? "on" : "off");
  return state_report();
}

// Records which sound the user wants; it mutes or unmutes nothing itself. use_applied goes to
// false to show that the choice hasn't been carried out yet.
std::string CardMode::audio(const std::string& request) {
  const std::string use = request_string(request, "use", 15);
  const int u = use == "dorezo" ? 1 : use == "card" ? 2 : 0;
  const bool live_ok = json_text_int(request.c_str(), "live_ok", 0) == 1;
  {
    std::lock_guard<std::mutex> lock(mutex);
    CardModeState& s = state;
    s.use = u;
    s.auto_card = false;
    s.use_applied = false;
    s.user_chose = true;
    // Permission to switch on air counts only for "dorezo". A request with "card" and live_ok 1
    // still stores false.
    s.live_ok = u == 1 && live_ok;
    s.use_chosen_at = now_s();
    s.sound_chosen = u != 0;
    s.game.chose_now = true;
    // A new choice overrides what the user did in the mixer before, so remembered mutes and those
    // still owed are dropped.
    s.card_muted_by_user = s.card_unmuted_by_user = s.kv_unmuted_by_user = false;
    s.mix_kv_mute_owed_uuid.clear();
    s.mix_card_mute_owed_uuid.clear();
    s.mix_both_mute_owed = false;
  }
  return state_report();
}

// Turns the card's buffering off, but not on air. The setting is part of card_identity_key(), so a
// lag saved with the old value no longer matches the card afterwards.
std::string CardMode::buffering() {
  obs_source_t* card = card_source_get();
  std::string out;
  if (on_air().any()) {
    out = error("live", "Change it after your stream: the picture would jump on air.");
  } else if (!card || std::strcmp(str_of(obs_source_get_unversioned_id(card)).c_str(), kBufferingKind) != 0) {
    out = error("nobuffering", "This card has no Buffering setting.");
  } else {
    // Holds just the one member: obs_source_update() merges it into the source's settings and
    // leaves device and resolution alone.
    obs_data_t* s = obs_data_create();
    obs_data_set_int(s, "buffering", 2);
    obs_source_update(card, s);
    obs_data_release(s);
    kvplugin::plugin_log_at(LOG_INFO, "card mode: card buffering turned off (user)");
  }
  obs_source_release(card);
  return out.empty() ? state_report() : out;
}

// Tests whether a sync check may start and changes nothing by its own hand. The first failing test
// gives the reply, so the order decides which reason the user sees.
std::string CardMode::precheck() {
  bool running, enabled;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A sound mix still on record means that a check hasn't been fully undone. Starting another
    // would record the altered mix as the one to return to.
    running = state.check_running || state.check_mix.set();
    enabled = state.enabled;
  }
  if (running) return error("running", "A sync check is already running. Wait for it to finish.");
  const kvplugin::OnAirSnapshot air = on_air();
  if (air.streaming || air.recording)
    return error("live", "OBS is streaming or recording. Stop it first: the test beeps must never reach your audience.");
  if (air.virtualcam)
    return error("vcam", "The OBS Virtual Camera is on. Make sure LIVE Studio is not live, then run the check again.");
  // Comes after the named cases, so it catches the remaining on-air outputs for which there is no
  // message of their own.
  if (air.any())
    return error("onair",
                 "OBS is on air. Close the Korvanel projector and stop active outputs before running Check sync.");
  obs_source_t* card = card_source_get();
  if (!card) return error("nocard", "Pick your capture card first.");
  // A card can be in the scene and still have no picture; with a width or height of 0 it counts as
  // not showing.
  const bool showing = obs_source_active(card) && obs_source_get_width(card) && obs_source_get_height(card);
  bool foreign = false;
  const std::string filter = foreign_delay_filter(card, &foreign);
  const std::string name = str_of(obs_source_get_name(card));
  obs_source_release(card);
  if (!showing)
    return error("notshowing",
                 "Your capture card isn't in the OBS scene you're showing. Add it to that scene, then run the check again.");
  // A foreign delay filter stops the check only while card sync is on. When it is off, the check
  // measures through the filter.
  if (enabled && foreign) {
    const std::string why = "This capture card already has a delay filter (" + (filter.empty() ? "no name" : filter) +
                            "). Remove it or let Korvanel manage the delay.";
    std::string out = error("foreign_delay", why.c_str());
    // Takes off the closing brace of the finished error so that "filter" can be added as one more
    // member.
    out.pop_back();
    out += ",\"filter\":";
    json_quote(&out, filter.c_str());
    return out + "}";
  }
  obs_source_t* kv = dorezo_source_get();
  obs_source_release(kv);
  // The reference is already released, so the pointer is only compared with null here and must not
  // be used for anything else.
  if (!kv) return error("nokv", "Korvanel Gaming PC isn't in OBS yet: use Tools > Korvanel: Add Gaming PC to my scene.");
  std::string out = "{\"t\":\"card.ready\",\"source\":";
  json_quote(&out, name.c_str());
  return out + "}";
}

// Runs one dock command and returns its JSON reply; an unknown kind gets an error reply. Saving
// happens here, in one place, after the command has released its locks.
std::string CardMode::command(std::string_view kind, const std::string& request) {
  std::string reply;
  if (kind == "card.list") reply = list();
  else if (kind == "card.set") reply = set(request);
  else if (kind == "card.clear") reply = clear();
  else if (kind == "card.enable") reply = enable(request);
  else if (kind == "card.audio") reply = audio(request);
  else if (kind == "card.fix_echo") {
    card_echo_fix(true, nullptr);
    reply = state_report();
  } else if (kind == "card.buffering") reply = buffering();
  else if (kind == "card.check") reply = precheck();
  else if (kind == "card.cancel") {
    const bool was = card_check_cancel(*this, "cancelled from the dock", true, 0);
    reply = std::string("{\"t\":\"card.cancelled\",\"was_running\":") + tf(was) + "}";
  } else if (kind == "card.start") {
    // The conditions are tested again even if card.check has just passed, because a stream may
    // have started or the card may have gone since then.
    reply = precheck();
    if (reply.find("\"card.error\"") == std::string::npos)
      reply = check.start ? check.start(*this, request)
                          : error("delay", "Check sync can't run in this OBS plug-in yet: nothing was changed.");
  } else if (kind == "card.finish") reply = check.finish ? check.finish(*this, request) : error("idle", "No check running.");
  else if (kind == "card.apply") reply = card_check_apply(*this, request);
  else if (kind == "card.state") reply = state_report();
  else reply = error("cmd", "unknown card command");
  // The commands after which card.json is rewritten. A new command that changes saved state has to
  // be added here, or its change stays in memory until some later save.
  const bool saves = kind == "card.set" || kind == "card.clear" || kind == "card.audio" || kind == "card.finish" ||
                     kind == "card.enable" || kind == "card.apply";
  // A failed command doesn't rewrite the file.
  if (saves && reply.find("\"card.error\"") == std::string::npos) save();
  return reply;
}

}  // namespace kvcard
