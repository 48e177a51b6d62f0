#pragma once
// The setup bundle: a folder made by the sender on the gaming PC and copied here, holding the
// manifest "korvanel-setup.json", the scene collection "collection.json", the profile files under
// "profile/" and the media files under "media/". This is the guarded JSON parse used for every JSON
// file of the setup import, the manifest's validation into a record, and the checks on names
// inside the bundle. Every refusal is a std::runtime_error carrying the text shown to the user;
// nothing here writes anything.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "receiver/core/json.h"
#include "receiver/obsimport/setup_checks.h"

namespace kvobsimport {

inline constexpr std::size_t k_setup_json_max_bytes = 16777216;
inline constexpr std::size_t k_manifest_max_bytes = 4194304;
inline constexpr std::size_t k_setup_json_max_depth = 128;
inline constexpr std::size_t k_setup_json_max_tokens = 250000;
inline constexpr std::size_t k_setup_json_max_members = 2048;
inline constexpr std::size_t k_setup_media_max_entries = 512;
inline constexpr std::uint64_t k_setup_media_max_total = 2147483648ull;

struct SetupMediaEntry {
  std::string original;     // the file's path (or file URL) on the gaming PC
  std::string bundle_path;  // "media/<name>"
  std::uint64_t size = 0;
  bool missing = false;
  bool url = false;
};

struct SetupManifest {
  std::string created_utc;
  std::string obs_version;
  std::string collection_name;  // as written, untrimmed
  std::string profile_name;
  std::vector<std::string> profile_files;  // as written, in manifest order
  std::vector<SetupMediaEntry> media;
  std::vector<PluginEntry> plugins;
  bool has_profile = false;
};

// The one linear pass that refuses hostile shapes before the recursive parser sees them: more
// than 128 open brackets, more than 250,000 brackets and commas, an object of more than 2048
// members ("Setup JSON is too complex."), a closing bracket with nothing open ("Invalid setup
// JSON."). Brackets and commas inside strings do not count. Allocates nothing.
void setup_json_prescan(std::string_view text);

// Size (at most 16 MiB) and UTF-8 checked, a leading byte order mark dropped, pre-scanned, then
// parsed strictly (repeated keys and trailing text refused).
Json setup_json_parse(std::string_view text);

// The manifest text into its record; the first failed check throws "Setup file: <reason>".
SetupManifest setup_validate(std::string_view manifest_text);

// The absolute path of a bundle member ("media/x.png"), refused ("Invalid setup member name.")
// unless it is a safe relative name; the path check runs on the result.
std::string setup_member_name(const std::string& bundle_folder, std::string_view member);

// The comparison key of a media path: every '\' becomes '/' in the argument itself, and the
// result is that text ASCII lower-cased.
std::string setup_path_key(std::string& text);

// The profile file names a bundle may carry, lower case: basic.ini, streamencoder.json,
// recordencoder.json.
const std::unordered_set<std::string>& profile_files();

// The "plugins" member read into entries: modules of 1 to 128 bytes, versions cut to 64 bytes;
// other entries, and a member that is no array, are skipped.
std::vector<PluginEntry> setup_plugins_read(const Json& value);

// Truthiness of a manifest flag: null false, a bool itself, a number with a non-zero mantissa, a
// non-empty string, array or object.
bool setup_flag(const Json& value);

// The bundle's manifest: read through the member path (at most 4 MiB, unchanged while read) and
// validated. The name may be korvanel-setup.json in any ASCII case (the one the user picked).
SetupManifest setup_manifest_read(const std::string& bundle_folder,
                                  std::string_view manifest_name = "korvanel-setup.json");

}  // namespace kvobsimport
