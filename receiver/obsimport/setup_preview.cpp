/*
 * Turns a scene collection from the gaming PC into one fit for this PC, together with a list of
 * checks for the user. preview_collection drives it: it picks free names, points media paths at
 * the local media folder, then swaps capture sources and checks devices item by item, and finally
 * compares plug-ins, versions and the profile. RelinkContext and SetupItemsContext carry what one
 * walk gathers, such as files to copy and missing source types, and both write into the same
 * preview. Nothing is copied or installed here; the result only says what would be.
 */
#include "receiver/obsimport/setup_preview.h"

#include <stdexcept>

#include "receiver/core/paths.h"
#include "receiver/core/text.h"
#include "receiver/obsimport/obs_names.h"
#include "receiver/obsimport/setup_collection.h"
#include "receiver/obsimport/setup_profile.h"

namespace kvobsimport {
namespace {

// Strings directly under these keys name devices, windows or monitors, so relink_strings leaves
// them alone even when they look like paths.
constexpr std::string_view k_device_keys[] = {"device_id",         "video_device_id", "audio_device_id",
                                              "last_video_device_id", "last_audio_device_id", "window",
                                              "monitor_id",        "monitor",         "capture_window"};

bool is_device_key(std::string_view key) {
  for (std::string_view k : k_device_keys)
    if (k == key) return true;
  return false;
}

bool in_list(const std::vector<std::string>& list, std::string_view v) {
  for (const std::string& x : list)
    if (x == v) return true;
  return false;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Text that is meant as a file path even though it cannot be read as one.
bool looks_like_path(std::string_view v) {
  // A drive letter needs a separator after the colon, so "C:\v" counts as a path and "a:b" does
  // not.
  if (v.size() >= 3 && is_ascii_letter(v[0]) && v[1] == ':' && (v[2] == '\\' || v[2] == '/')) return true;
  // Five characters is the shortest network path with a one-letter host, such as "//a/b". The
  // third character rules out the "\\.\" and "\\?\" prefixes as well as three slashes in a row,
  // and a separator must follow the host name.
  if (v.size() >= 5 && ((v[0] == '\\' && v[1] == '\\') || (v[0] == '/' && v[1] == '/'))) {
    const char third = v[2];
    if (third != '.' && third != '/' && third != '?' && third != '\\' && v.find_first_of("\\/", 3) != std::string_view::npos)
      return true;
  }
  return kvcore::ascii_lower(v.substr(0, 7)) == "file://";
}

// The device flag covers a string or the elements of an array under that key. Inside an object
// each member's own key decides afresh, so {"window":{"file":"C:/x"}} still has its "file"
// relinked.
void relink_strings(Json& value, bool device, RelinkContext& context) {
  if (value.kind == Json::k_string) {
    if (!device) media_relink(context, value);
  } else if (value.kind == Json::k_array) {
    for (Json& element : value.values) relink_strings(element, device, context);
  } else if (value.kind == Json::k_object) {
    for (std::size_t i = 0; i < value.keys.size(); ++i) relink_strings(value.values[i], is_device_key(value.keys[i]), context);
  }
}

// Null when the key is absent. Otherwise the pointer leads into the object itself, so a change
// made through it changes the collection.
Json* member_of(Json& object, std::string_view key) {
  const std::ptrdiff_t at = object.index_of(key);
  return at < 0 ? nullptr : &object.values[static_cast<std::size_t>(at)];
}

bool truthy(const Json& object, std::string_view key) { return object.member(key).as_bool(); }

// Has three outcomes: the device is known here and stays, it is known to be absent and is reset
// with a message, or this PC's devices are unknown and the user is only asked to look.
void device_check(Json& object, std::string_view key, const ListedNames& devices, bool audio,
                  SetupPreview& preview, bool global) {
  Json* settings = member_of(object, "settings");
  if (!settings || settings->kind != Json::k_object) return;
  const std::string v = settings->member(key).as_string();
  const std::string n = object.member("name").as_string();
  // "default" and "disabled" mean the same on every PC, so only a specific sound device needs
  // checking.
  if (v.empty() || (audio && (v == "default" || v == "disabled"))) return;
  // A list marked as listed but empty means that this PC has no such device, so the setting is
  // reset. Only an unlisted, empty one counts as unknown.
  if (devices.listed || !devices.names.empty()) {
    if (in_list(devices.names, v)) return;
    if (audio) {
      settings->set(key, json_make_string("default"));
      preview.checks.add("check", "device_default",
                         "\"" + n + "\" now uses this PC's default " + (global ? "device" : "sound device") +
                             ". Pick the right one in Settings > Audio or its Properties.");
    } else {
      settings->set(key, json_make_string(""));
      // Cleared only if present, so that no new member is added to the settings.
      if (settings->has("last_video_device_id")) settings->set("last_video_device_id", json_make_string(""));
      preview.checks.add("check", "device_pick",
                         "\"" + n + "\": pick your camera or capture card in its Properties (the gaming PC's device "
                                    "is not on this PC).");
    }
    return;
  }
  // The setting itself is kept here, since it might be right.
  preview.checks.add("check", "device_unknown",
                     "\"" + n + "\": check the " + (audio ? "sound device" : "camera / capture card") +
                         " in its Properties on this PC.");
}

// Every occurrence, scanning left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // Replaced text is not scanned again: "##2222" with "#22" to "#" gives "##22". The searched text
  // must not be empty, because a match has to move the scan forward.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, from.size()) == from) {
      out += to;
      i += from.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// True also for an unmarked list that has entries. False means the types are unknown, which
// softens the messages about missing plug-ins.
bool lists_types(const ObsInventory& inventory) {
  return inventory.source_types.listed || !inventory.source_types.names.empty();
}

}  // namespace

// Backslashes are turned in both parts, so "/m/" and "a\b.png" give "/m/a/b.png".
std::string relink_join(std::string_view folder, std::string_view name) {
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
  std::string joined = std::string(folder) + "/" + std::string(name);
  for (char& c : joined)
    if (c == '\\') c = '/';
  return joined;
}

std::string path_to_file_url(std::string_view path) {
  // A path of this PC begins with one '/': "file://" and the path give the usual three slashes.
  std::string url = path.starts_with("//") ? "file:" : path.starts_with("/") ? "file://" : "file:///";
  static const char hex[] = "0123456789ABCDEF";
  for (char ch : path) {
    // Works on unsigned bytes so that the shift below gives 0 to 15 for bytes above 127 as well;
    // the UTF-8 letter é becomes "%C3%A9".
    const unsigned char c = static_cast<unsigned char>(ch);
    if (is_ascii_letter(ch) || (c >= '0' && c <= '9') || ch == '-' || ch == '.' || ch == '/' || ch == ':' ||
        ch == '_' || ch == '~') {
      url.push_back(ch);
    } else {
      url.push_back('%');
      url.push_back(hex[c >> 4]);
      url.push_back(hex[c & 15]);
    }
  }
  return url;
}

// Decides for one string: ordinary text stays as it is, a path that is in the bundle is rewritten
// to this PC, and one that is unreadable or not in the bundle is cleared and reported. The value
// must be a string.
void media_relink(RelinkContext& context, Json& value) {
  bool was_url = false;
  std::string path = kvcore::file_url_path(value.text, &was_url);
  if (path.empty()) {
    if (looks_like_path(value.text)) {
      value.text.clear();
      context.preview.checks.add("check", "relink", "Relink an unsupported file path in OBS.");
    }
    return;
  }
  // The lookup uses the same setup_path_key as the map built in preview_collection; the two have
  // to stay in step or no file is found.
  const auto found = context.media.find(setup_path_key(path));
  if (found == context.media.end() || found->second->missing) {
    value.text.clear();
    context.preview.checks.add("check", "relink", "Relink a missing file in OBS.");
    return;
  }
  const SetupMediaEntry& entry = *found->second;
  if (context.inventory.media_folder.empty()) throw std::runtime_error("No media folder on this PC.");
  // The first six characters of bundle_path are dropped and the rest is placed under the media
  // folder.
  const std::string target = relink_join(context.inventory.media_folder, std::string_view(entry.bundle_path).substr(6));
  // Keeps the form the setting had, so a file URL is replaced by a file URL and a plain path by a
  // plain path.
  value.text = was_url ? path_to_file_url(target) : target;
  // A file used by several sources is copied once: insert reports true only for the first use of
  // its bundle path.
  if (context.relinked.insert(entry.bundle_path).second)
    context.preview.media_copies.push_back({entry.bundle_path, target});
}

void relink_source_settings(Json& object, RelinkContext& context) {
  for (std::string_view name : {"settings", "transition"}) {
    Json* member = member_of(object, name);
    if (member && member->kind == Json::k_object) relink_strings(*member, false, context);
  }
}

void relink_collection_media(Json& collection, RelinkContext& context) {
  // The walk also reaches filters, transitions and global devices, so a mask image in a filter is
  // relinked like a source's file.
  collection_for_each_source(collection, [&](Json& object, std::string_view) { relink_source_settings(object, context); });
  Json* modules = member_of(collection, "modules");
  if (!modules || modules->kind != Json::k_object) return;
  Json* scripts = member_of(*modules, "scripts-tool");
  if (!scripts || scripts->kind != Json::k_array) return;
  // Of a script's entry only "path" is relinked; its other members are not searched.
  for (Json& script : scripts->values) {
    if (script.kind != Json::k_object) continue;
    Json* path = member_of(script, "path");
    if (path && path->kind == Json::k_string) media_relink(context, *path);
  }
}

// Takes the program name from a window setting of three parts joined by colons:
// "Game:Cls:game.exe" gives "game.exe". Returns empty text for a form it does not accept.
std::string capture_targets(const Json& settings) {
  const std::string window = settings.member("window").as_string();
  std::size_t colons = 0;
  for (char c : window) colons += c == ':';
  // Colons inside a part are written as "#3A", so a well-formed value has exactly two plain ones.
  if (colons != 2) return {};
  const std::string last = window.substr(window.rfind(':') + 1);
  // "#3A" has to be undone before "#22". The text "#223A" stands for "#3A"; in the other order it
  // would be decoded twice and end as a colon.
  const std::string unescaped = replace_all(replace_all(last, "#3A", ":"), "#22", "#");
  // Five characters means at least one before ".exe", and 51 leaves at most 47.
  if (unescaped.size() < 5 || unescaped.size() > 51 || !kvcore::ascii_lower(unescaped).ends_with(".exe")) return {};
  // Checks the part before the last four characters, which are already known to be ".exe". Only
  // printable ASCII without separators passes.
  for (std::size_t i = 0; i + 4 < unescaped.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(unescaped[i]);
    if (c < 32 || c > 126 || c == ',' || c == '|' || c == ':' || c == '/' || c == '\\') return {};
  }
  return unescaped;
}

// Keeps the item's name and its other members but gives it a new type and fresh settings. What is
// needed from the old settings is read first, because the last line replaces them.
void replace_with_dorezo(Json& object, std::string_view base_type, SetupPreview& preview) {
  Json settings = json_make_object();
  settings.set("name", json_make_string("DoreZO"));
  std::string type = "korvanel_dorezo";
  if (base_type == "wasapi_process_output_capture") type = "korvanel_dorezo_app";
  if (base_type == "dshow_input") type = "korvanel_dorezo_camera";
  if (base_type == "wasapi_input_capture") type = "korvanel_dorezo_mic";
  const Json& old = object.member("settings");
  if (base_type == "wasapi_process_output_capture") {
    const std::string exe = capture_targets(old);
    // Cuts off ".exe", so "game.exe" is stored as "game". An empty result is stored as well, and
    // the user is asked to choose the app.
    const std::string app = exe.empty() ? std::string() : exe.substr(0, exe.size() - 4);
    settings.set("app", json_make_string(app));
    if (app.empty())
      preview.checks.add("check", "app_audio",
                         "\"" + object.member("name").as_string() + "\": pick the app whose sound Korvanel sends.");
  } else if (base_type == "game_capture" || base_type == "window_capture" || base_type == "monitor_capture") {
    // The old capture carried no sound of its own, so its replacement is muted; otherwise the
    // import would add sound that the setup did not have.
    if (!old.member("capture_audio").as_bool()) {
      object.set("muted", json_make_bool(true));
      object.set("monitoring_type", json_make_number("0"));
    }
  }
  object.set("id", json_make_string(type));
  object.set("versioned_id", json_make_string(type));
  object.set("settings", std::move(settings));
}

void setup_items(Json& object, std::string_view role, SetupItemsContext& context) {
  std::string type = unversioned_id(source_type_id(object));
  const bool global = role == "global";
  // Global audio devices are left out because they are OBS's own device slots and not items in a
  // scene.
  if (!global && (type == "game_capture" || type == "window_capture" || type == "monitor_capture" ||
                  type == "wasapi_process_output_capture")) {
    const bool app = type == "wasapi_process_output_capture";
    replace_with_dorezo(object, type, context.preview);
    // Read after the replacement, which may just have muted the item. App captures do not count as
    // picture sound.
    if (!app && !truthy(object, "muted")) context.picture_sound = true;
    // The type has changed, so it is read again; the checks below must see the new one, for
    // example to report it if it is missing here.
    type = unversioned_id(source_type_id(object));
  }
  const ObsInventory& inv = context.inventory;
  if (type == "wasapi_input_capture") {
    device_check(object, "device_id", inv.audio_inputs, true, context.preview, global);
  } else if (type == "wasapi_output_capture") {
    device_check(object, "device_id", inv.audio_outputs, true, context.preview, global);
    if (!truthy(object, "muted")) context.desktop_audio = true;
  } else if (type == "dshow_input") {
    device_check(object, "video_device_id", inv.video_devices, false, context.preview, global);
    // One camera source can name a video and a sound device. They are checked separately and may
    // give two messages.
    device_check(object, "audio_device_id", inv.audio_inputs, true, context.preview, global);
    Json* settings = member_of(object, "settings");
    if (settings && settings->kind == Json::k_object) {
      // These remembered ids belong to the gaming PC and are dropped whether or not the device was
      // found.
      settings->erase("last_video_device_id");
      settings->erase("last_audio_device_id");
    }
  } else if (type == "korvanel_dorezo") {
    if (!truthy(object, "muted")) context.picture_sound = true;
  }
  if (type.empty() || type == "scene" || type == "group") return;
  // With a list from this PC the full versioned id is compared, since an older OBS may lack a
  // newer version of a type. Without one, the type without its version is looked up among the
  // known types.
  if (lists_types(inv)) {
    const std::string id = source_type_id(object);
    if (!in_list(inv.source_types.names, id)) context.lacking.insert(id);
  } else if (!known_source_types().count(type)) {
    context.lacking.insert(type);
  }
}

// Takes the collection by value and edits that copy all the way through; it is moved into the
// preview at the end.
SetupPreview preview_collection(const SetupManifest& manifest, Json collection,
                                const std::vector<ProfileFile>& profile_files, const ObsInventory& inventory) {
  if (collection.kind != Json::k_object || collection.member("sources").kind != Json::k_array)
    throw std::runtime_error("The setup's collection is not an OBS scene collection.");
  SetupPreview preview;
  // A reference into the preview, so messages added here and by the helpers land in one list in
  // the order they arise.
  SetupChecks& checks = preview.checks;

  std::string base = kvcore::trim(collection.member("name").as_string());
  if (base.empty()) base = manifest.collection_name;
  // The file name is derived from the name already made free, and each is tested against its own
  // list of taken names.
  preview.collection_name = free_name(base, taken_names(inventory.collections));
  preview.collection_file = free_import_name(preview.collection_name, taken_files(inventory.collections));
  collection.set("name", json_make_string(preview.collection_name));

  RelinkContext relink{preview, {}, inventory, {}};
  for (const SetupMediaEntry& entry : manifest.media) {
    std::string original = entry.original;
    // The map points at entries in the manifest, which outlives it. If two entries have the same
    // key, emplace keeps the first.
    relink.media.emplace(setup_path_key(original), &entry);
  }
  // Runs before the items are changed. The window text survives it because "window" is a device
  // key, and replace_with_dorezo still needs that text for the program name.
  relink_collection_media(collection, relink);

  SetupItemsContext items{preview, inventory, false, false, {}};
  collection_for_each_source(collection,
                             [&](Json& object, std::string_view role) { setup_items(object, role, items); });
  const bool types_listed = lists_types(inventory);
  for (const std::string& id : items.lacking) {  // std::set: ascending byte order
    const std::string name = known_plugins(id);
    // Blocks only when this PC's types are really known; otherwise the same finding is a request
    // to check.
    if (types_listed)
      checks.add("blocking", "plugin_missing",
                 "This setup needs " + name + " (source type " + id + "), which is not installed on this PC.");
    else
      checks.add("check", "plugin_check", "Make sure " + name + " is installed on this PC (source type " + id + ").");
  }
  // Both flags are needed: either sound alone is heard once, both together play the game twice.
  if (items.picture_sound && items.desktop_audio)
    checks.add("check", "double_audio",
               "If you hear the game twice, mute Desktop Audio in OBS on this PC (the Korvanel picture already "
               "carries the game sound).");

  if (collection.member("saved_projectors").as_bool()) {
    Json empty;
    empty.kind = Json::k_array;
    collection.set("saved_projectors", std::move(empty));
  }
  if (Json* modules = member_of(collection, "modules"); modules && modules->kind == Json::k_object) {
    Json* switcher = member_of(*modules, "auto-scene-switcher");
    if (switcher && switcher->kind == Json::k_object && switcher->member("active").as_bool()) {
      // Only the active flag changes, so the switcher's rules are there when the user turns it on
      // again.
      switcher->set("active", json_make_bool(false));
      checks.add("info", "scene_switcher_off",
                 "The automatic scene switcher was turned off; turn it on again after checking it.");
    }
  }
  const Json& canvases = collection.member("canvases");
  if (canvases.kind == Json::k_array && canvases.size() != 0) {
    // A known version below 32.0.0 blocks the import; an unknown one only asks, and 32.0.0 or
    // newer adds nothing.
    if (!inventory.obs_version.empty() && version_compare(inventory.obs_version, "32.0.0") < 0)
      checks.add("blocking", "canvas_version", "This collection has extra canvases. Update this PC to OBS 32 or newer.");
    else if (inventory.obs_version.empty())
      checks.add("check", "canvas_version", "This collection needs OBS 32 or newer for its extra canvases.");
  }

  for (const PluginEntry& plugin : manifest.plugins) {
    if (known_modules(plugin.module)) continue;
    const std::string family = plugin_family(plugin.module);
    const PluginEntry* match = nullptr;
    // Compared by family and not by exact module name. If several modules here share the family,
    // the last one is used.
    for (const PluginEntry& mine : inventory.plugins)
      if (plugin_family(mine.module) == family) match = &mine;
    const std::string v = plugin.version.empty() ? std::string() : " " + plugin.version;
    // An empty list is read as "not known", so the text does not claim that the plug-in is absent.
    if (inventory.plugins.empty()) {
      checks.add("check", "plugin_version",
                 "The gaming PC has " + plugin.module + v + ". Install the same or newer on this PC if your setup uses it.");
    } else if (!match) {
      checks.add("check", "plugin_absent",
                 plugin.module + v + " is on the gaming PC but not on this PC. Install it if your setup uses it.");
    } else if (match->version.empty() || plugin.version.empty()) {
      checks.add("check", "plugin_version_unknown", "Verify compatibility for " + plugin.module + " on this PC.");
    } else {
      // Older asks for an update and newer asks for a check of the settings. Equal versions add no
      // message.
      const int order = version_compare(match->version, plugin.version);
      if (order < 0)
        checks.add("check", "plugin_older",
                   "Update " + plugin.module + " on this PC to " + plugin.version + " or newer (this PC has " +
                       match->version + ").");
      else if (order > 0)
        checks.add("check", "plugin_version_changed", "Verify " + plugin.module + " settings with the newer plugin on this PC.");
    }
    // The new profile's name is not settled yet, so the message carries the text "(new profile)",
    // which is filled in further down.
    if (family.size() > 10 && family.find("multistream") != std::string::npos)
      checks.add("check", "multistream_profile",
                 "Aitum Multistream keeps its outputs per profile name. Set up its outputs again in the new profile "
                 "\"(new profile)\".");
  }
  if (!manifest.obs_version.empty() && !inventory.obs_version.empty() &&
      version_compare(inventory.obs_version, manifest.obs_version) < 0)
    checks.add("check", "obs_older",
               "Update OBS on this PC to " + manifest.obs_version + " or newer (this PC has " + inventory.obs_version + ").");

  if (!profile_files.empty()) {
    const ImportedProfile imported = profile_import(profile_files);
    check_setup_profile(preview, imported, inventory);
    for (const SetupCheck& m : imported.messages) checks.add(m.severity, m.code, m.text);
    // Has to come after the message was added and the profile was checked; the placeholder text
    // must match the one used above.
    checks.fill_placeholder("multistream_profile", "(new profile)", preview.profile_name);
  }
  checks.add("info", "stream_settings",
             "Set your stream destinations and keys on this PC (Korvanel Live or OBS Settings > Stream).");
  preview.collection = std::move(collection);
  // Worked out last, so that blocking messages from the profile count too.
  preview.blocked = checks.any_blocking();
  return preview;
}

}  // namespace kvobsimport
