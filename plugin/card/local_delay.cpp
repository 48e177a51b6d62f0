/*
 * Turns the delay record into JSON text and back, and keeps it on disk with a cache and a pending
 * copy. Reading checks uuids and shortens texts, so damaged parts come back as absent. A
 * successful write refreshes the cache and drops the pending copy; a failed one changes neither,
 * and the caller may hand the record to keep_pending for a later retry.
 */
#include "plugin/card/local_delay.h"

#include <obs-data.h>
#include <util/platform.h>

#include <cstdio>
#include <cstring>

#include "plugin/card/json_text.h"
#include "plugin/core/plugin_log.h"

namespace kvcard {
namespace {

// The limit counts bytes, and null becomes an empty string.
std::string cut(const char* s, std::size_t n) {
  std::string out = s ? s : "";
  if (out.size() > n) out.resize(n);
  return out;
}

// The prefix selects the slot, so "mic_" with "uuid" reads "mic_uuid".
MicSlot slot_read(obs_data_t* d, const std::string& p) {
  MicSlot s;
  s.have = obs_data_get_bool(d, (p + "have").c_str());
  s.staged = obs_data_get_bool(d, (p + "staged").c_str());
  s.uuid = cut(obs_data_get_string(d, (p + "uuid").c_str()), kUuidMax);
  s.collection = utf8_shorten(obs_data_get_string(d, (p + "collection").c_str()), kCollectionMax);
  s.name = cut(obs_data_get_string(d, (p + "name").c_str()), kSourceNameMax);
  s.ms = static_cast<std::int32_t>(obs_data_get_int(d, (p + "ms").c_str()));
  s.base_ns = obs_data_get_int(d, (p + "base_ns").c_str());
  s.applied_ns = obs_data_get_int(d, (p + "applied_ns").c_str());
  s.done = obs_data_get_bool(d, (p + "done").c_str());
  s.user = obs_data_get_bool(d, (p + "user").c_str());
  s.uncommitted = obs_data_get_bool(d, (p + "uncommitted").c_str());
  // Needs base_ns, so it must come after that field has been read.
  alt_list_read(d, (p + "alt_ns").c_str(), s.base_ns, &s.alt_ns);
  if (!uuid_form_ok(s.uuid.c_str())) s.have = false;
  // A full reset also makes absent slots compare equal, which matters where whole records are
  // compared to decide on a write.
  if (!s.have) s = MicSlot{};  // an absent slot keeps no texts
  return s;
}

// Reads "source:filter" pairs parted by commas. A pair whose ids are too short, say 35 characters,
// is skipped and reading goes on after the next comma; text that does not scan as a pair at all
// ends the loop. The pairs before it are kept.
std::vector<CamUndoPair> cam_undo_parse(const char* text) {
  std::vector<CamUndoPair> out;
  const char* p = text ? text : "";
  while (*p && out.size() < kCamUndoMax) {
    char a[37] = {}, b[37] = {};
    if (std::sscanf(p, "%36[0-9a-fA-F-]:%36[0-9a-fA-F-]", a, b) != 2) break;
    if (std::strlen(a) == 36 && std::strlen(b) == 36 && uuid_form_ok(a) && uuid_form_ok(b)) out.push_back({a, b});
    const char* comma = std::strchr(p, ',');
    if (!comma) break;
    p = comma + 1;
  }
  return out;
}

// The file's text, keys in their fixed order (OBS's own JSON writer sorts them).
class JsonOut {
 public:
  void add(const char* key, bool v) { raw(key, v ? "true" : "false"); }
  void add(const char* key, std::int64_t v) { raw(key, std::to_string(v)); }
  // Text values must be passed as std::string: a plain char pointer would convert to bool and
  // select that overload, writing true instead of the text.
  void add(const char* key, const std::string& v) {
    std::string q;
    json_quote(&q, v.c_str());
    raw(key, q);
  }
  // Inserts the value as it stands, so it must already be valid JSON. The text starts as a lone
  // "{", and a length above 1 therefore means that an entry precedes this one and needs a comma.
  void raw(const char* key, const std::string& value) {
    text_ += text_.size() > 1 ? ",\n  \"" : "\n  \"";
    text_ += key;
    text_ += "\": ";
    text_ += value;
  }
  std::string done() { return text_ + "\n}\n"; }

 private:
  std::string text_ = "{";
};

void slot_text(JsonOut* o, const std::string& p, const MicSlot& s) {
  o->add((p + "have").c_str(), s.have);
  // An absent slot writes just its "have" flag, which slot_read turns back into an empty slot.
  if (!s.have) return;
  o->add((p + "staged").c_str(), s.staged);
  o->add((p + "done").c_str(), s.done);
  o->add((p + "user").c_str(), s.user);
  o->add((p + "uncommitted").c_str(), s.uncommitted);
  o->add((p + "uuid").c_str(), s.uuid);
  o->add((p + "collection").c_str(), s.collection);
  o->add((p + "name").c_str(), s.name);
  // Widened explicitly, because a 32-bit value would be ambiguous between the bool and 64-bit
  // overloads.
  o->add((p + "ms").c_str(), std::int64_t{s.ms});
  o->add((p + "base_ns").c_str(), s.base_ns);
  o->add((p + "applied_ns").c_str(), s.applied_ns);
  o->add((p + "alt_ns").c_str(), alt_list_text(s.alt_ns));
}

LocalDelayRecord record_from(obs_data_t* d) {
  LocalDelayRecord r;
  r.have = obs_data_get_bool(d, "have");
  r.source_uuid = cut(obs_data_get_string(d, "source_uuid"), kUuidMax);
  r.filter_uuid = cut(obs_data_get_string(d, "filter_uuid"), kUuidMax);
  r.collection = utf8_shorten(obs_data_get_string(d, "collection"), kCollectionMax);
  r.source_name = cut(obs_data_get_string(d, "source_name"), kSourceNameMax);
  r.ms = static_cast<std::int32_t>(obs_data_get_int(d, "ms"));
  if (!uuid_form_ok(r.source_uuid.c_str()) || !uuid_form_ok(r.filter_uuid.c_str())) r.have = false;
  r.mic = slot_read(d, "mic_");
  r.mic2 = slot_read(d, "mic2_");
  r.cam_undo = cam_undo_parse(obs_data_get_string(d, "cam_undo"));
  // Runs after both slots are checked, so a main slot disabled by a bad uuid is filled too. After
  // the swap mic2 is the empty slot.
  if (!r.mic.have && r.mic2.have) std::swap(r.mic, r.mic2);
  return r;
}

}  // namespace

std::string local_delay_json(const LocalDelayRecord& r) {
  JsonOut o;
  o.add("have", r.have);
  if (r.have) {
    o.add("source_uuid", r.source_uuid);
    o.add("filter_uuid", r.filter_uuid);
    o.add("collection", r.collection);
    o.add("source_name", r.source_name);
    o.add("ms", std::int64_t{r.ms});
  }
  slot_text(&o, "mic_", r.mic);
  slot_text(&o, "mic2_", r.mic2);
  std::string undo;
  // Writes the form that cam_undo_parse reads, with the same limit: two pairs become "a:b,c:d",
  // and pairs past kCamUndoMax are left out.
  for (std::size_t i = 0; i < r.cam_undo.size() && i < kCamUndoMax; ++i) {
    if (i) undo += ",";
    undo += r.cam_undo[i].source_uuid + ":" + r.cam_undo[i].filter_uuid;
  }
  o.add("cam_undo", undo);
  return o.done();
}

// Null or invalid JSON gives the empty record, so a caller cannot tell a failure from an empty
// file here; file_read keeps the two apart.
LocalDelayRecord local_delay_parse(const char* json) {
  obs_data_t* d = obs_data_create_from_json(json ? json : "");
  if (!d) return {};
  LocalDelayRecord r = record_from(d);
  obs_data_release(d);
  return r;
}

// Also discards a pending record that has not been written.
void LocalDelayStore::reset(std::string folder) {
  folder_ = std::move(folder);
  cache_ = pending_record_ = LocalDelayRecord{};
  cache_valid_ = pending_ = false;
}

int LocalDelayStore::file_read(LocalDelayRecord* out) const {
  *out = LocalDelayRecord{};
  const std::string file = path();
  if (file.empty()) return -1;
  obs_data_t* d = obs_data_create_from_json_file_safe(file.c_str(), "bak");
  // If the file or its backup exists but neither could be loaded, the result is -1, so that
  // existing data is not mistaken for a first run.
  if (!d) return os_file_exists(file.c_str()) || os_file_exists((file + ".bak").c_str()) ? -1 : 0;
  *out = record_from(d);
  obs_data_release(d);
  return 1;
}

bool LocalDelayStore::get(LocalDelayRecord* out) {
  if (pending_) {
    *out = pending_record_;
    return true;
  }
  if (cache_valid_) {
    *out = cache_;
    return true;
  }
  LocalDelayRecord r;
  // A missing file counts as success and its empty record is cached. A failed read is not cached,
  // so the next call tries the disk again.
  if (file_read(&r) < 0) {
    *out = LocalDelayRecord{};
    kvplugin::plugin_log_at(LOG_WARNING,
                            "local delay: couldn't read localdelay.json; nothing changes until it can be read");
    return false;
  }
  cache_ = r;
  cache_valid_ = true;
  *out = std::move(r);
  return true;
}

bool LocalDelayStore::file_write(const LocalDelayRecord& record) {
  const std::string file = path();
  if (file.empty()) return false;
  // The result is not tested; if the folder is still missing, the write below fails and reports
  // it.
  os_mkdirs(folder_.c_str());
  const std::string text = local_delay_json(record);
  const bool ok = os_quick_write_utf8_file_safe(file.c_str(), text.c_str(), text.size(), false, "tmp", "bak");
  if (!ok) return false;
  pending_ = false;
  pending_record_ = LocalDelayRecord{};
  cache_ = record;
  cache_valid_ = true;
  return true;
}

void LocalDelayStore::flush_pending() {
  if (!pending_) return;
  // The copy is needed: file_write takes a reference and clears pending_record_ before it fills
  // the cache, so passing the member itself would cache an empty record.
  const LocalDelayRecord r = pending_record_;
  if (file_write(r)) kvplugin::plugin_log_at(LOG_INFO, "local delay: pending record written");
}

// From here on get() returns this record ahead of the cache, so readers see the newest state
// although the disk lags behind. A later call replaces the earlier record.
void LocalDelayStore::keep_pending(const LocalDelayRecord& record) {
  pending_record_ = record;
  pending_ = true;
  kvplugin::plugin_log_at(LOG_WARNING,
                          "local delay: couldn't write localdelay.json; kept in memory, retried at the next event");
}

}  // namespace kvcard
