#include "plugin/core/import_apply.h"

#include <obs.h>
#include <util/bmem.h>
#include <util/platform.h>

#include <cstdio>

#include "platform/file.h"
#include "platform/private_fonts.h"
#include "plugin/core/frontend.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/request_handler.h"
#include "plugin/core/setup_files.h"
#include "plugin/core/setup_inventory.h"
#include "receiver/core/files.h"
#include "receiver/core/text.h"

namespace kvplugin {
namespace {

constexpr char kUnavailable[] = "The import files are unavailable.";
constexpr char kCouldNotOpen[] = "OBS could not open the imported collection.";
constexpr char kOpened[] = "Imported and opened your Korvanel scenes.";

std::vector<std::string>& fonts() {
  static std::vector<std::string> list;
  return list;
}

bool ends_with_ci(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && kvcore::ascii_lower(s.substr(s.size() - tail.size())) == tail;
}

bool is_font_file(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = kvcore::ascii_lower(name.substr(dot));
  return ext == ".ttf" || ext == ".otf" || ext == ".ttc";
}

std::string get_string(obs_data_t* d, const char* key) {
  const char* v = d ? obs_data_get_string(d, key) : nullptr;
  return v ? v : "";
}

bool read_request_name(const std::string& path, std::string* name) {
  kvos::OpenOptions o;
  o.read = true;
  kvos::File f = kvos::File::open(path, o);
  if (!f) return false;
  char bytes[50];
  const std::int64_t n = f.read_full(bytes, sizeof bytes);
  if (n != 49) return false;
  name->assign(bytes, 49);
  return valid_import_name(*name);
}

// The scene's name of OBS's current program scene; empty without one.
std::string current_scene_name(Frontend& fe, bool* exists) {
  obs_source_t* scene = fe.current_scene();
  *exists = scene != nullptr;
  const char* name = scene ? obs_source_get_name(scene) : nullptr;
  std::string out = name ? name : "";
  obs_source_release(scene);
  return out;
}

// Steps 6 to 14: false when OBS did not do what was asked; `font_failed` tells whether a font
// could not be added.
bool open_new_collection(Module& m, obs_data_t* imported, const std::string& folder, const std::string& start,
                         bool* font_failed) {
  Frontend& fe = *m.frontend;
  const std::string wanted = get_string(imported, "name");
  std::string name;
  for (unsigned n = 1; n <= 1000 && name.empty(); ++n) {
    const std::string candidate = import_collection_name(wanted, n);
    if (!collection_exists(fe, candidate)) name = candidate;
  }
  if (name.empty()) return false;
  fe.save();
  if (!fe.add_scene_collection(name.c_str()) || fe.current_scene_collection() != name) return false;
  fe.save();
  fe.set_current_scene_collection(start.c_str());
  if (fe.current_scene_collection() != start) return false;
  const std::string scenes = module_config_dir(m) + "/../../basic/scenes";
  std::vector<kvos::DirEntry> entries;
  if (!kvos::list_dir(scenes, &entries)) return false;
  std::string file;
  for (const kvos::DirEntry& e : entries) {
    if (e.info.type == kvos::FileType::directory || e.name.size() < 6 || !ends_with_ci(e.name, ".json")) continue;
    const std::string path = scenes + "/" + e.name;
    obs_data_t* d = obs_data_create_from_json_file(path.c_str());
    const bool match = d && get_string(d, "name") == name;
    obs_data_release(d);
    if (!match) continue;
    if (!file.empty() || path.size() >= 2048) return false;
    file = path;
  }
  if (file.empty()) return false;
  obs_data_set_string(imported, "name", name.c_str());
  if (!obs_data_save_json_safe(imported, file.c_str(), "kv-import", nullptr)) return false;
  *font_failed = load_import_fonts(folder) > 0;
  fe.set_current_scene_collection(name.c_str());
  if (fe.current_scene_collection() != name) return false;
  bool scene_exists = false;
  const std::string scene = current_scene_name(fe, &scene_exists);
  if (!scene_exists) return false;
  const std::string named = get_string(imported, "current_scene"), program = get_string(imported, "current_program_scene");
  if ((!named.empty() || !program.empty()) && scene != named && scene != program) return false;
  const std::string applied = folder + "/applied.txt";
  return os_quick_write_utf8_file_safe(applied.c_str(), name.c_str(), name.size(), false, "tmp", nullptr);
}

}  // namespace

bool valid_import_name(std::string_view name) {
  if (name.size() != 49 || name[16] != '-') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == 16) continue;
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string import_collection_name(std::string_view imported, unsigned n) {
  const std::string cut = kvcore::clip_utf8(imported, 180);
  return n <= 1 ? cut + " (Korvanel)" : cut + " (Korvanel " + std::to_string(n) + ")";
}

bool collection_exists(Frontend& fe, std::string_view name) {
  const std::string lower = kvcore::ascii_lower(name);
  for (const std::string& c : fe.scene_collections())
    if (kvcore::ascii_lower(c) == lower) return true;
  return false;
}

bool import_apply_file(Module& m, std::uint32_t session_id, std::uint32_t request_id, std::string* reply) {
  Frontend& fe = *m.frontend;
  if (outputs_block_import(m)) {
    *reply = "Stop OBS outputs and Send to LIVE Studio before importing scenes.";
    return false;
  }
  const std::string data = module_data_dir(m);
  char file[40];
  std::snprintf(file, sizeof file, "apply-%08x-%08x.txt", session_id, request_id);
  std::string name;
  if (data.empty() || !read_request_name(data + "/obs-import/" + file, &name)) {
    *reply = kUnavailable;
    return false;
  }
  const std::string folder = data + "/obs-import/" + name;
  ObsData imported;
  try {
    imported = obs_data_from_file(folder + "/collection.json", 16u << 20);
  } catch (const std::exception&) {
  }
  if (!imported) {
    *reply = kUnavailable;
    return false;
  }
  const std::string start = fe.current_scene_collection();
  obs_data_array_t* sources = obs_data_get_array(imported.get(), "sources");
  const bool has_sources = sources && obs_data_array_count(sources) > 0;
  obs_data_array_release(sources);
  if (start.empty() || get_string(imported.get(), "name").empty() || !has_sources) {
    *reply = kCouldNotOpen;
    return false;
  }
  std::string applied;
  if (kvcore::read_small_file(folder + "/applied.txt", 4096, &applied) && collection_exists(fe, applied)) {
    fe.set_current_scene_collection(applied.c_str());
    if (fe.current_scene_collection() == applied) {
      *reply = kOpened;
      return true;
    }
  }
  bool font_failed = false;
  if (!open_new_collection(m, imported.get(), folder, start, &font_failed)) {
    if (fe.current_scene_collection() != start) fe.set_current_scene_collection(start.c_str());
    *reply = kCouldNotOpen;
    return false;
  }
  *reply = font_failed ? "Opened your scenes. Check the copied fonts." : kOpened;
  return true;
}

int load_import_fonts(const std::string& import_folder) {
  const std::string folder = import_folder + "/korvanel-cache/fonts";
  if (folder.size() >= 2048) return 1;
  std::vector<kvos::DirEntry> entries;
  if (!kvos::list_dir(folder, &entries)) return 0;
  int failed = 0;
  for (const kvos::DirEntry& e : entries) {
    if (e.info.type == kvos::FileType::directory || !is_font_file(e.name)) continue;
    const std::string path = folder + "/" + e.name;
    if (path.size() >= 4096 || !kvcore::is_valid_utf8(path)) {
      ++failed;
      continue;
    }
    bool known = false;
    for (const std::string& f : fonts()) known = known || same_name_ignoring_case(f, path);
    if (known) continue;
    if (kvos::private_font_add(path)) {
      fonts().push_back(path);
    } else {
      ++failed;
    }
  }
  return failed;
}

void load_applied_import_fonts(const std::string& data_dir) {
  if (data_dir.empty()) return;
  const std::string base = data_dir + "/obs-import";
  std::vector<kvos::DirEntry> entries;
  if (!kvos::list_dir(base, &entries)) return;
  for (const kvos::DirEntry& e : entries) {
    if (e.info.type != kvos::FileType::directory || !valid_import_name(e.name)) continue;
    kvos::FileInfo info;
    if (!kvos::path_info(base + "/" + e.name + "/applied.txt", false, &info) || info.type != kvos::FileType::regular)
      continue;
    const int failed = load_import_fonts(base + "/" + e.name);
    if (failed) plugin_log_at(LOG_WARNING, "imported scenes %s: %d font(s) could not be loaded", e.name.c_str(), failed);
  }
}

void unload_import_fonts() {
  if (fonts().empty()) return;
  kvos::private_fonts_clear();
  fonts().clear();
}

const std::vector<std::string>& loaded_import_fonts() { return fonts(); }

}  // namespace kvplugin
