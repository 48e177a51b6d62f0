/*
 * Turns a parsed OBS scene collection into one that plays the gaming PC's feed, and builds the
 * manifest that goes with it. A walk first records the location, kind and role of the source-like
 * objects; a second pass returns to them by JSON pointer and either replaces the object with a
 * feed source or sends its file settings through the media cache. Both branches write into the
 * shared RewriteContext. Module settings follow the sources, and the font lookup comes after them
 * because it needs the faces gathered from the text sources. The manifest is filled last, from
 * what the context has collected.
 */
#include "receiver/obsimport/collection_rewrite.h"

#include <stdexcept>

#include "receiver/core/text.h"
#include "receiver/obsimport/import_cache.h"
#include "receiver/obsimport/setup_checks.h"
#include "receiver/obsimport/setup_preview.h"

namespace kvobsimport {

namespace {

// The receiver name the gaming PC's sources read their feed from.
constexpr const char* k_feed_name = "DoreZO";
constexpr const char* k_hide_filter = "Korvanel: hide desktop audio picture";

// Pairs a capture kind with its replacement. The kind is spelled without a version suffix, because
// lookups use kinds that have already lost theirs.
struct KindRow {
  const char* kind;
  ReplacementRow row;
};

// Built on first use and kept for the life of the program, which lets capture_kind_row hand out
// pointers into it. The keys name the old settings that tell what was captured; app_audio has
// none, since its executable is reported separately.
const std::vector<KindRow>& capture_kinds() {
  static const std::vector<KindRow> rows = {
      {"game_capture", {"korvanel_dorezo", "picture", {"capture_mode", "window"}}},
      {"window_capture", {"korvanel_dorezo", "picture", {"window"}}},
      {"monitor_capture", {"korvanel_dorezo", "picture", {"monitor_id", "monitor"}}},
      {"dshow_input", {"korvanel_dorezo_camera", "camera", {"video_device_id", "audio_device_id"}}},
      {"wasapi_input_capture", {"korvanel_dorezo_mic", "mic", {"device_id"}}},
      {"wasapi_output_capture", {"korvanel_dorezo", "desktop_audio", {"device_id"}}},
      {"wasapi_process_output_capture", {"korvanel_dorezo_app", "app_audio", {}}},
      // This PC's OBS: X11 and PipeWire captures, V4L2 cameras and PulseAudio devices. PipeWire's
      // restore token is a permission of this desktop session and is not reported.
      {"xshm_input", {"korvanel_dorezo", "picture", {"screen"}}},
      {"xcomposite_input", {"korvanel_dorezo", "picture", {"capture_window"}}},
      {"pipewire-desktop-capture-source", {"korvanel_dorezo", "picture", {}}},
      {"pipewire-screen-capture-source", {"korvanel_dorezo", "picture", {}}},
      {"pipewire-window-capture-source", {"korvanel_dorezo", "picture", {}}},
      {"v4l2_input", {"korvanel_dorezo_camera", "camera", {"device_id"}}},
      {"pulse_input_capture", {"korvanel_dorezo_mic", "mic", {"device_id"}}},
      {"pulse_output_capture", {"korvanel_dorezo", "desktop_audio", {"device_id"}}},
  };
  return rows;
}

// Accepts one of the two prefixes followed by at least one digit and nothing else:
// DesktopAudioDevice1 and AuxAudioDevice12 pass, a bare DesktopAudioDevice does not. The cuts at
// 18 and 14 are the prefix lengths.
bool whole_audio_device_name(std::string_view name) {
  std::string_view rest;
  if (name.starts_with("DesktopAudioDevice")) rest = name.substr(18);
  else if (name.starts_with("AuxAudioDevice")) rest = name.substr(14);
  else return false;
  if (rest.empty()) return false;
  for (char c : rest)
    if (c < '0' || c > '9') return false;
  return true;
}

// Names of the lists whose elements are sources themselves. Elements of other arrays get an empty
// role, so an "id" in them does not make an entry.
bool element_role(std::string_view role) {
  return role == "sources" || role == "scenes" || role == "groups" || role == "filters" || role == "transitions";
}

Json json_true() { return json_make_bool(true); }

// Changes the source in place and appends its report to the context. Members not touched here,
// such as name, uuid and existing filters, stay as they were, so whatever refers to the source by
// them still finds it.
void collection_build(RewriteContext& ctx, Json& source, const CollectionEntry& entry, const ReplacementRow& row,
                      bool upgraded) {
  Json report = json_make_object();
  report.set("location", json_make_string(entry.location));
  report.set("name", source.member("name"));
  report.set("id", json_make_string(entry.kind));
  const Json old_settings = source.member("settings");
  Json selection = json_make_object();
  // Strings, booleans and whole numbers are reported; a missing key or any other value is dropped.
  // A game_capture with capture_mode 3 and window 1.0 reports just {"capture_mode":3}.
  for (const std::string& key : row.keys) {
    const Json& v = old_settings.member(key);
    if (v.kind == Json::k_bool || v.kind == Json::k_string || (v.kind == Json::k_number && v.is_integer()))
      selection.set(key, v);
  }
  if (selection.size() > 0) report.set("play_pc_selection", std::move(selection));
  if (upgraded) report.set("upgraded_from", json_make_string(entry.kind));

  Json settings = json_make_object();
  settings.set("name", json_make_string(k_feed_name));
  if (row.feed == "app_audio") {
    const std::string exe = capture_targets(old_settings);
    // Cuts the four characters of the extension: Game.exe becomes Game. This relies on
    // capture_targets returning either an empty string or a name with such an extension. With an
    // empty one the app is stored as "" and no executable is reported.
    settings.set("app", json_make_string(exe.empty() ? std::string() : exe.substr(0, exe.size() - 4)));
    if (!exe.empty()) report.set("executable", json_make_string(exe));
  } else if (row.feed == "picture") {
    // An upgraded source is muted even if its capture_audio was true; a local capture keeps its
    // sound if capture_audio was on.
    const bool main_audio = !upgraded && old_settings.member("capture_audio").as_bool();
    report.set("main_audio_enabled", json_make_bool(main_audio));
    if (!main_audio) {
      source.set("muted", json_true());
      source.set("monitoring_type", json_make_number("0"));
      if (source.has("monitoring_enabled")) source.set("monitoring_enabled", json_make_bool(false));
    }
  } else if (row.feed == "desktop_audio" && entry.role != "global") {
    // The desktop sound comes from korvanel_dorezo, the same source kind that shows the picture,
    // so inside a scene it would be visible. A global audio device is not part of a scene and
    // needs no filter.
    hide_desktop_audio_filter(source);
  }
  // Both kind members are written so that neither keeps the old kind: an empty id with
  // versioned_id game_capture_v2 ends as korvanel_dorezo in both.
  source.set("id", json_make_string(row.id));
  source.set("versioned_id", json_make_string(row.id));
  source.set("settings", std::move(settings));
  report.set("receiver_id", json_make_string(row.id));
  report.set("feed", json_make_string(row.feed));
  if (source.has("uuid")) report.set("uuid", source.member("uuid"));
  ctx.sources_replaced.values.push_back(std::move(report));
}

bool device_input_format(std::string_view format) {
  // Capture devices and screen grabbers, not files: Windows' and this platform's.
  return format == "lavfi" || format == "dshow" || format == "gdigrab" || format == "avfoundation" ||
         format == "v4l2" || format == "video4linux2" || format == "x11grab" || format == "pulse" || format == "alsa";
}

// Handles lists of the form [{"value": path}, ...]. Elements that are not objects are passed over
// but still counted, so the index in the reported location matches the element's real position.
void list_values(RewriteContext& ctx, Json& settings, std::string_view list, const std::string& location) {
  if (settings.member(list).kind != Json::k_array) return;
  Json& items = settings.require(list);
  for (std::size_t i = 0; i < items.size(); ++i) {
    Json& element = items.values[i];
    if (element.kind == Json::k_object)
      cache_path_rewrite(ctx, element, "value", json_pointer_escape(location, list) + "/" + std::to_string(i), "");
  }
}

void font_face(RewriteContext& ctx, const Json& settings) {
  const Json& face = settings.member("font").member("face");
  if (face.kind == Json::k_string && !face.text.empty()) ctx.font_faces.insert(face.text);
}

// Sends the file settings of a source that is not replaced through the cache, chosen by kind;
// other kinds are left alone. A transition on a scene item keeps its settings under "transition"
// instead of "settings", and the location passed on has to name the same member.
void media_files(RewriteContext& ctx, Json& source, const CollectionEntry& entry) {
  const char* member = entry.role == "item_transition" ? "transition" : "settings";
  if (!source.has(member)) return;
  Json& settings = source.require(member);
  if (settings.kind != Json::k_object) return;
  const std::string location = json_pointer_escape(entry.location, member);
  const std::string& kind = entry.kind;
  if (kind == "image_source") {
    cache_path_rewrite(ctx, settings, "file", location, "");
  } else if (kind == "mask_filter" || kind == "clut_filter") {
    cache_path_rewrite(ctx, settings, "image_path", location, "");
  } else if (kind == "obs_stinger_transition") {
    cache_path_rewrite(ctx, settings, "path", location, "");
    cache_path_rewrite(ctx, settings, "track_matte_path", location, "");
  } else if (kind == "ffmpeg_source") {
    // A missing is_local_file counts as local. When it is false, the input may still name a file,
    // unless input_format says that it names a device.
    if (settings.has("is_local_file") && !settings.member("is_local_file").as_bool()) {
      if (!device_input_format(settings.member("input_format").as_string()))
        cache_path_rewrite(ctx, settings, "input", location, "");
    } else {
      cache_path_rewrite(ctx, settings, "local_file", location, "");
    }
  } else if (kind == "slideshow") {
    list_values(ctx, settings, "files", location);
  } else if (kind == "vlc_source") {
    list_values(ctx, settings, "playlist", location);
  } else if (kind == "text_gdiplus") {
    if (settings.member("read_from_file").as_bool()) cache_path_rewrite(ctx, settings, "file", location, "");
    font_face(ctx, settings);
  } else if (kind == "text_ft2_source") {
    if (settings.member("from_file").as_bool()) cache_path_rewrite(ctx, settings, "text_file", location, "");
    font_face(ctx, settings);
  } else if (kind == "browser_source") {
    const std::string url = settings.member("url").as_string();
    // A page given as a file: URL, in upper or lower case, is first turned into the local-file
    // form, so that the check below treats both spellings alike and no url pointing at this PC
    // stays behind.
    if (!settings.member("is_local_file").as_bool() && kvcore::ascii_lower(url).starts_with("file:")) {
      settings.set("local_file", json_make_string(url));
      settings.set("is_local_file", json_true());
      settings.erase("url");
    }
    if (settings.member("is_local_file").as_bool()) browser_assets(ctx, settings, location);
  }
}

// Works on the collection's own "modules" object, which the walk skips. Without that object it
// returns at once, and saved_projectors stays unchanged too.
void modules_settings(RewriteContext& ctx, Json& collection) {
  if (collection.member("modules").kind != Json::k_object) return;
  Json& modules = collection.require("modules");
  if (modules.member("scripts-tool").kind == Json::k_array) {
    Json& scripts = modules.require("scripts-tool");
    for (std::size_t j = 0; j < scripts.size(); ++j)
      if (scripts.values[j].kind == Json::k_object)
        cache_path_rewrite(ctx, scripts.values[j], "path", "/modules/scripts-tool/" + std::to_string(j), "");
  }
  if (modules.member("auto-scene-switcher").kind == Json::k_object) {
    Json& switcher = modules.require("auto-scene-switcher");
    // Its window rules name windows of the PC the collection came from.
    if (switcher.member("active").as_bool() && switcher.member("switches").as_bool())
      switcher.set("active", json_make_bool(false));
  }
  if (collection.member("saved_projectors").as_bool()) collection.set("saved_projectors", RewriteContext::empty_array());
}

}  // namespace

// Expects an unversioned kind and compares it exactly. The pointer leads into the static table, so
// it stays valid and must not be freed.
const ReplacementRow* capture_kind_row(std::string_view kind) {
  for (const KindRow& r : capture_kinds())
    if (kind == r.kind) return &r.row;
  return nullptr;
}

// Goes depth first and adds a parent before its scene items and filters. An object becomes an
// entry through its role, which comes from the member or list that holds it, and its kind;
// otherwise its members are searched in turn.
void collection_walk(const Json& node, const std::string& location, std::string_view role, int depth,
                     std::vector<CollectionEntry>& out) {
  if (node.kind == Json::k_array) {
    const std::string_view element = element_role(role) ? "source" : "";
    for (std::size_t i = 0; i < node.size(); ++i)
      collection_walk(node.values[i], location + "/" + std::to_string(i), element, depth + 1, out);
    return;
  }
  if (node.kind != Json::k_object) return;
  if (role == "source" || role == "global" || role == "item_transition") {
    // An empty or missing id falls back to versioned_id.
    const char* kind_member = node.member("id").as_bool() ? "id" : "versioned_id";
    const Json& kind = node.member(kind_member);
    // Depth 2 is an element of a top-level list such as /sources/0, where a kind is enough. Deeper
    // down, as in /sources/0/filters/1, a source must also have settings, uuid or versioned_id, so
    // {"id":"no_settings"} in a filter list is not taken.
    if (kind.kind == Json::k_string && !kind.text.empty() &&
        (role != "source" || depth == 2 || node.has("settings") || node.has("uuid") || node.has("versioned_id"))) {
      CollectionEntry entry{location, unversioned_id(kind.text), std::string(role)};
      const bool nested = entry.kind == "scene" || entry.kind == "group";
      out.push_back(std::move(entry));
      // Scene items get an empty role, so their own "id" is not read as a kind; the search below
      // them is for show_transition and hide_transition. The two levels stepped over count towards
      // the depth.
      if (nested) collection_walk(node.member("settings").member("items"), location + "/settings/items", "", depth + 2, out);
      collection_walk(node.member("filters"), location + "/filters", "filters", depth + 1, out);
      return;
    }
  }
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    const std::string& name = node.keys[i];
    if (name == "modules") continue;
    std::string_view member_role = name;
    if (whole_audio_device_name(name)) member_role = "global";
    else if (name == "show_transition" || name == "hide_transition") member_role = "item_transition";
    collection_walk(node.values[i], json_pointer_escape(location, name), member_role, depth + 1, out);
  }
}

// Compares the number's text, not its value: 1 or true gives desktop sound, 2 the microphone, and
// the rest, 2.0 and a missing track included, application sound.
ReplacementRow source_tracks_map(std::string_view kind, const Json& settings) {
  if (kind == "korvanel_source") return {"korvanel_dorezo", "picture", {}};
  const Json& track = settings.member("track");
  if ((track.kind == Json::k_number && track.text == "1") || (track.kind == Json::k_bool && track.text == "true"))
    return {"korvanel_dorezo", "desktop_audio", {}};
  if (track.kind == Json::k_number && track.text == "2") return {"korvanel_dorezo_mic", "mic", {}};
  return {"korvanel_dorezo_app", "app_audio", {}};
}

void hide_desktop_audio_filter(Json& source) {
  if (source.member("filters").kind != Json::k_array) source.set("filters", RewriteContext::empty_array());
  Json& filters = source.require("filters");
  std::string name = k_hide_filter;
  // Checks the whole list again after every change, since the longer name may be taken as well.
  // With the plain name and one "(import)" in use, the result ends in "(import) (import)".
  for (bool taken = true; taken;) {
    taken = false;
    for (const Json& f : filters.values)
      if (f.member("name").kind == Json::k_string && f.member("name").text == name) taken = true;
    if (taken) name += " (import)";
  }
  Json filter = json_make_object();
  filter.set("id", json_make_string("color_filter"));
  filter.set("versioned_id", json_make_string("color_filter_v2"));
  filter.set("enabled", json_true());
  Json opacity = json_make_object();
  opacity.set("opacity", json_make_number("0.0"));
  filter.set("settings", std::move(opacity));
  filter.set("name", json_make_string(name));
  filters.values.push_back(std::move(filter));
}

std::pair<Json, Json> collection_rewrite(RewriteContext& ctx, Json collection) {
  const Json& name = collection.member("name");
  if (collection.kind != Json::k_object || name.kind != Json::k_string || kvcore::trim_all_space(name.text).empty() ||
      collection.member("sources").kind != Json::k_array)
    throw std::runtime_error("Expected OBS collection");
  std::vector<CollectionEntry> entries;
  collection_walk(collection, "", "", 0, entries);
  // Entries are found again by location because earlier changes may have moved the objects. The
  // locations stay right: the added filter goes to the end of its list, and the settings of a
  // scene, which hold further entries, are not replaced.
  for (const CollectionEntry& entry : entries) {
    Json& source = json_pointer_get(collection, entry.location);
    // An item transition goes to media_files whatever its kind is.
    const bool item = entry.role == "item_transition";
    if (const ReplacementRow* row = capture_kind_row(entry.kind); row && !item) {
      collection_build(ctx, source, entry, *row, false);
    } else if ((entry.kind == "korvanel_source" || entry.kind == "korvanel_audio_track") && !item) {
      collection_build(ctx, source, entry, source_tracks_map(entry.kind, source.member("settings")), true);
    } else {
      media_files(ctx, source, entry);
    }
  }
  modules_settings(ctx, collection);
  font_lookup(ctx);
  Json manifest = json_make_object();
  manifest.set("version", json_make_number("1"));
  manifest.set("cache_folder", json_make_string("korvanel-cache"));
  manifest.set("collection", collection.member("name"));
  // Copies: the context's index still points into its own list.
  manifest.set("sources_replaced", ctx.sources_replaced);
  manifest.set("files", ctx.files);
  return {std::move(collection), std::move(manifest)};
}

}  // namespace kvobsimport
