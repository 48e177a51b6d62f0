/*
 * Answers the text commands "list", "apply", "mic", "undo" and "micundo" with JSON, and keeps the
 * delay record in step with OBS frontend events. A command first reconciles if that has not yet
 * happened, then passes a row of checks before it reaches the methods that change a camera filter
 * or a mic offset. Those checks and the event handler share the store, the remembered collection
 * name, the replay window and the mic step in progress. Each event first retries a record that
 * could not be written, since changes are refused while one is pending.
 */
#include <obs-frontend-api.h>
#include <obs.h>

#include <cstdio>
#include <cstring>

#include "plugin/card/json_text.h"
#include "plugin/card/local_ops.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/plugin_log.h"

namespace kvcard {
namespace {

constexpr char kSave[] = "Couldn't save Korvanel's settings in OBS, so nothing was changed.";
constexpr char kRead[] = "Couldn't read Korvanel's saved settings in OBS, so nothing was changed. Try again, or restart OBS.";

constexpr char kStateChanged[] = "OBS changed state before the mic was set, so nothing was changed.";

const char* tf(bool b) { return b ? "true" : "false"; }

// State carried through the source enumeration. The strings collect comma-joined entries without
// their brackets, and the counts serve both the separator and the kLocalListMax limit. The record
// and card pointers are borrowed, so both must outlive the enumeration.
struct ListCtx {
  const LocalDelayRecord* record = nullptr;
  obs_source_t* card = nullptr;
  std::string cams, mics;
  std::size_t cam_count = 0, mic_count = 0;
};

// The dstr stays without an array if nothing was written to it, so that case yields an empty JSON
// string instead of building a std::string from null.
std::string name_json(const std::string& name) {
  struct dstr d = {};
  dstr_json_quote_name(&d, name.c_str());
  std::string out = d.array ? d.array : "\"\"";
  dstr_free(&d);
  return out;
}

// `{"uuid":...,"name":...` of one source of the list, after a "," when it is not the first.
void entry_head(std::string* o, std::size_t* count, obs_source_t* s) {
  if ((*count)++) *o += ",";
  const std::string uuid = kvcompat::source_uuid(s);
  *o += "{\"uuid\":";
  json_quote(o, uuid.c_str());
  *o += ",\"name\":" + name_json(obs_source_get_name(s) ? obs_source_get_name(s) : "");
}

// Appends one camera unless the list is full, the source is no camera, or it is the card's own
// source. The limit is tested before entry_head, because entry_head already counts and writes.
void cam_entry(ListCtx& c, obs_source_t* s) {
  if (c.cam_count >= kLocalListMax || !is_camera_source(s) || s == c.card) return;
  std::string& o = c.cams;
  entry_head(&o, &c.cam_count, s);
  o += ",\"showing\":";
  o += tf(obs_source_showing(s));
  o += ",\"ours_ms\":";
  CamScan scan;
  const bool pair = c.record->have;
  // Without a camera record both uuids are passed empty, so stale texts left in the record cannot
  // be taken for a current delay.
  cam_filters_scan(s, pair ? c.record->source_uuid : "", pair ? c.record->filter_uuid : "", &scan);
  if (scan.ours) {
    // obs_source_get_settings adds a reference, which must be released here or the settings object
    // leaks.
    obs_data_t* settings = obs_source_get_settings(scan.ours);
    o += std::to_string(obs_data_get_int(settings, "delay_ms"));
    obs_data_release(settings);
    o += ",\"ours_on\":";
    o += tf(scan.ours_on);
  } else {
    o += "null";
  }
  o += ",\"other_delay\":";
  if (scan.other.empty()) {
    o += "null";
  } else {
    json_quote(&o, scan.other.c_str());
  }
  o += "}";
}

void mic_entry(ListCtx& c, obs_source_t* s) {
  if (c.mic_count >= kLocalListMax || !is_mic_source(s)) return;
  std::string& o = c.mics;
  entry_head(&o, &c.mic_count, s);
  // The sync offset is in nanoseconds and the division drops the fraction toward zero: 1999999
  // becomes 1, while a leftover offset of 1 ns is listed as 0.
  o += ",\"offset_ms\":" + std::to_string(static_cast<long long>(obs_source_get_sync_offset(s)) / 1000000) + "}";
}

}  // namespace

LocalDelay& local_delay() {
  static LocalDelay l;
  return l;
}

// Returns every piece of state to its start for a new config folder. With reconciled false and the
// remembered name empty, the next command takes the current collection name and reconciles again.
void LocalDelay::reset(const std::string& config_dir) {
  store.reset(config_dir);
  remembered_collection.clear();
  reconciled = false;
  replay_window_end_ns = 0;
  unhook();
  for (WatchEntry& e : watch) e.uuid.clear();
  watch_count = 0;
  snapshot_taken = false;
  main_uuid.clear();
  other_uuid.clear();
  last_set_uuid.clear();
  loaded.clear();
}

// Shortened with the same limit that the record reader uses for stored names, so a very long name
// still compares equal to its saved form. An empty result makes command() refuse changes.
std::string LocalDelay::current_collection() const {
  return utf8_shorten(env.collection ? env.collection() : std::string(), kCollectionMax);
}

// Takes the word, one space, a uuid and a number. "apply", a 36-character uuid and "250" give 250,
// while "250x" fills the extra field and makes sscanf return 3, which is refused. Both outputs are
// written only on success.
bool local_parse_args(std::string_view text, std::string_view word, std::string* uuid, int* ms) {
  if (text.size() <= word.size() || text.substr(0, word.size()) != word || text[word.size()] != ' ') return false;
  const std::string rest(text.substr(word.size() + 1));
  // The buffer is wider than a uuid so that an overlong id arrives with its excess and fails the
  // length test, instead of being cut to a valid-looking 36 characters.
  char id[64] = {}, extra[8] = {};
  long value = 0;
  if (std::sscanf(rest.c_str(), "%63s %ld%7s", id, &value, extra) != 2) return false;
  if (std::strlen(id) != 36 || !uuid_form_ok(id)) return false;
  // The unsigned cast covers both ends of the range in one comparison, since -1 turns into a huge
  // value and is refused.
  if (static_cast<unsigned long>(value) > static_cast<unsigned long>(kLocalMaxMs)) return false;
  *uuid = id;
  *ms = static_cast<int>(value);
  return true;
}

// The replay window has an end time, so it stops counting by itself if the event that clears it
// never arrives.
bool LocalDelay::busy() {
  if (env.on_air && env.on_air()) return true;
  return replay_window_end_ns != 0 && replay_window_end_ns > now_ns();
}

// Returns whether the command was carried out; the reply carries the JSON either way. Listing is
// answered before the checks, so it works while live or while a record is pending.
bool LocalDelay::command(std::string_view text, std::string* reply) {
  if (remembered_collection.empty()) remembered_collection = current_collection();
  if (!reconciled) {
    // Set before the call, so the value that counts afterwards is whatever reconcile() leaves in
    // the flag.
    reconciled = true;
    reconcile(false);
  }
  if (text == "list") {
    list(reply);
    return true;
  }
  mic_step_check_timeout();
  const bool undo = text == "undo", micundo = text == "micundo";
  const bool mic = micundo || text.substr(0, 4) == "mic ";
  std::string uuid;
  int ms = 0;
  if (!undo && !micundo && !local_parse_args(text, mic ? "mic" : "apply", &uuid, &ms)) {
    *reply = local_error_reply("badarg", mic ? "Pick a mic and a delay from 0 to 500 ms."
                                             : "Pick a camera and a delay from 0 to 500 ms.");
    return false;
  }
  store.flush_pending();
  // A record that still cannot be written blocks any new change, which would otherwise pile onto a
  // state that the disk does not know.
  if (store.pending()) {
    *reply = local_error_reply("save", kSave);
    return false;
  }
  LocalDelayRecord record;
  if (!store.get(&record)) {
    *reply = local_error_reply("read", kRead);
    return false;
  }
  const std::string current = current_collection();
  // The collection in which the delay concerned was set. It stays empty when no such delay is
  // active, and then any collection is accepted. For mics the main slot goes before mic2.
  std::string owner;
  if (mic) {
    owner = record.mic.active() ? record.mic.collection : record.mic2.active() ? record.mic2.collection : "";
  } else if (record.have) {
    owner = record.collection;
  }
  if (busy()) {
    *reply = local_error_reply("live", "Stop streaming and recording first. The delay only changes while you're not live.");
    return false;
  }
  if (current.empty()) {
    *reply = local_error_reply("collection", "OBS is switching scene collections. Try again in a moment.");
    return false;
  }
  if (!owner.empty() && owner != current) {
    *reply = local_error_reply("collection", "Switch OBS to the scene collection where you set the delay.");
    return false;
  }
  if (!undo && !micundo) {
    const bool ok = mic ? mic_apply(reply, &record, uuid, ms) : cam_apply(reply, &record, uuid, ms);
    kvplugin::plugin_log_at(LOG_INFO, "local %s delay: %s %d ms -> %s", mic ? "mic" : "camera", uuid.c_str(), ms,
                            ok ? "ok" : "refused");
    return ok;
  }
  std::string answer;
  bool started = false;
  // On failure the reply stays as the called method left it. When mic_undo reports a started step,
  // the answer gets "pending":true, as the undo is not finished yet.
  if (micundo ? !mic_undo(reply, &record, &answer, &started) : !cam_remove(reply, &record, &answer)) return false;
  *reply = std::string("{\"t\":\"local.ok\",\"ms\":0,\"mic\":") + tf(micundo) + "," +
           (started ? "\"pending\":true," : "") + "\"text\":";
  json_quote(reply, answer.c_str());
  *reply += "}";
  return true;
}

void LocalDelay::list(std::string* reply) {
  mic_step_check_timeout();
  store.flush_pending();
  if (!reconciled) {
    reconciled = true;
    reconcile(false);
  }
  LocalDelayRecord record;
  if (reconciled && store.get(&record)) {
    tracked_set_uuids(record);
  } else {
    record = LocalDelayRecord{};
    step.error_text = "Couldn't read Korvanel's saved settings in OBS. Restart OBS.";
  }
  const std::string current = current_collection();
  ListCtx ctx;
  ctx.record = &record;
  ctx.card = env.card_source ? env.card_source() : nullptr;
  obs_enum_sources(
      [](void* param, obs_source_t* s) {
        // Returning true keeps obs_enum_sources going; the fallback value false would end the
        // enumeration early.
        return kvplugin::from_obs_or<bool>(false, "listing the sources", [&]() -> bool {
          auto& c = *static_cast<ListCtx*>(param);
          cam_entry(c, s);
          mic_entry(c, s);
          return true;
        });
      },
      &ctx);
  // Released only after the enumeration, because cam_entry compares each source with this pointer.
  // OBS accepts null here.
  obs_source_release(ctx.card);
  std::string& o = *reply;
  o = "{\"t\":\"local.list\",\"cams\":[" + ctx.cams + "],\"mics\":[" + ctx.mics + "],\"max_ms\":" +
      std::to_string(kLocalMaxMs) + ",\"suggest_ms\":";
  const std::int32_t delay = env.sound_delay_ms ? env.sound_delay_ms() : 0;
  // Outside 1 to 9999 the delay counts as unknown and gives null. With the 500 ms limit named in
  // the replies, 320 is suggested as it is, while 750 is suggested as 500 with suggest_over true.
  const bool known = delay >= 1 && delay <= 9999;
  o += known ? std::to_string(delay > kLocalMaxMs ? kLocalMaxMs : delay) : "null";
  o += ",\"suggest_over\":";
  o += tf(known && delay > kLocalMaxMs);
  o += ",\"busy\":";
  o += tf(busy());
  o += ",\"applied\":";
  if (record.have) {
    o += "{\"uuid\":";
    json_quote(&o, record.source_uuid.c_str());
    o += ",\"name\":" + name_json(record.source_name);
    // Both flags stay false when the camera cannot be found, for instance while another collection
    // is loaded, so the record is still reported but marked as not there.
    bool there = false, on = false;
    if (obs_source_t* camera = find_camera(record.source_uuid)) {
      CamScan scan;
      cam_filters_scan(camera, record.source_uuid, record.filter_uuid, &scan);
      there = scan.ours != nullptr;
      on = scan.ours_on;
      obs_source_release(camera);
    }
    o += ",\"ms\":" + std::to_string(record.ms) + ",\"here\":" + tf(record.collection == current) +
         ",\"there\":" + tf(there) + ",\"on\":" + tf(on) + "}";
  } else {
    o += "null";
  }
  o += ",\"mic\":" + mic_object(record, current) + ",\"mic_err\":";
  if (step.error_text.empty()) {
    o += "null";
  } else {
    json_quote(&o, step.error_text.c_str());
    step.error_text.clear();  // each reason is shown once
  }
  o += "}";
}

// Moves stored collection names from the remembered name to the current one. It must run before
// remembered_collection is updated, since the old name is what it searches for.
void LocalDelay::rename() {
  const std::string current = current_collection();
  if (current.empty() || remembered_collection.empty() || current == remembered_collection) return;
  LocalDelayRecord record;
  if (!store.get(&record)) record = LocalDelayRecord{};  // nothing follows
  const LocalDelayRecord before = record;
  if (record.have && record.collection == remembered_collection) record.collection = current;
  for (MicSlot* s : {&record.mic, &record.mic2})
    if (s->have && s->collection == remembered_collection) s->collection = current;
  // A step cancelled later restores its rollback record, which must follow the rename too.
  if (step.pending) {
    LocalDelayRecord& r = step.rollback;
    for (std::string* c : {&r.collection, &r.mic.collection, &r.mic2.collection})
      if (*c == remembered_collection) *c = current;
  }
  // Skips the write when no stored name matched, and also when the record could not be read, so an
  // unreadable file is not replaced by an empty record.
  if (record == before) return;
  if (store.file_write(record)) {
    kvplugin::plugin_log_at(LOG_INFO, "local delay: the scene collection was renamed; record follows it");
  } else {
    store.keep_pending(record);
  }
}

void LocalDelay::frontend_event(int event) {
  store.flush_pending();
  switch (event) {
    case OBS_FRONTEND_EVENT_EXIT:
    case OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN:
      // The pending mic step is ended before the hooks go.
      mic_step_end(true, nullptr, true);
      unhook();
      return;
    case OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTING:
      // Opens a time window in which busy() refuses changes. Starting and stopping both open it,
      // and the stopped event closes it early.
      replay_window_end_ns = now_ns() + kReplayWindowNs;
      mic_step_end(true, kStateChanged, false);
      return;
    case OBS_FRONTEND_EVENT_REPLAY_BUFFER_STOPPING:
      replay_window_end_ns = now_ns() + kReplayWindowNs;
      return;
    case OBS_FRONTEND_EVENT_STREAMING_STARTING:
    case OBS_FRONTEND_EVENT_RECORDING_STARTING:
      mic_step_end(true, kStateChanged, false);
      return;
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING:
      mic_step_end(true, kStateChanged, false);
      unhook();
      return;
    case OBS_FRONTEND_EVENT_REPLAY_BUFFER_STOPPED:
      replay_window_end_ns = 0;
      return;
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_RENAMED:
      rename();
      remembered_collection = current_collection();
      return;
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED:
    case OBS_FRONTEND_EVENT_FINISHED_LOADING:
      remembered_collection = current_collection();
      // A loaded collection is reconciled at once, so the next command need not do it again.
      reconciled = true;
      reconcile(true);
      return;
    default:
      return;
  }
}

}  // namespace kvcard
