#pragma once
// The guards of every file the setup import touches inside OBS's configuration folder and the data
// folder on the receiver's behalf. Those folders can be changed by other programs, so each path
// must be absolute and free of links, reads are limited, metadata is replaced atomically and moves
// never replace. Failures throw std::runtime_error carrying the user's text, or
// std::filesystem::filesystem_error where the file system itself failed.
#include <obs.h>
#include <util/config-file.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvplugin {

inline constexpr std::uint64_t kSetupMetadataLimit = 4'194'304;  // 4 MiB

// OBS's configuration root: two folders above the module's configuration folder, made absolute,
// without a trailing slash. `app_config` is OBS's application configuration (null: not known, its
// "Locations" are not checked): a location that names another folder than the root refuses.
std::string obs_config_root(const std::string& module_config_dir, config_t* app_config);
// OBS's application configuration through "obs_frontend_get_app_config", looked up at run time
// (OBS 29 has none): null when it is missing.
config_t* obs_app_config_lookup();

// Refuses a relative path and a path that runs through a link anywhere; the part that does not
// exist yet passes.
void obs_setup_path_check(const std::string& path);
// The whole file, at most `limit` bytes.
std::string setup_file_read(const std::string& path, std::uint64_t limit);

struct ObsDataRelease {
  void operator()(obs_data_t* d) const { obs_data_release(d); }
};
using ObsData = std::unique_ptr<obs_data_t, ObsDataRelease>;
// The file parsed as OBS data; empty when the text does not parse (the read's own failures throw).
ObsData obs_data_from_file(const std::string& path, std::uint64_t limit);

// Replaces a metadata file atomically: a failure leaves the old file and no temporary behind.
void obs_setup_write(const std::string& path, std::string_view text);
// Moves without replacing, flushed to the disk.
void obs_setup_move(const std::string& from, const std::string& to);
bool try_move(const std::string& from, const std::string& to);

// A file of the plug-in's data folder (`data_dir`, empty: unknown), after the path check.
std::string data_folder_file(const std::string& data_dir, const std::string& name);

// Name comparisons as OBS's lists are compared: Unicode case ignored.
bool same_name_ignoring_case(std::string_view a, std::string_view b);
// Whether OBS's list of names (collections, profiles) holds the name, case ignored.
bool string_list_has(const std::vector<std::string>& list, std::string_view name);
// A copy of an OBS-allocated text, which is freed; null gives the empty text.
std::string setup_import_string(char* text);

// The last element of a path, and the path without it ("/" for a top-level element).
std::string setup_leaf(const std::string& path);
std::string setup_parent(const std::string& path);

}  // namespace kvplugin
