/*
 * Tells mic sync offsets chosen by the user apart from the plug-in's own, across saves, loads and
 * crashes. Signal handlers push foreign offsets into rings, those of the watch table (mics as they
 * stood at load) or of a tracked mic, and later calls drain the rings into short user lists. On
 * load, save_hook reads the lists kept in the collection; reconcile then compares the recorded
 * mics with their loaded offsets and keeps or closes their records. On save, save_hook reconciles
 * first if that has not yet worked, then writes the lists back.
 */
#include <obs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/card/json_text.h"
#include "plugin/card/local_ops.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/plugin_log.h"

namespace kvcard {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr int kSeqRereads = 4096;

// Set around the plug-in's own offset changes: OBS calls the audio_sync handlers inside the change,
// on this thread, and they leave it out. Thread-local, so a change on another thread still counts.
thread_local bool g_own_change = false;

// Whether an audio_sync signal carries someone else's new value.
bool foreign_change(calldata_t* cd, std::int64_t* offset) {
  if (g_own_change) return false;
  obs_source_t* source = static_cast<obs_source_t*>(calldata_ptr(cd, "source"));
  *offset = calldata_int(cd, "offset");
  // OBS raises audio_sync before it stores the new offset, so the getter still gives the old one
  // here. Equal values mean the offset was set to what it already was.
  return !(source && obs_source_get_sync_offset(source) == *offset);
}

void watched_audio_sync(void* param, calldata_t* cd) {
  kvplugin::from_obs("a watched mic's sync offset signal", [&] {
    // param is the table index plus one, so a null param is out of range and not entry 0.
    const std::uintptr_t index = reinterpret_cast<std::uintptr_t>(param);
    if (index < 1 || index > kWatchMax) return;
    std::int64_t offset = 0;
    if (!foreign_change(cd, &offset)) return;
    WatchEntry& e = local_delay().watch[index - 1];
    e.changed.store(1);
    e.ring.push(offset);
  });
}

void tracked_audio_sync(void* param, calldata_t* cd) {
  kvplugin::from_obs("a tracked mic's sync offset signal", [&] {
    const auto cookie = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(param));
    // The low two bits hold the slot and the rest a connection count, so the slot is known before
    // the whole cookie is compared.
    const std::uint32_t index = cookie & 3;
    if (index == 3) return;
    TrackedMic& t = local_delay().tracked[index];
    if (t.cookie.load() != cookie) return;  // a handler left from an earlier connection
    std::int64_t offset = 0;
    if (!foreign_change(cd, &offset)) return;
    t.changed.store(1);
    t.ring.push(offset);
  });
}

// A null weak reference means no handler is connected. callback and param must be the pair used to
// connect, since OBS matches on both. If the source is gone, only the weak reference is released.
void disconnect(obs_weak_source_t** weak, signal_callback_t callback, void* param) {
  if (!*weak) return;
  if (obs_source_t* s = obs_weak_source_get_source(*weak)) {
    signal_handler_disconnect(obs_source_get_signal_handler(s), "audio_sync", callback, param);
    obs_source_release(s);
  }
  obs_weak_source_release(*weak);
  *weak = nullptr;
}

// Parses a list such as "30000000,35000000". It stops at the first text that is not a number, or
// once the list is full; null or empty text gives an empty list.
std::vector<std::int64_t> numbers(const char* text) {
  std::vector<std::int64_t> out;
  const char* p = text ? text : "";
  while (*p && out.size() < kUserValuesMax) {
    char* end = nullptr;
    const long long v = std::strtoll(p, &end, 10);
    if (end == p) break;
    user_list_add(&out, v);
    p = end;
    if (*p == ',') ++p;
  }
  return out;
}

}  // namespace

// Claiming the write number first gives two threads pushing at once different numbers. seq is 0
// while the value is replaced and the number plus one afterwards, so drain can tell a finished
// slot from a half-written or reused one.
void OffsetRing::push(std::int64_t offset) {
  const std::uint32_t old = writes.fetch_add(1);
  const std::uint32_t slot = old % kSlots;
  seq[slot].store(0);
  value[slot].store(offset);
  seq[slot].store(old + 1);
}

// Adds the writes since the last drain to list, oldest first. Writes already overwritten are lost:
// after 17 pushes into 16 slots, i starts at 17 - 16 = 1 and the first value is skipped.
void OffsetRing::drain(std::vector<std::int64_t>* list) {
  const std::uint32_t end = writes.load();
  // The subtraction is signed because after 3 writes 3 - 16 is -13 and read wins; unsigned, it
  // would wrap to a huge start.
  std::uint32_t i = std::max<std::int64_t>(static_cast<std::int64_t>(read), static_cast<std::int64_t>(end) - kSlots);
  for (; i < end; ++i) {
    const std::uint32_t slot = i % kSlots;
    std::uint32_t before = seq[slot].load();
    for (int n = 0; before < i + 1 && n < kSeqRereads; ++n) before = seq[slot].load();
    if (before < i + 1) {
      read = i;  // still being written: the rest at the next drain
      return;
    }
    const std::int64_t v = value[slot].load();
    // The second look at seq catches a writer that reused the slot while value was being read;
    // such a value is dropped.
    if (before == i + 1 && seq[slot].load() == i + 1) user_list_add(list, v);
  }
  read = end;
}

// Keeps the list without duplicates, newest last, and drops the oldest when it is full. Erasing
// the equal value first means a repeat never pushes another value out.
void user_list_add(std::vector<std::int64_t>* list, std::int64_t value) {
  list->erase(std::remove(list->begin(), list->end(), value), list->end());
  if (list->size() >= kUserValuesMax) list->erase(list->begin());
  list->push_back(value);
}

// Sets an offset for the plug-in and forgets the user's values known for that mic: the loaded
// list, the tracked list, the changed flag and unread ring entries. Otherwise an old mark could
// make the new value count as the user's at the next load.
void LocalDelay::mic_set_offset(obs_source_t* mic, std::int64_t offset_ns) {
  const std::string uuid = kvcompat::source_uuid(mic);
  last_set_uuid = uuid;
  for (auto& [u, values] : loaded)
    if (u == uuid) values.clear();
  tracked_refresh();
  for (TrackedMic& t : tracked) {
    if (t.uuid.empty() || t.uuid != uuid) continue;
    t.changed.store(0);
    t.user.clear();
    t.ring.skip();
  }
  g_own_change = true;
  obs_source_set_sync_offset(mic, offset_ns);
  g_own_change = false;
}

bool LocalDelay::owned(const MicSlot& slot) {
  if (slot.user) return true;
  for (const TrackedMic& t : tracked)
    if (!t.uuid.empty() && t.uuid == slot.uuid && t.changed.load()) return true;
  return false;
}

// --- the watch table ---

void LocalDelay::watch_snapshot() {
  // Entries are appended, so reconcile empties the table before this runs. Returning false ends
  // the enumeration once the table is full.
  obs_enum_sources(
      [](void* param, obs_source_t* s) {
        return kvplugin::from_obs_or<bool>(false, "listing the sources", [&]() -> bool {
          auto& l = *static_cast<LocalDelay*>(param);
          if (l.watch_count >= kWatchMax) return false;
          if (!is_mic_source(s)) return true;
          WatchEntry& e = l.watch[l.watch_count++];
          e.uuid = kvcompat::source_uuid(s);
          e.at_load.store(obs_source_get_sync_offset(s));
          return true;
        });
      },
      this);
}

void LocalDelay::watch_hook_all() {
  if (watch_connected) return;
  for (std::size_t i = 0; i < watch_count; ++i) {
    obs_source_t* mic = find_mic(watch[i].uuid);
    if (!mic) continue;
    signal_handler_connect(obs_source_get_signal_handler(mic), "audio_sync", watched_audio_sync,
                           reinterpret_cast<void*>(static_cast<std::uintptr_t>(i + 1)));
    watch[i].weak = obs_source_get_weak_source(mic);
    obs_source_release(mic);
  }
  watch_connected = watch_count;
}

void LocalDelay::unhook_all() {
  for (std::size_t i = 0; i < kWatchMax; ++i)
    disconnect(&watch[i].weak, watched_audio_sync, reinterpret_cast<void*>(static_cast<std::uintptr_t>(i + 1)));
  watch_connected = 0;
}

void LocalDelay::watch_reset() {
  unhook_all();
  for (WatchEntry& e : watch) {
    e.changed.store(0);
    e.user.clear();
    e.ring.skip();
  }
}

std::vector<std::int64_t> LocalDelay::watch_drain(const std::string& uuid) {
  for (std::size_t i = 0; i < watch_count; ++i) {
    if (watch[i].uuid != uuid) continue;
    watch[i].ring.drain(&watch[i].user);
    return watch[i].user;
  }
  return {};
}

// --- tracked mics ---

void LocalDelay::tracked_connect(std::size_t index) {
  TrackedMic& t = tracked[index];
  obs_source_t* mic = find_mic(t.uuid);
  if (!mic) return;
  // The counter makes the cookie new at each connection: slot 2 at the fifth one gives 2 + 4 * 5 =
  // 22, and 22 & 3 is 2 again. It is stored before connecting, so a signal that comes at once is
  // accepted.
  const std::uint32_t cookie = static_cast<std::uint32_t>(index) + 4 * (++connect_counter);
  t.cookie.store(cookie);
  signal_handler_connect(obs_source_get_signal_handler(mic), "audio_sync", tracked_audio_sync,
                         reinterpret_cast<void*>(static_cast<std::uintptr_t>(cookie)));
  t.weak = obs_source_get_weak_source(mic);
  obs_source_release(mic);
}

void LocalDelay::tracked_disconnect(std::size_t index) {
  TrackedMic& t = tracked[index];
  // Zeroing the cookie first turns away a handler that has not checked it yet; the old value is
  // still needed as the param to disconnect.
  const std::uint32_t cookie = t.cookie.exchange(0);
  disconnect(&t.weak, tracked_audio_sync, reinterpret_cast<void*>(static_cast<std::uintptr_t>(cookie)));
}

void LocalDelay::unhook_tracks() {
  for (std::size_t i = 0; i < kTrackedMax; ++i) {
    tracked_disconnect(i);
    tracked[i].uuid.clear();
    tracked[i].changed.store(0);
    tracked[i].user.clear();
    tracked[i].ring.skip();
  }
}

void LocalDelay::tracked_set_uuids(const LocalDelayRecord& record) {
  main_uuid = record.mic.have ? record.mic.uuid : "";
  other_uuid = record.mic2.have ? record.mic2.uuid : "";
  tracked_refresh();
}

// Makes the slots match the main mic, the other mic and the last mic set. Unwanted slots are freed
// before new ones are filled, and a slot that stays keeps the values it has gathered.
void LocalDelay::tracked_refresh() {
  if (!main_uuid.empty()) last_set_uuid = main_uuid;
  const std::string* wanted[] = {&main_uuid, &other_uuid, &last_set_uuid};
  for (std::size_t i = 0; i < kTrackedMax; ++i) {
    TrackedMic& t = tracked[i];
    if (t.uuid.empty()) continue;
    const bool stays = std::any_of(std::begin(wanted), std::end(wanted),
                                   [&](const std::string* w) { return !w->empty() && *w == t.uuid; });
    if (!stays) {
      tracked_disconnect(i);
      t.uuid.clear();
      t.changed.store(0);
      t.user.clear();
      t.ring.skip();
      continue;
    }
    // A dead weak reference means the source was destroyed; if a mic with the same uuid exists
    // again, the handler moves to it. A successful lookup adds a reference, hence the release
    // below, which accepts null.
    obs_source_t* alive = t.weak ? obs_weak_source_get_source(t.weak) : nullptr;
    if (!alive) {
      tracked_disconnect(i);
      tracked_connect(i);
    }
    obs_source_release(alive);
  }
  for (const std::string* w : wanted) {
    if (w->empty()) continue;
    if (std::any_of(std::begin(tracked), std::end(tracked), [&](const TrackedMic& t) { return t.uuid == *w; })) continue;
    for (std::size_t i = 0; i < kTrackedMax; ++i) {
      if (!tracked[i].uuid.empty()) continue;
      tracked[i].changed.store(0);
      tracked[i].user.clear();
      tracked[i].ring.skip();
      tracked[i].uuid = *w;
      tracked_connect(i);
      break;
    }
  }
}

// --- the user's values in the collection ---

void LocalDelay::loaded_user_values_load(obs_data_t* save_data) {
  loaded.clear();
  obs_data_t* obj = obs_data_get_obj(save_data, "korvanel_localdelay");
  obs_data_array_t* mics = obj ? obs_data_get_array(obj, "mics") : nullptr;
  const std::size_t n = mics ? obs_data_array_count(mics) : 0;
  for (std::size_t i = 0; i < n && loaded.size() < kLoadedMax; ++i) {
    obs_data_t* item = obs_data_array_item(mics, i);
    const char* uuid = obs_data_get_string(item, "uuid");
    if (uuid_form_ok(uuid)) {
      std::vector<std::int64_t> values = numbers(obs_data_get_string(item, "user_ns"));
      if (!values.empty()) loaded.emplace_back(uuid, std::move(values));
    }
    obs_data_release(item);
  }
  obs_data_array_release(mics);
  obs_data_release(obj);
}

const std::vector<std::int64_t>* LocalDelay::loaded_find(const std::string& uuid) const {
  for (const auto& [u, values] : loaded)
    if (u == uuid) return &values;
  return nullptr;
}

// With a readable record the values come from the tracked slots, and lists loaded for other mics
// are passed on so the save does not lose them. Without one, edits in the watch table are added to
// the loaded lists.
void LocalDelay::save_user_values(obs_data_t* save_data) {
  obs_data_array_t* mics = obs_data_array_create();
  LocalDelayRecord record;
  if (reconciled && store.get(&record)) {
    for (TrackedMic& t : tracked) {
      if (t.uuid.empty()) continue;
      const MicSlot* slot = record.mic.have && record.mic.uuid == t.uuid     ? &record.mic
                            : record.mic2.have && record.mic2.uuid == t.uuid ? &record.mic2
                                                                             : nullptr;
      obs_source_t* mic = slot ? find_mic(t.uuid) : nullptr;
      const std::int64_t c = mic ? obs_source_get_sync_offset(mic) : 0;
      obs_source_release(mic);
      t.ring.drain(&t.user);
      // The current offset is listed unless it is the applied one and no flag speaks against that:
      // with 45 ms applied, a mic at 45 ms adds nothing and one at 25 ms adds 25 ms. The 1 ns of a
      // staged step is the plug-in's own and is left out.
      if (slot && mic && !(slot->staged && c == 1) &&
          (slot->done || t.changed.load() || slot->user || slot->applied_ns != c))
        user_list_add(&t.user, c);
      user_list_push(mics, t.uuid.c_str(), t.user);
    }
    for (const auto& [u, values] : loaded)
      if (std::none_of(std::begin(tracked), std::end(tracked), [&u = u](const TrackedMic& t) { return t.uuid == u; }))
        user_list_push(mics, u.c_str(), values);
  } else {
    for (std::size_t i = 0; i < watch_count; ++i) {
      WatchEntry& e = watch[i];
      obs_source_t* mic = find_mic(e.uuid);
      e.ring.drain(&e.user);
      if (mic && e.changed.load()) user_list_add(&e.user, obs_source_get_sync_offset(mic));
      obs_source_release(mic);
      const std::vector<std::int64_t>* had = loaded_find(e.uuid);
      std::vector<std::int64_t> values = had ? *had : std::vector<std::int64_t>{};
      for (std::int64_t v : e.user) user_list_add(&values, v);
      user_list_push(mics, e.uuid.c_str(), values);
    }
    kvplugin::plugin_log_at(LOG_INFO,
                            "local mic offset: OBS saved while Korvanel's record could not be read; edits since the "
                            "load are marked the user's");
  }
  obs_data_t* obj = obs_data_create();
  obs_data_set_array(obj, "mics", mics);
  obs_data_set_obj(save_data, "korvanel_localdelay", obj);
  obs_data_release(obj);
  obs_data_array_release(mics);
}

void LocalDelay::save_hook(obs_data_t* save_data, bool saving) {
  if (!saving) {
    loaded_user_values_load(save_data);
    return;
  }
  store.flush_pending();
  // A save can come before a reconcile has succeeded. reconcile takes the flag back if the record
  // cannot be read, so the next save tries again.
  if (!reconciled) {
    reconciled = true;
    reconcile(false);
  }
  save_user_values(save_data);
}

// --- bringing the record in line with what OBS loaded ---

int LocalDelay::mic_slot_apply_loaded(MicSlot* s, std::int64_t a) {
  // The result indexes kTexts in mic_slot_reconcile. The original is tested first, so it closes
  // the record whatever the flags say.
  if (a == s->base_ns) {
    *s = MicSlot{};
    return 1;
  }
  if (s->staged && a == 1) {
    s->applied_ns = 0;
    s->done = false;
    s->alt_ns.clear();
    // The delay counts from the base: a base of 5,000,000 ns gives 0 - 5 = -5 ms.
    s->ms = static_cast<std::int32_t>(s->base_ns / -kNsPerMs);
    s->user = s->uncommitted = false;
    return 3;
  }
  // The applied value counts as Korvanel's only while it is not flagged as the user's or
  // uncommitted; values in alt_ns count regardless. With a base of 5 ms and 65 ms loaded, ms
  // becomes 60.
  if ((a == s->applied_ns && !s->user && !s->uncommitted) ||
      std::find(s->alt_ns.begin(), s->alt_ns.end(), a) != s->alt_ns.end()) {
    s->ms = static_cast<std::int32_t>((a - s->base_ns) / kNsPerMs);
    s->applied_ns = a;
    s->staged = s->done = s->user = s->uncommitted = false;
    s->alt_ns.clear();
    return 2;
  }
  *s = MicSlot{};
  return 4;
}

// Settles one recorded mic from its loaded offset, whether the record names the current
// collection, and how many saved collections hold the mic. True means the record should be
// written.
bool LocalDelay::mic_slot_reconcile(MicSlot* s, const std::string& current, bool cut, const char* label) {
  if (!s->have) return false;
  const std::string uuid = s->uuid;
  const bool elsewhere = s->collection != current;
  bool found = false;
  std::int64_t a = 0;
  // The snapshot's offset is preferred to the current one, because the user may have moved the mic
  // since the load.
  if (snapshot_taken) {
    for (std::size_t i = 0; i < watch_count && !found; ++i)
      if (watch[i].uuid == uuid) found = true, a = watch[i].at_load.load();
  } else if (obs_source_t* mic = find_mic(uuid)) {
    found = true;
    a = obs_source_get_sync_offset(mic);
    obs_source_release(mic);
  }
  // A mic found in its own collection needs no search of the saved files. A count of -1, when a
  // file cannot be read, matches no branch below and leaves the record alone.
  const int n = found && !elsewhere ? 1 : saved_collections_count(uuid);
  bool marked = false;
  if (found && (!elsewhere || n == 1)) {
    const std::vector<std::int64_t>* user = loaded_find(uuid);
    if (user && std::find(user->begin(), user->end(), a) != user->end()) {
      marked = true;
      if (!(s->staged && a == 1)) {
        // Taken out of alt_ns, and flagged if it equals applied_ns, the value no longer passes as
        // Korvanel's, so mic_slot_apply_loaded closes the record.
        s->alt_ns.erase(std::remove(s->alt_ns.begin(), s->alt_ns.end(), a), s->alt_ns.end());
        if (a == s->applied_ns && !s->user) s->user = true;
      }
    }
  }
  int outcome = 0;
  bool renamed = false;
  if (!elsewhere) {
    if (found) {
      outcome = mic_slot_apply_loaded(s, a);
    } else if (!cut && n == 0) {
      *s = MicSlot{};
      // A cut name may match another collection with the same beginning, so a missing mic closes
      // the record only if the name was whole.
      outcome = 5;
    }
  } else if (found && n == 1) {
    // The only saved collection with the mic is taken to be the loaded one under a new name. With
    // several, nothing is decided.
    outcome = mic_slot_apply_loaded(s, a);
    renamed = true;
    if (s->have) s->collection = current;
  } else if (n == 0) {
    *s = MicSlot{};
    outcome = 6;
  }
  static const char* const kTexts[] = {"",
                                       "OBS saved the original, record closed",
                                       "OBS saved a Korvanel value, Undo puts the original back",
                                       "OBS saved the 1 ns step, Undo puts the original back",
                                       "OBS saved the user's value, record closed",
                                       "the mic is not in its collection any more, record closed",
                                       "no saved collection has the mic, record closed"};
  if (outcome != 0)
    kvplugin::plugin_log_at(LOG_INFO, "local mic offset (%s): %s%s%s", label, kTexts[outcome],
                            renamed ? " (collection renamed)" : "", marked ? " (the save marked it the user's)" : "");
  return outcome != 0 || renamed || marked;
}

// Takes the snapshot, settles the record, then hands over to the tracked slots. The early returns
// leave the snapshot and watch entries in place, so a later call still judges by the offsets from
// the load.
void LocalDelay::reconcile(bool fresh) {
  if (fresh || !snapshot_taken) {
    watch_reset();
    for (WatchEntry& e : watch) e.uuid.clear();
    watch_count = 0;
    watch_snapshot();
    snapshot_taken = true;
  }
  if (step.pending) return;
  store.flush_pending();
  LocalDelayRecord record;
  if (!store.get(&record)) {
    reconciled = false;
    if (!watch_connected) watch_hook_all();
    return;
  }
  reconciled = true;
  const std::string prev_main = record.mic.have ? record.mic.uuid : "";
  const std::string raw = env.collection ? env.collection() : std::string();
  const std::string current = utf8_shorten(raw, kCollectionMax);
  const bool cut = raw.size() > kCollectionMax;
  if (current.empty()) return;
  bool changed = mic_slot_reconcile(&record.mic, current, cut, "main");
  // The call stands left of ||, so it runs even when changed is already true.
  changed = mic_slot_reconcile(&record.mic2, current, cut, "other mic") || changed;
  changed = cam_reconcile(&record, current) || changed;
  if (!record.mic.have && record.mic2.have) {
    record.mic = record.mic2;
    record.mic2 = MicSlot{};
    kvplugin::plugin_log_at(LOG_INFO, "local mic offset: the other mic's record is now the main one");
    changed = true;
  }
  if (changed && !store.file_write(record)) store.keep_pending(record);
  // A mic whose record was just closed stays the last one set, so its changes are still tracked.
  last_set_uuid = record.mic.have ? record.mic.uuid : prev_main;
  unhook_tracks();
  tracked_set_uuids(record);
  for (TrackedMic& t : tracked) {
    if (t.uuid.empty()) continue;
    for (std::size_t i = 0; i < watch_count; ++i)
      if (watch[i].uuid == t.uuid && watch[i].changed.load()) t.changed.store(1);
    // Edits seen by the watch table must be carried over before watch_reset below throws them
    // away.
    t.user = watch_drain(t.uuid);
    if (const std::vector<std::int64_t>* user = loaded_find(t.uuid))
      for (std::int64_t v : *user) user_list_add(&t.user, v);
  }
  watch_reset();
  snapshot_taken = false;
}

}  // namespace kvcard
