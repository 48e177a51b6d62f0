/*
 * Turns panel commands into calls on the projector module's procedures, and publishes that
 * module's status with the scenes and sources on offer as JSON in slot A. status_publish refreshes
 * the pick lists, stamps them with an id and a generation, and records how many entries were
 * really written. command accepts a scene or source pick only against that stamp and those counts,
 * then looks the source up again by UUID. Scene collection events raise the generation and zero
 * the counts, so earlier picks fail until the next publish.
 */
#include "plugin/core/projector.h"

#include <callback/calldata.h>
#include <callback/proc.h>
#include <util/platform.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/plugin_log.h"

namespace kvplugin {
namespace {

// Accepts exactly 16 lowercase hex digits. command puts the session into its JSON reply without
// escaping, so nothing that would need escaping may pass.
bool session_text(const char* s) {
  if (!s || std::strlen(s) != 16) return false;
  for (const char* p = s; *p; ++p)
    if (!std::strchr("0123456789abcdef", *p)) return false;
  return true;
}

// An input source with video output: what the source list offers.
bool video_input(obs_source_t* source) {
  // Scenes have a type of their own, so a nested scene is not offered as a source.
  return obs_source_get_type(source) == OBS_SOURCE_TYPE_INPUT &&
         (obs_source_get_output_flags(source) & OBS_SOURCE_VIDEO) != 0;
}

// A source without a UUID is passed as null, which pick_list_add refuses: pick_entry_check could
// not find it again later.
void add_source(PickList& list, obs_source_t* source) {
  const std::string uuid = kvcompat::source_uuid(source);
  pick_list_add(list, obs_source_get_name(source), uuid.empty() ? nullptr : uuid.c_str());
}

// Goes down into groups, whose items live in a scene of their own, but not into nested scenes.
void add_scene_items(obs_scene_t* scene, PickList& sources) {
  obs_scene_enum_items(
      scene,
      [](obs_scene_t*, obs_sceneitem_t* item, void* param) {
        return kvplugin::from_obs_or<bool>(false, "listing a scene's items", [&]() -> bool {
          auto& list = *static_cast<PickList*>(param);
          obs_source_t* source = obs_sceneitem_get_source(item);
          if (obs_sceneitem_is_group(item)) {
            add_scene_items(obs_sceneitem_group_get_scene(item), list);
          } else if (source && video_input(source)) {
            add_source(list, source);
          }
          // Returning true keeps the enumeration going; false would end it at this item.
          return true;
        });
      },
      &sources);
}

std::string name_or_empty(const std::string& name) { return name.size() >= 128 ? std::string() : name; }

}  // namespace

bool pick_list_add(PickList& list, const char* name, const char* uuid) {
  // The terminator needs a byte too, so the longest name that fits has 223 bytes and the longest
  // uuid 47. The unbounded copies below rely on these two checks.
  if (!name || !*name || std::strlen(name) >= kPickNameSize) return false;
  if (!uuid || std::strlen(uuid) >= kPickUuidSize) return false;
  if (list.count < 0 || list.count >= kPickMax) return false;
  for (int i = 0; i < list.count; ++i)
    if (std::strcmp(list.names[i], name) == 0) return false;  // the entry made first keeps its uuid
  std::strcpy(list.names[list.count], name);
  std::strcpy(list.uuids[list.count], uuid);
  ++list.count;
  return true;
}

// Order counts: the same entries in another order are unequal, because a pick names its entry by
// index.
bool pick_lists_equal(const PickList& a, const PickList& b) {
  if (a.count != b.count) return false;
  for (int i = 0; i < a.count; ++i)
    if (std::strcmp(a.names[i], b.names[i]) != 0 || std::strcmp(a.uuids[i], b.uuids[i]) != 0) return false;
  return true;
}

std::uint64_t splitmix64_final(std::uint64_t x) {
  // Unsigned arithmetic wraps, so this subtraction equals adding 0x9E3779B97F4A7C15, the usual
  // splitmix64 increment.
  x -= 0x61C8864680B583EBull;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

std::string pick_list_id_make(std::uint64_t perf_counter, std::uint64_t obs_ns, std::uint64_t file_time,
                              std::uint64_t address) {
  // The counter is mixed before it is combined with the other seeds; XORing raw clock values that
  // run alike could cancel out their changing bits.
  const std::uint64_t a = splitmix64_final(perf_counter);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(splitmix64_final(obs_ns ^ file_time ^ address ^ a)));
  return text;
}

// Building the reply through OBS data gets the message escaped. The JSON text belongs to the data
// object, so it is copied before the release.
std::string projector_reply_error(const char* message) {
  obs_data_t* data = obs_data_create();
  obs_data_set_int(data, "ok", 0);
  obs_data_set_string(data, "why", message);
  const char* json = obs_data_get_json(data);
  std::string out = json ? json : "";
  obs_data_release(data);
  return out;
}

Projector::Projector(Frontend& frontend, const kvos::Clock& clock, OnAirGuard* guard)
    : frontend_(frontend), clock_(clock), guard_(guard) {
  static const int anchor = 0;
  pick_list_id_ = pick_list_id_make(kvos::perf_counter(), os_gettime_ns(),
                                    static_cast<std::uint64_t>(kvos::system_time_100ns()),
                                    reinterpret_cast<std::uintptr_t>(&anchor));
}

// At most 16 + 1 + 10 = 27 characters, which fits the 39 that command reads for a pick.
std::string Projector::current_pick() const { return pick_list_id_ + "." + std::to_string(generation_); }

void Projector::raise_generation() {
  // Skips 0 on wraparound, because pick_lists_refresh takes 0 to mean that no lists have been made
  // yet.
  if (++generation_ == 0) generation_ = 1;
}

void Projector::frontend_event(enum obs_frontend_event event) {
  switch (event) {
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING:
      ++collection_changes_;
      switching_ = true;
      break;
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED:
    case OBS_FRONTEND_EVENT_FINISHED_LOADING:
      switching_ = false;
      break;
    default:
      return;
  }
  // Reached at both the start and the end of a switch, so a pick from before or during it no
  // longer matches.
  raise_generation();
  published_scenes_ = published_sources_ = 0;
}

obs_data_t* Projector::status_data() {
  proc_handler_t* handler = proc_handler();
  if (!handler) return nullptr;
  calldata_t cd;
  calldata_init(&cd);
  obs_data_t* data = nullptr;
  if (proc_handler_call(handler, "korvanel_projector_status", &cd)) {
    const char* json = calldata_string(&cd, "json");
    if (json && *json) data = obs_data_create_from_json(json);
    // A status without window_title counts as no status at all, and callers then see the module as
    // unavailable.
    if (data && !obs_data_has_user_value(data, "window_title")) {
      obs_data_release(data);
      data = nullptr;
    }
  }
  calldata_free(&cd);
  return data;
}

std::optional<ProjectorStatus> Projector::status() {
  obs_data_t* data = status_data();
  if (!data) return std::nullopt;
  ProjectorStatus s;
  s.active = obs_data_get_bool(data, "active");
  s.request_done = obs_data_get_int(data, "request_done");
  obs_data_release(data);
  return s;
}

void Projector::build_scratch() {
  scratch_scenes_ = PickList{};
  scratch_sources_ = PickList{};
  for (obs_source_t* scene_source : frontend_.scenes()) {
    add_source(scratch_scenes_, scene_source);
    if (obs_scene_t* scene = obs_scene_from_source(scene_source)) add_scene_items(scene, scratch_sources_);
    // The frontend hands over a reference with every scene, and it must last until the scene's
    // items have been read.
    obs_source_release(scene_source);
  }
}

void Projector::pick_lists_refresh() {
  build_scratch();
  // Unchanged lists keep their generation, so a pick stays valid across publishes. At generation 0
  // the lists are taken even when both are empty, which makes the first generation 1.
  if (generation_ != 0 && pick_lists_equal(scratch_scenes_, scenes_) && pick_lists_equal(scratch_sources_, sources_))
    return;
  scenes_ = scratch_scenes_;
  sources_ = scratch_sources_;
  raise_generation();
}

bool Projector::pick_entry_check(bool scene, int index, std::string* uuid) {
  const PickList& list = scene ? scenes_ : sources_;
  if (index < 0 || index >= list.count || !list.uuids[index][0]) return false;
  obs_source_t* source = kvcompat::source_by_uuid(list.uuids[index]);
  if (!source) return false;
  // The UUID finds the source, but its name must still be the one the user saw; a source renamed
  // since then is refused.
  bool ok = !obs_source_removed(source) && std::strcmp(obs_source_get_name(source), list.names[index]) == 0;
  if (ok && scene) {
    bool listed = false;
    // There is no early exit once the scene is found, because each remaining reference still has
    // to be released.
    for (obs_source_t* s : frontend_.scenes()) {
      listed = listed || s == source;
      obs_source_release(s);
    }
    ok = listed && obs_scene_from_source(source) != nullptr;
  } else if (ok) {
    ok = video_input(source);
  }
  obs_source_release(source);
  if (ok && uuid) *uuid = std::string(list.uuids[index], strnlen(list.uuids[index], kPickUuidSize - 1));
  return ok;
}

FeatureAnswer Projector::command(std::string_view rest) {
  FeatureAnswer answer;
  const auto fail = [&](const char* why) {
    answer.ok = false;
    answer.json = projector_reply_error(why);
    return answer;
  };
  const std::string text(rest);
  char verb[8] = {}, word[12] = {}, pick[40] = {};
  int index = -1;
  // The widths leave room for each terminator. A missing index stays -1, which the range check
  // refuses, and for "stop" the further words are ignored.
  const int items = std::sscanf(text.c_str(), "%7s %11s %39s %d", verb, word, pick, &index);
  if (items < 1) return fail("Unknown command");
  const std::string_view v = verb, w = word;
  const bool start = v == "start";
  if (!start && v != "stop") return fail("Unknown command");

  std::string target, uuid, pick_id;
  if (start) {
    if (w == "program" || w == "preview") {
      target = std::string(w);
    } else if (w == "s" || w == "c") {
      const bool scene = w == "s";
      if (switching_) return fail(kProjSwitching);
      const char* changed = scene ? kProjSceneChanged : kProjSourceChanged;
      const std::int32_t published = scene ? published_scenes_ : published_sources_;
      // The index is held against the published count, not the list's own: if 64 scenes were cut
      // to 48 to fit the slot, index 50 was never shown and is refused.
      if (current_pick() != pick || index < 0 || index >= published || !pick_entry_check(scene, index, &uuid))
        return fail(changed);
      const PickList& list = scene ? scenes_ : sources_;
      char formed[240];
      std::snprintf(formed, sizeof formed, "%s%s", scene ? "scene:" : "source:", list.names[index]);
      target = formed;
      pick_id = pick;
    } else {
      return fail("Unknown command");
    }
    // A capture card check would be ended here; this plug-in runs none.
  }

  proc_handler_t* handler = proc_handler();
  calldata_t cd;
  calldata_init(&cd);
  bool called = false;
  if (handler) {
    if (start) {
      calldata_set_string(&cd, "target", target.c_str());
      calldata_set_string(&cd, "placement", "");
      calldata_set_string(&cd, "uuid", uuid.c_str());
    }
    called = proc_handler_call(handler, start ? "korvanel_projector_start" : "korvanel_projector_stop", &cd);
  }
  if (!called) {
    calldata_free(&cd);
    return fail(kProjMissing);
  }
  const bool ok = calldata_bool(&cd, "ok");
  const long long request = calldata_int(&cd, "request");
  std::string error;
  if (start) {
    const char* e = calldata_string(&cd, "error");
    // The strings belong to the call data, so error and session are copied before it is freed.
    if (e) error.assign(e, strnlen(e, 127));
  }
  const char* s = calldata_string(&cd, "session");
  const std::string session = session_text(s) ? s : "";
  calldata_free(&cd);

  if (!ok || request <= 0) return fail(error.empty() ? "OBS is closing" : error.c_str());
  plugin_log_at(LOG_INFO, "send to LIVE Studio: %s accepted (request %lld)", start ? "start" : "stop", request);
  if (start) {
    if (guard_) {
      guard_->raise_generation();
      guard_->set_pending_projector_request(request);
    }
    // Kept only for an accepted start. For "program" and "preview" the pick is empty, so
    // status_publish reports no target_pick for them.
    remembered_target_ = target;
    remembered_pick_ = pick_id;
  }
  answer.ok = true;
  answer.json = "{\"ok\":1,\"request\":" + std::to_string(request) +
                (session.empty() ? std::string() : ",\"session\":\"" + session + "\"") + "}";
  if (!publish_queued && queue_publish) {
    // Set before the call, so that if the task runs at once, its clearing of the flag is not
    // overwritten. Commands that arrive while it is set share the waiting publish.
    publish_queued = true;
    queue_publish(*this, queue_param);
  }
  return answer;
}

void Projector::status_publish(bool obs_closing) {
  // Cleared before any early return; otherwise command would never queue another publish.
  publish_queued = false;
  if (obs_closing || !block_) return;
  obs_data_t* data = status_data();
  const std::uint64_t now = clock_.mono_ns();
  if (!data) {
    ++publish_counter_;
    kvbridge::text_slot_write(block_->slot_a, 0, publish_counter_, now, "{\"avail\":0}");
    return;
  }
  obs_data_set_bool(data, "avail", true);
  if (!switching_) {
    obs_data_set_string(data, "obs_profile", name_or_empty(frontend_.current_profile()).c_str());
    obs_data_set_string(data, "obs_collection", name_or_empty(frontend_.current_scene_collection()).c_str());
  }
  obs_video_info ovi;
  if (obs_get_video_info(&ovi) && ovi.fps_den != 0)
    obs_data_set_double(data, "fps", static_cast<double>(ovi.fps_num) / ovi.fps_den);
  // Must come before gen and pick are written, since a changed list raises the generation that
  // both carry.
  if (!switching_) pick_lists_refresh();
  obs_data_set_int(data, "gen", generation_);
  obs_data_set_int(data, "coll", collection_changes_);
  obs_data_set_bool(data, "switching", switching_);
  const std::string pick = switching_ ? std::string() : current_pick();
  obs_data_set_string(data, "pick", pick.c_str());
  const char* status_target = obs_data_get_string(data, "target");
  // The module's reported target must still be the remembered one, and the pick must be of the
  // current generation; otherwise the panel gets an empty target_pick.
  const bool same = !switching_ && !remembered_pick_.empty() && remembered_pick_ == pick &&
                    remembered_target_ == (status_target ? status_target : "");
  obs_data_set_string(data, "target_pick", same ? pick.c_str() : "");

  const auto names = [](const PickList& list, int n) {
    obs_data_array_t* array = obs_data_array_create();
    for (int i = 0; i < n; ++i) {
      obs_data_t* item = obs_data_create();
      obs_data_set_string(item, "name", list.names[i]);
      obs_data_array_push_back(array, item);
      obs_data_release(item);
    }
    return array;
  };
  int n = switching_ ? 0 : scenes_.count, m = switching_ ? 0 : sources_.count;
  std::string text;
  // Shrinks the longer list by a quarter, or by one entry from four down, until the text is small
  // enough. On a tie the sources go first: 64/64 becomes 64/48, then 48/48, then 48/36.
  while (true) {
    obs_data_array_t* scenes = names(scenes_, n);
    obs_data_array_t* sources = names(sources_, m);
    obs_data_set_array(data, "scenes", scenes);
    obs_data_set_array(data, "sources", sources);
    obs_data_array_release(scenes);
    obs_data_array_release(sources);
    if (!switching_) obs_data_set_bool(data, "lists_cut", n < scenes_.count || m < sources_.count);
    const char* json = obs_data_get_json(data);
    text = json ? json : "";
    if (text.size() < kProjStatusShrinkAt || (n == 0 && m == 0)) break;
    if (m < n)
      n -= n > 4 ? n / 4 : 1;
    else
      m -= m > 4 ? m / 4 : 1;
  }
  obs_data_release(data);
  if (text.size() >= kvbridge::kTextSlotTextSize) return;  // slot A keeps the previous status
  ++publish_counter_;
  // Updated only when the text is really written, since command uses these counts as the limit for
  // an index.
  published_scenes_ = n;
  published_sources_ = m;
  kvbridge::text_slot_write(block_->slot_a, 0, publish_counter_, now, text);
}

}  // namespace kvplugin
