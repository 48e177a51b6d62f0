#pragma once
// The scene collections and profiles this PC's OBS already holds, and the free names under which an
// imported collection and profile are added beside them (never over them), with the two name
// comparisons the setup import uses.
#include <string>
#include <string_view>
#include <vector>

#include "receiver/obsimport/setup_checks.h"

namespace kvobsimport {

// One listed collection (its .json file) or profile (its folder). name is empty when the file cannot
// be read or carries no name.
struct ObsListEntry {
  std::string name;
  std::string path;
};

// basic/scenes/*.json (extension compared in ASCII lower case), in listing order. A missing or
// unreadable folder gives an empty list; a status that cannot be read throws
// std::filesystem::filesystem_error "directory_entry::status".
std::vector<ObsListEntry> obs_collections_list(const std::string& obs_folder);
// basic/profiles/<folder>, named by [General] Name of its basic.ini.
std::vector<ObsListEntry> obs_profiles_list(const std::string& obs_folder);
// An inventory whose collections and profiles are filled from the two lists (names may be empty;
// file and folder names always given).
ObsInventory obs_names_in_use(const std::string& obs_folder);

// What the free-name choices compare against: the non-empty display names followed by every file
// (or folder) name; or the file names alone.
std::vector<std::string> taken_names(const std::vector<NamePair>& pairs);
std::vector<std::string> taken_files(const std::vector<NamePair>& pairs);

// 'X (Korvanel)', 'X (Korvanel 2)' ... 'X (Korvanel 1000)'; throws "No free name".
std::string free_name(std::string_view wanted, const std::vector<std::string>& taken);
// A safe file or folder name, then 'X 2' ... 'X 1000'; throws "No free file name".
std::string free_import_name(std::string_view name, const std::vector<std::string>& taken);

// Equal after ASCII lower-casing (only A-Z change).
bool name_equal_ci(std::string_view a, std::string_view b);
// Equal ignoring case per UTF-16 code unit through this system's Unicode case table. (Windows'
// own ordinal table may differ for a few characters; that cannot be checked here.) Text that is
// not valid UTF-8 is equal only to the same bytes.
bool ordinal_equal(std::string_view a, std::string_view b);

}  // namespace kvobsimport
