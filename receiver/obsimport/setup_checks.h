#pragma once
// The setup preview's list of check messages, the records the preview steps share, and the fixed
// tables of what ships with OBS: built-in modules and source types, the display names of
// well-known plug-ins, and the small tests over module names, type ids and version texts.
// Everything here is plain data and pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "receiver/core/json.h"

namespace kvobsimport {

// One message: severity "blocking" (the setup cannot be imported), "check" (the user must look at
// something after the import) or "info".
struct SetupCheck {
  std::string severity;
  std::string code;
  std::string text;
};

class SetupChecks {
 public:
  // One condition found twice gives one message: an entry with the same code and text is not
  // added again.
  void add(std::string severity, std::string code, std::string text);
  const std::vector<SetupCheck>& entries() const { return entries_; }
  bool any_blocking() const;
  // In every message with this code, the first occurrence of placeholder becomes value.
  void fill_placeholder(std::string_view code, std::string_view placeholder, std::string_view value);

 private:
  std::vector<SetupCheck> entries_;
};

// [{"severity","code","text"}, ...] in list order: the preview's "todo".
Json setup_checks_json(const SetupChecks& checks);

// An OBS plug-in as the gaming PC's or this PC's OBS lists it: module 1 to 128 bytes, version at
// most 64 bytes.
struct PluginEntry {
  std::string module;
  std::string version;
};

struct ProfileFile {
  std::string name;
  std::string content;
};

struct MediaCopy {
  std::string bundle_path;
  std::string target_path;
};

// What a preview builds up for staging.
struct SetupPreview {
  std::string collection_name;
  std::string collection_file;  // without ".json"
  std::string profile_name;
  std::string profile_folder;
  Json collection;
  std::vector<ProfileFile> profile_files;
  SetupChecks checks;
  bool blocked = false;
  std::vector<MediaCopy> media_copies;
  std::string journal;  // the stage's undo.json; empty when no stage was written
};

// A list of names from the plug-in's inventory and whether OBS listed them at all.
struct ListedNames {
  std::vector<std::string> names;
  bool listed = false;
};

struct NamePair {
  std::string name;  // display name
  std::string file;  // file name (collections) or folder name (profiles)
};

// What the preview knows of this PC's OBS.
struct ObsInventory {
  std::string obs_version;
  std::vector<PluginEntry> plugins;
  ListedNames source_types;
  std::vector<std::string> encoders;
  ListedNames audio_inputs;
  ListedNames audio_outputs;
  ListedNames video_devices;
  std::vector<NamePair> collections;
  std::vector<NamePair> profiles;
  std::string media_folder;
};

// Negative when version text a is older than b, 0 when equal, positive when newer: digit runs
// compare as numbers, a "." between runs is skipped, and any other text compares as bytes (so
// 32.0.0 is older than 32.0.0-beta). A digit run beyond 64 bits throws "Invalid version number.".
int version_compare(std::string_view a, std::string_view b);

// The normalised family under which module names compare: obs-x264.dll gives x264, win-capture
// gives wincapture, aitum-multistream gives multistream.
std::string plugin_family(std::string_view module);
// The module ships with OBS.
bool known_modules(std::string_view module);
// The source type ids that ship with OBS (built once).
const std::unordered_set<std::string>& known_source_types();
// The display name of the plug-in behind a source type id ("a plugin" when none is known).
std::string known_plugins(std::string_view type_id);
// The id without a trailing "_v" + digits (text_gdiplus_v3 gives text_gdiplus).
std::string unversioned_id(std::string_view type_id);

}  // namespace kvobsimport
