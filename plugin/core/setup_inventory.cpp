#include "plugin/core/setup_inventory.h"

#include <obs-module.h>
#include <obs.h>

#include <algorithm>
#include <utility>

#include "platform/file.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/receiver_launch.h"
#include "plugin/core/setup_files.h"

namespace kvplugin {
namespace {

// OBS's JSON text of one string, quoted exactly as its writer quotes it.
std::string obs_quoted(const std::string& item) {
  ObsData d(obs_data_create());
  obs_data_set_string(d.get(), "v", item.c_str());
  const char* json = obs_data_get_json(d.get());
  const std::string text = json ? json : "";
  const std::size_t colon = text.find(':');
  const std::size_t close = text.rfind('}');
  if (colon == std::string::npos || close == std::string::npos || close <= colon) return "\"\"";
  std::string out = text.substr(colon + 1, close - colon - 1);
  // OBS's writer may pretty-print: the value alone carries no outer blanks.
  while (!out.empty() && (out.front() == ' ' || out.front() == '\n')) out.erase(out.begin());
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  return out;
}

void collect_types(bool (*enumerate)(size_t, const char**), std::vector<std::string>& out) {
  const char* id = nullptr;
  for (size_t i = 0; enumerate(i, &id); ++i)
    if (id) out.emplace_back(id);
}

}  // namespace

const std::vector<InventoryDevices>& inventory_device_sources() {
  static const std::vector<InventoryDevices> table = {
      {"audio_inputs", "pulse_input_capture", "device_id", false},
      {"audio_outputs", "pulse_output_capture", "device_id", false},
      {"video_devices", "v4l2_input", "device_id", true},
  };
  return table;
}

void append_string_array(std::string& text, const char* member, std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  text += ",\"";
  text += member;
  text += "\":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) text += ',';
    text += obs_quoted(list[i]);
  }
  text += ']';
}

void append_property_list(std::string& text, const char* member, const char* source_id, const char* property,
                          bool needs_instance) {
  obs_properties_t* props = nullptr;
  obs_source_t* source = nullptr;  // released after its properties
  if (!needs_instance) {
    props = obs_get_source_properties(source_id);
  } else if (obs_source_get_display_name(source_id)) {
    ObsData settings(obs_data_create());
    obs_data_set_string(settings.get(), property, "");
    source = obs_source_create_private(source_id, "Korvanel setup inventory", settings.get());
    if (source) props = obs_source_properties(source);
  }
  if (!props) {
    obs_source_release(source);
    return;
  }
  obs_property_t* p = obs_properties_get(props, property);
  if (p && obs_property_get_type(p) == OBS_PROPERTY_LIST && obs_property_list_format(p) == OBS_COMBO_FORMAT_STRING) {
    std::vector<std::string> items;
    const size_t n = obs_property_list_item_count(p);
    for (size_t i = 0; i < n; ++i) {
      const char* value = obs_property_list_item_string(p, i);
      if (value && *value && !obs_property_list_item_disabled(p, i)) items.emplace_back(value);
    }
    append_string_array(text, member, std::move(items));
  }
  obs_properties_destroy(props);
  obs_source_release(source);
}

std::string obs_inventory_json() {
  ObsData root(obs_data_create());
  const char* version = obs_get_version_string();
  obs_data_set_string(root.get(), "obs_version", version ? version : "");
  std::vector<std::string> types, encoders;
  collect_types(obs_enum_input_types, types);
  collect_types(obs_enum_filter_types, types);
  collect_types(obs_enum_transition_types, types);
  collect_types(obs_enum_encoder_types, encoders);

  // Module binaries here carry no version resource: every version is "".
  std::vector<std::pair<std::string, std::string>> modules;
  obs_enum_modules(
      [](void* param, obs_module_t* module) {
        kvplugin::from_obs("listing the modules", [&] {
          const char* file = obs_get_module_file_name(module);
          if (file && *file) static_cast<decltype(modules)*>(param)->emplace_back(file, "");
        });
      },
      &modules);
  std::sort(modules.begin(), modules.end());
  obs_data_array_t* plugins = obs_data_array_create();
  for (const auto& [file, version_text] : modules) {
    ObsData item(obs_data_create());
    obs_data_set_string(item.get(), "module", file.c_str());
    obs_data_set_string(item.get(), "version", version_text.c_str());
    obs_data_array_push_back(plugins, item.get());
  }
  obs_data_set_array(root.get(), "plugins", plugins);
  obs_data_array_release(plugins);

  const char* json = obs_data_get_json(root.get());
  std::string text = json ? json : "{}";
  const std::size_t close = text.rfind('}');
  text.erase(close == std::string::npos ? 0 : close);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  append_string_array(text, "types", std::move(types));
  append_string_array(text, "encoders", std::move(encoders));
  for (const InventoryDevices& d : inventory_device_sources())
    append_property_list(text, d.member, d.source_id, d.property, d.needs_instance);
  text += '}';
  return text;
}

std::string module_data_dir(const Module& m) { return m.options.data_dir.empty() ? plugin_data_dir() : m.options.data_dir; }

std::string module_obs_config_root(const Module& m) {
  return obs_config_root(module_config_dir(m), obs_app_config_lookup());
}

bool setup_inventory_request(Module& m) {
  try {
    const std::string root = module_obs_config_root(m);
    const std::string folder = root + "/korvanel-setup";
    const std::string target = folder + "/inventory.json";
    obs_setup_path_check(target);
    if (!kvos::make_dirs(folder) || !kvos::make_dirs(module_data_dir(m))) return false;
    const std::string text = obs_inventory_json();
    if (text.size() > kSetupMetadataLimit) return false;
    obs_setup_write(target, text);
    ObsData config(obs_data_create());
    obs_data_set_string(config.get(), "config", root.c_str());
    const char* json = obs_data_get_json(config.get());
    obs_setup_write(data_folder_file(module_data_dir(m), "obs-setup-config.json"), json ? json : "");
    return true;
  } catch (const std::exception& e) {
    plugin_log_at(LOG_WARNING, "setup inventory not written: %s", e.what());
    return false;
  }
}

}  // namespace kvplugin
