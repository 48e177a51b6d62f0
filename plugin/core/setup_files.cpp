#include "plugin/core/setup_files.h"

#include <util/bmem.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/clock.h"
#include "platform/dynamic_library.h"
#include "platform/host_cxx.h"
#include "platform/file.h"
#include "receiver/core/paths.h"
#include "receiver/core/setup_guard.h"
#include "receiver/core/text.h"

namespace kvplugin {
namespace {

// ".", ".." and repeated slashes resolved by the text alone, as the full-path resolution OBS's
// own platform does: a link is never followed here, the path check looks at each element later.
std::string lexical_normal(const std::string& absolute) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= absolute.size()) {
    std::size_t end = absolute.find('/', pos);
    if (end == std::string::npos) end = absolute.size();
    const std::string part = absolute.substr(pos, end - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool same_file(const std::string& a, const std::string& b) {
  kvos::FileInfo ia, ib;
  if (!kvos::path_info(a, true, &ia) || !kvos::path_info(b, true, &ib)) return false;
  return ia.device == ib.device && ia.inode == ib.inode;
}

}  // namespace

std::string setup_leaf(const std::string& path) { return kvobsimport::setup_file_name(path); }

std::string setup_parent(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

void obs_setup_path_check(const std::string& path) {
  if (!kvos::is_absolute_path(path)) throw std::runtime_error("Expected an absolute setup path.");
  switch (kvobsimport::setup_path_walk(path)) {
    case kvobsimport::SetupPathWalk::link:
      throw std::runtime_error("Setup path contains a link.");
    case kvobsimport::SetupPathWalk::unchecked:
      throw std::runtime_error("Cannot check setup path.");
    case kvobsimport::SetupPathWalk::ok:
      break;
  }
}

config_t* obs_app_config_lookup() {
  using GetAppConfig = config_t* (*)();
  static const GetAppConfig get = [] {
    kvos::DynamicLibrary frontend =
        kvos::DynamicLibrary::find_loaded(kvos::obs_library_file(kvos::ObsLibrary::frontend_api));
    if (!frontend.valid()) frontend = kvos::DynamicLibrary::find_loaded("libobs-frontend-api.so");
    return frontend.valid() ? reinterpret_cast<GetAppConfig>(frontend.symbol("obs_frontend_get_app_config")) : nullptr;
  }();
  return get ? get() : nullptr;
}

std::string obs_config_root(const std::string& module_config_dir, config_t* app_config) {
  if (module_config_dir.empty()) throw std::runtime_error("OBS config folder unavailable.");
  const std::string root = lexical_normal(kvobsimport::setup_absolute(module_config_dir) + "/../..");
  if (app_config) {
    for (const char* key : {"Configuration", "SceneCollections", "Profiles"}) {
      const char* value = config_get_string(app_config, "Locations", key);
      if (!value || !*value) continue;
      if (!same_file(root, kvcore::path_join(value, "obs-studio")))
        throw std::runtime_error("This OBS uses separate configuration folders.");
    }
  }
  const std::string basic = root + "/basic";
  kvos::FileInfo info;
  kvos::ErrorCode e = kvos::err::none;
  if (!kvos::path_info(basic, true, &info, &e)) {
    if (kvobsimport::setup_absent_error(e)) throw std::runtime_error("OBS settings folder not found.");
    kvobsimport::throw_file_system_error("status", basic, e);
  }
  if (info.type != kvos::FileType::directory) throw std::runtime_error("OBS settings folder not found.");
  for (const char* sub : {"/basic/scenes", "/basic/profiles", "/korvanel-setup"}) obs_setup_path_check(root + sub);
  return root;
}

std::string setup_file_read(const std::string& path, std::uint64_t limit) {
  obs_setup_path_check(path);
  kvos::FileInfo info;
  kvos::ErrorCode e = kvos::err::none;
  if (!kvos::path_info(path, true, &info, &e)) kvobsimport::throw_file_system_error("file_size", path, e);
  if (info.size > limit) throw std::runtime_error("Setup file is too large.");
  kvos::OpenOptions o;
  o.read = true;
  kvos::File f = kvos::File::open(path, o);
  std::string bytes(static_cast<std::size_t>(info.size), '\0');
  if (!f || f.read_full(bytes.data(), bytes.size()) != static_cast<std::int64_t>(bytes.size()))
    throw std::runtime_error("Cannot read setup file.");
  return bytes;
}

ObsData obs_data_from_file(const std::string& path, std::uint64_t limit) {
  const std::string text = setup_file_read(path, limit);
  return ObsData(obs_data_create_from_json(text.c_str()));
}

void obs_setup_write(const std::string& path, std::string_view text) {
  obs_setup_path_check(path);
  if (text.size() > kSetupMetadataLimit) throw std::runtime_error("Setup metadata is too large.");
  const std::string temp = path + ".kv-setup-" + std::to_string(kvos::current_process_id()) + "-" +
                           std::to_string(kvos::system_clock().mono_ns() / 1'000'000);
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_new;
  o.share = kvos::Share::none;
  kvos::File f = kvos::File::open(temp, o);
  if (!f) throw std::runtime_error("Cannot create setup metadata.");
  if (!f.write_all(text.data(), text.size()) || !f.sync() || !f.close()) {
    f.reset();
    kvos::remove_file(temp);
    throw std::runtime_error("Cannot save setup metadata.");
  }
  if (!kvos::move_replace(temp, path, true)) {
    kvos::remove_file(temp);
    throw std::runtime_error("Cannot save setup metadata.");
  }
}

void obs_setup_move(const std::string& from, const std::string& to) {
  if (!try_move(from, to)) throw std::runtime_error("Could not move the setup file.");
}

bool try_move(const std::string& from, const std::string& to) {
  try {
    obs_setup_path_check(from);
    obs_setup_path_check(to);
  } catch (const std::exception&) {
    return false;
  }
  return kvos::move_no_replace(from, to, true);
}

std::string data_folder_file(const std::string& data_dir, const std::string& name) {
  if (data_dir.empty()) throw std::runtime_error("Korvanel data folder unavailable.");
  const std::string path = kvcore::path_join(data_dir, name);
  obs_setup_path_check(path);
  return path;
}

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  try {
    return kvcore::locale_lower(a) == kvcore::locale_lower(b);
  } catch (const std::exception&) {
    return false;  // text that is not UTF-8 names nothing OBS lists
  }
}

bool string_list_has(const std::vector<std::string>& list, std::string_view name) {
  for (const std::string& item : list)
    if (same_name_ignoring_case(item, name)) return true;
  return false;
}

std::string setup_import_string(char* text) {
  std::string out = text ? text : "";
  bfree(text);
  return out;
}

}  // namespace kvplugin
