/*
 * Prepares an OBS scene collection for import by cutting it down to what may be carried over, and
 * lists what was taken out. setup_collection_prepare drives the work in place on one Json tree:
 * secrets go first, then unlisted keys and plug-in settings, then settings inside media sources.
 * The shared walker collection_for_each_source brings sources, transitions, global audio devices
 * and their filters to a visitor, so the steps differ only in the visitor they pass. The returned
 * names can be worded for the user by plugin_settings_note.
 */
#include "receiver/obsimport/setup_collection.h"

#include <array>

#include "receiver/core/paths.h"
#include "receiver/obsimport/setup_checks.h"
#include "receiver/obsimport/setup_secrets.h"

namespace kvobsimport {
namespace {

// Top-level keys that stay; strip_keys_not_carried removes and reports others, apart from the
// global audio members, which are matched by prefix. The array size must equal the number of
// names: a larger one would leave empty entries, and one_of would then accept an empty key.
constexpr std::array<std::string_view, 22> k_carried_keys = {
    "name",           "sources",          "groups",        "scene_order",    "transitions",
    "current_scene",  "current_program_scene", "current_transition", "transition_duration", "quick_transitions",
    "saved_projectors", "preview_locked", "scaling_enabled", "scaling_level", "scaling_off_x",
    "scaling_off_y",  "modules",          "version",       "resolution",     "migration_resolution",
    "virtual-camera", "canvases"};
constexpr std::array<std::string_view, 4> k_carried_modules = {"output-timer", "auto-scene-switcher", "captions",
                                                               "decklink_captions"};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  for (std::string_view x : set)
    if (x == s) return true;
  return false;
}

void walk_filters(Json& object, const SourceVisitor& visit) {
  const std::ptrdiff_t at = object.index_of("filters");
  if (at < 0 || object.values[static_cast<std::size_t>(at)].kind != Json::k_array) return;
  // Index access: a visitor may change the filter, never the list itself.
  for (std::size_t i = 0; i < object.values[static_cast<std::size_t>(at)].values.size(); ++i) {
    Json& filter = object.values[static_cast<std::size_t>(at)].values[i];
    if (filter.kind != Json::k_object) continue;
    // The visit comes before the descent, so the filter's own "filters" position is looked up
    // after the visitor may have erased members and shifted the rest.
    visit(filter, "filter");
    walk_filters(filter, visit);
  }
}

void walk_list(Json& collection, std::string_view list, std::string_view role, const SourceVisitor& visit) {
  const std::ptrdiff_t at = collection.index_of(list);
  if (at < 0 || collection.values[static_cast<std::size_t>(at)].kind != Json::k_array) return;
  Json& items = collection.values[static_cast<std::size_t>(at)];
  for (std::size_t i = 0; i < items.values.size(); ++i) {
    if (items.values[i].kind != Json::k_object) continue;
    visit(items.values[i], role);
    walk_filters(items.values[i], visit);
  }
}

// The pointer leads into the object's own value vector. Adding or erasing a member of the object
// can make it stale, so take it after such changes.
Json* settings_of(Json& object) {
  const std::ptrdiff_t at = object.index_of("settings");
  if (at < 0) return nullptr;
  return &object.values[static_cast<std::size_t>(at)];
}

}  // namespace

// A prefix test, so numbered members such as DesktopAudioDevice1 and AuxAudioDevice3 match too.
bool is_global_audio_member(std::string_view name) {
  return name.starts_with("DesktopAudioDevice") || name.starts_with("AuxAudioDevice");
}

// The visitor may change the object it is given but must not add or remove members of the
// collection or entries of its lists, as the loops hold positions and references into them.
void collection_for_each_source(Json& collection, const SourceVisitor& visit) {
  if (collection.kind != Json::k_object) return;
  walk_list(collection, "sources", "source", visit);
  // Groups are reported with the role "source", so a visitor cannot tell them from the sources
  // list by role.
  walk_list(collection, "groups", "source", visit);
  walk_list(collection, "transitions", "transition", visit);
  for (std::size_t i = 0; i < collection.keys.size(); ++i) {
    if (!is_global_audio_member(collection.keys[i]) || collection.values[i].kind != Json::k_object) continue;
    visit(collection.values[i], "global");
    walk_filters(collection.values[i], visit);
  }
}

// The versioned id wins when it is a non-empty string. It can carry a suffix such as "_v3", so
// callers here pass the result through unversioned_id before comparing types.
std::string source_type_id(const Json& object) {
  const Json& versioned = object.member("versioned_id");
  if (versioned.kind == Json::k_string && !versioned.text.empty()) return versioned.text;
  return object.member("id").as_string();
}

// Empty names are left out, which means keep_source_names treats an empty string as unknown and
// drops it.
void collect_source_names(const Json& object, std::set<std::string>& names) {
  std::string name = object.member("name").as_string();
  if (!name.empty()) names.insert(std::move(name));
}

// Works on the known media types and leaves other objects alone. Its removals are not reported to
// the caller.
void media_source_settings(Json& object) {
  Json* settings = settings_of(object);
  if (!settings || settings->kind != Json::k_object) return;
  const std::string type = unversioned_id(source_type_id(object));
  if (type == "browser_source") {
    settings->erase("url");
    settings->erase("local_file");
    settings->erase("css");
    // Set even when the member was absent, so the source does not point at the local file erased
    // above.
    settings->set("is_local_file", json_make_bool(false));
  } else if (type == "ffmpeg_source") {
    settings->erase("input");
    settings->erase("ffmpeg_options");
  } else if (type == "vlc_source") {
    const std::ptrdiff_t at = settings->index_of("playlist");
    if (at < 0 || settings->values[static_cast<std::size_t>(at)].kind != Json::k_array) return;
    std::vector<Json>& list = settings->values[static_cast<std::size_t>(at)].values;
    std::vector<Json> kept;
    for (Json& element : list)
      if (!kvcore::file_url_path(element.member("value").as_string()).empty()) kept.push_back(std::move(element));
    list = std::move(kept);
  }
}

// Removes strings that are not known source names, at any depth, while numbers and booleans stay.
// With names {"Cam"}, {"source":"Cam","note":"hi","ms":300} becomes {"source":"Cam","ms":300}. A
// string passed in directly is left untouched, since the removal is done by its container.
void keep_source_names(Json& value, const std::set<std::string>& names) {
  if (value.kind == Json::k_array) {
    std::vector<Json> kept;
    for (Json& element : value.values) {
      if (element.kind == Json::k_string && !names.count(element.text)) continue;
      keep_source_names(element, names);
      kept.push_back(std::move(element));
    }
    value.values = std::move(kept);
  } else if (value.kind == Json::k_object) {
    std::size_t i = 0;
    while (i < value.keys.size()) {
      if (value.values[i].kind == Json::k_string && !names.count(value.values[i].text)) {
        value.keys.erase(value.keys.begin() + static_cast<std::ptrdiff_t>(i));
        value.values.erase(value.values.begin() + static_cast<std::ptrdiff_t>(i));
        // The next member has moved into position i, so i must not advance.
        continue;
      }
      keep_source_names(value.values[i], names);
      ++i;
    }
  }
}

// Decides by type how much of an object's settings survives: built-in types and "korvanel" types
// keep theirs, "move_" types keep what keep_source_names allows, and others are emptied. An object
// adds at most one entry to removed, which may be an empty name.
void filter_settings(Json& object, std::vector<std::string>& removed, const std::set<std::string>& names) {
  const std::string type = unversioned_id(source_type_id(object));
  // OBS saves an empty "private_settings" object on every source: nothing is lost by dropping that,
  // and naming every source in the "not carried" message would bury the real ones.
  const Json& private_settings = object.member("private_settings");
  // Worked out before the erase below, which would leave the reference pointing at a removed or
  // shifted value.
  const bool had_private = object.has("private_settings") &&
                           !(private_settings.kind == Json::k_object && private_settings.size() == 0);
  object.erase("private_settings");
  // The flag lets a nameless plug-in object be listed by its type, so that the user still gets
  // something to look for.
  const auto report = [&](bool type_when_nameless) {
    std::string name = object.member("name").as_string();
    removed.push_back(name.empty() && type_when_nameless ? type : name);
  };
  if (known_source_types().count(type)) {
    Json* settings = settings_of(object);
    if (type == "vst_filter" && settings && settings->kind == Json::k_object && settings->has("chunk_data")) {
      settings->erase("chunk_data");
      settings->erase("chunk_hash");
      report(false);
    } else if (had_private) {
      report(false);
    }
    return;
  }
  if (type.starts_with("korvanel")) {
    if (had_private) report(false);
    return;
  }
  Json* settings = settings_of(object);
  if (!settings) {
    if (had_private) report(true);
  } else if (settings->kind != Json::k_object) {
    *settings = json_make_object();
    report(true);
  } else if (type.starts_with("move_")) {
    // keep_source_names does not say whether it removed anything, so the serialised text before
    // and after is compared.
    const std::string before = settings->to_string();
    keep_source_names(*settings, names);
    if (had_private || settings->to_string() != before) report(true);
  } else {
    const bool had_settings = settings->size() != 0;
    *settings = json_make_object();
    if (had_private || had_settings) report(true);
  }
}

// The result mixes three kinds of entry: top-level keys, module keys written as "modules/" plus
// the name, and the names or types added by filter_settings.
std::vector<std::string> strip_keys_not_carried(Json& collection) {
  std::vector<std::string> removed;
  if (collection.kind != Json::k_object) return removed;
  std::size_t i = 0;
  while (i < collection.keys.size()) {
    const std::string& key = collection.keys[i];
    if (one_of(key, k_carried_keys) || is_global_audio_member(key)) {
      ++i;
      continue;
    }
    // Copied before the erase, because key refers to the element about to be removed. keys and
    // values are parallel vectors, so both must lose the same position.
    removed.push_back(key);
    collection.keys.erase(collection.keys.begin() + static_cast<std::ptrdiff_t>(i));
    collection.values.erase(collection.values.begin() + static_cast<std::ptrdiff_t>(i));
  }
  const std::ptrdiff_t at = collection.index_of("modules");
  if (at >= 0) {
    Json& modules = collection.values[static_cast<std::size_t>(at)];
    if (modules.kind != Json::k_object) {
      collection.erase("modules");
    } else {
      std::size_t m = 0;
      while (m < modules.keys.size()) {
        if (one_of(modules.keys[m], k_carried_modules)) {
          ++m;
          continue;
        }
        removed.push_back("modules/" + modules.keys[m]);
        modules.keys.erase(modules.keys.begin() + static_cast<std::ptrdiff_t>(m));
        modules.values.erase(modules.values.begin() + static_cast<std::ptrdiff_t>(m));
      }
    }
  }
  // Names are gathered in a full pass before any filtering, because a move filter on the first
  // source may refer to a source that comes later in the list.
  std::set<std::string> names;
  collection_for_each_source(collection, [&](Json& object, std::string_view) { collect_source_names(object, names); });
  collection_for_each_source(collection,
                             [&](Json& object, std::string_view) { filter_settings(object, removed, names); });
  return removed;
}

std::string plugin_settings_note(const std::vector<std::string>& names) {
  std::string text =
      "Plugin settings were not carried (they can hold private values). Set these up again in OBS on this PC: ";
  std::size_t count = 0;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    // Twelve names are written out and the thirteenth becomes the ellipsis, so a list of 15 ends
    // after its twelfth name with ", ...". Empty names are skipped before counting and use up no
    // place.
    if (++count == 13) {
      text += ", ...";
      break;
    }
    if (count > 1) text += ", ";
    text += "\"" + name + "\"";
  }
  return text + ".";
}

// Changes the collection in place and returns what strip_keys_not_carried reported.
std::vector<std::string> setup_collection_prepare(Json& collection) {
  strip_secrets(collection);
  if (collection.kind == Json::k_object) {
    const std::ptrdiff_t at = collection.index_of("modules");
    // Erased ahead of strip_keys_not_carried, which would otherwise list it as
    // "modules/scripts-tool" in the result.
    if (at >= 0 && collection.values[static_cast<std::size_t>(at)].kind == Json::k_object)
      collection.values[static_cast<std::size_t>(at)].erase("scripts-tool");
  }
  std::vector<std::string> removed = strip_keys_not_carried(collection);
  collection_for_each_source(collection, [](Json& object, std::string_view) { media_source_settings(object); });
  return removed;
}

}  // namespace kvobsimport
