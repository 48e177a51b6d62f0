/*
 * Adds the Gaming PC source or the SRT game source to an OBS scene and remembers in a JSON file
 * that setup is done. The automatic path stops if either kind exists, then picks the current scene
 * if empty, an existing scene of the set name, or a new one, and hands it to the matching add
 * function. Source lookups return counted references that must be released, while scene items are
 * borrowed. The done mark is written after a success or when a source was already there, so a
 * failed attempt can be repeated.
 */
#include "plugin/core/auto_setup.h"

#include <util/platform.h>

#include <cstring>
#include <filesystem>

#include "plugin/core/module_entry.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/srt_shared.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/program_scan.h"

namespace kvplugin {
namespace {

// A source that was deleted but is still referenced somewhere counts as gone.
bool is_kind(obs_source_t* source, const char* id) {
  if (!source || obs_source_removed(source)) return false;
  // The unversioned id matches every version of a source kind.
  const char* got = obs_source_get_unversioned_id(source);
  return got && std::strcmp(got, id) == 0;
}

// A new reference to the live source of that name, or null (a deleted one waits for its
// destruction on OBS's own thread and no longer counts).
obs_source_t* live_source_by_name(const char* name) {
  obs_source_t* s = obs_get_source_by_name(name);
  if (s && obs_source_removed(s)) {
    obs_source_release(s);
    return nullptr;
  }
  return s;
}

bool name_taken(const std::string& name) {
  obs_source_t* s = live_source_by_name(name.c_str());
  obs_source_release(s);
  // The reference is already released; the pointer is only compared with null, never followed.
  return s != nullptr;
}

int count_kind(const char* id) {
  struct Count {
    const char* id;
    int n;
  } c{id, 0};
  obs_enum_sources(
      [](void* p, obs_source_t* s) {
        return kvplugin::from_obs_or<bool>(false, "listing the sources", [&]() -> bool {
          auto* c = static_cast<Count*>(p);
          if (is_kind(s, c->id)) ++c->n;
          return true;
        });
      },
      &c);
  return c.n;
}

// Returns a new reference that the caller releases, or null.
obs_source_t* first_of_kind(const char* id) {
  struct First {
    const char* id;
    obs_source_t* found;
  } f{id, nullptr};
  obs_enum_sources(
      [](void* p, obs_source_t* s) {
        return kvplugin::from_obs_or<bool>(false, "listing the sources", [&]() -> bool {
          auto* f = static_cast<First*>(p);
          if (!is_kind(s, f->id)) return true;
          // Taking a reference fails for a source already being destroyed; the search then goes on
          // to the next one.
          f->found = obs_source_get_ref(s);
          return f->found == nullptr;
        });
      },
      &f);
  return f.found;
}

bool scene_is_empty(obs_scene_t* scene) {
  bool any = false;
  obs_scene_enum_items(
      scene,
      [](obs_scene_t*, obs_sceneitem_t*, void* p) {
        return kvplugin::from_obs_or<bool>(false, "listing a scene's items", [&]() -> bool {
          *static_cast<bool*>(p) = true;
          // One item settles it, so the listing stops.
          return false;
        });
      },
      &any);
  return !any;
}

// Scale-inner bounds of the whole base canvas, when OBS's video settings are known.
void fit_to_canvas(obs_sceneitem_t* item) {
  obs_video_info ovi;
  if (!obs_get_video_info(&ovi)) return;
  // Scales the picture to fit inside the bounds and keeps its aspect ratio.
  obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
  vec2 bounds;
  vec2_set(&bounds, static_cast<float>(ovi.base_width), static_cast<float>(ovi.base_height));
  obs_sceneitem_set_bounds(item, &bounds);
}

// The SRT source "Korvanel Game", picture only, marked as added here, over the whole canvas.
bool srt_add_to_scene(obs_scene_t* scene) {
  const std::string name = unique_source_name(kSrtGameSourceName);
  if (name.empty()) return false;
  obs_data_t* settings = obs_data_create();
  obs_data_set_int(settings, "track", 0);
  obs_source_t* source = obs_source_create(kSrtGameKind, name.c_str(), settings, nullptr);
  obs_data_release(settings);
  if (!source) return false;
  obs_data_t* priv = obs_source_get_private_settings(source);
  obs_data_set_bool(priv, kAutoMark, true);
  obs_data_release(priv);
  obs_sceneitem_t* item = obs_scene_add(scene, source);
  if (item) {
    fit_to_canvas(item);
    vec2 origin;
    vec2_set(&origin, 0.0f, 0.0f);
    obs_sceneitem_set_pos(item, &origin);
  } else {
    // Without a scene item the new source would be left over unused, so it is removed again.
    obs_source_remove(source);
  }
  // The scene item holds its own reference, so this one can go in both cases.
  obs_source_release(source);
  return item != nullptr;
}

}  // namespace

// Tries the plain name, then " 2" to " 19": with "A" and "A 2" taken the result is "A 3". An empty
// string means none was free, and callers have to check for it.
std::string unique_source_name(const std::string& name) {
  if (!name_taken(name)) return name;
  for (int n = 2; n <= 19; ++n) {
    std::string candidate = name + " " + std::to_string(n);
    if (!name_taken(candidate)) return candidate;
  }
  plugin_log_at(LOG_WARNING, "auto setup: the names \"%s\" to \"%s 19\" are all taken, nothing was added", name.c_str(),
             name.c_str());
  return {};
}

// Name and kind must both match, and nested scenes are not searched. The item is returned without
// a reference, so it is valid only as long as the scene keeps it.
obs_sceneitem_t* scene_find_dorezo(obs_scene_t* scene, const char* name, const char* id) {
  if (!scene || !name || !id) return nullptr;
  struct Find {
    const char* name;
    const char* id;
    obs_sceneitem_t* item;
  } f{name, id, nullptr};
  obs_scene_enum_items(
      scene,
      [](obs_scene_t*, obs_sceneitem_t* item, void* p) {
        return kvplugin::from_obs_or<bool>(false, "listing a scene's items", [&]() -> bool {
          auto* f = static_cast<Find*>(p);
          obs_source_t* s = obs_sceneitem_get_source(item);
          const char* n = obs_source_get_name(s);
          if (n && std::strcmp(n, f->name) == 0 && is_kind(s, f->id)) {
            f->item = item;
            return false;
          }
          return true;
        });
      },
      &f);
  return f.item;
}

// `depth` counts this scene too: 1 looks at its own items only, 2 also inside the groups and
// scenes among them. It also bounds the recursion.
bool scene_holds_kind(obs_scene_t* scene, const char* id, int depth) {
  if (!scene || depth <= 0) return false;
  struct Walk {
    const char* id;
    int depth;
    bool found;
  } w{id, depth, false};
  obs_scene_enum_items(
      scene,
      [](obs_scene_t*, obs_sceneitem_t* item, void* p) {
        return kvplugin::from_obs_or<bool>(false, "listing a scene's items", [&]() -> bool {
          auto* w = static_cast<Walk*>(p);
          obs_source_t* s = obs_sceneitem_get_source(item);
          if (is_kind(s, w->id)) {
            w->found = true;
          } else if (obs_scene_t* inner = obs_group_or_scene_from_source(s)) {
            w->found = scene_holds_kind(inner, w->id, w->depth - 1);
          }
          return !w->found;
        });
      },
      &w);
  return w.found;
}

// The caller releases the result, found or made. Null with `*created` false means that the name
// belongs to another kind or that creation failed.
obs_source_t* named_source_for(const char* id, const char* name, bool* created) {
  *created = false;
  if (obs_source_t* existing = live_source_by_name(name)) {
    if (is_kind(existing, id)) return existing;
    obs_source_release(existing);
    return nullptr;
  }
  obs_source_t* made = obs_source_create(id, name, nullptr, nullptr);
  *created = made != nullptr;
  return made;
}

namespace {

// The Gaming PC source itself; `*refused` tells the one outcome after which no app sources follow
// (an existing source of that name is of another kind).
AddResult add_gaming_pc_source(obs_scene_t* scene, bool* refused) {
  if (scene_holds_kind(scene, kGamingPcKind)) return AddResult::already_there;
  bool name_blocked = false;
  // No source of the right kind is in this scene, so an item with that name must be something
  // else. This fails without setting `*refused`, so the app sources are still added.
  obs_scene_enum_items(
      scene,
      [](obs_scene_t*, obs_sceneitem_t* item, void* p) {
        return kvplugin::from_obs_or<bool>(false, "listing a scene's items", [&]() -> bool {
          const char* n = obs_source_get_name(obs_sceneitem_get_source(item));
          if (n && std::strcmp(n, kGamingPcSourceName) == 0) *static_cast<bool*>(p) = true;
          return !*static_cast<bool*>(p);
        });
      },
      &name_blocked);
  if (name_blocked) return AddResult::failed;
  // An existing Gaming PC source is reused whatever its name; a second one is not made.
  obs_source_t* source = first_of_kind(kGamingPcKind);
  if (!source) {
    source = live_source_by_name(kGamingPcSourceName);
    if (source && !is_kind(source, kGamingPcKind)) {
      obs_source_release(source);
      *refused = true;
      return AddResult::failed;
    }
  }
  if (!source) source = obs_source_create(kGamingPcKind, kGamingPcSourceName, nullptr, nullptr);
  if (!source) return AddResult::failed;
  obs_sceneitem_t* item = obs_scene_add(scene, source);
  obs_source_release(source);
  if (!item) return AddResult::failed;
  fit_to_canvas(item);
  // At the bottom it covers nothing that is already in the scene.
  obs_sceneitem_set_order(item, OBS_ORDER_MOVE_BOTTOM);
  return AddResult::added;
}

}  // namespace

AddResult dorezo_add_to_scene(obs_scene_t* scene) {
  if (!scene) return AddResult::failed;
  bool refused = false;
  // The result speaks for the Gaming PC source alone; what happens with the app sources does not
  // change it.
  const AddResult r = add_gaming_pc_source(scene, &refused);
  // The gaming PC's app tracks come with it, also when the source was there already.
  if (!refused)
    if (auto add = module().add_app_sources.load()) add(scene, false);
  return r;
}

bool auto_setup_done(const std::string& auto_json_path) {
  obs_data_t* data = obs_data_create_from_json_file(auto_json_path.c_str());
  // A missing or unreadable file gives null data and counts as not done.
  const bool done = data && obs_data_get_bool(data, "done");
  obs_data_release(data);
  return done;
}

bool auto_setup_mark_done(const std::string& auto_json_path) {
  std::error_code ec;
  // An error here is ignored, since the save below then fails and reports it.
  std::filesystem::create_directories(std::filesystem::path(auto_json_path).parent_path(), ec);
  obs_data_t* data = obs_data_create();
  obs_data_set_bool(data, "done", true);
  const bool ok = obs_data_save_json(data, auto_json_path.c_str());
  obs_data_release(data);
  return ok;
}

bool auto_setup_add_source(Frontend& frontend, const std::string& kind, const std::string& auto_json_path) {
  const bool srt = kind == "SRT";
  // A source of either kind ends the setup and sets the mark, so deleting that source later does
  // not bring the Gaming PC source back.
  if (count_kind(kGamingPcKind) + count_kind(kSrtGameKind) > 0) {
    if (!auto_setup_done(auto_json_path)) auto_setup_mark_done(auto_json_path);
    return false;
  }
  // The mark does not hold back the SRT kind.
  if (!srt && auto_setup_done(auto_json_path)) return false;
  // Leaves the mark unset, so a later call can still add the source.
  if (frontend.streaming_active() || frontend.recording_active()) {
    plugin_log_at(LOG_INFO, "auto setup: OBS is live or recording, nothing was added");
    return false;
  }
  // OBS reports no output flags for a kind that is not registered.
  if (srt && !obs_get_source_output_flags(kSrtGameKind)) {
    // The plug-in's own SRT source is not registered in this process.
    plugin_log_at(LOG_INFO, "auto setup: the SRT source is not available in this build, nothing was added");
    return false;
  }
  obs_source_t* current = frontend.current_scene();
  obs_scene_t* scene = nullptr;
  bool empty_scene = false, made_scene = false;
  if (obs_scene_t* s = obs_scene_from_source(current); s && scene_is_empty(s)) {
    // Takes its own reference, because `current` is released just below.
    scene = obs_scene_get_ref(s);
    empty_scene = true;
  }
  obs_source_release(current);
  if (!scene) {
    obs_source_t* named = live_source_by_name(kAutoScene);
    if (obs_scene_t* s = obs_scene_from_source(named)) scene = obs_scene_get_ref(s);  // groups are not scenes here
    obs_source_release(named);
  }
  if (!scene) {
    // Reached when no scene has the name, though another source may; the new scene then gets a
    // numbered name.
    std::string name = unique_source_name(kAutoScene);
    if (name.empty()) return false;
    scene = obs_scene_create(name.c_str());
    made_scene = scene != nullptr;
  }
  if (!scene) return false;
  const bool ok = srt ? srt_add_to_scene(scene) : dorezo_add_to_scene(scene) != AddResult::failed;
  if (!ok) {
    // Only a scene made here is removed; one that existed before stays.
    if (made_scene) obs_source_remove(obs_scene_get_source(scene));
    obs_scene_release(scene);
    return false;
  }
  plugin_log_at(LOG_INFO, "auto setup: added the %s source to %s (the program scene was not changed)",
                srt ? kSrtGameSourceName : kGamingPcSourceName, empty_scene ? "the empty scene" : "the scene \"Korvanel\"");
  obs_scene_release(scene);
  auto_setup_mark_done(auto_json_path);
  // The automatic track sources look at the gaming PC's track list again.
  srt_shared().setup_generation.fetch_add(1);
  frontend.save();
  return true;
}

}  // namespace kvplugin
