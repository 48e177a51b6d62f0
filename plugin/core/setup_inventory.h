#pragma once
// What this OBS offers a setup import: its version, its modules, the source, filter, transition
// and encoder types it knows and the sound and camera devices it can capture, as one text that an
// unchanged OBS builds byte for byte the same. The receiver keeps it at preview time; the apply
// builds it again and refuses when anything differs.
#include <string>
#include <vector>

namespace kvplugin {

struct Module;

// One device list of the inventory: the member, the source type and its list property.
struct InventoryDevices {
  const char* member;
  const char* source_id;
  const char* property;
  // The type lists its devices only for a source of its own (its properties read the source's
  // data): a private one, opened on no device, is made for the list.
  bool needs_instance;
};
// This platform's capture sources in the inventory's order (microphones, sound outputs, cameras).
const std::vector<InventoryDevices>& inventory_device_sources();

// The inventory text.
std::string obs_inventory_json();
// Appends ,"member":[...] with the list sorted, each item once, quoted as OBS's writer quotes it.
void append_string_array(std::string& text, const char* member, std::vector<std::string> list);
// Appends the member from a source type's list property of strings, or nothing when OBS does not
// know the type or the property is no such list.
void append_property_list(std::string& text, const char* member, const char* source_id, const char* property,
                          bool needs_instance = false);

// The request "inventory": root/korvanel-setup/inventory.json and obs-setup-config.json in the
// data folder ({"config": root}); false when either could not be written.
bool setup_inventory_request(Module& m);

// OBS's configuration root of this module (its Locations checked); throws as obs_config_root does.
std::string module_obs_config_root(const Module& m);
// The plug-in's data folder for the setup files (a test's own when it gives one).
std::string module_data_dir(const Module& m);

}  // namespace kvplugin
