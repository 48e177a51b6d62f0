#pragma once
// OBS Studio's settings folder as the setup import uses it: its INI files parsed line by line (so
// that a changed file can be written back with every other line as it was), the scene collection
// and profile OBS has selected, and whether OBS is open.
//
// Layout (relative to the folder): user.ini and global.ini (settings), basic/scenes/<name>.json
// (one scene collection each), basic/profiles/<folder>/basic.ini (one profile each), .sentinel/
// (entries "run_..." while OBS is open, on versions that keep it) and korvanel-setup/ (the setup
// stages). OBS 29 on Linux writes only global.ini and keeps no .sentinel; both rules stay for the
// versions that do.
#include <string>
#include <string_view>
#include <vector>

namespace kvobsimport {

// One line of an INI text. Byte strings, nothing decoded or case-folded.
struct IniEntry {
  std::string line;     // as read, without its LF and one CR before it
  std::string section;  // the section in force at this line
  std::string key;      // key lines: the text before the first '=', trimmed
  std::string value;    // key lines: everything after the first '='
  bool is_key = false;
};

struct IniFile {
  std::vector<IniEntry> entries;
  bool had_bom = false;
  std::string newline = "\n";  // "\r\n" when the text holds one CR LF pair
};

// Spaces, tabs, CRs and LFs cut at both ends.
std::string ini_trim(std::string_view text);

// Never fails: malformed lines are kept as lines that are not keys.
IniFile ini_read(std::string_view text);
// The value of the first key line with exactly this section and key; empty when there is none.
std::string ini_value(const IniFile& ini, std::string_view section, std::string_view key);
bool ini_has_key(const IniFile& ini, std::string_view section, std::string_view key);
// The text again: the BOM when the file had one, key lines as key=value, other lines as read, each
// followed by the file's newline. A file OBS wrote comes back byte for byte.
std::string ini_write(const IniFile& ini);

// What OBS has selected ([Basic] of user.ini, else of global.ini, key by key).
struct ObsSelection {
  std::string collection;       // SceneCollection: display name
  std::string profile;          // Profile: display name
  std::string collection_file;  // SceneCollectionFile: file in basic/scenes, with or without ".json"
  std::string profile_dir;      // ProfileDir: folder in basic/profiles
};

// Missing files are no error. Throws the setup path check's and the limited read's errors (4 MiB a
// file), and std::filesystem::filesystem_error "exists" when a file's status cannot be read.
ObsSelection obs_paths(const std::string& obs_folder);

// Whether the folder's .sentinel shows OBS as open (an entry "run_..."). Absent: false. Throws the
// path check's errors, "exists" for an unreadable status and "directory_iterator::directory_iterator"
// when it cannot be listed (a .sentinel that is a file).
bool obs_sentinel_running(const std::string& obs_folder);

// Whether an OBS process runs; also true when the process list cannot be walked, so a doubt never
// lets the import touch OBS's files under a running OBS.
bool obs_process_running();

// The process-wide check the setup import asks; set to obs_process_running before main runs.
using ObsRunningHook = bool (*)();
extern ObsRunningHook obs_running_hook;
// The hook's answer; true when no hook is set.
bool obs_is_running();

}  // namespace kvobsimport
