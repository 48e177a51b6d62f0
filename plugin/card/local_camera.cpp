/*
 * Sets, changes, removes and repairs a Video Delay filter on an OBS camera, and keeps a record
 * that ties the filter to its camera by uuid. Applying and removing both edit a copy of that
 * record and replace the caller's after the file write has succeeded, so a refusal leaves it as it
 * was. One scan tells the plug-in's filter from other delays. Removed filters stay listed as undo
 * pairs, because OBS may load an older save of the scene collection that still holds them; the
 * reconcile step then removes them again.
 */
#include <obs.h>
#include <util/dstr.h>
#include <util/platform.h>

#include <cstdio>
#include <cstring>

#include "plugin/card/json_text.h"
#include "plugin/card/local_ops.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/plugin_log.h"

namespace kvcard {
namespace {

// The source kinds by role. Cameras: the Windows DirectShow device and its Linux counterpart, the
// V4L2 device. Mics: the audio inputs of each OBS platform.
constexpr const char* kCameraKinds[] = {"dshow_input", "v4l2_input"};
constexpr const char* kMicKinds[] = {"wasapi_input_capture", "coreaudio_input_capture", "pulse_input_capture",
                                     "alsa_input_capture"};
constexpr char kAsyncDelay[] = "async_delay_filter";
constexpr char kRenderDelay[] = "gpu_delay";

constexpr char kGone[] = "That camera isn't in OBS any more (or it is the capture card). Look again.";
constexpr char kTooMany[] =
    "Korvanel removed its camera delay several times since OBS last loaded this scene collection. Restart OBS, then "
    "try again.";
constexpr char kSave[] = "Couldn't save Korvanel's settings in OBS, so nothing was changed.";

template <std::size_t N>
bool in(const char* id, const char* const (&kinds)[N]) {
  // A null id matches no kind; strcmp must not be given it.
  if (!id) return false;
  for (const char* k : kinds)
    if (std::strcmp(id, k) == 0) return true;
  return false;
}

std::string str_of(const char* s) { return s ? s : ""; }

// Compares the id without its version suffix, so a newer version of the same kind still matches.
bool id_is(obs_source_t* s, const char* id) {
  const char* got = obs_source_get_unversioned_id(s);
  return got && std::strcmp(got, id) == 0;
}

// The marker is a bool in the filter's own settings, so it is saved and loaded with the filter. An
// unset key reads as false, so a filter without it counts as unmarked.
bool marked(obs_source_t* filter) {
  obs_data_t* settings = obs_source_get_settings(filter);
  const bool on = settings && obs_data_get_bool(settings, kCamFilterMarker);
  obs_data_release(settings);
  return on;
}

bool same_card(obs_source_t* source, const LocalDelayEnv& env) {
  // The hook hands over a reference, which is released below. The pointers are compared and
  // nothing more, and releasing null does nothing when no card is set.
  obs_source_t* card = env.card_source ? env.card_source() : nullptr;
  const bool same = card && card == source;
  obs_source_release(card);
  return same;
}

// True when a pair with this filter is listed or was added; false with 4 listed.
bool cam_undo_add(LocalDelayRecord* r, const std::string& source_uuid, const std::string& filter_uuid) {
  // Looked up before the limit is checked, so a filter that is already listed succeeds even when
  // the list is full.
  for (const CamUndoPair& p : r->cam_undo)
    if (p.filter_uuid == filter_uuid) return true;
  if (r->cam_undo.size() >= kCamUndoMax) return false;
  r->cam_undo.push_back({source_uuid, filter_uuid});
  return true;
}

// Removes the plug-in's filter of the pair from `camera`; true when it was there.
bool remove_ours(obs_source_t* camera, const std::string& source_uuid, const std::string& filter_uuid) {
  CamScan scan;
  cam_filters_scan(camera, source_uuid, filter_uuid, &scan);
  if (!scan.ours) return false;
  // The scan's reference keeps the filter alive while OBS detaches it from the camera.
  obs_source_filter_remove(camera, scan.ours);
  return true;
}

}  // namespace

bool local_camera_kind(const char* id) { return in(id, kCameraKinds); }
bool local_mic_kind(const char* id) { return in(id, kMicKinds); }

bool is_camera_source(obs_source_t* source) {
  if (!source || !local_camera_kind(obs_source_get_unversioned_id(source))) return false;
  const std::uint32_t flags = obs_source_get_output_flags(source);
  // Both flags are needed: the Video Delay filter holds back async video frames, which a
  // synchronous source doesn't deliver.
  return (flags & OBS_SOURCE_VIDEO) && (flags & OBS_SOURCE_ASYNC);
}

bool is_mic_source(obs_source_t* source) {
  return source && obs_source_get_type(source) == OBS_SOURCE_TYPE_INPUT &&
         local_mic_kind(obs_source_get_unversioned_id(source)) && (obs_source_get_output_flags(source) & OBS_SOURCE_AUDIO);
}

// `code` is inserted as it is, so it must need no JSON escaping. `why` goes through json_quote,
// which also supplies its quotation marks.
std::string local_error_reply(const char* code, const char* why) {
  std::string out = std::string("{\"t\":\"local.error\",\"code\":\"") + code + "\",\"why\":";
  json_quote(&out, why);
  return out + "}";
}

// Sorts a camera's delay filters into `ours`, which comes back with a reference, and `other`, the
// name of the first delay that isn't ours. Earlier results in `out` are released and cleared
// first, so one CamScan can be used again; a null camera gives the empty result.
void cam_filters_scan(obs_source_t* camera, const std::string& source_uuid, const std::string& filter_uuid,
                      CamScan* out) {
  obs_source_release(out->ours);
  out->ours = nullptr;
  out->ours_on = false;
  out->other.clear();
  if (!camera) return;
  struct Ctx {
    CamScan* out;
    // False for an empty uuid or a different camera. Every delay filter then counts as `other`,
    // even a marked one.
    bool pair_here;
    const std::string* filter_uuid;
  } ctx{out, !source_uuid.empty() && !filter_uuid.empty() && kvcompat::source_uuid(camera) == source_uuid,
        &filter_uuid};
  obs_source_enum_filters(
      camera,
      [](obs_source_t*, obs_source_t* filter, void* param) {
        kvplugin::from_obs("listing the filters", [&] {
          auto& c = *static_cast<Ctx*>(param);
          const bool async = id_is(filter, kAsyncDelay);
          if (!async && !id_is(filter, kRenderDelay)) return;
          // Marker and uuid must both match, since a copied filter can carry the marker too. Such
          // a copy, or a second match, falls through and counts as `other`.
          if (async && c.pair_here && !c.out->ours && marked(filter) &&
              kvcompat::source_stored_uuid(filter) == *c.filter_uuid) {
            c.out->ours = obs_source_get_ref(filter);
            c.out->ours_on = obs_source_enabled(filter);
            return;
          }
          if (c.out->other.empty()) {
            std::string name = str_of(obs_source_get_name(filter));
            if (name.size() > kSourceNameMax) name.resize(kSourceNameMax);
            c.out->other = utf8_shorten(name, 64);
            if (c.out->other.empty()) c.out->other = " ";  // a nameless delay still counts
          }
        });
      },
      &ctx);
}

namespace {
// The source with that uuid when it is of the kind `test` accepts, with a reference.
obs_source_t* find_of_kind(const std::string& uuid, bool (*test)(obs_source_t*)) {
  obs_source_t* s = uuid.empty() ? nullptr : kvcompat::source_by_uuid(uuid.c_str());
  if (s && !test(s)) {
    // The lookup's reference passes to the caller on success, so a source of the wrong kind has to
    // be released here.
    obs_source_release(s);
    return nullptr;
  }
  return s;
}
}  // namespace

obs_source_t* find_camera(const std::string& uuid) { return find_of_kind(uuid, is_camera_source); }
obs_source_t* find_mic(const std::string& uuid) { return find_of_kind(uuid, is_mic_source); }

bool source_has_local_delay(const LocalDelayRecord& record, obs_source_t* source) {
  if (!record.have || !source) return false;
  CamScan scan;
  cam_filters_scan(source, record.source_uuid, record.filter_uuid, &scan);
  // A filter that is switched off still counts; `ours_on` plays no part.
  return scan.ours != nullptr;
}

// Writes the closed record, with the filter listed as an undo pair, before it touches OBS. If OBS
// stops in between, the file already names the filter that cam_reconcile has to remove. Having
// nothing recorded is a success as well.
bool LocalDelay::cam_remove(std::string* reply, LocalDelayRecord* record, std::string* answer) {
  *answer = "Nothing to undo.";
  if (!record->have) return true;
  LocalDelayRecord copy = *record;
  copy.have = false;
  copy.source_uuid.clear();
  copy.filter_uuid.clear();
  copy.collection.clear();
  copy.source_name.clear();
  copy.ms = 0;
  if (!cam_undo_add(&copy, record->source_uuid, record->filter_uuid)) {
    *reply = local_error_reply("too_many", kTooMany);
    return false;
  }
  if (!store.file_write(copy)) {
    *reply = local_error_reply("save", kSave);
    return false;
  }
  // A camera that isn't loaded is no error. Its pair stays in the list, so the filter is still
  // removed if the camera comes back with it.
  if (obs_source_t* camera = find_camera(record->source_uuid)) {
    *answer = remove_ours(camera, record->source_uuid, record->filter_uuid) ? "Camera delay removed."
                                                                             : "Korvanel's camera delay was already gone.";
    obs_source_release(camera);
  } else {
    *answer = "That camera isn't in OBS any more. Nothing to undo.";
  }
  *record = std::move(copy);
  save_collection();
  return true;
}

bool LocalDelay::cam_apply(std::string* reply, LocalDelayRecord* record, const std::string& uuid, int ms) {
  // Zero means remove, and `uuid` is not looked at: the delay goes from the recorded camera,
  // whichever one was named.
  if (ms == 0) {
    std::string answer;
    if (!cam_remove(reply, record, &answer)) return false;
    *reply = "{\"t\":\"local.ok\",\"ms\":0,\"text\":\"No camera delay.\"}";
    return true;
  }
  // OBS reports flags of 0 for a kind that isn't registered, so this also catches a missing filter
  // module.
  if (!(obs_get_source_output_flags(kAsyncDelay) & OBS_SOURCE_ASYNC)) {
    *reply = local_error_reply("filter", "OBS's Video Delay filter isn't available here.");
    return false;
  }
  obs_source_t* camera = kvcompat::source_by_uuid(uuid.c_str());
  if (!camera || !is_camera_source(camera) || same_card(camera, env)) {
    obs_source_release(camera);
    *reply = local_error_reply("gone", kGone);
    return false;
  }
  const bool same = record->have && record->source_uuid == uuid;
  CamScan scan;
  // For a camera other than the recorded one, empty uuids are passed, so any delay filter found
  // there blocks the request.
  cam_filters_scan(camera, same ? record->source_uuid : "", same ? record->filter_uuid : "", &scan);
  if (!scan.other.empty()) {
    kvplugin::plugin_log_at(LOG_INFO, "local camera delay: refused, the camera already has a delay filter (%s)",
                            scan.other.c_str());
    obs_source_release(camera);
    *reply = local_error_reply("other_delay", "This camera already has a delay filter in OBS. Remove it there first.");
    return false;
  }
  LocalDelayRecord copy = *record;
  const bool moving = record->have && !same;
  // The old camera's filter takes a place in the undo list before anything changes, so a full list
  // refuses the move with both cameras untouched.
  if (moving && !cam_undo_add(&copy, record->source_uuid, record->filter_uuid)) {
    obs_source_release(camera);
    *reply = local_error_reply("too_many", kTooMany);
    return false;
  }
  copy.have = true;
  copy.ms = ms;
  copy.source_uuid = uuid;
  copy.source_name = str_of(obs_source_get_name(camera));
  if (copy.source_name.size() > kSourceNameMax) copy.source_name.resize(kSourceNameMax);
  copy.collection = current_collection();
  if (scan.ours) {
    // The filter exists and its uuid is known, so the file goes first; a failed write leaves the
    // filter at its old delay.
    if (!store.file_write(copy)) {
      obs_source_release(camera);
      *reply = local_error_reply("save", kSave);
      return false;
    }
    obs_data_t* settings = obs_data_create();
    obs_data_set_int(settings, "delay_ms", ms);
    obs_data_set_bool(settings, kCamFilterMarker, true);
    obs_source_update(scan.ours, settings);
    obs_data_release(settings);
    if (!scan.ours_on) obs_source_set_enabled(scan.ours, true);
  } else {
    obs_data_t* settings = obs_data_create();
    obs_data_set_int(settings, "delay_ms", ms);
    obs_data_set_bool(settings, kCamFilterMarker, true);
    // Here the filter must come first, because its uuid belongs in the record. This path also
    // serves the recorded camera when its filter was deleted in OBS.
    obs_source_t* filter = obs_source_create_private(kAsyncDelay, kCamFilterName, settings);
    obs_data_release(settings);
    if (!filter) {
      obs_source_release(camera);
      *reply = local_error_reply("filter", "OBS couldn't make the delay filter.");
      return false;
    }
    obs_source_filter_add(camera, filter);
    copy.filter_uuid = kvcompat::source_uuid(filter);
    CamScan again;
    // Looks the new filter up the way later commands will. If the scan can't find it by marker and
    // uuid, it could not be removed later, so it is taken off again below.
    cam_filters_scan(camera, copy.source_uuid, copy.filter_uuid, &again);
    const bool taken = again.ours == filter;
    if (!taken || !store.file_write(copy)) {
      obs_source_filter_remove(camera, filter);
      obs_source_release(filter);
      obs_source_release(camera);
      *reply = taken ? local_error_reply("save", kSave)
                     : local_error_reply("filter", "OBS didn't take the delay filter.");
      return false;
    }
    obs_source_release(filter);
    // The old filter goes last, once the new one is in place and saved. Its pair is already on
    // file in case this step is not reached.
    if (moving) {
      if (obs_source_t* old = find_camera(record->source_uuid)) {
        remove_ours(old, record->source_uuid, record->filter_uuid);
        obs_source_release(old);
      }
    }
  }
  obs_source_release(camera);
  *record = std::move(copy);
  save_collection();
  // Large enough for any int: with two numbers of 11 characters the text is 78 characters long.
  char buf[96];
  std::snprintf(buf, sizeof buf, "{\"t\":\"local.ok\",\"ms\":%d,\"text\":\"Camera delay set to %d ms.\"}", ms, ms);
  *reply = buf;
  return true;
}

// Brings the record into line with the loaded collection and returns true when it changed; it
// doesn't write the file itself.
bool LocalDelay::cam_reconcile(LocalDelayRecord* record, const std::string& current) {
  bool changed = false;
  if (record->have && record->collection != current) {
    const int n = saved_collections_count(record->source_uuid);
    obs_source_t* camera = find_camera(record->source_uuid);
    // Exactly one saved collection holds the camera and it is loaded, as after a rename, so the
    // record takes the current name. With a count of 2 or more, or -1 for unknown, the record
    // stays as it is.
    if (camera && n == 1) {
      record->collection = current;
      changed = true;
    } else if (n == 0) {
      record->have = false;
      record->source_uuid.clear();
      record->filter_uuid.clear();
      record->collection.clear();
      record->source_name.clear();
      record->ms = 0;
      kvplugin::plugin_log_at(LOG_INFO, "local camera delay: no saved collection has the camera, record closed");
      changed = true;
    }
    obs_source_release(camera);
  }
  std::vector<CamUndoPair> kept;
  for (const CamUndoPair& pair : record->cam_undo) {
    bool keep;
    if (obs_source_t* camera = find_camera(pair.source_uuid)) {
      // A pair whose filter was just removed stays listed, since the save may not reach the disk.
      // A later pass that finds the camera without the filter drops the pair.
      keep = remove_ours(camera, pair.source_uuid, pair.filter_uuid);
      if (keep) {
        kvplugin::plugin_log_at(LOG_INFO, "local camera delay: a crash brought an undone delay back; removed it again");
        save_collection();
      }
      obs_source_release(camera);
    } else {
      // Dropped when no saved collection mentions the camera. An unknown count of -1 keeps the
      // pair.
      keep = saved_collections_count(pair.source_uuid) != 0;
    }
    if (keep) kept.push_back(pair);
  }
  // Pairs are dropped but never edited, so comparing sizes is enough to see a change.
  if (kept.size() != record->cam_undo.size()) {
    record->cam_undo = std::move(kept);
    changed = true;
  }
  return changed;
}

// Counts the saved scene collections that mention the uuid. Returns -1 when the folder can't be
// opened or any file can't be read, so that 0 means every file was looked at.
int LocalDelay::saved_collections_count(const std::string& uuid) {
  const std::string profile = env.profile_path ? env.profile_path() : "";
  if (profile.empty()) return -1;
  // From obs/basic/profiles/Untitled this leads to obs/basic/scenes.
  const std::string folder = profile + "/../../scenes";
  os_dir_t* dir = os_opendir(folder.c_str());
  if (!dir) return -1;
  const std::string quoted = "\"" + uuid + "\"";
  int count = 0;
  bool failed = false;
  while (struct os_dirent* entry = os_readdir(dir)) {
    if (entry->directory) continue;
    const std::string name = entry->d_name;
    // Six characters is the shortest name with something before ".json". A backup such as
    // Main.json.bak ends in "n.bak" and is skipped.
    if (name.size() < 6 || astrcmpi(name.c_str() + name.size() - 5, ".json") != 0) continue;
    char* text = os_quick_read_utf8_file((folder + "/" + name).c_str());
    if (!text) {
      failed = true;
      continue;
    }
    // The quotation marks make the whole JSON string match, not a part of a longer one. 36 is the
    // length of a uuid in text form.
    if (uuid.size() == 36 && std::strstr(text, quoted.c_str())) ++count;
    bfree(text);
  }
  os_closedir(dir);
  return failed ? -1 : count;
}

}  // namespace kvcard
